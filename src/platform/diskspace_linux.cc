#include <sys/statvfs.h>

#include <cerrno>

#include "platform/diskspace.h"

namespace velkaris::platform {

base::Result<DiskSpace> FreeSpace(const std::string& path) {
  struct statvfs st {};
  int r;
  do {
    r = ::statvfs(path.c_str(), &st);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return base::Fail(base::Error::FromErrno(errno, "statvfs " + path));
  const auto unit = static_cast<int64_t>(st.f_frsize ? st.f_frsize : st.f_bsize);
  DiskSpace d;
  // f_bavail, not f_bfree: the blocks reserved for root are no room for us.
  d.Free = static_cast<int64_t>(st.f_bavail) * unit;
  d.Total = static_cast<int64_t>(st.f_blocks) * unit;
  d.FsID = static_cast<uint64_t>(st.f_fsid);
  return d;
}

}  // namespace velkaris::platform
