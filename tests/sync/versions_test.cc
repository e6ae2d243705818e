/*
 * Checks how synced files are set aside as dated versions, listed, restored and cleaned up. The
 * pure name tests turn a relative path and a time into a version id and back. The other tests run
 * against real temporary directories, where a keep call returns an id relative to the versions
 * directory, and that id is what restoring takes. Time is passed in as seconds, so results don't
 * depend on the clock, and ages are made by adding days to one fixed moment. Many tests plant
 * symbolic links or unrelated files to check that these are neither followed nor touched.
 */
#include "sync/versions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/fsinfo.h"
#include "testutil/testutil.h"

namespace velkaris::sync {
namespace {

namespace fs = std::filesystem;

// 2024-01-31 15:45:02 UTC
constexpr int64_t kMoment = 1706715902;
constexpr int64_t kDay = 86400;

// Gives each test its own root folder, since gtest builds a new fixture object for every TEST_F.
// Files written in one test therefore can't show up in another test's listing or cleaning counts.
class VersionsTest : public ::testing::Test {
 protected:
  std::string root() const { return dir.Str(); }
  fs::path at(const std::string& rel) const { return dir / rel; }
  // An id is a path relative to the versions directory, subdirectories included:
  // "docs/a~20240131-154502.txt" lies in "docs" below it.
  fs::path kept(const std::string& id) const { return dir / kVersionsDir / id; }
  testutil::TempDir dir;
};

TEST(VersionNames, MadeAndReadBack) {
  struct Case {
    const char* name;
    const char* path;
    const char* want;
  };
  // The stamp goes before the last extension so that the kept file still has its type. Each row is
  // used in both directions. In "looks kept already" the path itself carries a stamp, so parsing
  // has to strip the last one and leave "~20200101-000000" in the path.
  const Case cases[] = {
      {"extension last", "docs/a.txt", "docs/a~20240131-154502.txt"},
      {"no extension", "notes", "notes~20240131-154502"},
      {"last dot only", "archive.tar.gz", "archive.tar~20240131-154502.gz"},
      {"leading dot is no extension", "d/.profile", "d/.profile~20240131-154502"},
      {"dot in a directory", "v1.2/readme", "v1.2/readme~20240131-154502"},
      {"tilde in the stem", "a~b.txt", "a~b~20240131-154502.txt"},
      {"tilde in the extension", "notes.txt~", "notes~20240131-154502.txt~"},
      {"looks kept already", "x~20200101-000000.txt", "x~20200101-000000~20240131-154502.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VersionName(c.path, kMoment), c.want);
    auto p = ParseVersionName(c.want);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->Path, c.path);
    EXPECT_EQ(p->KeptAt, kMoment);
  }
  // The "-12" is the counter that tells apart versions of one file kept in the same second. It is
  // dropped on parsing, so every such version leads back to the same path.
  auto n = ParseVersionName("docs/a~20240131-154502-12.txt");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->Path, "docs/a.txt");
}

TEST(VersionNames, RefusesNamesNotMadeHere) {
  // Each id breaks one rule: no stamp or a short one, month 13, hour 25, a trailing letter,
  // nothing before the tilde, a counter of 0 (counters start at 1), then paths that climb out, are
  // absolute, have an empty component or contain a backslash. An empty id is refused too.
  for (const char* id : {"a.txt", "a~2024.txt", "a~20241331-000000.txt", "a~20240131-250000.txt",
                         "a~20240131-154502x.txt", "~20240131-154502.txt", "a~20240131-154502-0.txt",
                         "../a~20240131-154502.txt", "/a~20240131-154502.txt",
                         "d//a~20240131-154502.txt", "d\\a~20240131-154502.txt", ""}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(ParseVersionName(id).has_value());
  }
}

TEST_F(VersionsTest, KeepMovesTheFileAndNeverReusesAName) {
  testutil::WriteFile(at("docs/a.txt"), "first");
  auto one = KeepVersion(root(), "docs/a.txt", kMoment);
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(*one, "docs/a~20240131-154502.txt");
  EXPECT_FALSE(fs::exists(at("docs/a.txt")));
  testutil::WriteFile(at("docs/a.txt"), "second");
  // Same path and same second as the first keep, so the plain name is taken and the id gets "-1".
  // Without the counter the second move would replace "first".
  auto two = KeepVersion(root(), "docs/a.txt", kMoment);
  ASSERT_TRUE(two) << two.error().Text();
  EXPECT_EQ(*two, "docs/a~20240131-154502-1.txt");
  EXPECT_EQ(testutil::ReadFile(kept(*one)), "first");
  EXPECT_EQ(testutil::ReadFile(kept(*two)), "second");
}

TEST_F(VersionsTest, LinkedKeepSurvivesTheReplacingRename) {
  testutil::WriteFile(at("a.txt"), "old bytes");
  testutil::WriteFile(at("new.tmp"), "new bytes");
  auto id = KeepVersionLinked(root(), "a.txt", kMoment);
  ASSERT_TRUE(id) << id.error().Text();
  ASSERT_EQ(testutil::ReadFile(at("a.txt")), "old bytes");  // the visible name stays
  // rename() points the name a.txt at the new file in one step, without writing into the old one.
  // The old bytes must then be reachable through the version, and at no moment is a.txt missing.
  ASSERT_EQ(::rename(at("new.tmp").c_str(), at("a.txt").c_str()), 0);
  EXPECT_EQ(testutil::ReadFile(kept(*id)), "old bytes");
  EXPECT_EQ(testutil::ReadFile(at("a.txt")), "new bytes");
}

TEST_F(VersionsTest, NothingToKeepAndThingsLeftAlone) {
  auto missing = KeepVersion(root(), "gone.txt", kMoment);
  ASSERT_TRUE(missing);
  // Success with an empty id means there was nothing to keep, which differs from an error. Callers
  // have to test for both before using the id as a path.
  EXPECT_EQ(*missing, "");
  testutil::WriteFile(at("target.txt"), "t");
  fs::create_symlink(at("target.txt"), at("link.txt"));
  // Both ways of keeping must pass over a symbolic link: the link stays in place, no version is
  // made, and the file it points to is unchanged.
  for (bool linked : {false, true}) {
    auto r = linked ? KeepVersionLinked(root(), "link.txt", kMoment) : KeepVersion(root(), "link.txt", kMoment);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "");
    EXPECT_TRUE(fs::is_symlink(at("link.txt")));
  }
  EXPECT_EQ(testutil::ReadFile(at("target.txt")), "t");
}

