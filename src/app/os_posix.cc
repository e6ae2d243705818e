#include "app/os.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "base/task.h"

extern char** environ;

namespace velkaris::app {

base::Status SpawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Fail("nothing to start");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // posix_spawnp finds the end of the arguments by this null pointer.
  args.push_back(nullptr);
  // The program keeps its stop signals blocked for the thread that waits for
  // them; a started file manager must not inherit that and become unkillable.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns its error number instead of setting errno.
  if (rc != 0) return base::Fail(base::Error::FromErrno(rc, "start " + argv[0]));
  // Without a waitpid the finished child would stay a zombie for as long as this program runs.
  base::Go([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return base::Ok();
}

}  // namespace velkaris::app
