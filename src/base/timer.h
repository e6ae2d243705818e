// One-shot and periodic timers. Callbacks run on the task runner, never on the
// timer thread, so a slow callback delays no other timer. A Timer stops when it is
// destroyed; Stop() waits for a callback that is running (unless called from it).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace velkaris::base {

class Timer {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Fires once after `delay`.
  static std::unique_ptr<Timer> After(Duration delay, std::function<void()> fn);
  // Fires every `period`, first after one period. Runs never overlap: the next
  // firing is scheduled when a run has ended.
  static std::unique_ptr<Timer> Every(Duration period, std::function<void()> fn);

  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Prevents future firings and waits for a running callback to end.
  void Stop();
  // Re-arms to fire after `delay` from now (a one-shot timer may fire again; a
  // pending firing is replaced). Debounces use this.
  void Reset(Duration delay);
  // True while a firing is scheduled.
  bool Pending() const;

  struct Impl;

 private:
  explicit Timer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl;
};

}  // namespace velkaris::base
