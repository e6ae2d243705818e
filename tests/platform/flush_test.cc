/*
 * Checks that callers of FlushGroup who arrive together share one file system flush, and that a
 * failed flush is reported to its caller. The gate replaces the real flush: it counts each start
 * and then blocks until the test permits that many to end. The last test runs a default group on a
 * real file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "testutil/testutil.h"

namespace velkaris::platform {
namespace {

using namespace std::chrono_literals;

// A file system flush that waits until the test lets it end.
struct gate {
  std::mutex mu;
  std::condition_variable cv;
  int begun = 0, allowed = 0, result = 0;
  int flush() {
    std::unique_lock lock(mu);
    // Calls are numbered from 1, and call 2 returns once allowed reaches 2.
    const int me = ++begun;
    cv.notify_all();
    cv.wait(lock, [&] { return allowed >= me; });
    if (result != 0) errno = result;
    return result == 0 ? 0 : -1;
  }
  void allow(int n) {
    std::lock_guard lock(mu);
    // Sets the total, it does not add to it.
    allowed = n;
    cv.notify_all();
  }
  bool waitBegun(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return begun >= n; });
  }
};

TEST(FlushGroup, CallersArrivingTogetherShareOneFlush) {
  gate g;
  FlushGroup group([&](int) { return g.flush(); });
  std::atomic<int> ok{0};
  std::thread first([&] { ok += group.Flush(0).has_value(); });
  ASSERT_TRUE(g.waitBegun(1));
  // These began after the first flush did, so it does not cover them.
  std::vector<std::thread> later;
  for (int i = 0; i < 8; ++i) later.emplace_back([&] { ok += group.Flush(0).has_value(); });
  // Time for all eight to queue up; one arriving after the second flush began would need a third.
  std::this_thread::sleep_for(50ms);
  g.allow(1);
  first.join();
  ASSERT_TRUE(g.waitBegun(2));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ok.load(), 1);  // no later caller was let go by the first flush
  g.allow(2);
  for (auto& t : later) t.join();
  EXPECT_EQ(ok.load(), 9);
  EXPECT_EQ(g.begun, 2);
}

TEST(FlushGroup, AFailedFlushFailsEveryCallerItWasFor) {
  gate g;
  g.result = EIO;
  FlushGroup group([&](int) { return g.flush(); });
  // Allowed in advance, since the flush runs on this same thread.
  g.allow(1);
  auto s = group.Flush(0);
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().Text().find("flush file system"), std::string::npos);
  g.result = 0;
  g.allow(2);
  EXPECT_TRUE(group.Flush(0).has_value());
}

TEST(FlushGroup, FlushesARealFileSystem) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "f", "data");
  FlushGroup group;
  const int fd = ::open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(group.Flush(fd).has_value());
  ::close(fd);
}

}  // namespace
}  // namespace velkaris::platform
