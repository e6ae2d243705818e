// A build for distribution packages leaves updates to the package manager.
#include <gtest/gtest.h>

#include "updater/updater.h"

using namespace velkaris;

// Both calls must refuse with the same fixed text and leave nothing pending. The base names port
// 1, where no listener is expected, so an attempted request would show a connection error text
// instead.
TEST(UpdaterDisabled, AnswersThatThePackageManagerUpdates) {
  EXPECT_FALSE(updater::Enabled());
  updater::Updater u;
  auto check = u.CheckForUpdate(base::Context::Background(), "0.19.0", "http://127.0.0.1:1");
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().Text(), "updates are managed by the package manager");
  auto apply = u.ApplyUpdate(base::Context::Background(), "0.19.0", "http://127.0.0.1:1");
  ASSERT_FALSE(apply);
  EXPECT_EQ(apply.error().Text(), "updates are managed by the package manager");
  EXPECT_EQ(u.PendingUpdate(), "");
}
