#include "platform/process.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cerrno>
#include <memory>
#include <thread>

extern char** environ;

namespace velkaris::platform {

namespace {

// The listening socket, the database and the log are held open without
// O_CLOEXEC; a new image that kept them would find its own port taken and its
// database locked by itself.
void closeOnExecAbove2() {
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 1 << 20) max = 1 << 20;
  for (int fd = 3; fd < max; fd++) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// Stop signals are blocked for the signal-waiting thread, and ignored signals
// stay ignored: both survive exec, and the new program expects neither.
void resetSignals() {
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; sig++) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) ::signal(sig, SIG_DFL);
  }
}

}  // namespace

base::Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return base::Fail(base::Error::FromErrno(errno, "readlink /proc/self/exe"));
  return std::string(buf, static_cast<size_t>(n));
}

base::Result<std::string> ResolveSymlinks(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) return base::Fail(base::Error::FromErrno(errno, "realpath " + path));
  return std::string(real.get());
}

bool DirWritable(const std::string& dir) {
  // access() answers yes to root even on a read-only mount; the caller still
  // treats a create that fails there as the same refusal.
  return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

base::Error ExecReplace(const std::string& path) {
  closeOnExecAbove2();
  resetSignals();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  ::execve(path.c_str(), argv, environ);
  return base::Error::FromErrno(errno, "exec " + path);
}

base::Status StartDetached(const std::string& path) {
  closeOnExecAbove2();
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Fail(base::Error::FromErrno(rc, "start " + path));
  return base::Ok();
}

base::Status ReplaceExecutable(const std::string& staged, const std::string& exe) {
  if (::rename(staged.c_str(), exe.c_str()) != 0)
    return base::Fail(base::Error::FromErrno(errno, "rename " + staged));
  return base::Ok();
}

namespace {
base::Status spawnDetached(const char* program, const std::string& arg) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char* argv[] = {const_cast<char*>(program), const_cast<char*>(arg.c_str()), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program, nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Fail(base::Error::FromErrno(rc, std::string("start ") + program));
  // Reaped in the background: the opener returns at once.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return base::Ok();
}
}  // namespace

base::Status OpenInFileManager(const std::string& path) { return spawnDetached("xdg-open", path); }

base::Status OpenInBrowser(const std::string& url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return base::Fail("not a web address: " + url);
  return spawnDetached("xdg-open", url);
}

void ExitNow(int status) { ::_exit(status); }

}  // namespace velkaris::platform
