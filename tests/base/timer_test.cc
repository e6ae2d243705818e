#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/task.h"
#include "base/timer.h"
#include "testutil/testutil.h"

using namespace velkaris;
using namespace std::chrono_literals;

TEST(Timer, ResetPostponesOneShot) {
  std::atomic<int> fired{0};
  auto t = base::Timer::After(100ms, [&] { fired++; });
  for (int i = 0; i < 5; i++) {
    std::this_thread::sleep_for(40ms);
    t->Reset(100ms);
  }
  EXPECT_EQ(fired.load(), 0);
  EXPECT_TRUE(testutil::WaitFor([&] { return fired.load() == 1; }));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(fired.load(), 1);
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
  for (int i = 0; i < 20; i++)
    wg.Go([&] {
      while (!release.load()) std::this_thread::sleep_for(1ms);
      finished++;
    });
  std::atomic<bool> quick{false};
  base::Go([&] { quick = true; });
  EXPECT_TRUE(testutil::WaitFor([&] { return quick.load(); }, 2000ms));
  release = true;
  wg.Wait();
  EXPECT_EQ(finished.load(), 20);
}
