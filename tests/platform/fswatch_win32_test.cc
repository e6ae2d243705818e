// The ReadDirectoryChangesW backend: what a change in a watched directory
// reports, watches per directory as the sync watcher builds trees, lost events,
// and the watcher's life around directories that go away.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "platform/fswatch.h"
#include "testutil/testutil.h"

namespace velkaris::platform {
namespace {

namespace fs = std::filesystem;

// Notices collected by a thread of their own, as the sync watcher reads them.
class collector {
 public:
  explicit collector(DirWatcher& w) : w(w), t([this] { run(); }) {}
  ~collector() {
    w.Close();
    t.join();
  }
  // The ops seen so far for path, or-ed together.
  unsigned opsOf(const std::string& path) {
    std::lock_guard lock(mu);
    auto it = ops.find(path);
    return it == ops.end() ? 0 : it->second;
  }
  bool waitOps(const std::string& path, unsigned want) {
    return testutil::WaitFor([&] { return (opsOf(path) & want) == want; }, std::chrono::seconds(30));
  }
  int errors() {
    std::lock_guard lock(mu);
    return errorCount;
  }
  std::vector<std::string> paths() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [p, o] : ops) out.push_back(p);
    return out;
  }

 private:
  void run() {
    while (auto n = w.Next()) {
      std::lock_guard lock(mu);
      if (n->event) ops[n->event->path] |= n->event->ops;
      if (n->error) errorCount++;
    }
  }
  DirWatcher& w;
  std::mutex mu;
  std::map<std::string, unsigned> ops;
  int errorCount = 0;
  std::thread t;
};

TEST(Win32Watcher, ReportsEachKindOfChangeInAWatchedDirectory) {
  testutil::TempDir dir;
  const std::string root = dir.Str();
  testutil::WriteFile(dir / "old.txt", "old");
  testutil::WriteFile(dir / "gone.txt", "gone");
  auto w = NewDirWatcher();
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_TRUE((*w)->Add(root));
  ASSERT_TRUE((*w)->Add(root)) << "watching again is harmless";
  collector c(**w);

  struct Step {
    const char* what;
    std::function<void()> act;
    std::string path;
    unsigned ops;
  } steps[] = {
      {"create", [&] { testutil::WriteFile(dir / "new.txt", "n"); }, root + "/new.txt", kFsCreate},
      {"modify", [&] { testutil::WriteFile(dir / "old.txt", "changed"); }, root + "/old.txt", kFsWrite},
      {"rename away", [&] { fs::rename(dir / "old.txt", dir / "renamed.txt"); }, root + "/old.txt", kFsRename},
      {"rename in", [] {}, root + "/renamed.txt", kFsCreate | kFsMovedIn},
      {"delete", [&] { fs::remove(dir / "gone.txt"); }, root + "/gone.txt", kFsRemove},
      {"directory", [&] { fs::create_directory(dir / "sub"); }, root + "/sub", kFsCreate},
      {"one letter", [&] { testutil::WriteFile(dir / "x", "x"); }, root + "/x", kFsCreate},
      {"é日", [&] { testutil::WriteFile(dir.Path() / fs::u8path("é日.txt"), "u"); }, root + "/é日.txt", kFsCreate},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    EXPECT_TRUE(c.waitOps(s.path, s.ops)) << "ops seen: " << c.opsOf(s.path);
  }
  EXPECT_EQ(c.errors(), 0);
}

