// Moves a local file aside to a conflict copy in the same directory before a sync
// replaces or removes it, so that the user's bytes survive. Conflict copies carry
// ".sync-conflict-" in their names and are never synced.
//
// Threads: any number of callers at once; the resolver holds no mutable state.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velkaris::sync {

// Every character that is not an ASCII letter, digit, "-" or "_" becomes one "_"
// (one per character, not per byte); the result is cut to 30 characters.
std::string sanitizeDeviceName(std::string_view name);

class ConflictResolver {
 public:
  using Clock = std::function<std::time_t()>;

  // deviceName is fixed for the resolver's life. The clock gives the time written
  // into names (local time of day); tests replace it.
  explicit ConflictResolver(std::string deviceName, Clock clock = nullptr);

  // Renames folderPath/relPath (separators "/" or "\") to a free conflict name and
  // answers that name relative to the folder; an empty name when there was nothing
  // to move. Never replaces an existing file, even one that appears meanwhile. On
  // failure ("rename conflict file: ...") the file stays where it was.
  base::Result<std::string> ResolveConflict(const std::string& folderPath,
                                            const std::string& relPath) const;

  // stem.sync-conflict-YYYYMMDD-HHMMSS-device.ext
  std::string generateConflictName(std::string_view relPath) const;
  // stem.sync-conflict-YYYYMMDD-HHMMSS-device-n.ext
  std::string generateConflictNameN(std::string_view relPath, int n) const;

 private:
  std::string timestamp() const;

  const std::string device;  // sanitised
  const Clock clock;
};

}  // namespace velkaris::sync
