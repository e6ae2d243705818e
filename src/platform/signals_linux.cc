#include "platform/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace velkaris::platform {

namespace {
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Libraries start threads of their own with every signal unblocked (WebKit's
// JavaScript threads do), so a stop signal may land on any of them: the
// handler forwards it to the waiting thread instead of letting the default
// action kill the process mid-write.
int stopPipe[2] = {-1, -1};

void onStopSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(stopPipe[1], &b, 1);
  errno = saved;
}
}  // namespace

void BlockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (stopPipe[0] >= 0 || ::pipe2(stopPipe, O_CLOEXEC) != 0) return;
  // The handler must never block; the waiting thread does.
  ::fcntl(stopPipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sa.sa_flags = SA_RESTART;
  sigfillset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

int WaitForStopSignal() {
  sigset_t set = stopSignals();
  if (stopPipe[0] < 0) {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    return sig;
  }
  // A signal left pending while every thread blocked it arrives here now.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  for (;;) {
    unsigned char b = 0;
    const ssize_t n = ::read(stopPipe[0], &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    return SIGTERM;
  }
}

void RaiseStopSignal() { ::kill(::getpid(), SIGTERM); }

}  // namespace velkaris::platform