TEST_F(VersionsTest, DirectoryHasEachFileKept) {
  testutil::WriteFile(at("d/a.txt"), "a");
  testutil::WriteFile(at("d/sub/b.txt"), "b");
  fs::create_symlink("/etc", at("d/sub/etc"));
  // Keeping a directory keeps its files one by one, each under its own stamped name with the
  // subdirectories preserved. The directory itself gets no stamp, so single files can be restored
  // later.
  auto r = KeepVersion(root(), "d", kMoment);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(testutil::ReadFile(kept("d/a~20240131-154502.txt")), "a");
  EXPECT_EQ(testutil::ReadFile(kept("d/sub/b~20240131-154502.txt")), "b");
  EXPECT_FALSE(fs::exists(at("d/a.txt")));
  EXPECT_TRUE(fs::is_symlink(at("d/sub/etc")));  // not followed, not moved
}

TEST_F(VersionsTest, RefusesWhatCannotBeKeptSafely) {
  testutil::TempDir outside;
  testutil::WriteFile(at("a.txt"), "a");
  testutil::WriteFile(outside / "x.txt", "x");
  // "linked/x.txt" has no ".." in it and names a real file, so checking the text of the path is
  // not enough. The refusal has to come from noticing that a parent directory is a link.
  fs::create_directory_symlink(outside.Path(), at("linked"));
  struct Case {
    const char* name;
    const char* rel;
  };
  const Case cases[] = {
      {"through a linked directory", "linked/x.txt"},
      {"inside the versions directory", ".velkaris-versions/a~20240131-154502.txt"},
      {"a way out", "../a.txt"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(KeepVersion(root(), c.rel, kMoment));
  }
  EXPECT_EQ(testutil::ReadFile(outside / "x.txt"), "x");

  // a versions directory that is a link is never written through
  fs::create_directory_symlink(outside.Path(), at(kVersionsDir));
  EXPECT_FALSE(KeepVersion(root(), "a.txt", kMoment));
  EXPECT_FALSE(KeepVersionLinked(root(), "a.txt", kMoment));
  EXPECT_EQ(testutil::ReadFile(at("a.txt")), "a");
  // One entry means x.txt alone: neither call left a version or a subdirectory behind the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.Path()), fs::directory_iterator()), 1);
}

TEST_F(VersionsTest, ListIsNewestFirstAndOnlyOurNames) {
  testutil::WriteFile(at("docs/a.txt"), "1");
  ASSERT_TRUE(KeepVersion(root(), "docs/a.txt", kMoment));
  testutil::WriteFile(at("docs/a.txt"), "22");
  ASSERT_TRUE(KeepVersion(root(), "docs/a.txt", kMoment));
  testutil::WriteFile(at("b"), "333");
  ASSERT_TRUE(KeepVersion(root(), "b", kMoment + 60));
  // This file sits in the versions directory but has no stamp, so the listing skips it and the
  // count below stays at 3.
  testutil::WriteFile(kept("stray.txt"), "not ours");

  auto list = ListVersions(root());
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, "b~20240131-154602");
  EXPECT_EQ((*list)[0].Path, "b");
  EXPECT_EQ((*list)[0].Size, 3);
  EXPECT_EQ((*list)[0].KeptAt, kMoment + 60);
  // These two share a second, so time can't order them. The higher counter was made later and
  // comes first: "-1" before the plain name.
  EXPECT_EQ((*list)[1].ID, "docs/a~20240131-154502-1.txt");
  EXPECT_EQ((*list)[2].ID, "docs/a~20240131-154502.txt");
  EXPECT_EQ((*list)[2].Path, "docs/a.txt");
  EXPECT_GT((*list)[2].ModTime, 0);

  testutil::TempDir empty;
  auto none = ListVersions(empty.Str());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(VersionsTest, RestorePutsBytesBackAndKeepsTheCurrentFile) {
  testutil::WriteFile(at("docs/a.txt"), "kept bytes");
  auto id = KeepVersion(root(), "docs/a.txt", kMoment);
  ASSERT_TRUE(id);
  // fs::remove deletes a directory only when it is empty, which holds because the keep moved a.txt
  // out. Restoring then has to create "docs" again.
  fs::remove(at("docs"));  // the directory went too

  auto back = RestoreVersion(root(), *id, kMoment + 10);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, "docs/a.txt");
  EXPECT_EQ(testutil::ReadFile(at("docs/a.txt")), "kept bytes");
  EXPECT_EQ(testutil::ReadFile(kept(*id)), "kept bytes");  // still kept

  // A file at the path now is kept first, even one written in the same second.
  testutil::WriteFile(at("docs/a.txt"), "newer bytes");
  auto cur = platform::Stat(at("docs/a.txt").string(), false);
  ASSERT_TRUE(cur);
  // Passing the current file's own modification time as "now" forces the tie. The restored file
  // must still end up with a later time than the one it replaces.
  auto again = RestoreVersion(root(), *id, cur->mtimeSec);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(testutil::ReadFile(at("docs/a.txt")), "kept bytes");
  auto after = platform::Stat(at("docs/a.txt").string(), false);
  EXPECT_GT(after->mtimeSec, cur->mtimeSec);  // the scanner sees a change
  auto list = ListVersions(root());
  ASSERT_TRUE(list);
  // The id given to the replaced file isn't returned by the restore, so it is found by its
  // content.
  bool newerKept = false;
  for (const auto& v : *list)
    if (testutil::ReadFile(kept(v.ID)) == "newer bytes") newerKept = true;
  EXPECT_TRUE(newerKept);
  // no temporary file left beside it
  EXPECT_EQ(std::distance(fs::directory_iterator(at("docs")), fs::directory_iterator()), 1);
}

