/*
 * Keeps armed timers in a map ordered by due time, while one detached thread sleeps until the
 * first entry is due. That thread marks the timer as running and hands it to the task runner,
 * where fire calls the callback and then schedules the next run of a periodic or re-armed timer.
 * One mutex guards the queue and the state of the timers, but it is free during a callback, so a
 * callback may stop or reset its own timer.
 */
#include "base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/task.h"

namespace velkaris::base {

using SteadyClock = std::chrono::steady_clock;

struct Timer::Impl {
  std::function<void()> fn;
  Duration period{};  // zero for one-shot
  // Guarded by the service's mutex:
  bool stopped = false;
  bool scheduled = false;
  // Set when the run is handed to the task runner, before the callback begins, so Stop also waits
  // for a run that has not started yet.
  bool running = false;
  bool againAfterRun = false;  // re-armed while running
  std::thread::id runningOn;
  SteadyClock::time_point due;
  uint64_t seq = 0;  // identifies the current schedule entry
};

namespace {
class Service {
 public:
  Service() { std::thread([this] { loop(); }).detach(); }

  void schedule(const std::shared_ptr<Timer::Impl>& t, Timer::Duration delay) {
    std::lock_guard lock(mu);
    scheduleLocked(t, delay);
  }

  void stop(const std::shared_ptr<Timer::Impl>& t) {
    std::unique_lock lock(mu);
    // Final: a later Reset does nothing, and fire does not schedule the timer again.
    t->stopped = true;
    unscheduleLocked(t);
    // A callback that stops its own timer must not wait here, as it would wait for itself to end.
    if (t->running && t->runningOn != std::this_thread::get_id())
      done.wait(lock, [&] { return !t->running; });
  }

  void reset(const std::shared_ptr<Timer::Impl>& t, Timer::Duration delay) {
    std::lock_guard lock(mu);
    if (t->stopped) return;
    unscheduleLocked(t);
    scheduleLocked(t, delay);
  }

  bool pending(const std::shared_ptr<Timer::Impl>& t) {
    std::lock_guard lock(mu);
    return t->scheduled;
  }

  std::mutex mu;

 private:
  using Key = std::pair<SteadyClock::time_point, uint64_t>;

  void scheduleLocked(const std::shared_ptr<Timer::Impl>& t, Timer::Duration delay) {
    t->due = SteadyClock::now() + delay;
    t->seq = ++nextSeq;
    t->scheduled = true;
    // The thread needs waking only for a new earliest entry; otherwise it already sleeps towards
    // an earlier one.
    bool first = queue.empty() || Key{t->due, t->seq} < queue.begin()->first;
    queue.emplace(Key{t->due, t->seq}, t);
    if (first) wake.notify_one();
  }

  void unscheduleLocked(const std::shared_ptr<Timer::Impl>& t) {
    if (!t->scheduled) return;
    // Finds the entry by due and seq, so this has to run before scheduleLocked overwrites them.
    // seq keeps keys distinct when two timers are due at the same instant.
    queue.erase(Key{t->due, t->seq});
    t->scheduled = false;
  }

  void loop() {
    std::unique_lock lock(mu);
    for (;;) {
      if (queue.empty()) {
        wake.wait(lock);
        continue;
      }
      auto it = queue.begin();
      if (it->first.first > SteadyClock::now()) {
        // A copy: Reset or Stop may erase the entry while this thread waits.
        const SteadyClock::time_point due = it->first.first;
        // May wake early or for a changed queue; the loop then looks at the first entry afresh.
        wake.wait_until(lock, due);
        continue;
      }
      auto t = it->second.lock();
      queue.erase(it);
      if (!t || t->stopped) continue;
      t->scheduled = false;
      if (t->running) {
        // Due again during its own run. If a callback takes 5 s and Reset asked for 1 s, the
        // second run is noted here and starts once the first has ended.
        t->againAfterRun = true;
        continue;
      }
      t->running = true;
      // The captured shared_ptr keeps the state alive until the run is over, even if the callback
      // destroys its Timer.
      Go([this, t] { fire(t); });
    }
  }

  void fire(const std::shared_ptr<Timer::Impl>& t) {
    {
      std::lock_guard lock(mu);
      t->runningOn = std::this_thread::get_id();
    }
    t->fn();
    std::lock_guard lock(mu);
    t->running = false;
    t->runningOn = {};
    if (t->againAfterRun && !t->stopped && !t->scheduled) {
      t->againAfterRun = false;
      scheduleLocked(t, Timer::Duration::zero());
    } else if (t->period > Timer::Duration::zero() && !t->stopped && !t->scheduled) {
      // Counted from the end of the run: with a period of 10 s and runs of 3 s, starts are about
      // 13 s apart.
      scheduleLocked(t, t->period);
    }
    // All timers share this condition, so every waiting Stop is woken and checks its own timer.
    done.notify_all();
  }

  std::condition_variable wake;
  std::condition_variable done;
  // Weak, so a queued entry does not by itself keep a timer's state alive.
  std::map<Key, std::weak_ptr<Timer::Impl>> queue;
  uint64_t nextSeq = 0;
};

Service& service() {
  static Service* s = new Service;  // outlives every timer, also at exit
  return *s;
}
}  // namespace

Timer::Timer(std::shared_ptr<Impl> i) : impl(std::move(i)) {}

Timer::~Timer() { Stop(); }

std::unique_ptr<Timer> Timer::After(Duration delay, std::function<void()> fn) {
  auto i = std::make_shared<Impl>();
  i->fn = std::move(fn);
  service().schedule(i, delay);
  return std::unique_ptr<Timer>(new Timer(i));
}

std::unique_ptr<Timer> Timer::Every(Duration period, std::function<void()> fn) {
  auto i = std::make_shared<Impl>();
  i->fn = std::move(fn);
  i->period = period;
  service().schedule(i, period);
  return std::unique_ptr<Timer>(new Timer(i));
}

void Timer::Stop() { service().stop(impl); }

void Timer::Reset(Duration delay) { service().reset(impl, delay); }

bool Timer::Pending() const { return service().pending(impl); }

}  // namespace velkaris::base
