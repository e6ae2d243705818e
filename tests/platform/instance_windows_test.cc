// The single-instance lock on Windows: LockFileEx on the lock file and the
// one-line protocol over the named pipe.
#include <gtest/gtest.h>

#include <thread>

#include "platform/instance.h"
#include "platform/windows_util.h"
#include "testutil/testutil.h"

namespace velkaris::platform {
namespace {

TEST(InstanceLockWindows, OneHolderWhoseIdTheOthersReadAndAnswersItsLaterStarts) {
  testutil::TempDir dir;
  pid_t holder = -1;
  auto first = TryLockInstance(dir.Str(), &holder);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(*first);
  EXPECT_EQ(holder, 0);

  // A second handle, as a second process has: refused, and told who holds it.
  auto second = TryLockInstance(dir.Str(), &holder);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_FALSE(*second);
  EXPECT_EQ(holder, static_cast<pid_t>(::GetCurrentProcessId()));

  // Asked before serving: the asker waits for the answer.
  std::string early;
  std::thread asker([&] {
    auto a = AskInstance(dir.Str(), "show", std::chrono::seconds(20));
    early = a ? *a : "error: " + a.error().Text();
  });
  (*first)->Serve([](const std::string& req) { return req == "show" ? std::string("shown") : "url a\nb"; });
  asker.join();
  EXPECT_EQ(early, "shown");
  for (int i = 0; i < 3; i++) {
    auto a = AskInstance(dir.Str(), "where", std::chrono::seconds(20));
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(*a, "url a b") << "an answer is one line";
  }

  (*first)->StopServing();
  EXPECT_FALSE(AskInstance(dir.Str(), "show", std::chrono::seconds(2)));
  first->reset();
  auto again = TryLockInstance(dir.Str(), &holder);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again) << "the lock went with its holder";
}

TEST(InstanceLockWindows, AnAskerThatSaysNothingDoesNotStopTheNext) {
  testutil::TempDir dir;
  auto lock = TryLockInstance(dir.Str(), nullptr);
  ASSERT_TRUE(lock && *lock);
  (*lock)->Serve([](const std::string&) { return std::string("shown"); });
  // A client that connects and stays silent holds the one pipe instance until
  // the server's limit; the next asker waits its turn and is answered.
  std::thread silent([&] {
    auto a = AskInstance(dir.Str(), "", std::chrono::milliseconds(1));  // gives up at once, unanswered
    (void)a;
  });
  silent.join();
  auto a = AskInstance(dir.Str(), "show", std::chrono::seconds(20));
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(*a, "shown");
}

TEST(InstanceLockWindows, NobodyListeningFailsWithinTheLimit) {
  testutil::TempDir dir;
  auto a = AskInstance(dir.Str(), "show", std::chrono::seconds(2));
  EXPECT_FALSE(a);
}

}  // namespace
}  // namespace velkaris::platform
