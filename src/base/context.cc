/*
 * Implements contexts as shared state that moves once from running to ended. Every way of ending,
 * be it a cancel, a timer, a parent or a late deadline check, goes through State::end, which wakes
 * sleepers and runs stop callbacks. Children hang on the parent's stop source, so an end travels
 * down the tree but never up.
 */
#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/timer.h"

namespace velkaris::base {

struct Context::State {
  std::stop_source source;
  std::optional<TimePoint> deadline;
  std::atomic<int> reason{0};  // 0 running, 1 cancelled, 2 deadline
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<State> parent;  // keeps the parent alive while children wait on it
  std::optional<std::stop_callback<std::function<void()>>> parentLink;
  std::unique_ptr<Timer> deadlineTimer;

  void end(int why) {
    int expected = 0;
    // Only the first reason sticks: a Cancel after the deadline still leaves Err reporting
    // DeadlineExceeded.
    reason.compare_exchange_strong(expected, why);
    {
      // The empty critical section prevents a lost wakeup. A waiter tests `reason` under `mu`;
      // taking the lock here means it has either seen the new value or is already waiting when
      // notify_all comes.
      std::lock_guard lock(mu);
    }
    cv.notify_all();
    // Runs the callbacks on this thread, children's ends among them, so `mu` must be free by now.
    source.request_stop();
  }
};

namespace {
std::shared_ptr<Context::State> background() {
  static auto s = std::make_shared<Context::State>();
  return s;
}
}  // namespace

Context::Context() : state(background()) {}

Context Context::Background() { return Context(background()); }

Context Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->deadline = parent.state->deadline;
  s->parent = parent.state;
  if (parent.state != background()) {
    // The callback is stored inside the child's own state; a strong pointer would make that state
    // own itself and never be freed.
    std::weak_ptr<State> weak = s;
    std::shared_ptr<State> p = parent.state;
    // If the parent has already ended, the callback runs during this construction and the child
    // starts out ended. Reason 2 is passed on as a deadline, anything else as a cancel.
    s->parentLink.emplace(p->source.get_token(), std::function<void()>([weak, p] {
                            if (auto c = weak.lock()) c->end(p->reason.load() == 2 ? 2 : 1);
                          }));
  }
  return Context(s);
}

Context Context::WithDeadline(const Context& parent, TimePoint deadline) {
  Context c = WithCancel(parent);
  // The parent's deadline comes first, so its end will reach the child without a second timer.
  // With 5 s left on the parent, a request for 10 s keeps the 5 s.
  if (c.state->deadline && *c.state->deadline <= deadline) return c;
  c.state->deadline = deadline;
  std::weak_ptr<State> weak = c.state;
  auto delay = deadline - Clock::now();
  if (delay <= Duration::zero()) {
    c.state->end(2);
    return c;
  }
  c.state->deadlineTimer = Timer::After(delay, [weak] {
    if (auto s = weak.lock()) s->end(2);
  });
  return c;
}

Context Context::WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

void Context::Cancel() const {
  // The background state is shared by every default context; ending it would end them all.
  if (state == background()) return;
  state->end(1);
}

bool Context::Done() const {
  if (state->reason.load() != 0) return true;
  // The timer may fire late, so the clock is consulted too and the context ended here if its time
  // is up.
  if (state->deadline && Clock::now() >= *state->deadline) {
    state->end(2);
    return true;
  }
  return false;
}

Error Context::Err() const {
  if (!Done()) return Error::New("ok");
  if (state->reason.load() == 2) return Error::New("context deadline exceeded", Kind::DeadlineExceeded);
  return Error::New("context canceled", Kind::Cancelled);
}

Status Context::Check() const {
  if (Done()) return Fail(Err());
  return Ok();
}

std::optional<TimePoint> Context::Deadline() const { return state->deadline; }

Duration Context::Remaining(Duration fallback) const {
  if (!state->deadline) return fallback;
  auto left = *state->deadline - Clock::now();
  return left < Duration::zero() ? Duration::zero() : left;
}

bool Context::SleepFor(Duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock lock(state->mu);
  while (state->reason.load() == 0) {
    auto now = Clock::now();
    if (now >= until) return true;
    auto wake = until;
    // With a sleep of 10 s and 3 s left to the deadline, this wakes after 3 s, ends the context
    // and returns false.
    if (state->deadline && *state->deadline < wake) wake = *state->deadline;
    state->cv.wait_until(lock, wake);
    if (state->deadline && Clock::now() >= *state->deadline && state->reason.load() == 0) {
      // end() locks `mu` itself, so it must be released first.
      lock.unlock();
      state->end(2);
      return false;
    }
  }
  return false;
}

void Context::Wait() const {
  std::unique_lock lock(state->mu);
  while (state->reason.load() == 0) {
    if (state->deadline) {
      if (state->cv.wait_until(lock, *state->deadline) == std::cv_status::timeout &&
          state->reason.load() == 0) {
        lock.unlock();
        state->end(2);
        return;
      }
    } else {
      state->cv.wait(lock);
    }
  }
}

Context::CallbackHandle Context::OnDone(std::function<void()> fn) const {
  using Cb = std::stop_callback<std::function<void()>>;
  return std::make_shared<Cb>(state->source.get_token(), std::move(fn));
}

std::stop_token Context::StopToken() const { return state->source.get_token(); }

}  // namespace velkaris::base