// One watch per directory, like inotify: a subdirectory, also one that existed
// before, reports once it is added itself, and its changes come under its path.
TEST(Win32Watcher, SubdirectoriesReportThroughTheirOwnWatch) {
  testutil::TempDir dir;
  fs::create_directories(dir / "pre/deep");
  auto w = NewDirWatcher();
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Add(dir.Str()));
  ASSERT_TRUE((*w)->Add(dir.Str() + "/pre"));
  ASSERT_TRUE((*w)->Add(dir.Str() + "/pre/deep"));
  collector c(**w);
  testutil::WriteFile(dir / "pre/deep/f.txt", "f");
  EXPECT_TRUE(c.waitOps(dir.Str() + "/pre/deep/f.txt", kFsCreate));
  // Between directories Windows reports a removal and a creation, not a rename.
  fs::rename(dir / "pre/deep/f.txt", dir / "pre/f.txt");
  EXPECT_TRUE(c.waitOps(dir.Str() + "/pre/deep/f.txt", kFsRemove));
  EXPECT_TRUE(c.waitOps(dir.Str() + "/pre/f.txt", kFsCreate));

  // Removed: nothing more from it.
  ASSERT_TRUE((*w)->Remove(dir.Str() + "/pre/deep"));
  EXPECT_TRUE((*w)->Remove(dir.Str() + "/pre/deep").error().Is(base::Kind::NotFound));
  testutil::WriteFile(dir / "pre/deep/after.txt", "a");
  testutil::WriteFile(dir / "pre/marker.txt", "m");  // a later event, so the wait below is bounded
  EXPECT_TRUE(c.waitOps(dir.Str() + "/pre/marker.txt", kFsCreate));
  EXPECT_EQ(c.opsOf(dir.Str() + "/pre/deep/after.txt"), 0u);
}

// (A watched directory that is removed stays "delete pending" under Wine while
// its handle is open, and Wine never completes the handle's read, so only the
// removal of an unwatched one is shown here; Windows completes the read.)
TEST(Win32Watcher, ADirectoryMovedOrRemovedStopsReportingUnderItsOldName) {
  testutil::TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  auto w = NewDirWatcher();
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Add(dir.Str()));
  ASSERT_TRUE((*w)->Add(dir.Str() + "/a"));
  collector c(**w);
  fs::rename(dir / "a", dir / "moved");
  EXPECT_TRUE(c.waitOps(dir.Str() + "/a", kFsRename));
  fs::remove(dir / "b");
  EXPECT_TRUE(c.waitOps(dir.Str() + "/b", kFsRemove));
  testutil::WriteFile(dir / "moved/inside.txt", "i");
  testutil::WriteFile(dir / "marker.txt", "m");
  EXPECT_TRUE(c.waitOps(dir.Str() + "/marker.txt", kFsCreate));
  for (const auto& p : c.paths()) EXPECT_EQ(p.find("/a/"), std::string::npos) << p;
  // The old name is free to be watched again, and the moved one too.
  EXPECT_TRUE((*w)->Remove(dir.Str() + "/a").error().Is(base::Kind::NotFound));
  EXPECT_TRUE((*w)->Add(dir.Str() + "/moved"));
  EXPECT_FALSE((*w)->Add(dir.Str() + "/missing"));
  EXPECT_FALSE((*w)->Add(dir.Str() + "/marker.txt")) << "a file is no directory";
}

// More changes than the buffer holds while nobody reads: the loss is reported,
// so the sync watcher scans again, and reports go on afterwards.
TEST(Win32Watcher, ABufferThatRanOverIsReportedAndWatchingGoesOn) {
  testutil::TempDir dir;
  auto w = NewDirWatcher();
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Add(dir.Str()));
  testutil::WriteFile(dir / "first.txt", "1");  // completes the first read; the rest piles up
  const std::string longName(120, 'n');
  for (int i = 0; i < 400; i++) testutil::WriteFile(dir / (longName + std::to_string(i)), "");
  collector c(**w);
  EXPECT_TRUE(testutil::WaitFor([&] { return c.errors() > 0; }, std::chrono::seconds(60)));
  testutil::WriteFile(dir / "after.txt", "a");
  EXPECT_TRUE(c.waitOps(dir.Str() + "/after.txt", kFsCreate));
}

TEST(Win32Watcher, CloseEndsAWaitingNext) {
  auto w = NewDirWatcher();
  ASSERT_TRUE(w);
  testutil::TempDir dir;
  ASSERT_TRUE((*w)->Add(dir.Str()));
  std::atomic<bool> ended{false};
  std::thread t([&] {
    while ((*w)->Next()) {
    }
    ended = true;
  });
  (*w)->Close();
  EXPECT_TRUE(testutil::WaitFor([&] { return ended.load(); }));
  t.join();
  EXPECT_FALSE((*w)->Next());
  EXPECT_TRUE((*w)->Add(dir.Str()).error().Is(base::Kind::Closed));
}

}  // namespace
}  // namespace velkaris::platform
