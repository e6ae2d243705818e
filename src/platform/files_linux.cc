/*
 * Carries out the files.h operations with direct system calls. Failures go through one helper that
 * turns errno into an error carrying the step and the path, so errno has to survive from the
 * failed call to that helper. The atomic write is the longest path: it resolves a link, fills and
 * flushes a temporary file beside the target, renames it over the target and then flushes the
 * directory. No state is kept between calls.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace velkaris::platform {

namespace {
// Reads errno at the time of the call, so anything that may change errno, such as close or unlink,
// has to come after it.
base::Error sysError(const char* op, const std::string& path) {
  return base::Error::FromErrno(errno, std::string(op) + " " + path);
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".", so the
// result can be opened as a directory.
std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A single write may take only part of the data, so the loop drops what was taken and goes on. On
// false, errno still tells the caller why.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The file a symbolic link ends at; the path itself when it is no link or the
// link leads nowhere (then the link is what gets replaced).
std::string followLinks(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) return buf;
  return path;
}
}  // namespace

// Works from the deepest name upwards: for "/a/b/" the slash is trimmed, "/a" is made by
// recursion, then "/a/b". The recursion ends at a directory that exists, at a bare name or just
// below "/".
base::Status MkdirAll(const std::string& path, unsigned mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    // stat succeeded and left no error behind, so one is set for sysError to pick up.
    errno = ENOTDIR;
    return base::Fail(sysError("mkdir", path));
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto s = MkdirAll(trimmed.substr(0, slash), mode); !s) return s;
  }
  if (::mkdir(trimmed.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // someone else may have made it in the meantime
    if (::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Ok();
    // The stat above may have overwritten errno; the reason mkdir failed is the one to report.
    errno = err;
    return base::Fail(sysError("mkdir", path));
  }
  return base::Ok();
}

// Reads until read returns 0 and never asks for the size, so a file that grows meanwhile or
// reports no size is still read to its end.
base::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(sysError("open", path));
  std::string out;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is built before close, which could change errno.
      auto err = sysError("read", path);
      ::close(fd);
      return base::Fail(err);
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

base::Result<int> OpenTruncated(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return base::Fail(sysError("open", path));
  return fd;
}

base::Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  const std::string target = followLinks(path);
  const std::string dir = parentOf(target);
  // The same directory means the same file system, without which rename would fail instead of
  // replacing the target.
  std::string tmp = target + ".tmp-XXXXXX";
  // mkstemp writes the chosen name into tmp, and the later chmod, rename and unlink steps rely on
  // that.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return base::Fail(sysError("create temporary file for", target));
  auto fail = [&](const char* op, const std::string& p) {
    // Takes errno first, as the cleanup below may change it.
    auto err = sysError(op, p);
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(err);
  };
  // mkstemp creates the file for its owner only; fchmod then sets the mode exactly, with no umask
  // applied.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod", tmp);
  if (!writeAll(fd, data)) return fail("write", tmp);
  // The data must be on disk before the rename, or a crash could leave the target's name on a file
  // with missing contents.
  if (::fsync(fd) != 0) return fail("sync", tmp);
  int closing = fd;
  // Marks the descriptor as gone, so that fail does not close it a second time if close itself
  // reports an error.
  fd = -1;
  if (::close(closing) != 0) return fail("close", tmp);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail("rename", target);
  // the rename is only durable once the directory entry is on disk
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place by now, so a directory that cannot be opened or flushed does
  // not turn the write into a failure.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return base::Ok();
}

base::Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::Fail(sysError("remove", path));
  return base::Ok();
}

base::Status RemoveDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return base::Fail(sysError("remove", path));
  return base::Ok();
}

// Unlike MkdirAll, an existing directory is an error here, so success means this call made it.
base::Status Mkdir(const std::string& path, unsigned mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return base::Fail(sysError("mkdir", path));
  return base::Ok();
}

// link itself refuses an existing name, so there is no separate check that another process could
// slip past. Both names must lie on one file system.
base::Status HardLink(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return base::Fail(sysError("link", from + " to " + to));
  return base::Ok();
}

base::Status SetModTime(const std::string& path, int64_t sec, int64_t nsec) {
  struct timespec ts[2];
  // Entry 0 is the access time and entry 1 the modification time. nsec should lie between 0 and
  // 999999999.
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(sec);
  ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>(nsec);
  if (::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) return base::Fail(sysError("chtimes", path));
  return base::Ok();
}

base::Status CopyPermissions(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return base::Fail(sysError("lstat", from));
  // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644 becomes
  // 0644.
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return base::Fail(sysError("chmod", to));
  return base::Ok();
}

void SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace velkaris::platform
