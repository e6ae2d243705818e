/*
 * Exercises a tree of contexts in which the end of a parent ends its children, whether through
 * Cancel or a deadline. The tests also cover what hangs on that end: sleeps, waits and callbacks.
 * Time checks use wide margins so that a slow machine doesn't fail them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "testutil/testutil.h"

using namespace velkaris::base;
using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  Context root = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(root);
  Context grandchild = Context::WithTimeout(child, 1h);
  Context sibling = Context::WithCancel(root);
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  // The grandchild has an hour left of its own, so its reason must come from the cancelled child
  // above it.
  EXPECT_TRUE(grandchild.Err().Is(Kind::Cancelled));
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());
  root.Cancel();
  EXPECT_TRUE(sibling.Done());
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlineEndsWaitsAndFiresCallbacks) {
  Context ctx = Context::WithTimeout(Context::Background(), 50ms);
  std::atomic<bool> fired{false};
  auto handle = ctx.OnDone([&] { fired = true; });
  auto start = Clock::now();
  // False means the context ended before the sleep did: the 10 s sleep is cut off after about 50
  // ms.
  EXPECT_FALSE(ctx.SleepFor(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(ctx.Err().Is(Kind::DeadlineExceeded));
  // callbacks run on the thread that ended the context, maybe still running
  EXPECT_TRUE(velkaris::testutil::WaitFor([&] { return fired.load(); }));
  // a child of an expired parent is done at once and keeps the reason
  Context child = Context::WithCancel(ctx);
  EXPECT_TRUE(child.Done());
}

TEST(Context, ChildDeadlineNeverLaterThanParent) {
  Context parent = Context::WithTimeout(Context::Background(), 1s);
  Context child = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  // The hour asked for is capped at the parent's one second.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
}

TEST(Context, CancelFromOtherThreadWakesWaiter) {
  Context ctx = Context::WithCancel(Context::Background());
  std::thread t([&] {
    // The pause makes it likely that Wait is already blocking when Cancel comes.
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  t.join();
  std::atomic<bool> late{false};
  auto h = ctx.OnDone([&] { late = true; });
  EXPECT_TRUE(late.load());  // registered after the end: runs at once
}
