/*
 * Runs the folder watcher on real directories, once with inotify and once with 20 ms polling, and
 * in one last test on a scripted list of notices. The watcher passes its events to a recorder,
 * which stores each batch under a mutex with its time of arrival. A test adds folders, changes
 * files, waits until a known path has been recorded and then checks the record. To show that a
 * change gives no event, a test makes an allowed change last and waits for that one.
 */
#include "sync/watcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <set>

#include "platform/fswatch.h"
#include "testutil/testutil.h"

namespace velkaris::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records every batch with the moment it arrived.
class Batches {
 public:
  // The callback keeps a plain this, so the recorder must outlive the watcher. Tests hold the
  // watcher in a local, which goes away before the fixture's members.
  WatcherCallback Callback() {
    return [this](std::vector<FileEvent> events) {
      std::lock_guard lock(mu);
      batches.push_back({Clock::now(), std::move(events)});
    };
  }
  // Waits until some batch holds an event for rel in folder.
  bool WaitForPath(const std::string& folder, const std::string& rel) {
    return testutil::WaitFor([&] {
      std::lock_guard lock(mu);
      for (const auto& b : batches)
        for (const auto& e : b.events)
          if (e.FolderID == folder && e.Path == rel) return true;
      return false;
    });
  }
  struct Batch {
    Clock::time_point at;
    std::vector<FileEvent> events;
  };
  std::vector<Batch> All() {
    std::lock_guard lock(mu);
    return batches;
  }
  std::set<std::string> Paths() {
    std::set<std::string> out;
    for (const auto& b : All())
      for (const auto& e : b.events) out.insert(e.FolderID + ":" + e.Path);
    return out;
  }

 private:
  std::mutex mu;
  std::vector<Batch> batches;
};

enum class Backend { Inotify, Poll };

class WatcherTest : public ::testing::TestWithParam<Backend> {
 protected:
  std::unique_ptr<Watcher> Make(std::chrono::milliseconds debounce = 100ms,
                                size_t maxPending = Watcher::kMaxPending) {
    auto dirs = GetParam() == Backend::Inotify ? platform::NewDirWatcher()
                                               : platform::NewPollDirWatcher(20ms);
    EXPECT_TRUE(dirs.has_value());
    auto w = std::make_unique<Watcher>(batches.Callback(), std::move(*dirs), debounce, maxPending);
    w->Start();
    return w;
  }
  void Write(const std::string& rel, const std::string& content) {
    testutil::WriteFile(dir / rel, content);
  }

  testutil::TempDir dir;
  Batches batches;
};

