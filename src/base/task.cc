/*
 * Runs functions on detached threads that one process-wide runner starts on demand. Go queues a
 * function and either wakes an idle worker or adds a thread; a worker takes tasks from the front
 * of the queue and ends after 30 seconds without one. WaitGroup adds a counter on top, and Wait
 * blocks until it is down to zero.
 */
#include "base/task.h"

#include <pthread.h>

#include <chrono>
#include <deque>
#include <thread>

namespace velkaris::base {

namespace {
class Runner {
 public:
  void submit(std::function<void()> fn) {
    std::unique_lock lock(mu);
    queue.push_back(std::move(fn));
    // every queued task needs a thread of its own: an idle one that will wake, or a new one
    if (queue.size() <= idle) {
      // A woken thread still counts as idle until it runs, but its task is still queued too. With
      // one idle thread, a second quick submit sees 2 > 1 and starts a new thread.
      cv.notify_one();
      return;
    }
    threads++;
    lock.unlock();
    std::thread([this] {
      pthread_setname_np(pthread_self(), "vk-pool");
      work();
    }).detach();
  }

  size_t count() {
    std::lock_guard lock(mu);
    return threads;
  }

 private:
  void work() {
    std::unique_lock lock(mu);
    for (;;) {
      while (queue.empty()) {
        idle++;
        bool woke = cv.wait_for(lock, std::chrono::seconds(30), [this] { return !queue.empty(); });
        idle--;
        if (!woke) {
          threads--;
          return;
        }
      }
      auto fn = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      fn();
      // Destroys the captures while mu is free; a destructor among them that calls Go would
      // deadlock otherwise.
      fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  size_t idle = 0;
  size_t threads = 0;
};

Runner& runner() {
  // Never destroyed: detached workers may still touch it while the process exits.
  static Runner* r = new Runner;
  return *r;
}
}  // namespace

void Go(std::function<void()> fn) { runner().submit(std::move(fn)); }

size_t RunnerThreads() { return runner().count(); }

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu);
  count += n;
}

void WaitGroup::Done() {
  std::lock_guard lock(mu);
  // Notifies under the mutex, so Wait cannot return before notify_all is finished.
  if (--count <= 0) cv.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu);
  cv.wait(lock, [this] { return count <= 0; });
}

void WaitGroup::Go(std::function<void()> fn) {
  // Counted before the task is queued, so a Wait that follows at once cannot miss it.
  Add();
  base::Go([this, fn = std::move(fn)] {
    fn();
    Done();
  });
}

}  // namespace velkaris::base
