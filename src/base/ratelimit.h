// A token bucket: bytes per second shared by everyone who takes from it.
//
// Tokens refill at the rate up to a small burst (a fifth of a second's worth).
// A taker reserves its bytes at once and waits for the debt it leaves to be
// refilled, so a take larger than the burst (a 16 MiB block) is allowed and the
// takers' sum still keeps the rate over time. A rate of 0 or less means no limit:
// a take then only reads one atomic.
//
// Threads: safe from any thread; SetRate may come while others wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace velkaris::base {

class TokenBucket {
 public:
  using NowFn = std::function<TimePoint()>;
  // The burst a bucket holds when it has been idle.
  static constexpr Duration kBurst = std::chrono::milliseconds(200);

  explicit TokenBucket(int64_t bytesPerSecond = 0, NowFn now = {});
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  // Takes effect for the next reservation; lifting the limit also releases those
  // waiting now.
  void SetRate(int64_t bytesPerSecond);
  int64_t Rate() const { return rate.load(std::memory_order_relaxed); }
  bool Limited() const { return Rate() > 0; }

  // Reserves `n` bytes and returns how long the caller has to wait before they
  // count as paid for; zero without a limit or while the bucket holds them.
  Duration Reserve(int64_t n);
  // Reserve, then wait. Fails with the context's error when it ends first;
  // returns early when the limit is lifted meanwhile.
  Status Take(const Context& ctx, int64_t n);

  // Bytes reserved under a limit since creation.
  int64_t Reserved() const { return reserved.load(std::memory_order_relaxed); }

 private:
  TimePoint now() const;
  void refillLocked(TimePoint t) REQUIRES(mu);

  const NowFn clock;
  std::atomic<int64_t> rate{0};
  std::atomic<int64_t> reserved{0};
  Mutex mu;
  std::condition_variable_any cv;
  double tokens GUARDED_BY(mu) = 0;  // negative: debt of the reservations made
  TimePoint last GUARDED_BY(mu){};
  uint64_t lifts GUARDED_BY(mu) = 0;  // times the limit was lifted
};

}  // namespace velkaris::base
