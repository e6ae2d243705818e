/*
 * Starts a program with its stdout and stderr on two pipes and drains them with one thread per
 * pipe. The stdout thread cuts its bytes into lines and wakes callers that wait for one; the
 * stderr thread just collects text. Both threads and the callers share the buffers under one
 * mutex. On destruction the process is ended first and the threads joined after it, since a reader
 * runs until its pipe ends or fails.
 */
#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velkaris::p2p::testing {

base::Result<std::unique_ptr<Child>> Child::Start(const std::vector<std::string>& argv, const std::string& cwd,
                                                  const std::vector<std::pair<std::string, std::string>>& env) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    return base::Fail(base::Error::FromErrno(errno, "child pipes"));
  // execvp takes pointers to mutable, null-terminated strings, so they point into a copy of argv
  // prepared before the fork.
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return base::Fail(base::Error::FromErrno(errno, "fork"));
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Descriptors made by dup2 lack close-on-exec, so 1 and 2 survive the exec while the original
    // pipe ends close.
    dup2(out[1], 1);
    dup2(err[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  // While the parent held a write end, its readers would never see end of file.
  close(out[1]);
  close(err[1]);
  std::unique_ptr<Child> c(new Child());
  c->pid = pid;
  c->outReader = std::thread([p = c.get(), fd = out[0]] { p->read(fd, true); });
  c->errReader = std::thread([p = c.get(), fd = err[0]] { p->read(fd, false); });
  return c;
}

void Child::read(int fd, bool isOut) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard lock(mu);
    if (!isOut) {
      errText.append(buf, static_cast<size_t>(n));
      continue;
    }
    // A read can stop mid-line: "ab\ncd" stores "ab" and keeps "cd" here until its newline
    // arrives.
    partial.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = partial.find('\n')) != std::string::npos) {
      lines.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
    changed.notify_all();
  }
  close(fd);
}

std::optional<std::string> Child::WaitLine(const std::function<bool(const std::string&)>& pred,
                                           std::chrono::milliseconds limit) {
  std::unique_lock lock(mu);
  auto until = std::chrono::steady_clock::now() + limit;
  size_t seen = 0;
  for (;;) {
    // seen is kept across wakeups, so pred runs once per line in a call.
    for (; seen < lines.size(); seen++)
      if (pred(lines[seen])) return lines[seen];
    if (changed.wait_until(lock, until) == std::cv_status::timeout) {
      for (; seen < lines.size(); seen++)
        if (pred(lines[seen])) return lines[seen];
      return std::nullopt;
    }
  }
}

std::string Child::Output() const {
  std::lock_guard lock(mu);
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all + partial + errText;
}

Child::~Child() {
  if (pid > 0) {
    kill(pid, SIGTERM);
    int status = 0;
    bool done = false;
    for (int i = 0; i < 500 && !done; i++) {
      if (waitpid(pid, &status, WNOHANG) == pid) done = true;
      else usleep(10000);
    }
    if (!done) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
  if (outReader.joinable()) outReader.join();
  if (errReader.joinable()) errReader.join();
}

}  // namespace velkaris::p2p::testing
