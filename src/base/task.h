// Background tasks. The runner is elastic: a task may block for a long time (a
// sync pass, a network read), so an idle thread is reused when there is one and a
// new thread is started when there is none. Idle threads end after a while.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace velkaris::base {

// Runs fn on a background thread of the process-wide runner. Never blocks.
void Go(std::function<void()> fn);

// Number of runner threads alive now (for tests and diagnostics).
size_t RunnerThreads();

// Waits for a group of tasks to end: Add before starting, Done when each ends.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();
  // Starts fn on the runner, counted in this group.
  void Go(std::function<void()> fn);

 private:
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};

}  // namespace velkaris::base