TEST_F(VersionsTest, RestoreRefusesIdsThatLeaveTheVersionsDirectory) {
  testutil::TempDir outside;
  testutil::WriteFile(outside / "x~20240131-154502.txt", "outside");
  // This also creates the versions directory and "d" in it, which the next calls need because
  // create_directory makes a single level.
  testutil::WriteFile(kept("d/a~20240131-154502.txt"), "a");
  fs::create_directory(kept("d/dir~20240131-154502"));
  fs::create_symlink(outside / "x~20240131-154502.txt", kept("l~20240131-154502.txt"));
  fs::create_directory_symlink(outside.Path(), kept("out"));
  // The id is well formed and the file exists, but its target would be ".velkaris-versions/b.txt",
  // so a restore would write into the versions directory itself.
  testutil::WriteFile(kept(".velkaris-versions/b~20240131-154502.txt"), "b");
  testutil::WriteFile(kept("plain.txt"), "p");
  struct Case {
    const char* name;
    const char* id;
  };
  const Case cases[] = {
      {"dot dot", "../x~20240131-154502.txt"},
      {"dot dot inside", "d/../../x~20240131-154502.txt"},
      {"absolute", "/tmp/x~20240131-154502.txt"},
      {"link file", "l~20240131-154502.txt"},
      {"through a linked directory", "out/x~20240131-154502.txt"},
      {"a directory", "d/dir~20240131-154502"},
      {"hidden target", ".velkaris-versions/b~20240131-154502.txt"},
      {"not a version name", "plain.txt"},
      {"missing", "d/zzz~20240131-154502.txt"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(RestoreVersion(root(), c.id, kMoment));
  }
  EXPECT_FALSE(fs::exists(at("x.txt")));
  EXPECT_FALSE(fs::exists(at("l.txt")));
  EXPECT_EQ(testutil::ReadFile(outside / "x~20240131-154502.txt"), "outside");
}

TEST_F(VersionsTest, CleanRemovesOnlyExpiredVersionsAndEmptyDirectories) {
  testutil::WriteFile(at("old/deep/a.txt"), "a");
  testutil::WriteFile(at("mixed/b.txt"), "b");
  testutil::WriteFile(at("mixed/c.txt"), "c");
  ASSERT_TRUE(KeepVersion(root(), "old/deep/a.txt", kMoment));
  ASSERT_TRUE(KeepVersion(root(), "mixed/b.txt", kMoment));
  ASSERT_TRUE(KeepVersion(root(), "mixed/c.txt", kMoment + 10 * kDay));
  testutil::WriteFile(kept("stray.txt"), "not ours");

  // A limit of 0 days turns cleaning off, rather than making everything expire at once.
  auto off = CleanVersions(root(), 0, kMoment + 100 * kDay);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->Removed, 0);

  auto early = CleanVersions(root(), 30, kMoment + 30 * kDay);  // exactly 30 days: still kept
  ASSERT_TRUE(early);
  EXPECT_EQ(early->Removed, 0);

  // At day 31 the versions of a.txt and b.txt are past the limit, while c.txt, kept on day 10, is
  // 21 days old. "old" loses its last file and goes with its subdirectory; "mixed" stays because
  // of c.txt.
  auto r = CleanVersions(root(), 30, kMoment + 31 * kDay);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Done);
  EXPECT_EQ(r->Removed, 2);
  EXPECT_FALSE(fs::exists(kept("old")));
  EXPECT_TRUE(fs::exists(kept("mixed/c~20240210-154502.txt")));
  EXPECT_TRUE(fs::exists(kept("stray.txt")));
  EXPECT_TRUE(fs::is_directory(at(kVersionsDir)));
}

