// Abandoned partial downloads are cleaned at start; recent ones and anything
// that is not a partial file stay.
#include <gtest/gtest.h>

#include <filesystem>

#include "pull/partials.h"
#include "testutil/testutil.h"

using namespace velkaris;
namespace fs = std::filesystem;

namespace {
// Must run after the file is written, since writing sets a fresh modification time.
void age(const fs::path& p, std::chrono::hours h) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - h);
}
}  // namespace

TEST(CleanPartialDownloads, RemovesOnlyAbandonedPartFiles) {
  testutil::TempDir root;
  testutil::LogCapture logs;
  const fs::path tmp = root / ".velkaris-tmp";
  testutil::WriteFile(tmp / "old.part", "x");
  testutil::WriteFile(tmp / "new.part", "x");
  testutil::WriteFile(tmp / "old.txt", "x");
  fs::create_directories(tmp / "dir.part");
  testutil::WriteFile(root / "outside.part", "x");
  age(tmp / "old.part", std::chrono::hours(24 * 7 + 1));
  age(tmp / "new.part", std::chrono::hours(24 * 7 - 1));
  age(tmp / "old.txt", std::chrono::hours(24 * 30));
  age(root / "outside.part", std::chrono::hours(24 * 30));

  pull::cleanPartialDownloads(root.Str());
  EXPECT_FALSE(fs::exists(tmp / "old.part"));
  EXPECT_TRUE(fs::exists(tmp / "new.part"));
  EXPECT_TRUE(fs::exists(tmp / "old.txt"));
  EXPECT_TRUE(fs::exists(tmp / "dir.part"));
  EXPECT_TRUE(fs::exists(root / "outside.part"));
  EXPECT_EQ(logs.Count("transport: removed abandoned partial download old.part"), 1u);
}

// At 192 hours the only partial is past the limit, and the directory it leaves empty is removed
// with it. In the test above, the entries that stay keep the directory in place.
TEST(CleanPartialDownloads, EmptiedDirectoryGoes) {
  testutil::TempDir root;
  const fs::path tmp = root / ".velkaris-tmp";
  testutil::WriteFile(tmp / "a.part", "x");
  age(tmp / "a.part", std::chrono::hours(24 * 8));
  pull::cleanPartialDownloads(root.Str());
  EXPECT_FALSE(fs::exists(tmp));
  pull::cleanPartialDownloads((root / "missing").string());  // nothing there: nothing happens
}
