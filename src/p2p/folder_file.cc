/*
 * Opens a file inside a shared folder by walking down from the root one directory descriptor at a
 * time, then reads byte ranges from it. OpenFolderFile splits and checks the path, and openOnce
 * does the walk; a failure that suggests the file is busy starts the walk again from the root
 * after a pause. The descriptor it yields is owned by a FolderFile, which closes it. Reads carry
 * their own offset and leave no position behind, so their order does not matter.
 */
#include "p2p/folder_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace velkaris::p2p {

namespace {

// The wait after attempt n is n seconds, so a file that stays held costs 1+2+3+4 = 10 seconds
// before the error is returned.
constexpr int kOpenAttempts = 5;

bool heldByOtherProgram(int err) { return err == EACCES || err == EBUSY || err == ETXTBSY; }

// Sole owner of a descriptor, so that each early return in openOnce closes what it had open.
// release gives the ownership up, reset closes the old descriptor before taking the new one.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd(fd) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd; }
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

// One attempt; returns the descriptor or the errno of the failing step.
base::Result<int> openOnce(const std::string& root, const std::vector<std::string_view>& elems) {
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return base::Fail(base::Error::FromErrno(errno, "open folder"));
  // For "a/b/c.txt" this opens a beneath the root and b beneath a, and leaves c.txt to the open
  // below. Each step starts from the descriptor already held, so renaming a parent meanwhile
  // cannot lead the walk elsewhere.
  for (size_t i = 0; i + 1 < elems.size(); i++) {
    std::string e(elems[i]);
    int next = ::openat(dir.get(), e.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return base::Fail(base::Error::FromErrno(errno, "open directory"));
    dir.reset(next);
  }
  std::string last(elems.back());
  // Non-blocking, so a FIFO planted in the folder cannot stall the open.
  Fd f(::openat(dir.get(), last.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (f.get() < 0) return base::Fail(base::Error::FromErrno(errno, "open file"));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, "stat file"));
  // The type is checked on the open descriptor, not on the path, so the file checked is the one
  // that will be read.
  if (!S_ISREG(st.st_mode)) return base::Fail("open file: not a regular file");
  int flags = ::fcntl(f.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(f.get(), F_SETFL, flags & ~O_NONBLOCK);
  return f.release();
}

}  // namespace

FolderFile& FolderFile::operator=(FolderFile&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    fd = o.fd;
    o.fd = -1;
  }
  return *this;
}

FolderFile::~FolderFile() {
  if (fd >= 0) ::close(fd);
}

base::Result<std::string> FolderFile::ReadAt(int64_t offset, int64_t size) const {
  std::string buf;
  if (auto s = ReadInto(offset, size, buf); !s) return base::Fail(s.error());
  return buf;
}

// pread may return less than asked, so the loop goes on until the range is full or the file ends.
// With 30 bytes left and size 100, the first call gives 30, the next 0, and buf is cut to 30. A
// size of 0 succeeds with an empty buf. After an error the contents of buf mean nothing.
base::Status FolderFile::ReadInto(int64_t offset, int64_t size, std::string& buf) const {
  if (offset < 0 || size < 0) return base::Fail(base::Error::FromErrno(EINVAL, "seek"));
  buf.resize(static_cast<size_t>(size));
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, offset + static_cast<int64_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0 && size > 0) return base::Fail("EOF");
  buf.resize(got);
  return base::Ok();
}

base::Result<FolderFile> OpenFolderFile(const std::string& root, std::string_view rel,
                                        const std::function<void(std::chrono::seconds)>& sleep) {
  std::vector<std::string_view> elems;
  size_t start = 0;
  // The bound includes rel.size(), so an empty path yields one empty element and "a/" a trailing
  // one; both are refused. Hence elems has at least one entry, which openOnce needs for
  // elems.back().
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string_view e = rel.substr(start, slash - start);
    if (e.empty() || e == "." || e == "..") return base::Fail("invalid path element");
    elems.push_back(e);
    start = slash + 1;
  }
  for (int attempt = 1;; attempt++) {
    auto fd = openOnce(root, elems);
    if (fd) return FolderFile(*fd);
    // Errors such as a missing file return at once; only those of heldByOtherProgram are worth
    // another attempt.
    if (attempt == kOpenAttempts || !heldByOtherProgram(fd.error().Errno())) return base::Fail(fd.error());
    auto wait = std::chrono::seconds(attempt);
    if (sleep)
      sleep(wait);
    else
      std::this_thread::sleep_for(wait);
  }
}

}  // namespace velkaris::p2p
