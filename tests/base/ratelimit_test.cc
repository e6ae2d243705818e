#include "base/ratelimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "testutil/testutil.h"

using namespace velkaris;
using namespace std::chrono_literals;

namespace {

// One step against the bucket: let time pass, maybe change the rate, then
// reserve bytes and compare the wait it asks for.
struct Step {
  base::Duration pass = 0ms;
  std::optional<int64_t> rate;
  int64_t take = 0;
  base::Duration wait = 0ms;
};

}  // namespace

TEST(TokenBucket, WaitsFollowTheRateAndItsChanges) {
  struct Case {
    const char* name;
    int64_t rate;
    std::vector<Step> steps;
  };
  // A bucket of 1000 bytes/s holds a burst of 200.
  const Case cases[] = {
      {"fresh bucket gives its burst, then waits", 1000, {{0ms, {}, 200, 0ms}, {0ms, {}, 100, 100ms}}},
      {"steady takes at the rate never wait",
       1000,
       {{0ms, {}, 200, 0ms}, {100ms, {}, 100, 0ms}, {100ms, {}, 100, 0ms}, {200ms, {}, 200, 0ms}, {0ms, {}, 1000, 1s}}},
      {"idle time refills only up to the burst", 1000, {{10s, {}, 200, 0ms}, {0ms, {}, 1, 1ms}}},
      {"a take beyond the burst is allowed and paid for later", 1000,
       {{0ms, {}, 16200, 16s}, {0ms, {}, 1000, 17s}, {17s, {}, 1, 1ms}}},
      {"a raised rate pays faster", 1000, {{0ms, {}, 200, 0ms}, {0ms, 2000, 200, 100ms}}},
      {"a lowered rate keeps the debt", 1000, {{0ms, {}, 1200, 1s}, {0ms, 500, 100, 2200ms}}},
      {"a lowered rate cuts the burst", 1000, {{5s, 100, 20, 0ms}, {0ms, {}, 10, 100ms}}},
      {"no limit never waits", 0, {{0ms, {}, int64_t{1} << 40, 0ms}, {0ms, {}, 1, 0ms}}},
      {"a negative rate is no limit", -5, {{0ms, {}, 1000000, 0ms}}},
      {"lifting the limit forgets the debt; a new one starts with a burst",
       1000,
       {{0ms, {}, 5000, 4800ms}, {0ms, 0, 5000, 0ms}, {0ms, 1000, 200, 0ms}, {0ms, {}, 100, 100ms}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TimePoint now{};
    base::TokenBucket b(c.rate, [&] { return now; });
    int64_t limited = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      now += s.pass;
      if (s.rate) b.SetRate(*s.rate);
      const auto wait = b.Reserve(s.take);
      EXPECT_NEAR(std::chrono::duration<double>(wait).count(), std::chrono::duration<double>(s.wait).count(), 1e-6);
      if (b.Limited()) limited += s.take;
    }
    EXPECT_EQ(b.Reserved(), limited);
  }
}

// Takes that wait on the real clock end early when the limit is lifted or the
// caller's context ends, and not otherwise.
TEST(TokenBucket, WaitingTakesEndWhenTheLimitIsLiftedOrTheContextEnds) {
  for (const bool lift : {true, false}) {
    SCOPED_TRACE(lift ? "lifted" : "cancelled");
    base::TokenBucket b(1);  // one byte a second: a take of a megabyte waits for days
    auto ctx = base::Context::WithCancel(base::Context::Background());
    std::atomic<bool> done{false};
    base::Status got;
    std::thread t([&] {
      got = b.Take(ctx, 1 << 20);
      done = true;
    });
    // the take has reserved before it waits
    ASSERT_TRUE(testutil::WaitFor([&] { return b.Reserved() == 1 << 20; }));
    EXPECT_FALSE(done);
    if (lift)
      b.SetRate(0);
    else
      ctx.Cancel();
    ASSERT_TRUE(testutil::WaitFor([&] { return done.load(); }));
    t.join();
    if (lift) {
      EXPECT_TRUE(got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(base::Kind::Cancelled));
    }
  }
}
