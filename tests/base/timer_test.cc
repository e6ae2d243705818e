/*
 * Tests timers and the task runner with real threads and short delays. Callbacks share atomics or
 * a mutex with the test, which polls with WaitFor rather than trusting a fixed sleep to be long
 * enough.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/task.h"
#include "base/timer.h"
#include "testutil/testutil.h"

using namespace velkaris;
using namespace std::chrono_literals;

TEST(Timer, ResetPostponesOneShot) {
  // Checked against the recorded moments rather than fixed sleeps, so a slow
  // machine can't turn a late sleep into a false failure.
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  // Keeps each firing because a slow machine may let the timer go off between two resets. Just the
  // last one is judged, against the last reset.
  std::vector<Clock::time_point> fires;
  Clock::time_point lastReset = Clock::now();
  auto t = base::Timer::After(100ms, [&] {
    std::lock_guard lock(mu);
    fires.push_back(Clock::now());
  });
  for (int i = 0; i < 5; i++) {
    // 40 ms is shorter than the 100 ms delay, so the resets normally arrive in time to postpone
    // the firing.
    std::this_thread::sleep_for(40ms);
    std::lock_guard lock(mu);
    lastReset = Clock::now();
    t->Reset(100ms);
  }
  EXPECT_TRUE(testutil::WaitFor([&] {
    std::lock_guard lock(mu);
    return !fires.empty() && fires.back() >= lastReset;
  }));
  std::lock_guard lock(mu);
  // never earlier than the delay after the re-arm that preceded it
  EXPECT_GE(fires.back() - lastReset, 100ms);
}

TEST(Timer, StopWaitsForRunningCallbackAndPreventsMore) {
  std::atomic<int> runs{0};
  std::atomic<bool> inside{false};
  auto t = base::Timer::Every(5ms, [&] {
    inside = true;
    std::this_thread::sleep_for(30ms);
    runs++;
    inside = false;
  });
  ASSERT_TRUE(testutil::WaitFor([&] { return inside.load(); }));
  t->Stop();
  // If Stop returned while the callback was still in its 30 ms sleep, inside would still be true.
  EXPECT_FALSE(inside.load());
  int after = runs.load();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(runs.load(), after);
}

TEST(Timer, StopFromOwnCallbackDoesNotDeadlock) {
  std::atomic<bool> done{false};
  std::unique_ptr<base::Timer> t;
  std::mutex mu;
  {
    // Held while t is assigned. The callback takes the same mutex first, so it can't use t before
    // the assignment, even if the timer fires at once.
    std::lock_guard lock(mu);
    t = base::Timer::After(1ms, [&] {
      std::lock_guard lock2(mu);
      t->Stop();
      done = true;
    });
  }
  EXPECT_TRUE(testutil::WaitFor([&] { return done.load(); }));
}

TEST(TaskRunner, BlockedTasksDoNotStarveNewOnes) {
  std::atomic<bool> release{false};
  std::atomic<int> finished{0};
  base::WaitGroup wg;
  // Twenty tasks hold on until release is set. A runner with a fixed pool no larger than that
  // would leave the quick task waiting behind them.
  for (int i = 0; i < 20; i++)
    wg.Go([&] {
      while (!release.load()) std::this_thread::sleep_for(1ms);
      finished++;
    });
  std::atomic<bool> quick{false};
  base::Go([&] { quick = true; });
  // EXPECT and not ASSERT: release must still be set after a failure, or the blocked tasks would
  // go on using locals of a test that has returned.
  EXPECT_TRUE(testutil::WaitFor([&] { return quick.load(); }, 2000ms));
  release = true;
  wg.Wait();
  EXPECT_EQ(finished.load(), 20);
}
