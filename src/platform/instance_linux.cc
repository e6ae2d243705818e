#include "platform/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/log.h"

namespace velkaris::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxLine = 4096;
constexpr auto kServeLimit = std::chrono::seconds(2);

std::string join(const std::string& dir, const char* name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// A socket address for dir/name. A path too long for sun_path is reached
// through a descriptor of the directory instead, which `dirFd` then holds until
// the caller has bound or connected.
struct unixAddr {
  sockaddr_un sa{};
  socklen_t len = 0;
  int dirFd = -1;
  ~unixAddr() {
    if (dirFd >= 0) ::close(dirFd);
  }
};

base::Status addressOf(const std::string& dir, unixAddr& a) {
  a.sa.sun_family = AF_UNIX;
  std::string path = join(dir, kInstanceSocketName);
  if (path.size() >= sizeof a.sa.sun_path) {
    a.dirFd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (a.dirFd < 0) return base::Fail(base::Error::FromErrno(errno, "open " + dir));
    path = "/proc/self/fd/" + std::to_string(a.dirFd) + "/" + kInstanceSocketName;
    if (path.size() >= sizeof a.sa.sun_path) return base::Fail("socket path too long");
  }
  std::memcpy(a.sa.sun_path, path.c_str(), path.size() + 1);
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return base::Ok();
}

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// One line from `fd` (without its line break) before `deadline`.
base::Result<std::string> readLine(int fd, Clock::time_point deadline) {
  std::string line;
  char buf[256];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, remainingMs(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Error::FromErrno(errno, "poll"));
    if (n == 0) return base::Fail("no answer in time");
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return base::Fail(base::Error::FromErrno(errno, "read"));
    if (got == 0) return base::Fail("closed before a whole line");
    line.append(buf, static_cast<size_t>(got));
    if (auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
    if (line.size() > kMaxLine) return base::Fail("line too long");
  }
}

base::Status writeAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, remainingMs(deadline));
      if (r == 0) return base::Fail("write: no room in time");
      continue;
    }
    if (n < 0) return base::Fail(base::Error::FromErrno(errno, "write"));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

class linuxInstanceLock : public InstanceLock {
 public:
  linuxInstanceLock(int lockFd, std::string socketPath, int listenFd)
      : lockFd(lockFd), socketPath(std::move(socketPath)), listenFd(listenFd) {}

  ~linuxInstanceLock() override {
    StopServing();
    // Closing the only descriptor of the locked file drops the lock.
    ::close(lockFd);
  }

  void Serve(std::function<std::string(const std::string&)> answer) override {
    std::lock_guard lock(mu);
    if (listenFd < 0 || loop.joinable()) return;
    if (::pipe2(stopPipe, O_CLOEXEC) != 0) {
      base::Logf("warning: cannot serve later starts: %s", base::Error::FromErrno(errno, "pipe").Text().c_str());
      return;
    }
    loop = std::thread([this, answer = std::move(answer)] { serveLoop(answer); });
  }

  void StopServing() override {
    std::lock_guard lock(mu);
    if (loop.joinable()) {
      char b = 1;
      (void)!::write(stopPipe[1], &b, 1);
      loop.join();
      ::close(stopPipe[0]);
      ::close(stopPipe[1]);
    }
    if (listenFd >= 0) {
      // Only the lock's holder binds this name, so it is still ours to remove.
      ::unlink(socketPath.c_str());
      ::close(listenFd);
      listenFd = -1;
    }
  }

 private:
  void serveLoop(const std::function<std::string(const std::string&)>& answer) {
    for (;;) {
      pollfd p[2] = {{listenFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (p[1].revents & POLLIN)) return;
      if (!(p[0].revents & POLLIN)) continue;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // One asker at a time; one that says nothing is not waited on for long.
      auto line = readLine(fd, Clock::now() + kServeLimit);
      if (line) {
        std::string out = answer(*line);
        for (auto& c : out)
          if (c == '\n') c = ' ';
        (void)writeAll(fd, out + "\n", Clock::now() + kServeLimit);
      }
      ::close(fd);
    }
  }

  std::mutex mu;
  int lockFd;
  std::string socketPath;
  int listenFd;
  int stopPipe[2] = {-1, -1};
  std::thread loop;
};

pid_t readHolder(int fd) {
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  long v = 0;
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; i++) {
    v = v * 10 + (buf[i] - '0');
    if (v > 1 << 30) return 0;
  }
  return static_cast<pid_t>(v);
}

}  // namespace

base::Result<std::unique_ptr<InstanceLock>> TryLockInstance(const std::string& dir, pid_t* holder) {
  if (holder) *holder = 0;
  const std::string lockPath = join(dir, kInstanceLockName);
  // Close-on-exec: a child that outlived this process (a file manager it
  // opened) would otherwise keep the lock after it.
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open " + lockPath));
  int rc;
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    if (err == EWOULDBLOCK && holder) *holder = readHolder(fd);
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unique_ptr<InstanceLock>();
    return base::Fail(base::Error::FromErrno(err, "lock " + lockPath));
  }
  // Only the holder writes the file, and only its own ID.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    base::Logf("warning: cannot write %s: %s", lockPath.c_str(), std::strerror(errno));

  // Whatever socket is there was left by a holder that is gone.
  const std::string socketPath = join(dir, kInstanceSocketName);
  ::unlink(socketPath.c_str());
  int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  unixAddr addr;
  auto bound = [&]() -> base::Status {
    if (listenFd < 0) return base::Fail(base::Error::FromErrno(errno, "socket"));
    if (auto s = addressOf(dir, addr); !s) return s;
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr.sa), addr.len) != 0)
      return base::Fail(base::Error::FromErrno(errno, "bind " + socketPath));
    if (::chmod(socketPath.c_str(), 0600) != 0) return base::Fail(base::Error::FromErrno(errno, "chmod " + socketPath));
    if (::listen(listenFd, 16) != 0) return base::Fail(base::Error::FromErrno(errno, "listen " + socketPath));
    return base::Ok();
  }();
  if (!bound) {
    // The lock alone still keeps a second run out; a later start then only
    // hears that this one does not answer.
    base::Logf("warning: cannot listen for later starts: %s", bound.error().Text().c_str());
    if (listenFd >= 0) ::close(listenFd);
    listenFd = -1;
  }
  return std::unique_ptr<InstanceLock>(new linuxInstanceLock(fd, socketPath, listenFd));
}

base::Result<std::string> AskInstance(const std::string& dir, const std::string& request,
                                      std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "socket"));
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } guard{fd};
  unixAddr addr;
  if (auto s = addressOf(dir, addr); !s) return base::Fail(s.error());
  int rc;
  do rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr.sa), addr.len);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Fail(base::Error::FromErrno(errno, "connect " + join(dir, kInstanceSocketName)));
  if (auto s = writeAll(fd, request + "\n", deadline); !s) return base::Fail(s.error());
  return readLine(fd, deadline);
}

pid_t ParentPID() { return ::getppid(); }

}  // namespace velkaris::platform
