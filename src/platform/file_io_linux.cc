/*
 * Gives file access on Linux through descriptors: reads and writes that carry on after
 * interruptions and partial transfers, and opens beneath a root that follow no link below it.
 * OpenBeneath uses openat2 where the kernel has it and otherwise walks down one directory at a
 * time; a process-wide flag remembers that openat2 is missing. A descriptor opened beneath a root
 * belongs to an fdHolder until its checks are done, then to a systemFile, which closes it in Close
 * or in its destructor.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "platform/file_io.h"

namespace velkaris::platform {

namespace {

base::Error sysErr(int err, std::string_view step) { return base::Error::FromErrno(err, step); }

// Owns one descriptor, -1 for none, so that each early return in OpenBeneath closes what it
// opened. Copying is barred because two holders would close the same number twice.
class fdHolder {
 public:
  explicit fdHolder(int fd = -1) : fd(fd) {}
  ~fdHolder() {
    if (fd >= 0) ::close(fd);
  }
  fdHolder(const fdHolder&) = delete;
  fdHolder& operator=(const fdHolder&) = delete;
  int get() const { return fd; }
  // The holder must forget the descriptor, or its destructor would close the one the new
  // systemFile uses.
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
  void reset(int f) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }

 private:
  int fd;
};

// Pipes, sockets and devices keep the kind a new FileInfo starts with.
FileInfo infoOf(const struct stat& st) {
  FileInfo fi;
  if (S_ISREG(st.st_mode))
    fi.kind = FileKind::Regular;
  else if (S_ISDIR(st.st_mode))
    fi.kind = FileKind::Directory;
  else if (S_ISLNK(st.st_mode))
    fi.kind = FileKind::Symlink;
  fi.size = st.st_size;
  fi.mtimeSec = st.st_mtim.tv_sec;
  fi.mtimeNsec = st.st_mtim.tv_nsec;
  fi.dev = st.st_dev;
  fi.ino = st.st_ino;
  return fi;
}

class systemFile final : public File {
 public:
  explicit systemFile(int fd) : fd(fd) {}
  ~systemFile() override {
    if (fd >= 0) ::close(fd);
  }

  base::Result<std::size_t> ReadAt(std::int64_t offset, void* buf, std::size_t n) override {
    if (offset < 0) return base::Fail(sysErr(EINVAL, "seek"));
    auto* p = static_cast<char*>(buf);
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, p + got, n - got, static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
      if (r < 0) {
        if (errno == EINTR) continue;
        return base::Fail(sysErr(errno, {}));
      }
      // End of file. Asked for 100 bytes with 60 left, the first pread gives 60, the next gives 0,
      // and the result is 60.
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    return got;
  }

  base::Status WriteAt(std::int64_t offset, const void* buf, std::size_t n) override {
    if (offset < 0) return base::Fail(sysErr(EINVAL, "seek"));
    const auto* p = static_cast<const char*>(buf);
    std::size_t done = 0;
    while (done < n) {
      ssize_t w = ::pwrite(fd, p + done, n - done, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::Fail(sysErr(errno, {}));
      }
      // pwrite may take only part: after 6 of 10 bytes the next round writes 4 at offset + 6. If
      // that round fails, the first 6 stay in the file.
      done += static_cast<std::size_t>(w);
    }
    return base::Ok();
  }

  base::Status Truncate(std::int64_t size) override {
    int r;
    do {
      r = ::ftruncate(fd, static_cast<off_t>(size));
    } while (r != 0 && errno == EINTR);
    if (r != 0) return base::Fail(sysErr(errno, {}));
    return base::Ok();
  }

  base::Status Sync() override {
    if (::fdatasync(fd) != 0) return base::Fail(sysErr(errno, {}));
    return base::Ok();
  }

  base::Result<FileInfo> Info() override {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return base::Fail(sysErr(errno, {}));
    return infoOf(st);
  }

  void StartWriteBack(std::int64_t offset, std::int64_t n) override {
    (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
  }

  void AdviseSequential() override { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }
  base::Result<std::int64_t> CopyRangeFrom(File& src, std::int64_t offset, std::int64_t n) override {
    // Both descriptors are needed, so a File of another class, such as a wrapper, is refused and
    // the caller copies the bytes itself.
    auto* from = dynamic_cast<systemFile*>(&src);
    if (!from || offset < 0 || n < 0) return base::Fail(sysErr(EINVAL, "copy range"));
    file_clone_range r{};
    r.src_fd = from->fd;
    r.src_offset = static_cast<__u64>(offset);
    r.src_length = static_cast<__u64>(n);
    r.dest_offset = static_cast<__u64>(offset);
    // A clone shares the whole range or fails. File systems usually want block-aligned ranges, so
    // an unaligned one tends to end up in the copy loop below.
    if (::ioctl(fd, FICLONERANGE, &r) == 0) return n;
    std::int64_t done = 0;
    while (done < n) {
      loff_t in = offset + done, out = offset + done;
      ssize_t c = ::copy_file_range(from->fd, &in, fd, &out, static_cast<size_t>(n - done), 0);
      if (c < 0 && errno == EINTR) continue;
      if (c < 0) {
        // An error counts only when nothing was copied. If 64 of 100 bytes were done, the result
        // is 64 and the caller handles the rest.
        if (done == 0) return base::Fail(sysErr(errno, "copy range"));
        break;
      }
      // The source ended inside the range, so the count returned is less than n.
      if (c == 0) break;
      done += c;
    }
    return done;
  }

  base::Status Close() override {
    int f = fd;
    // Forgotten before the close, so that neither a second Close nor the destructor closes a
    // number that may by then belong to another file. On Linux the descriptor is released even
    // when close reports EINTR, so that is no failure and is not retried.
    fd = -1;
    if (f >= 0 && ::close(f) != 0 && errno != EINTR) return base::Fail(sysErr(errno, {}));
    return base::Ok();
  }

 private:
  int fd;
};

// Clears O_NONBLOCK once the open is done: it was there only so that a pipe
// or device put where a file was expected cannot stall the open.
int blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Goes from false to true and never back. Relaxed order is enough because no other data depends on
// it; a thread that misses the change just makes one more failing call.
std::atomic<bool> noOpenat2{false};

// -1 with errno ENOSYS when the kernel (or a sandbox) lacks openat2.
int openat2Beneath(int dirfd, const std::string& rel, int flags) {
#ifdef SYS_openat2
  if (noOpenat2.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  // O_NOFOLLOW guards the last element alone; these flags refuse links in every element and any
  // step that leaves dirfd.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how));
  } while (fd < 0 && errno == EINTR);
  // E2BIG means the kernel does not know this form of open_how. It is turned into ENOSYS, the one
  // value that sends OpenBeneath to its walk.
  if (fd < 0 && (errno == ENOSYS || errno == E2BIG)) {
    noOpenat2.store(true, std::memory_order_relaxed);
    errno = ENOSYS;
  }
  return fd;
#else
  (void)dirfd, (void)rel, (void)flags;
  errno = ENOSYS;
  return -1;
#endif
}

class systemFileIO final : public FileIO {
 public:
  explicit systemFileIO(bool walk) : walk(walk) {}

  base::Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode, bool followLink) override {
    int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (followLink ? 0 : O_NOFOLLOW);
    flags |= mode == OpenMode::Read ? O_RDONLY : (O_RDWR | O_CREAT);
    int fd;
    do {
      fd = ::open(path.c_str(), flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return base::Fail(sysErr(errno, {}));
    return std::make_unique<systemFile>(blocking(fd));
  }

  base::Result<std::unique_ptr<File>> OpenBeneath(const std::string& root, std::string_view rel) override {
    std::vector<std::string> elems;
    size_t start = 0;
    // The "<=" gives a trailing separator its empty last element: "a/" yields "a" and then "",
    // which is refused. An empty rel fails the same way, so elems is never empty when back() is
    // called below.
    while (start <= rel.size()) {
      size_t slash = rel.find('/', start);
      if (slash == std::string_view::npos) slash = rel.size();
      std::string_view e = rel.substr(start, slash - start);
      if (e.empty() || e == "." || e == "..") return base::Fail("invalid path element");
      elems.emplace_back(e);
      start = slash + 1;
    }
    // The root itself may be reached through a link; the ban on links starts below it.
    fdHolder dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return base::Fail(sysErr(errno, "open folder"));
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    fdHolder f(-1);
    // Set in advance so that a walking instance, which skips openat2, takes the fallback too.
    // reset on an empty holder closes nothing, so the errno of openat2 survives until the tests
    // below.
    errno = ENOSYS;
    if (!walk) f.reset(openat2Beneath(dir.get(), std::string(rel), flags));
    if (f.get() < 0 && errno != ENOSYS) return base::Fail(sysErr(errno, "open file"));
    if (f.get() < 0) {
      // Without openat2: one element at a time, none of them followed.
      for (size_t i = 0; i + 1 < elems.size(); i++) {
        // Opened relative to the directory already held, so renaming a parent meanwhile can not
        // redirect the walk. For "a/b/c" the loop opens a and b, and c is opened after it.
        int next = ::openat(dir.get(), elems[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return base::Fail(sysErr(errno, "open directory"));
        dir.reset(next);
      }
      f.reset(::openat(dir.get(), elems.back().c_str(), flags));
      if (f.get() < 0) return base::Fail(sysErr(errno, "open file"));
    }
    // Asks the open descriptor, not the name, so the file checked is the file returned.
    struct stat st {};
    if (::fstat(f.get(), &st) != 0) return base::Fail(sysErr(errno, "stat file"));
    if (!S_ISREG(st.st_mode)) return base::Fail("open file: not a regular file");
    return std::make_unique<systemFile>(blocking(f.release()));
  }

  base::Status Rename(const std::string& from, const std::string& to, bool replace) override {
    if (!replace) return RenameNoReplace(from, to);
    if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(sysErr(errno, "rename"));
    return base::Ok();
  }

 private:
  const bool walk;  // never openat2
};

}  // namespace

// The file is open for writing only, so ReadAt on it fails.
base::Result<std::unique_ptr<File>> CreateNewFile(const std::string& path, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
                static_cast<mode_t>(mode & 07777));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(sysErr(errno, "create " + path));
  return std::make_unique<systemFile>(fd);
}

base::Result<std::unique_ptr<File>> CreateFresh(const std::string& path, unsigned mode) {
  // A missing name is fine. If another program takes the name after the unlink, O_EXCL makes the
  // creation fail.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(sysErr(errno, "remove " + path));
  return CreateNewFile(path, mode);
}

FileIO& SystemFileIO() {
  static systemFileIO io(false);
  return io;
}

FileIO& SystemFileIOWalking() {
  static systemFileIO io(true);
  return io;
}

}  // namespace velkaris::platform
