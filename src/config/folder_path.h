// Where a folder may be shared. A shared folder is scanned whole and its files
// go to every device that joins it, so it must not be the program's own data
// directory (the private key, the database), a whole disk, or a tree that
// overlaps another shared folder (one file in two folders).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velkaris::config {

struct FolderPlace {
  std::string Label;
  std::string Path;
};

// The path as folders are compared: links resolved as far as the path exists,
// the rest cleaned lexically ("." and ".." elements, repeated and trailing
// separators); a relative path is taken from the current directory.
std::string ResolveFolderPath(const std::string& path);

// The data directory, the default one and its legacy name in the home
// directory, resolved; empty names left out.
std::vector<std::string> ReservedDirs(const std::string& dataDir);

// Why a folder may not be shared at path, as a plain ASCII Turkish text for the
// user, or nothing when it may. reserved: directories no folder may be or lie
// in; others: the folders already shared. Paths are compared as given after a
// lexical clean: resolve them with ResolveFolderPath first.
std::optional<std::string> FolderPathRefusal(const std::string& path,
                                             const std::vector<std::string>& reserved,
                                             const std::vector<FolderPlace>& others);

}  // namespace velkaris::config
