// Console control events stand in for the stop signals: Ctrl+C is SIGINT, and
// Ctrl+Break, closing the console, logging off and shutting down are SIGTERM.
// The handler runs on a thread the system starts; it hands the event to the
// waiting thread and, for the events after which Windows ends the process
// when the handler returns, stays until the program has shut down.
#include <signal.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/signals.h"
#include "platform/windows_util.h"

namespace velkaris::platform {

namespace {

std::mutex mu;
std::condition_variable cv;
std::deque<int> pending;

void deliver(int sig) {
  std::lock_guard lock(mu);
  pending.push_back(sig);
  cv.notify_all();
}

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
      deliver(SIGINT);
      return TRUE;
    case CTRL_BREAK_EVENT:
      deliver(SIGTERM);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      deliver(SIGTERM);
      // Returning would end the process now, mid-write; the program's own exit
      // ends this thread with it (the system waits a few seconds at most).
      ::Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void BlockStopSignals() {
  static std::once_flag once;
  std::call_once(once, [] { ::SetConsoleCtrlHandler(onConsoleEvent, TRUE); });
}

int WaitForStopSignal() {
  std::unique_lock lock(mu);
  cv.wait(lock, [] { return !pending.empty(); });
  int sig = pending.front();
  pending.pop_front();
  return sig;
}

void RaiseStopSignal() { deliver(SIGTERM); }

}  // namespace velkaris::platform
