// Cancellation contexts. A Context is a cheap handle to shared state: it ends when
// cancelled, when its deadline passes, or when its parent ends. Long operations
// check Done() or wait on it, and return Err() (Kind::Cancelled or
// Kind::DeadlineExceeded) when it ended.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace velkaris::base {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

class Context {
 public:
  // A context that never ends.
  static Context Background();
  // A child that ends with its parent or when Cancel() is called on it.
  static Context WithCancel(const Context& parent);
  static Context WithDeadline(const Context& parent, TimePoint deadline);
  static Context WithTimeout(const Context& parent, Duration timeout);

  Context();  // same as Background()

  // Ends this context and every child. Safe from any thread, any number of times.
  void Cancel() const;

  bool Done() const;
  // Cancelled or DeadlineExceeded once Done(); an empty "ok" error before.
  Error Err() const;
  Status Check() const;  // Ok while running, Err() after
  std::optional<TimePoint> Deadline() const;
  // The time left before the deadline, or `fallback` when there is none.
  Duration Remaining(Duration fallback) const;

  // Sleeps up to `d`; returns false as soon as the context ends.
  bool SleepFor(Duration d) const;
  // Blocks until the context ends.
  void Wait() const;

  // Fires when the context ends (immediately if it has). Runs on the thread that
  // ended it; must not block. The callback is removed when the handle dies.
  using CallbackHandle = std::shared_ptr<void>;
  [[nodiscard]] CallbackHandle OnDone(std::function<void()> fn) const;

  std::stop_token StopToken() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state(std::move(s)) {}
  std::shared_ptr<State> state;
};

}  // namespace velkaris::base
