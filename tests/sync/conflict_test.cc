/*
 * Pins down how a conflicting local file is moved aside: the name it gets, how the device name is
 * made fit for that name, and what happens when the move cannot be made. The fixture gives the
 * resolver a fixed clock and device name, so the expected names can be written out in full. The
 * tests of names touch no disk, while those of ResolveConflict and RenameNoReplace work on real
 * files in a temporary directory and check contents as well as names.
 */
#include "sync/conflict.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/env.h"
#include "platform/fsinfo.h"
#include "testutil/testutil.h"

namespace velkaris::sync {
namespace {

namespace fs = std::filesystem;

// 2024-01-31 15:45:02 UTC
constexpr std::time_t kMoment = 1706715902;

class ConflictTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base::SetEnv("TZ", "UTC");
    // tzset makes the C library reread TZ. The expected names carry 154502, the UTC time of
    // kMoment, so a local zone left in force would shift them.
    tzset();
  }
  // The literal is split because a hex escape takes in every hex digit after it: without the
  // break, the "a" after \x87 would join the escape.
  ConflictResolver resolver{"\xc3\x87" "al\xc4\xb1\xc5\x9f" "ma PC", [] { return kMoment; }};
  testutil::TempDir dir;
};

TEST_F(ConflictTest, Names) {
  struct Case {
    const char* name;
    const char* path;
    int n;  // 0: the first candidate
    const char* want;
  };
  // The extension starts at the last dot of the final path component. In "docs-1.0/readme" the
  // only dot lies before the separator, so the suffix goes at the very end.
  const Case cases[] = {
      {"extension", "docs/report.txt", 0, "docs/report.sync-conflict-20240131-154502-_al__ma_PC.txt"},
      {"numbered", "docs/report.txt", 1, "docs/report.sync-conflict-20240131-154502-_al__ma_PC-1.txt"},
      {"no extension", "notes", 0, "notes.sync-conflict-20240131-154502-_al__ma_PC"},
      {"last dot only", "archive.tar.gz", 0, "archive.tar.sync-conflict-20240131-154502-_al__ma_PC.gz"},
      {"dot in a directory", "docs-1.0/readme", 0, "docs-1.0/readme.sync-conflict-20240131-154502-_al__ma_PC"},
      {"backslash separator", "a.b\\readme", 12, "a.b\\readme.sync-conflict-20240131-154502-_al__ma_PC-12"},
      {"leading dot is all extension", "dir/.env", 0, "dir/.sync-conflict-20240131-154502-_al__ma_PC.env"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.n == 0 ? resolver.generateConflictName(c.path)
                       : resolver.generateConflictNameN(c.path, c.n),
              c.want);
  }
}

TEST(SanitizeDeviceName, Rules) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Replacement counts characters, not bytes: the four-byte emoji gives one underscore and the dot
  // another, hence "a__b".
  const Case cases[] = {
      {"turkish letters", "\xc3\x87" "al\xc4\xb1\xc5\x9f" "ma PC", "_al__ma_PC"},
      {"cut to 30", std::string(40, 'a'), std::string(30, 'a')},
      {"cut after replacing", std::string(20, 'b') + std::string(15, ' '),
       std::string(20, 'b') + std::string(10, '_')},
      {"empty", "", ""},
      {"kept characters", "Lap-top_2", "Lap-top_2"},
      {"one per character", "a\xf0\x9f\x98\x80.b", "a__b"},
      {"stray byte", "x\xffy", "x_y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitizeDeviceName(c.in), c.want);
  }
}

TEST_F(ConflictTest, RenamesAsideAndNumbersTakenNames) {
  testutil::WriteFile(dir / "docs/report.txt", "mine");
  auto first = resolver.ResolveConflict(dir.Str(), "docs/report.txt");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, "docs/report.sync-conflict-20240131-154502-_al__ma_PC.txt");
  EXPECT_EQ(testutil::ReadFile(dir / *first), "mine");
  EXPECT_FALSE(fs::exists(dir / "docs/report.txt"));

  // The same second again, with a directory already holding the first number.
  testutil::WriteFile(dir / "docs/report.txt", "mine again");
  // The clock stands still, so the plain name is taken by the first file and "-1" by this
  // directory, which leaves "-2".
  fs::create_directory(dir / "docs/report.sync-conflict-20240131-154502-_al__ma_PC-1.txt");
  auto third = resolver.ResolveConflict(dir.Str(), "docs/report.txt");
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_EQ(*third, "docs/report.sync-conflict-20240131-154502-_al__ma_PC-2.txt");
  EXPECT_EQ(testutil::ReadFile(dir / *first), "mine");
  EXPECT_EQ(testutil::ReadFile(dir / *third), "mine again");
}

TEST_F(ConflictTest, NothingToMove) {
  for (const char* rel : {"absent.txt", "absent/below.txt"}) {
    auto r = resolver.ResolveConflict(dir.Str(), rel);
    ASSERT_TRUE(r) << r.error().Text();
    // Success with an empty name means there was nothing to move.
    EXPECT_EQ(*r, "");
  }
  testutil::WriteFile(dir / "file", "x");
  auto r = resolver.ResolveConflict(dir.Str(), "file/below.txt");  // a file as directory
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
}

TEST_F(ConflictTest, NameTheFileSystemRefusesEndsWithAnError) {
  // Long enough that the candidate exceeds the file system's name limit: the
  // look-up fails with something other than "does not exist".
  std::string name(240, 'n');
  // The 240-byte name fits by itself, but the 41-byte suffix brings the candidate to 281.
  testutil::WriteFile(dir / name, "keep");
  auto r = resolver.ResolveConflict(dir.Str(), name);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("rename conflict file: ", 0), 0u) << r.error().Text();
  EXPECT_EQ(testutil::ReadFile(dir / name), "keep");
}

TEST(RenameNoReplace, NeverReplaces) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "a", "a");
  testutil::WriteFile(dir / "b", "b");
  auto s = platform::RenameNoReplace((dir / "a").string(), (dir / "b").string());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(base::Kind::Exists));
  EXPECT_EQ(testutil::ReadFile(dir / "a"), "a");
  EXPECT_EQ(testutil::ReadFile(dir / "b"), "b");
  // The same source moves once the target name is free.
  ASSERT_TRUE(platform::RenameNoReplace((dir / "a").string(), (dir / "c").string()));
  EXPECT_EQ(testutil::ReadFile(dir / "c"), "a");
}

}  // namespace
}  // namespace velkaris::sync