TEST_P(WatcherTest, BurstOfSavesIsOneBatchAfterTheLastSave) {
  Write("doc.txt", "v0");
  auto w = Make(Watcher::kDebounce);
  ASSERT_TRUE(w->AddFolder("F", dir.Str()));

  // The last save's events may be handled before its write returns, so the
  // quiet time is measured from the moment it began.
  Clock::time_point lastSave;
  for (int i = 1; i <= 3; i++) {
    lastSave = Clock::now();
    Write("doc.txt", std::string(static_cast<size_t>(i) * 10, 'x'));
    // The 100 ms pause must stay shorter than kDebounce, or an early save would be flushed on its
    // own and there would be more than one batch.
    if (i < 3) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(batches.WaitForPath("F", "doc.txt"));
  auto all = batches.All();
  ASSERT_EQ(all.size(), 1u);
  ASSERT_EQ(all[0].events.size(), 1u);
  EXPECT_EQ(all[0].events[0].Op, FileOp::Modify);
  EXPECT_EQ(all[0].events[0].AbsPath, (dir / "doc.txt").string());
  EXPECT_GE(all[0].at - lastSave, Watcher::kDebounce);
  EXPECT_TRUE(w->Stop());
}

// A burst past the limit still names every folder that changed, so each is
// scanned; the paths beyond the limit are only counted.
TEST_P(WatcherTest, BurstPastTheLimitKeepsEveryFolder) {
  testutil::TempDir other;
  // Eight files in F normally overrun the limit of 3 before G changes at all, so G gets into the
  // batch only if a new folder is let in past the limit. The 300 ms quiet time is there to keep
  // all nine writes in one batch.
  auto w = Make(300ms, 3);
  ASSERT_TRUE(w->AddFolder("F", dir.Str()));
  ASSERT_TRUE(w->AddFolder("G", other.Str()));
  testutil::LogCapture log;
  for (int i = 0; i < 8; i++) Write("f" + std::to_string(i), "x");
  testutil::WriteFile(other.Path() / "late.txt", "y");
  ASSERT_TRUE(batches.WaitForPath("G", "late.txt"));
  auto all = batches.All();
  ASSERT_EQ(all.size(), 1u);
  std::set<std::string> folders;
  for (const auto& e : all[0].events) folders.insert(e.FolderID);
  EXPECT_EQ(folders, (std::set<std::string>{"F", "G"}));
  // three paths, and G's first if it came after them (a poll may see it earlier)
  EXPECT_GE(all[0].events.size(), 3u);
  EXPECT_LE(all[0].events.size(), 4u);
  EXPECT_TRUE(log.Contains("[WATCHER] flushing " + std::to_string(all[0].events.size()) + " events"));
  EXPECT_TRUE(log.Contains("more events left to the folders' scans"));
  EXPECT_TRUE(w->Stop());
}

TEST_P(WatcherTest, NewAndMovedDirectoriesAreWatched) {
  auto w = Make();
  ASSERT_TRUE(w->AddFolder("F", dir.Str()));

  // b is created right after a, possibly before a is being watched. Writing inside b then shows
  // that directories already present in a new one are picked up too.
  fs::create_directories(dir / "a" / "b");
  ASSERT_TRUE(batches.WaitForPath("F", "a"));
  Write("a/b/inner.txt", "x");
  ASSERT_TRUE(batches.WaitForPath("F", "a/b/inner.txt"));

  fs::rename(dir / "a", dir / "moved");
  ASSERT_TRUE(batches.WaitForPath("F", "moved"));
  // b moved along with its parent, so only its path changed. A watch still tied to the old path
  // would report a/b/after.txt, which the last check rules out.
  Write("moved/b/after.txt", "x");
  ASSERT_TRUE(batches.WaitForPath("F", "moved/b/after.txt"));
  EXPECT_FALSE(batches.Paths().contains("F:a/b/after.txt"));
}

TEST_P(WatcherTest, IgnoredChangesProduceNoEvents) {
  fs::create_directories(dir / ".git" / "objects");
  fs::create_directories(dir / "sub");
  Write("sub/keep.txt", "x");
  auto w = Make();
  ASSERT_TRUE(w->AddFolder("F", dir.Str()));

  Write(".hidden", "x");
  Write(".git/config", "x");
  Write(".git/objects/ab", "x");
  Write("sub/report.sync-conflict-20240101-120000-PC.txt", "x");
  ASSERT_EQ(::chmod((dir / "sub/keep.txt").c_str(), 0600), 0);  // attributes only
  // Changes arrive in order, so once the marker is in, the rest would be too.
  Write("marker", "x");
  ASSERT_TRUE(batches.WaitForPath("F", "marker"));
  EXPECT_EQ(batches.Paths(), std::set<std::string>{"F:marker"});
}

TEST_P(WatcherTest, EventPathsAreComposed) {
  auto w = Make();
  // The trailing slash must not upset the cutting of the root from event paths.
  ASSERT_TRUE(w->AddFolder("F", dir.Str() + "/"));
  // The name on disk has the bytes 65 cc 81; the event must carry the single composed letter, c3
  // a9.
  Write("Cafe\xcc\x81.txt", "x");  // "e" and a combining acute accent
  ASSERT_TRUE(batches.WaitForPath("F", "Caf\xc3\xa9.txt"));
}

TEST_P(WatcherTest, RemovedFolderIsIgnored) {
  testutil::TempDir other;
  fs::create_directories(dir / "sub");
  auto w = Make();
  ASSERT_TRUE(w->AddFolder("A", dir.Str()));
  ASSERT_TRUE(w->AddFolder("B", other.Str()));
  ASSERT_TRUE(w->RemoveFolder("A"));

  Write("sub/late.txt", "x");
  Write("top.txt", "x");
  // A can no longer supply a marker, so it is written last in B, which is still watched.
  testutil::WriteFile(other / "marker", "x");
  ASSERT_TRUE(batches.WaitForPath("B", "marker"));
  EXPECT_EQ(batches.Paths(), std::set<std::string>{"B:marker"});
}

TEST_P(WatcherTest, RootThatCannotBeWatchedIsAnError) {
  auto w = Make();
  EXPECT_FALSE(w->AddFolder("F", (dir / "missing").string()));
  Write("plain", "x");
  EXPECT_FALSE(w->AddFolder("G", (dir / "plain").string()));
}

INSTANTIATE_TEST_SUITE_P(Backends, WatcherTest, ::testing::Values(Backend::Inotify, Backend::Poll),
                         [](const auto& info) {
                           // Becomes the last part of the test name, as in
                           // Backends/WatcherTest.EventPathsAreComposed/Poll.
                           return info.param == Backend::Inotify ? "Inotify" : "Poll";
                         });

// Hands out scripted notices, then blocks until closed.
class ScriptedDirs : public platform::DirWatcher {
 public:
  explicit ScriptedDirs(std::deque<platform::FsNotice> script) : script(std::move(script)) {}
  base::Status Add(const std::string&) override { return base::Ok(); }
  base::Status Remove(const std::string&) override { return base::Ok(); }
  std::optional<platform::FsNotice> Next() override {
    std::unique_lock lock(mu);
    // Once the script is used up, this sleeps until Close, so the source stays open while the
    // watcher's debounce runs out. closed is tested first afterwards, so notices still queued at
    // closing are dropped.
    cv.wait(lock, [&] { return closed || !script.empty(); });
    if (closed) return std::nullopt;
    auto n = std::move(script.front());
    script.pop_front();
    return n;
  }
  void Close() override {
    std::lock_guard lock(mu);
    // Set under the mutex so that Next cannot check the flag, miss the change and then sleep
    // through the notification.
    closed = true;
    cv.notify_all();
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  std::deque<platform::FsNotice> script;
};

TEST(Watcher, ServiceErrorsAreLoggedAndTheLoopGoesOn) {
  testutil::TempDir dir;
  testutil::LogCapture log;
  Batches batches;
  std::deque<platform::FsNotice> script;
  // Only the write to a.txt and the removal of d.txt may come out as events: the error is logged,
  // and the attribute change, the root itself and the path outside F are left out.
  script.push_back({.error = base::Error::New("event queue overflowed")});
  script.push_back({.event = platform::FsEvent{dir.Str() + "/a.txt", platform::kFsWrite}});
  script.push_back({.event = platform::FsEvent{dir.Str() + "/b.txt", platform::kFsAttrib}});
  script.push_back({.event = platform::FsEvent{dir.Str(), platform::kFsWrite}});  // the root
  script.push_back({.event = platform::FsEvent{"/elsewhere/c.txt", platform::kFsCreate}});
  script.push_back(
      {.event = platform::FsEvent{dir.Str() + "/d.txt", platform::kFsRemove | platform::kFsRename}});
  Watcher w(batches.Callback(), std::make_unique<ScriptedDirs>(std::move(script)), 50ms);
  // F is added before Start because the notices are ready at once and could be handled before the
  // folder is known.
  ASSERT_TRUE(w.AddFolder("F", dir.Str()));
  w.Start();
  // d.txt is the last notice, so its arrival means the others have been dealt with.
  ASSERT_TRUE(batches.WaitForPath("F", "d.txt"));
  EXPECT_TRUE(log.Contains("watcher error: event queue overflowed"));
  EXPECT_EQ(batches.Paths(), (std::set<std::string>{"F:a.txt", "F:d.txt"}));
  for (const auto& b : batches.All())
    for (const auto& e : b.events)
      EXPECT_EQ(e.Op, e.Path == "a.txt" ? FileOp::Modify : FileOp::Delete);
  EXPECT_TRUE(log.Contains("[WATCHER] flushing"));
}

}  // namespace
}  // namespace velkaris::sync
