/*
 * Paces takers by a token balance that may fall below zero; the debt divided by the rate is the
 * time to wait. Take reserves first and then sleeps, so a context that ends early does not give
 * the bytes back. The balance and the lift count are guarded by mu, while the rate is atomic, so
 * an unlimited bucket is passed without locking.
 */
#include "base/ratelimit.h"

#include <algorithm>
#include <mutex>

namespace velkaris::base {

namespace {
double burstOf(int64_t rate) {
  return static_cast<double>(rate) * std::chrono::duration<double>(TokenBucket::kBurst).count();
}
}  // namespace

TokenBucket::TokenBucket(int64_t bytesPerSecond, NowFn now) : clock(std::move(now)) { SetRate(bytesPerSecond); }

TimePoint TokenBucket::now() const { return clock ? clock() : Clock::now(); }

void TokenBucket::refillLocked(TimePoint t) {
  const int64_t r = rate.load(std::memory_order_relaxed);
  if (r > 0 && t > last) {
    const double dt = std::chrono::duration<double>(t - last).count();
    tokens = std::min(burstOf(r), tokens + dt * static_cast<double>(r));
  }
  if (t > last) last = t;
}

void TokenBucket::SetRate(int64_t bytesPerSecond) {
  const int64_t r = std::max<int64_t>(bytesPerSecond, 0);
  std::lock_guard lock(mu);
  const TimePoint t = now();
  const bool wasLimited = rate.load(std::memory_order_relaxed) > 0;
  refillLocked(t);  // what the old rate earned up to now
  rate.store(r, std::memory_order_relaxed);
  if (r == 0) {
    if (wasLimited) ++lifts;
    tokens = 0;
    cv.notify_all();
    return;
  }
  // A fresh limit starts with a full burst; a changed one keeps its debt.
  tokens = wasLimited ? std::min(tokens, burstOf(r)) : burstOf(r);
  last = t;
}

Duration TokenBucket::Reserve(int64_t n) {
  if (n <= 0 || !Limited()) return Duration::zero();
  std::lock_guard lock(mu);
  // Read again under the lock, since SetRate may have lifted the limit after the first check.
  const int64_t r = rate.load(std::memory_order_relaxed);
  if (r <= 0) return Duration::zero();
  refillLocked(now());
  tokens -= static_cast<double>(n);
  reserved.fetch_add(n, std::memory_order_relaxed);
  if (tokens >= 0) return Duration::zero();
  // At 1,000,000 bytes per second a full bucket holds 200,000; taking 1,200,000 leaves -1,000,000,
  // a wait of one second.
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(-tokens / static_cast<double>(r)));
}

Status TokenBucket::Take(const Context& ctx, int64_t n) {
  if (!Limited()) return Ok();
  const Duration wait = Reserve(n);
  if (wait <= Duration::zero()) return Ok();
  const TimePoint until = Clock::now() + wait;
  auto wake = ctx.OnDone([this] {
    // Without the lock the wake-up could fall between the waiter's test and its sleep and be lost.
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  bool ended = false;
  {
    std::unique_lock lock(mu);
    const uint64_t seen = lifts;
    // Compares a count, not the current rate, so a lift followed at once by a new limit still
    // frees the waiters.
    cv.wait_until(lock, until, [&] { return ctx.Done() || lifts != seen; });
    ended = ctx.Done();
  }
  wake.reset();
  if (ended) return Fail(ctx.Err());
  return Ok();
}

}  // namespace velkaris::base
