// File information, directory listings and renames that never replace, for the
// code that walks synced folders. Errors keep the system's message as the cause
// under a step naming the call and path ("lstat /a/b: permission denied").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace velkaris::platform {

enum class FileKind { Regular, Directory, Symlink, Other };

struct FileInfo {
  FileKind kind = FileKind::Other;
  int64_t size = 0;
  int64_t mtimeSec = 0;   // modification time, Unix seconds
  int64_t mtimeNsec = 0;  // and the nanoseconds within that second
  uint64_t dev = 0;       // dev and ino together name the file
  uint64_t ino = 0;

  bool SameFile(const FileInfo& o) const { return dev == o.dev && ino == o.ino; }
  bool SameModTime(const FileInfo& o) const {
    return mtimeSec == o.mtimeSec && mtimeNsec == o.mtimeNsec;
  }
};

// follow = false describes a symbolic link itself.
base::Result<FileInfo> Stat(const std::string& path, bool follow);

struct DirEntry {
  std::string Name;
  FileKind Kind = FileKind::Other;  // links not followed
  // With ReadDir's withInfo: the entry's information (links not followed), or the
  // errno that stopped reading it.
  FileInfo Info;
  int StatErrno = 0;
};

// The entries of a directory, without "." and "..", sorted by name in byte order.
// withInfo also reads every entry's information relative to the open directory,
// which is much cheaper than resolving each full path; entries that vanish
// meanwhile are left out.
base::Result<std::vector<DirEntry>> ReadDir(const std::string& dir, bool withInfo = false);

// Renames from to to, failing with Kind::Exists when to exists, also when it
// appears at the last moment.
base::Status RenameNoReplace(const std::string& from, const std::string& to);

}  // namespace velkaris::platform
