/*
 * Reads the byte counts, which must succeed, and then the volume's serial number as FsID, which
 * stays 0 when the volume can not be queried.
 */
#include "platform/diskspace.h"
#include "platform/windows_util.h"

namespace velkaris::platform {

base::Result<DiskSpace> FreeSpace(const std::string& path) {
  const std::wstring w = win::FilePath(path);
  ULARGE_INTEGER avail{}, total{};
  // The caller's free bytes: quotas count, as the reserved blocks do on Linux.
  if (!::GetDiskFreeSpaceExW(w.c_str(), &avail, &total, nullptr))
    return base::Fail(win::LastError("free space " + path));
  DiskSpace d;
  d.Free = static_cast<int64_t>(avail.QuadPart);
  d.Total = static_cast<int64_t>(total.QuadPart);
  // Two characters more than the path leave room for a trailing backslash and the terminating
  // null.
  std::wstring root(w.size() + 2, L'\0');
  DWORD serial = 0;
  if (::GetVolumePathNameW(w.c_str(), root.data(), static_cast<DWORD>(root.size())) &&
      ::GetVolumeInformationW(root.c_str(), nullptr, 0, &serial, nullptr, nullptr, nullptr, 0))
    d.FsID = serial;
  return d;
}

}  // namespace velkaris::platform
