/*
 * Opens a file beneath a folder root and reads ranges from it. OpenFolderFile hands the open file
 * to a FolderFile, which owns it; ReadAt is ReadInto on a fresh buffer, so both share its checks.
 */
#include "p2p/folder_file.h"

#include <cerrno>

namespace velkaris::p2p {

base::Result<std::string> FolderFile::ReadAt(int64_t offset, int64_t size) const {
  std::string buf;
  if (auto s = ReadInto(offset, size, buf); !s) return base::Fail(s.error());
  return buf;
}

base::Status FolderFile::ReadInto(int64_t offset, int64_t size, std::string& buf) const {
  if (offset < 0 || size < 0) return base::Fail(base::Error::FromErrno(EINVAL, "seek"));
  // A default-constructed or moved-from FolderFile has no file.
  if (!f) return base::Fail(base::Error::FromErrno(EBADF));
  // Sized for the whole request, then cut to what arrived: asking 4096 bytes with 1000 left gives
  // 1000. After a failed read the contents mean nothing.
  buf.resize(static_cast<size_t>(size));
  auto got = f->ReadAt(offset, buf.data(), buf.size());
  if (!got) return base::Fail(got.error());
  if (*got == 0 && size > 0) return base::Fail("EOF");
  buf.resize(*got);
  return base::Ok();
}

base::Result<FolderFile> OpenFolderFile(const std::string& root, std::string_view rel,
                                        const std::function<void(std::chrono::seconds)>& sleep,
                                        platform::FileIO* io) {
  platform::FileIO& fio = platform::OrSystem(io);
  std::unique_ptr<platform::File> f;
  auto s = platform::RetryWhileHeld(platform::FileOp::Open, sleep, [&]() -> base::Status {
    auto opened = fio.OpenBeneath(root, rel);
    if (!opened) return base::Fail(opened.error());
    // This may run several times; f is set only by an attempt that succeeds.
    f = std::move(*opened);
    return base::Ok();
  });
  if (!s) return base::Fail(s.error());
  return FolderFile(std::move(f));
}

}  // namespace velkaris::p2p
