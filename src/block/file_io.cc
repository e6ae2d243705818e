/*
 * Wraps POSIX file calls so that failures come back as results carrying errno, with interrupted
 * calls and short transfers handled in loops. Open hands out a bare descriptor, which the caller
 * must wrap in an Fd to have it closed. ReadFull moves the descriptor's file position, while the
 * two functions ending in At take an explicit offset and leave the position alone.
 */
#include "block/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velkaris::block::io {

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this check a self-move would close the descriptor and then mark it empty.
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    fd = o.fd;
    o.fd = -1;
  }
  return *this;
}

Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

// Clears the member before closing, so neither a second Close nor the destructor can close a
// number the kernel may already have given to another file. EINTR counts as success for the same
// reason: Linux has released the descriptor by then, and a retry could hit someone else's.
base::Status Fd::Close() {
  int f = fd;
  fd = -1;
  if (f >= 0 && ::close(f) != 0 && errno != EINTR) return base::Fail(base::Error::FromErrno(errno));
  return base::Ok();
}

base::Result<Info> Stat(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::Error::FromErrno(errno));
  return Info{static_cast<std::int64_t>(st.st_size), S_ISDIR(st.st_mode), S_ISREG(st.st_mode)};
}

base::Result<int> Open(const std::string& path, Mode mode, unsigned perm) {
  // O_NONBLOCK changes nothing for regular files, but a pipe or device put where a
  // file was expected fails its first read instead of blocking the thread forever.
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::Read:
      flags |= O_RDONLY | O_NONBLOCK;
      break;
    case Mode::Write:
      // There is no O_TRUNC here: a write of one block must leave the rest of an existing file in
      // place.
      flags |= O_WRONLY | O_CREAT | O_NONBLOCK;
      break;
    case Mode::Create:
      flags |= O_RDWR | O_CREAT | O_TRUNC | O_NONBLOCK;
      break;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(perm));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno));
  return fd;
}

void AdviseSequential(int fd) { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

base::Result<std::size_t> ReadFull(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno));
    }
    // Zero means end of file, so a count below n tells the caller that the file ended, not that
    // the read failed.
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

base::Result<std::size_t> ReadFullAt(int fd, void* buf, std::size_t n, std::int64_t offset) {
  auto* p = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    // Continues after a short read: with n = 10 and offset = 100, a first read of 4 bytes is
    // followed by one for 6 bytes at offset 104.
    ssize_t r = ::pread(fd, p + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

base::Status WriteFullAt(int fd, const void* buf, std::size_t n, std::int64_t offset) {
  const auto* p = static_cast<const char*>(buf);
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = ::pwrite(fd, p + done, n - done, static_cast<off_t>(offset + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno));
    }
    done += static_cast<std::size_t>(w);
  }
  return base::Ok();
}

// Cuts the file or extends it with zero bytes.
base::Status Truncate(int fd, std::int64_t size) {
  int r;
  do {
    r = ::ftruncate(fd, static_cast<off_t>(size));
  } while (r != 0 && errno == EINTR);
  if (r != 0) return base::Fail(base::Error::FromErrno(errno));
  return base::Ok();
}

// Makes the parent first by calling itself: for "/a/b/" the trailing slash is skipped, the last
// separator is at index 2, and "/a" is made before the full path. An existing directory ends the
// recursion, as does a path with no separator beyond a leading one.
base::Status MkdirAll(const std::string& path, unsigned perm) {
  struct stat st{};
  if (path.empty()) return base::Ok();
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(base::Error::FromErrno(ENOTDIR));
  }
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (auto s = MkdirAll(path.substr(0, slash), perm); !s) return s;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(perm)) != 0) {
    // Saved because the stat below may overwrite errno.
    int err = errno;
    // Another thread may have made it in the meantime.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(base::Error::FromErrno(err));
  }
  return base::Ok();
}

bool HeldByOtherProgram(const base::Error& err) {
  switch (err.Errno()) {
    case EACCES:
    case EBUSY:
    case ETXTBSY:
      return true;
    default:
      return false;
  }
}

}  // namespace velkaris::block::io
