// How much room the file system under a path has left.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace velkaris::platform {

struct DiskSpace {
  int64_t Free = 0;   // bytes an unprivileged program may still write
  int64_t Total = 0;  // the file system's size in bytes
  uint64_t FsID = 0;  // the same for every path on one file system
};

// The space of the file system that holds path (which must exist). Safe from
// any thread.
base::Result<DiskSpace> FreeSpace(const std::string& path);

}  // namespace velkaris::platform