TEST_F(VersionsTest, CleanInSmallStepsReachesTheEnd) {
  for (int i = 0; i < 7; ++i)
    for (const char* d : {"a", "b/c"}) {
      const std::string rel = std::string(d) + "/f" + std::to_string(i) + ".txt";
      testutil::WriteFile(at(rel), "x");
      ASSERT_TRUE(KeepVersion(root(), rel, kMoment));
    }
  // Empty starts from the beginning; afterwards each call gets the Next of the one before, so the
  // walk resumes where it stopped.
  std::string next;
  int removed = 0, calls = 0;
  // 14 files at 3 per call take at least five calls. The limit of 100 ends the loop if Done never
  // comes.
  for (bool done = false; !done && calls < 100; ++calls) {
    auto r = CleanVersions(root(), 1, kMoment + 2 * kDay, 3, next);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_LE(r->Handled, 3);
    removed += r->Removed;
    done = r->Done;
    next = r->Next;
  }
  EXPECT_EQ(removed, 14);
  // The seven files in "a" can't be removed in one call, so the directory has to go even though
  // earlier calls emptied part of it.
  EXPECT_FALSE(fs::exists(kept("a")));
  EXPECT_FALSE(fs::exists(kept("b")));
}

TEST_F(VersionsTest, CleanerRunsHourlyPerFolderWithinItsBudget) {
  testutil::TempDir other;
  // A failed ASSERT leaves just this lambda, not the test that called it, and needs the lambda to
  // return void.
  auto keepN = [](const std::string& r, int n, int64_t when) {
    for (int i = 0; i < n; ++i) {
      const std::string rel = "f" + std::to_string(i) + ".txt";
      testutil::WriteFile(fs::path(r) / rel, "x");
      ASSERT_TRUE(KeepVersion(r, rel, when));
    }
  };
  keepN(root(), 5, kMoment);
  keepN(other.Str(), 5, kMoment);
  VersionsCleaner cleaner(4, 3600);
  const std::vector<VersionsCleaner::Folder> folders{{"f1", root()}, {"f2", other.Str()}};
  int64_t now = kMoment + 40 * kDay;
  int total = 0;
  // The ten ticks span 45 seconds, well inside one hourly round. With 4 removals at most per tick,
  // the 10 versions need three ticks or more, so unfinished work must carry on at the next tick
  // and reach the second folder.
  for (int tick = 0; tick < 10; ++tick) {
    int removed = cleaner.Tick(folders, 30, now + tick * 5);
    EXPECT_LE(removed, 4);
    total += removed;
  }
  EXPECT_EQ(total, 10);
  // Done for the hour: a version that expires meanwhile waits for the next round.
  keepN(root(), 1, kMoment);
  EXPECT_EQ(cleaner.Tick(folders, 30, now + 100), 0);
  // 3700 seconds after the start the hour has passed, so the version added since then is found and
  // removed.
  EXPECT_EQ(cleaner.Tick(folders, 30, now + 3700), 1);
  EXPECT_EQ(cleaner.Tick(folders, 0, now + 99999), 0);
}

}  // namespace
}  // namespace velkaris::sync
