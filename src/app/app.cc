#include "app/app.h"

#include <csignal>

#include "base/log.h"

namespace velkaris::app {

int Run() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  base::Logf("Velkaris stopped");
  return 0;
}

}  // namespace velkaris::app
