// inotify backend: one kernel watch per directory.
//
// Invariants (under mu): wdToDir and dirToWd are inverse maps of the live watches.
// The kernel keeps a watch on the inode, so a directory moved away would go on
// reporting under its old name; a move away therefore drops the watches of that
// directory and everything below it, and the watcher re-adds them under the new
// name when it sees the name appear.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <map>
#include <mutex>

#include "base/mutex.h"
#include "platform/fswatch.h"

namespace velkaris::platform {
namespace {

constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// "/a/bc" is not under "/a/b": the prefix matches, but the next character is "c", not "/".
bool underDir(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

class InotifyWatcher final : public DirWatcher {
 public:
  InotifyWatcher(int fd, int wake) : fd(fd), wake(wake) {}
  ~InotifyWatcher() override {
    Close();
    ::close(fd);
    ::close(wake);
  }

  base::Status Add(const std::string& dir) override {
    std::lock_guard lock(mu);
    if (closed) return base::Fail("watcher closed", base::Kind::Closed);
    // Called under mu so that parse cannot meet the new wd before the maps know it.
    int wd = inotify_add_watch(fd, dir.c_str(), kMask);
    if (wd < 0) return base::Fail(base::Error::FromErrno(errno));
    // The kernel returns the same wd for the same inode, so a watched directory renamed from /a to
    // /b can come back under its old number, and the /a entry must go. The next check covers the
    // reverse, a path that now names a different inode.
    if (auto it = wdToDir.find(wd); it != wdToDir.end() && it->second != dir)
      dirToWd.erase(it->second);
    if (auto it = dirToWd.find(dir); it != dirToWd.end() && it->second != wd)
      wdToDir.erase(it->second);
    wdToDir[wd] = dir;
    dirToWd[dir] = wd;
    return base::Ok();
  }

  base::Status Remove(const std::string& dir) override {
    std::lock_guard lock(mu);
    auto it = dirToWd.find(dir);
    if (it == dirToWd.end()) return base::Fail("not watched: " + dir, base::Kind::NotFound);
    int wd = it->second;
    dirToWd.erase(it);
    wdToDir.erase(wd);
    // EINVAL means the kernel had already dropped the watch, as it does when the directory is
    // deleted.
    if (inotify_rm_watch(fd, wd) != 0 && errno != EINVAL)
      return base::Fail(base::Error::FromErrno(errno));
    return base::Ok();
  }

  std::optional<FsNotice> Next() override {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (closed) return std::nullopt;
        if (!queue.empty()) {
          FsNotice n = std::move(queue.front());
          queue.pop_front();
          return n;
        }
      }
      // wake is never read, so once Close has written to it, it stays readable and releases every
      // waiting thread.
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return FsNotice{.error = base::Error::FromErrno(errno, "poll")};
      }
      if (fds[1].revents != 0) continue;  // Close: the loop top answers none
      if (fds[0].revents == 0) continue;
      alignas(inotify_event) char buf[64 * 1024];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        // Another thread in Next may have emptied fd after poll returned. As fd is non-blocking,
        // the read then gives EAGAIN instead of waiting where Close could not wake it.
        if (errno == EAGAIN || errno == EINTR) continue;
        return FsNotice{.error = base::Error::FromErrno(errno, "read events")};
      }
      parse(buf, static_cast<size_t>(n));
    }
  }

  void Close() override {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake, &one, sizeof one);
  }

 private:
  void parse(const char* buf, size_t n) {
    std::lock_guard lock(mu);
    for (size_t off = 0; off + sizeof(inotify_event) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        queue.push_back({.error = base::Error::New("event queue overflowed, changes were lost")});
        continue;
      }
      auto it = wdToDir.find(ev->wd);
      if (it == wdToDir.end()) continue;
      if (ev->mask & IN_IGNORED) {  // the directory itself is gone
        dirToWd.erase(it->second);
        wdToDir.erase(it);
        continue;
      }
      if (ev->len == 0) continue;
      std::string path = it->second + "/" + ev->name;  // name is NUL-padded
      unsigned ops = 0;
      if (ev->mask & (IN_CREATE | IN_MOVED_TO)) ops |= kFsCreate;
      if (ev->mask & IN_MOVED_TO) ops |= kFsMovedIn;
      if (ev->mask & IN_MODIFY) ops |= kFsWrite;
      if (ev->mask & IN_CLOSE_WRITE) ops |= kFsClose;
      if (ev->mask & IN_DELETE) ops |= kFsRemove;
      if (ev->mask & IN_MOVED_FROM) ops |= kFsRename;
      if (ev->mask & IN_ATTRIB) ops |= kFsAttrib;
      if (ops == 0) continue;
      if ((ev->mask & IN_MOVED_FROM) && (ev->mask & IN_ISDIR)) dropTreeLocked(path);
      queue.push_back({.event = FsEvent{std::move(path), ops}});
    }
  }

  void dropTreeLocked(const std::string& dir) REQUIRES(mu) {
    // The whole map is scanned because a subtree need not be contiguous: "/a-b" sorts between "/a"
    // and "/a/b".
    for (auto it = dirToWd.begin(); it != dirToWd.end();) {
      if (it->first == dir || underDir(it->first, dir)) {
        inotify_rm_watch(fd, it->second);
        wdToDir.erase(it->second);
        it = dirToWd.erase(it);
      } else {
        ++it;
      }
    }
  }

  const int fd;
  const int wake;
  base::Mutex mu;
  bool closed GUARDED_BY(mu) = false;
  std::map<int, std::string> wdToDir GUARDED_BY(mu);
  std::map<std::string, int> dirToWd GUARDED_BY(mu);
  std::deque<FsNotice> queue GUARDED_BY(mu);
};

}  // namespace

// A read lease is granted only while no one has the file open for writing. It
// is held for two calls: a writer that opens the file meanwhile waits for the
// release, not for the kernel's lease-break time.
std::optional<bool> OpenForWriting(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // A writer's open breaks the lease with a signal to us; SIGIO would end the
  // process, SIGURG is ignored unless asked for.
  std::optional<bool> out;
  if (::fcntl(fd, F_SETSIG, SIGURG) == 0) {
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
      ::fcntl(fd, F_SETLEASE, F_UNLCK);
      out = false;
    } else if (errno == EAGAIN) {
      out = true;
    }
  }
  ::close(fd);
  return out;
}

base::Result<std::unique_ptr<DirWatcher>> NewDirWatcher() {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "inotify"));
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(base::Error::FromErrno(err, "eventfd"));
  }
  return std::make_unique<InotifyWatcher>(fd, wake);
}

}  // namespace velkaris::platform
