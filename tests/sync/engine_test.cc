#include "sync/engine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

#include "block/block.h"
#include "config/config.h"
#include "folderid/folderid.h"
#include "store/store.h"
#include "testutil/testutil.h"

namespace velkaris::sync {
namespace {

using namespace std::chrono_literals;

// The two IDs differ in their first four characters, which is all that state events, labels and
// root directories carry of them.
const std::string kFolder = "0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210fedcba9876543210";

// Time that moves only when the test says so.
struct ManualClock {
  std::mutex mu;
  // Starting 1000 h past the clock's zero makes a default time point read as long past rather than
  // as now.
  EngineOptions::Clock::time_point t = EngineOptions::Clock::time_point{} + 1000h;
  EngineOptions::Clock::time_point now() {
    std::lock_guard lock(mu);
    return t;
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu);
    t += d;
  }
};

// The periodic loop's ticks, given one at a time by the test.
struct ManualTicker {
  std::mutex mu;
  std::condition_variable cv;
  int given = 0, taken = 0;
  bool waiting = false;  // the loop waits for its next tick

  bool wait(const base::Context& ctx) {
    auto wake = ctx.OnDone([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    waiting = true;
    cv.notify_all();
    cv.wait(lock, [&] { return ctx.Done() || taken < given; });
    waiting = false;
    if (ctx.Done()) return false;
    ++taken;
    return true;
  }
  // One tick; true once the loop has done that tick's work and waits again.
  bool step() {
    std::unique_lock lock(mu);
    ++given;
    cv.notify_all();
    return cv.wait_for(lock, 30s, [&] { return taken == given && waiting; });
  }
};

// Stands in for the scanner: answers scripted results in order (a success with
// nothing changed once the script runs out) and counts the scans per folder.
struct FakeScanner {
  // Guards all the fields below; the engine's threads and the test both use them.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<base::Result<ScanResult>> script;
  std::map<std::string, int> scans;
  bool hold = false;  // while true, scans wait
  int waiting = 0;

  void push(base::Result<ScanResult> r) {
    std::lock_guard lock(mu);
    script.push_back(std::move(r));
  }
  int count(const std::string& id) {
    std::lock_guard lock(mu);
    return scans[id];
  }
  // Counts itself as waiting, blocks while hold is set, and then takes the next scripted result.
  // The wait gives up the mutex, so a second scan running at the same time could enter and would
  // raise waiting to 2. The scan is counted after the wait, so a held one doesn't show in scans
  // yet. The script is shared by all folders: with two of them, whichever scans first gets the
  // front entry.
  base::Result<ScanResult> scan(const std::string& id, const std::string&) {
    std::unique_lock lock(mu);
    waiting++;
    cv.wait(lock, [&] { return !hold; });
    waiting--;
    scans[id]++;
    if (script.empty()) return ScanResult{id};
    auto r = std::move(script.front());
    script.pop_front();
    return r;
  }
};

ScanResult changed(int n = 1) {
  ScanResult r;
  r.FilesNew = n;
  return r;
}

struct EngineTest : ::testing::Test {
  testutil::TempDir dir;
  std::unique_ptr<config::Config> cfg;
  std::unique_ptr<store::DB> db;
  ManualClock clock;
  ManualTicker ticker;
  FakeScanner fake;
  std::unique_ptr<Engine> engine;

  std::mutex eventsMu;
  std::vector<std::string> events;  // "ready:ID", "update:ID", "state:ID:STATE", "periodic"

  void SetUp() override {
    cfg = config::DefaultConfig();
    cfg->DataDir = dir.Str();
    auto d = store::Open(dir.Str());
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    db = std::move(*d);
  }
  void TearDown() override {
    // Must happen before the members are destroyed: events and its mutex are declared after engine
    // and so go first, and a late callback would use them. Some tests have already called Stop()
    // themselves, so a second call has to be harmless; engine is null if the setup or start
    // failed.
    if (engine) engine->Stop();
  }

  // Writes straight into the configuration, without telling a running engine, so it belongs before
  // start(). The root directory is created as well.
  void addConfigFolder(const std::string& id, bool paused = false) {
    config::SyncFolder f;
    f.ID = id;
    f.Label = "label-" + id.substr(0, 4);
    f.Path = (dir / ("root-" + id.substr(0, 4))).string();
    f.Paused = paused;
    std::filesystem::create_directories(f.Path);
    cfg->AddFolder(f);
  }

  // The sleeps in the tests are chosen against these values: 60 ms spans about six ticks of the
  // loop, and 120 ms is twice the idle delay. Watching is off so that file events can't add scans
  // a test didn't ask for.
  EngineOptions options() {
    EngineOptions o;
    o.Tick = 10ms;
    o.Settle = 0ms;
    o.PendingExtra = 50ms;
    o.IdleDelay = 60ms;
    o.Now = [this] { return clock.now(); };
    o.UnixNow = [] { return int64_t{1700000000}; };
    o.Scan = [this](const std::string& id, const std::string& path) { return fake.scan(id, path); };
    o.Watch = false;
    return o;
  }

  void start(EngineOptions o) {
    auto e = NewEngine(*cfg, *db, "12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo",
                       std::move(o));
    ASSERT_TRUE(e.has_value());
    engine = std::move(*e);
    engine->OnFolderReady = [this](const std::string& id) { record("ready:" + id); };
    engine->OnIndexUpdate = [this](const std::string& id) { record("update:" + id); };
    engine->OnStateChange = [this](const std::string& id, const SyncState& s) {
      // Calling back in proves the engine holds no lock while it reports.
      auto st = engine->GetFolderStatus(id);
      record("state:" + id.substr(0, 4) + ":" + s + (st ? "" : ":gone"));
    };
    engine->OnPeriodicSync = [this] { record("periodic"); };
    ASSERT_TRUE(engine->Start().has_value());
  }
  void start() { start(options()); }
  // The loop ticks only at ticker.step().
  void startStepped() {
    auto o = options();
    o.WaitTick = [this](const base::Context& ctx) { return ticker.wait(ctx); };
    start(std::move(o));
  }

  void record(std::string e) {
    std::lock_guard lock(eventsMu);
    events.push_back(std::move(e));
  }
  int countEvents(const std::string& e) {
    std::lock_guard lock(eventsMu);
    return static_cast<int>(std::count(events.begin(), events.end(), e));
  }
  std::vector<std::string> takeEvents() {
    std::lock_guard lock(eventsMu);
    return std::exchange(events, {});
  }
  SyncState state(const std::string& id = kFolder) { return engine->GetFolderStatus(id)->State; }
  // Scans of the folder whose outcome has been reported (the status is updated
  // before the report).
  int completed(const std::string& id = kFolder) {
    return countEvents("state:" + id.substr(0, 4) + ":idle") +
           countEvents("state:" + id.substr(0, 4) + ":error");
  }
  bool waitCompleted(int n, const std::string& id = kFolder) {
    return testutil::WaitFor([&] { return completed(id) >= n; });
  }
  bool waitReady(const std::string& id = kFolder) {
    return testutil::WaitFor([&] { return countEvents("ready:" + id) == 1; });
  }
  // Stops the engine and gives kFolder a new, absent root: each case of a
  // table starts from here.
  std::filesystem::path restartFolder() {
    TearDown();
    engine.reset();
    cfg->RemoveFolder(kFolder);
    addConfigFolder(kFolder);
    const std::filesystem::path root = cfg->GetFolder(kFolder)->Path;
    std::filesystem::remove_all(root);
    return root;
  }
};

TEST_F(EngineTest, FirstSuccessfulScanAnnouncesReadinessNotAnUpdate) {
  addConfigFolder(kFolder);
  fake.push(changed(3));  // the first scan records new files
  testutil::LogCapture log;
  start();
  ASSERT_TRUE(waitReady());
  EXPECT_EQ(countEvents("ready:" + kFolder), 1);
  EXPECT_EQ(countEvents("update:" + kFolder), 0);
  // The scripted result claims 3 new files, but the fake writes no rows to the database, so the
  // logged count is 0.
  EXPECT_TRUE(log.Contains("[ENGINE] folder " + folderid::Tag(kFolder) + " is ready (0 files)"));
  EXPECT_TRUE(log.Contains("sync engine started"));

  fake.push(changed(1));
  // RescanFolder scans on the calling thread and returns after the callbacks have run, so the
  // events can be checked without waiting.
  engine->RescanFolder(kFolder);
  EXPECT_EQ(countEvents("update:" + kFolder), 1);
  engine->RescanFolder(kFolder);  // records nothing
  EXPECT_EQ(countEvents("update:" + kFolder), 1);
  EXPECT_EQ(countEvents("ready:" + kFolder), 1);

  auto st = engine->GetFolderStatus(kFolder);
  EXPECT_EQ(st->LastScan, 1700000000);
  EXPECT_EQ(st->State, kStateIdle);
  engine->Stop();
  EXPECT_TRUE(log.Contains("sync engine stopped"));
}

TEST_F(EngineTest, FailedFirstScanIsNotReadyAndShowsTheError) {
  addConfigFolder(kFolder);
  fake.push(base::Fail("stat folder: no such file or directory"));
  testutil::LogCapture log;
  start();
  // Both conditions are needed: the fake counts the scan before the engine has received its result
  // and set the state.
  ASSERT_TRUE(testutil::WaitFor([&] { return fake.count(kFolder) == 1 && state() == kStateError; }));
  EXPECT_FALSE(engine->FolderReady(kFolder));
  EXPECT_EQ(engine->GetFolderStatus(kFolder)->Error, "stat folder: no such file or directory");
  EXPECT_TRUE(log.Contains("[ENGINE] scan error for folder " + folderid::Tag(kFolder) +
                           ": stat folder: no such file or directory"));
  // A later success clears it and counts as the first.
  engine->RescanFolder(kFolder);
  EXPECT_EQ(state(), kStateIdle);
  EXPECT_EQ(engine->GetFolderStatus(kFolder)->Error, "");
  EXPECT_TRUE(engine->FolderReady(kFolder));
  EXPECT_EQ(countEvents("ready:" + kFolder), 1);
}

TEST_F(EngineTest, PausedFolderIsNeitherScannedNorReady) {
  addConfigFolder(kFolder, true);
  addConfigFolder(kOther);
  start();
  ASSERT_TRUE(waitReady(kOther));
  EXPECT_EQ(fake.count(kFolder), 0);
  EXPECT_TRUE(engine->HasFolder(kFolder));
  // An explicit rescan reaches the scanner even for a paused folder, yet its success doesn't make
  // the folder ready.
  engine->RescanFolder(kFolder);
  EXPECT_EQ(fake.count(kFolder), 1);
  EXPECT_FALSE(engine->FolderReady(kFolder));
  EXPECT_FALSE(engine->FolderReady("unknown"));
}

TEST_F(EngineTest, StatesFollowScansAndSyncPasses) {
  addConfigFolder(kFolder);
  start();
  ASSERT_TRUE(waitReady());
  const std::string p = "state:" + kFolder.substr(0, 4) + ":";
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{p + "scanning", p + "idle", "ready:" + kFolder}));

  // Scan failure while idle: scanning, then error.
  fake.push(base::Fail("read folder: permission denied"));
  engine->RescanFolder(kFolder);
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{p + "scanning", p + "error"}));

  // A sync pass shows "syncing" over the error and keeps it through a scan.
  engine->SetFolderSyncing(kFolder, true);
  EXPECT_EQ(state(), kStateSyncing);
  fake.push(base::Fail("read folder: permission denied"));
  engine->RescanFolder(kFolder);
  EXPECT_EQ(state(), kStateSyncing);
  // One "syncing" comes from the start of the pass and two from the scan, whose start and failed
  // end are both reported under the pass's state.
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{p + "syncing", p + "syncing", p + "syncing"}));

  // The pass ends: "syncing" stays until the idle delay has passed, then the
  // derived state (the error) returns.
  engine->SetFolderSyncing(kFolder, false);
  EXPECT_EQ(state(), kStateSyncing);
  ASSERT_TRUE(testutil::WaitFor([&] { return state() == kStateError; }));
  // Waits separately for the event, since the status changes before the report is made.
  ASSERT_TRUE(testutil::WaitFor([&] { return countEvents(p + "error") == 1; }));

  // The script is empty by now, so this scan succeeds and clears the error.
  engine->RescanFolder(kFolder);
  EXPECT_EQ(state(), kStateIdle);

  // Updates for unknown folders are ignored.
  engine->SetFolderSyncing("unknown", true);
  engine->AddSyncWork("unknown", 1, 1);
  engine->SetProblems("unknown", "scan", {"x"});
  EXPECT_FALSE(engine->HasFolder("unknown"));
}

TEST_F(EngineTest, OverlappingPassesShareCountersUntilTheLastEndsAndTheDelayPasses) {
  addConfigFolder(kFolder);
  start();
  ASSERT_TRUE(waitReady());
  engine->SetFolderSyncing(kFolder, true);
  engine->AddSyncWork(kFolder, 4, 400);
  engine->SetFolderSyncing(kFolder, true);  // a second pass must not reset the first's totals
  engine->AddSyncWork(kFolder, 1, 100);
  engine->AddSyncProgress(kFolder, 2, 150);
  auto st = engine->GetFolderStatus(kFolder);
  // The totals add up over both passes: 4 + 1 files and 400 + 100 bytes.
  EXPECT_EQ(st->SyncTotal, 5);
  EXPECT_EQ(st->SyncTotalBytes, 500);
  EXPECT_EQ(st->SyncDone, 2);
  EXPECT_EQ(st->SyncBytes, 150);

  engine->SetFolderSyncing(kFolder, false);
  EXPECT_EQ(engine->GetFolderStatus(kFolder)->SyncTotal, 5);  // the other pass still runs
  engine->SetFolderSyncing(kFolder, false);
  engine->SetFolderSyncing(kFolder, false);  // never below zero
  // Totals stay visible after the last pass; one that starts within the delay
  // begins its own totals and cancels the return to rest.
  EXPECT_EQ(engine->GetFolderStatus(kFolder)->SyncDone, 2);
  // Had the surplus end above taken the number of passes to -1, this start would bring it to 0 and
  // the folder would not count as syncing.
  engine->SetFolderSyncing(kFolder, true);
  EXPECT_EQ(engine->GetFolderStatus(kFolder)->SyncTotal, 0);
  engine->AddSyncWork(kFolder, 1, 10);
  std::this_thread::sleep_for(120ms);  // longer than the idle delay
  EXPECT_EQ(state(), kStateSyncing);
  EXPECT_EQ(engine->GetFolderStatus(kFolder)->SyncTotal, 1);
  engine->SetFolderSyncing(kFolder, false);
  EXPECT_EQ(state(), kStateSyncing);
  ASSERT_TRUE(testutil::WaitFor([&] { return state() == kStateIdle; }));
  // The totals are cleared by the time the state shows idle, so one look at the status is enough.
  auto last = engine->GetFolderStatus(kFolder);
  EXPECT_EQ(last->SyncTotal, 0);
  EXPECT_EQ(last->SyncTotalBytes, 0);
}

TEST_F(EngineTest, PeriodicLoopSchedulesByScanDuration) {
  addConfigFolder(kFolder);
  ScanResult slow;
  slow.Duration = 1s;
  fake.push(slow);
  startStepped();
  ASSERT_TRUE(waitReady());
  ASSERT_EQ(fake.count(kFolder), 1);

  // A scan of 1 s puts the next one 20 s later.
  clock.advance(19900ms);
  ASSERT_TRUE(ticker.step());
  ASSERT_TRUE(ticker.step());
  EXPECT_EQ(fake.count(kFolder), 1);
  ScanResult fast;
  fast.Duration = 10ms;
  fake.push(fast);
  clock.advance(100ms);
  ASSERT_TRUE(ticker.step());
  ASSERT_TRUE(waitCompleted(2));
  EXPECT_EQ(fake.count(kFolder), 2);

  // A fast scan: 5 s, the least gap.
  clock.advance(4900ms);
  ASSERT_TRUE(ticker.step());
  EXPECT_EQ(fake.count(kFolder), 2);
  fake.push(base::Fail("read folder: input/output error"));
  clock.advance(100ms);
  ASSERT_TRUE(ticker.step());
  ASSERT_TRUE(waitCompleted(3));
  EXPECT_EQ(state(), kStateError);

  // A failed scan is retried 5 s later.
  clock.advance(4900ms);
  ASSERT_TRUE(ticker.step());
  EXPECT_EQ(fake.count(kFolder), 3);
  clock.advance(100ms);
  ASSERT_TRUE(ticker.step());
  ASSERT_TRUE(waitCompleted(4));
  EXPECT_EQ(fake.count(kFolder), 4);
  EXPECT_EQ(state(), kStateIdle);
}

TEST_F(EngineTest, PeriodicSyncAboutEveryNineSeconds) {
  addConfigFolder(kFolder);
  startStepped();
  ASSERT_TRUE(waitReady());
  ASSERT_TRUE(ticker.step());
  clock.advance(8999ms);
  ASSERT_TRUE(ticker.step());
  EXPECT_EQ(countEvents("periodic"), 0);
  clock.advance(1ms);
  ASSERT_TRUE(ticker.step());
  EXPECT_EQ(countEvents("periodic"), 1);
  ASSERT_TRUE(ticker.step());
  EXPECT_EQ(countEvents("periodic"), 1);
}

TEST_F(EngineTest, PendingItemsBringAnotherScanWithoutAnyEvent) {
  addConfigFolder(kFolder);
  ScanResult pending;
  pending.Pending = 3;
  fake.push(pending);
  start();
  // The manual clock doesn't move in this test, so the periodic schedule can't be what brings the
  // second scan; it comes from the 50 ms set as PendingExtra.
  ASSERT_TRUE(testutil::WaitFor([&] { return fake.count(kFolder) == 2; }, 5s));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(fake.count(kFolder), 2);  // nothing pending any more
}

TEST_F(EngineTest, FileEventsRescanTheirFolder) {
  addConfigFolder(kFolder);
  addConfigFolder(kOther);
  auto o = options();
  o.Watch = true;
  start(std::move(o));
  ASSERT_TRUE(waitReady());
  ASSERT_TRUE(waitReady(kOther));
  testutil::WriteFile(std::filesystem::path(cfg->GetFolder(kFolder)->Path) / "new.txt", "x");
  testutil::WriteFile(std::filesystem::path(cfg->GetFolder(kFolder)->Path) / "two.txt", "y");
  // At least 2 rather than exactly 2: the two writes may be handled together or lead to a scan
  // each.
  ASSERT_TRUE(testutil::WaitFor([&] { return fake.count(kFolder) >= 2; }));
  EXPECT_EQ(fake.count(kOther), 1);
}

// The scan running when a change comes may have walked past it already.
TEST_F(EngineTest, ChangeDuringAScanBringsOneMoreScanAfterIt) {
  addConfigFolder(kFolder);
  auto o = options();
  o.Watch = true;
  o.WaitTick = [this](const base::Context& ctx) { return ticker.wait(ctx); };
  start(std::move(o));
  ASSERT_TRUE(waitReady());
  {
    std::lock_guard lock(fake.mu);
    fake.hold = true;
  }
  std::thread waiter([&] { engine->RescanFolder(kFolder); });
  ASSERT_TRUE(testutil::WaitFor([&] {
    std::lock_guard lock(fake.mu);
    return fake.waiting == 1;
  }));
  testutil::LogCapture log;
  testutil::WriteFile(std::filesystem::path(cfg->GetFolder(kFolder)->Path) / "a.txt", "x");
  ASSERT_TRUE(testutil::WaitFor([&] { return log.Contains("[WATCHER] flushing"); }));
  {
    std::lock_guard lock(fake.mu);
    fake.hold = false;
  }
  fake.cv.notify_all();
  waiter.join();
  EXPECT_TRUE(testutil::WaitFor([&] { return fake.count(kFolder) == 3; }));
}

TEST_F(EngineTest, BusyFolderIsNotScannedTwiceAtOnce) {
  addConfigFolder(kFolder);
  startStepped();
  ASSERT_TRUE(waitReady());
  {
    std::lock_guard lock(fake.mu);
    fake.hold = true;
  }
  std::thread waiter([&] { engine->RescanFolder(kFolder); });
  ASSERT_TRUE(testutil::WaitFor([&] {
    std::lock_guard lock(fake.mu);
    return fake.waiting == 1;
  }));
  clock.advance(10s);  // the loop finds the folder due while it is being scanned
  ASSERT_TRUE(ticker.step());
  {
    std::lock_guard lock(fake.mu);
    EXPECT_EQ(fake.waiting, 1);
    EXPECT_EQ(fake.scans[kFolder], 1);
    fake.hold = false;
  }
  fake.cv.notify_all();
  waiter.join();
  EXPECT_EQ(state(), kStateIdle);
}

TEST_F(EngineTest, ProblemsAreCutMergedAndReportedOnChange) {
  addConfigFolder(kFolder);
  start();
  ASSERT_TRUE(waitReady());
  // Drops the events of the first scan, so the "idle" count below starts at zero.
  takeEvents();
  const std::string stateEvent = "state:" + kFolder.substr(0, 4) + ":idle";

  engine->SetProblems(kFolder, "peerB", {"b: disk full", "shared"});
  engine->SetProblems(kFolder, "peerB", {"b: disk full", "shared"});
  // The second, identical list changes nothing and is therefore not reported.
  EXPECT_EQ(countEvents(stateEvent), 1);
  engine->SetProblems(kFolder, "peerA", {"shared", "a: refused"});
  engine->SetProblems(kFolder, "scan", {"shared", "x: klasör okunamıyor (permission denied)"});
  // Sources are merged in key order and each keeps its own order, so "shared" stands where peerA,
  // the first source naming it, put it.
  EXPECT_EQ(engine->GetFolderStatus(kFolder)->SyncErrors,
            (std::vector<std::string>{"shared", "a: refused", "b: disk full",
                                      "x: klasör okunamıyor (permission denied)"}));
  // "peerA" < "peerB" < "scan" in byte order; "shared" appears once.
  engine->SetProblems(kFolder, "peerB", {});
  EXPECT_EQ(engine->GetFolderStatus(kFolder)->SyncErrors,
            (std::vector<std::string>{"shared", "a: refused",
                                      "x: klasör okunamıyor (permission denied)"}));
  engine->SetProblems(kFolder, "peerB", {});  // already absent: no change
  // Four changes were reported: a list set for peerB, peerA and "scan", and peerB's list removed.
  EXPECT_EQ(countEvents(stateEvent), 4);

  std::vector<std::string> many;
  for (int i = 0; i < 25; i++) many.push_back("p" + std::to_string(i));
  engine->SetProblems(kFolder, "peerA", many);
  engine->SetProblems(kFolder, "scan", {});
  EXPECT_EQ(engine->GetFolderStatus(kFolder)->SyncErrors.size(), 20u);

  // A scan files its problems under "scan", replacing the last scan's.
  ScanResult withProblems;
  withProblems.Problems = {"y: dosya adı düzeltilemedi (busy)"};
  fake.push(withProblems);
  engine->RescanFolder(kFolder);
  auto errs = engine->GetFolderStatus(kFolder)->SyncErrors;
  // The limit of 20 holds per source: peerA's list is full, yet the scan's problem still follows
  // it, 21 in all. The next clean scan removes that one and leaves 20.
  EXPECT_EQ(errs.back(), "y: dosya adı düzeltilemedi (busy)");
  engine->RescanFolder(kFolder);
  EXPECT_EQ(engine->GetFolderStatus(kFolder)->SyncErrors.size(), 20u);
}

TEST_F(EngineTest, FolderProblemsShowAsErrorAndStopWhatTheyMust) {
  addConfigFolder(kFolder);
  start();
  ASSERT_TRUE(waitReady());
  fake.push(base::Fail("read folder: input/output error"));
  engine->RescanFolder(kFolder);  // a scan error underneath the problems
  takeEvents();
  const std::string p = "state:" + kFolder.substr(0, 4) + ":";
  struct Case {
    std::string code;
    bool ready, scanned;
    bool clearedByScan;  // the scan's own look at the root finds nothing wrong
  };
  const Case cases[] = {
      {kProblemMarkerMissing, false, true, true},  // the marker is there
      {kProblemPathRefused, false, false, false},
      {kProblemDiskFull, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    engine->SetFolderProblem(kFolder, c.code, "metin " + c.code);
    engine->SetFolderProblem(kFolder, c.code, "metin " + c.code);  // no change, no report
    EXPECT_EQ(takeEvents(), std::vector<std::string>{p + "error"});
    auto st = engine->GetFolderStatus(kFolder);
    EXPECT_EQ(st->Problem, c.code);
    EXPECT_EQ(st->Error, "metin " + c.code);
    EXPECT_EQ(st->State, kStateError);
    EXPECT_EQ(engine->FolderProblem(kFolder), c.code);
    EXPECT_EQ(engine->FolderReady(kFolder), c.ready);
    engine->SetFolderSyncing(kFolder, true);  // a pass still running shows the problem too
    EXPECT_EQ(state(), kStateError);
    engine->SetFolderSyncing(kFolder, false);
    const int before = fake.count(kFolder);
    fake.push(base::Fail("read folder: input/output error"));
    engine->RescanFolder(kFolder);
    EXPECT_EQ(fake.count(kFolder), before + (c.scanned ? 1 : 0));
    if (!c.scanned) {
      std::lock_guard lock(fake.mu);
      fake.script.clear();
    }
    EXPECT_EQ(engine->FolderProblem(kFolder), c.clearedByScan ? "" : c.code);

    engine->SetFolderProblem(kFolder, "", "ignored");
    st = engine->GetFolderStatus(kFolder);
    EXPECT_EQ(st->Problem, "");
    EXPECT_EQ(st->Error, "read folder: input/output error");  // the scan's own error is back
    EXPECT_TRUE(engine->FolderReady(kFolder));
    EXPECT_EQ(engine->FolderProblem(kFolder), "");
    ASSERT_TRUE(testutil::WaitFor([&] { return state() == kStateError; }));  // after the idle delay
    takeEvents();
  }
  engine->SetFolderProblem("unknown", kProblemDiskFull, "x");
  EXPECT_EQ(engine->FolderProblem("unknown"), "");
}

TEST_F(EngineTest, ClaimsAreExclusiveAndReleasedOnce) {
  addConfigFolder(kFolder);
  start();
  // Yields a release function and whether the claim was granted. Claims don't depend on scanning,
  // so there is no wait for readiness.
  auto [release, granted] = engine->Claim(kFolder, "a/b.txt");
  ASSERT_TRUE(granted);
  EXPECT_TRUE(engine->IsClaimed(kFolder, "a/b.txt"));
  // A claim covers exactly one path in one folder, not the directories above it.
  EXPECT_FALSE(engine->IsClaimed(kFolder, "a"));
  EXPECT_FALSE(engine->IsClaimed(kOther, "a/b.txt"));
  EXPECT_FALSE(engine->Claim(kFolder, "a/b.txt").second);
  // The zero byte keeps folder and path apart: no other pair gives the same key.
  EXPECT_TRUE(engine->Claim(kFolder + "a", "/b.txt").second);

  release();
  EXPECT_FALSE(engine->IsClaimed(kFolder, "a/b.txt"));
  auto [again, granted2] = engine->Claim(kFolder, "a/b.txt");
  ASSERT_TRUE(granted2);
  release();  // a stale release must not drop the new holder's claim
  EXPECT_TRUE(engine->IsClaimed(kFolder, "a/b.txt"));
  // The second holder's own release function still works after the stale one was called.
  again();
  EXPECT_FALSE(engine->IsClaimed(kFolder, "a/b.txt"));
}

TEST_F(EngineTest, DeviceKeyIsTheIDsTail) {
  start();
  // The key is the last eight characters of the device ID; an ID shorter than that, as below, is
  // used whole.
  EXPECT_EQ(engine->DeviceKey(), "kSCVe2Xo");
  Engine shortID(*cfg, *db, "abcdef", options());
  EXPECT_EQ(shortID.DeviceKey(), "abcdef");
}

TEST_F(EngineTest, AddAndRemoveFolder) {
  start();
  auto meta = engine->GetMetaStore();
  // Rows left from an earlier folder of the same ID must not survive the add.
  store::FileMetadata old;
  old.FolderID = kFolder;
  old.Path = "stale.txt";
  old.Name = "stale.txt";
  ASSERT_TRUE(meta->PutLocal(old, {}, std::nullopt, "oldKey12").has_value());

  config::SyncFolder f;
  f.ID = kFolder;
  f.Label = "Docs";
  f.Path = (dir / "docs").string();
  std::filesystem::create_directories(f.Path);
  ASSERT_TRUE(engine->AddFolder(f).has_value());
  // The fake scanner stores nothing, so an empty list shows that AddFolder removed the stale row,
  // however soon the first scan runs.
  EXPECT_TRUE(meta->ListFiles(kFolder)->empty());
  // AddFolder also saves the configuration, so the ID can be found in the file on disk.
  EXPECT_NE(testutil::ReadFile(cfg->ConfigPath()).find(kFolder), std::string::npos);
  ASSERT_TRUE(waitReady());
  EXPECT_EQ(engine->FolderPath(kFolder), f.Path);
  EXPECT_EQ(engine->GetFolderStatus(kFolder)->Label, "Docs");

  ASSERT_TRUE(meta->PutLocal(old, {}, std::nullopt, "devKey12").has_value());
  // Encodes the index while the row exists, so that the check after the removal would notice an
  // earlier encoding being handed out again.
  ASSERT_TRUE(engine->GetIndexManager()->EncodedIndex(kFolder, engine->DeviceID()).has_value());
  ASSERT_TRUE(engine->RemoveFolder(kFolder).has_value());
  EXPECT_FALSE(engine->HasFolder(kFolder));
  EXPECT_FALSE(engine->GetFolderStatus(kFolder).has_value());
  EXPECT_FALSE(engine->FolderReady(kFolder));
  EXPECT_TRUE(meta->ListFiles(kFolder)->empty());
  EXPECT_EQ(testutil::ReadFile(cfg->ConfigPath()).find(kFolder), std::string::npos);
  auto enc = engine->GetIndexManager()->EncodedIndex(kFolder, engine->DeviceID());
  // An empty index still encodes as a valid JSON array.
  EXPECT_EQ(*enc->Bytes, "[]");
}

TEST_F(EngineTest, AddFolderFailsOnAnUnsavableConfiguration) {
  start();
  // The data directory now names a regular file, so no configuration can be written beneath it.
  // The database was opened earlier under the old directory and isn't affected.
  cfg->DataDir = (dir / "file-not-dir").string();
  testutil::WriteFile(cfg->DataDir, "x");
  config::SyncFolder f;
  f.ID = kFolder;
  f.Path = dir.Str();
  EXPECT_FALSE(engine->AddFolder(f).has_value());
}

// The real scanner behind the engine; the marker and the root are judged for real.
EngineOptions realScanner(EngineOptions o) {
  o.Scan = nullptr;
  return o;
}

std::set<std::string> livePaths(store::MetadataStore& meta, const std::string& id) {
  std::set<std::string> out;
  auto rows = meta.ListFiles(id);
  EXPECT_TRUE(rows);
  if (rows)
    for (const auto& r : *rows)
      if (!r.Deleted) out.insert(r.Path);
  return out;
}

// A root that loses its marker (a disk unmounted under a running program,
// leaving an empty mount point, or gone altogether) is never read as the user
// deleting every file; the folder recovers by itself once its disk is back.
TEST_F(EngineTest, VanishedRootIsAProblemNotADeletion) {
  struct Case {
    const char* name;
    bool leaveEmptyDir;
    const char* text;
  };
  const Case cases[] = {
      {"replaced by an empty directory", true, "klasör işareti (.velkaris-folder) eksik"},
      {"gone", false, "klasör bulunamadı"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path root = restartFolder();
    testutil::WriteFile(root / "a.txt", "a");
    testutil::WriteFile(root / "sub" / "b.txt", "b");
    start(realScanner(options()));
    ASSERT_TRUE(testutil::WaitFor([&] { return engine->FolderReady(kFolder); }));
    EXPECT_TRUE(std::filesystem::exists(root / ".velkaris-folder"));
    const std::set<std::string> all = {"a.txt", "sub", "sub/b.txt"};
    ASSERT_EQ(livePaths(*engine->GetMetaStore(), kFolder), all);

    const std::filesystem::path away = root.string() + ".away";
    std::filesystem::rename(root, away);
    EXPECT_FALSE(engine->FolderReady(kFolder)) << "pulls and serving stop before any scan";
    if (c.leaveEmptyDir) std::filesystem::create_directory(root);
    engine->RescanFolder(kFolder);
    auto st = engine->GetFolderStatus(kFolder);
    EXPECT_EQ(st->Problem, kProblemMarkerMissing);
    EXPECT_EQ(st->State, kStateError);
    EXPECT_NE(st->Error.find(c.text), std::string::npos) << st->Error;
    EXPECT_NE(st->Error.find("disk takılı mı?"), std::string::npos) << st->Error;
    EXPECT_FALSE(engine->FolderReady(kFolder));
    EXPECT_EQ(livePaths(*engine->GetMetaStore(), kFolder), all) << "nothing recorded as deleted";
    if (c.leaveEmptyDir) {
      // A stray file in the mount point changes nothing once the marker was seen.
      testutil::WriteFile(root / "a.txt", "stray");
      engine->RescanFolder(kFolder);
      EXPECT_EQ(engine->FolderProblem(kFolder), kProblemMarkerMissing);
      EXPECT_FALSE(std::filesystem::exists(root / ".velkaris-folder"));
      std::filesystem::remove_all(root);
    }

    // The disk comes back: the periodic tick finds the marker.
    std::filesystem::rename(away, root);
    ASSERT_TRUE(testutil::WaitFor([&] { return engine->FolderReady(kFolder); }));
    EXPECT_EQ(engine->FolderProblem(kFolder), "");
    EXPECT_EQ(livePaths(*engine->GetMetaStore(), kFolder), all);
  }
}

// At start the store may hold rows of a folder whose root has no marker: a
// folder from before markers existed, or a disk that went away while the
// program was stopped.
TEST_F(EngineTest, RootWithoutMarkerAtStart) {
  struct Case {
    const char* name;
    std::vector<std::string> rows, onDisk;
    bool adopted;
  };
  const Case cases[] = {
      {"old folder with its files", {"a.txt", "b.txt", "c.txt"}, {"a.txt", "b.txt", "new.txt"}, true},
      {"old folder, root empty", {"a.txt", "b.txt"}, {}, false},
      {"old folder, only hidden things left", {"a.txt"}, {".Trash/x"}, false},
      {"only a stray file in the mount point", {"a.txt", "b.txt", "c.txt"}, {"a.txt"}, false},
      {"no rows yet", {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path root = restartFolder();
    std::filesystem::create_directories(root);
    auto meta = store::NewMetadataStore(*db);
    ASSERT_TRUE(meta->DeleteFolder(kFolder));
    for (const auto& r : c.rows) {
      store::FileMetadata m;
      m.FolderID = kFolder;
      m.Path = m.Name = r;
      m.Size = 1;
      m.BlockHash = "h";
      ASSERT_TRUE(meta->PutLocal(m, {}, std::nullopt, "oldKey12"));
    }
    for (const auto& f : c.onDisk) testutil::WriteFile(root / f, "x");
    testutil::LogCapture log;
    start(realScanner(options()));
    ASSERT_TRUE(testutil::WaitFor([&] {
      return engine->FolderReady(kFolder) || !engine->FolderProblem(kFolder).empty();
    }));
    EXPECT_EQ(std::filesystem::exists(root / ".velkaris-folder"), c.adopted);
    EXPECT_EQ(engine->FolderProblem(kFolder), c.adopted ? "" : kProblemMarkerMissing);
    if (!c.adopted) {
      std::set<std::string> want(c.rows.begin(), c.rows.end());
      EXPECT_EQ(livePaths(*engine->GetMetaStore(), kFolder), want) << "no scan ran";
      EXPECT_FALSE(log.Contains("[SCANNER]"));
    } else {
      EXPECT_TRUE(log.Contains("[ENGINE] folder " + folderid::Tag(kFolder) + ": folder marker written"));
    }
  }
}

// A marker that disappears from a folder seen with it in this run is never
// taken as an old folder's first start, whatever the root holds.
TEST_F(EngineTest, MarkerLostWhileRunningIsNotWrittenAgain) {
  addConfigFolder(kFolder);
  const std::filesystem::path root = cfg->GetFolder(kFolder)->Path;
  testutil::WriteFile(root / "a.txt", "a");
  start(realScanner(options()));
  ASSERT_TRUE(testutil::WaitFor([&] { return engine->FolderReady(kFolder); }));
  std::filesystem::remove(root / ".velkaris-folder");
  engine->RescanFolder(kFolder);
  EXPECT_EQ(engine->FolderProblem(kFolder), kProblemMarkerMissing);
  EXPECT_FALSE(std::filesystem::exists(root / ".velkaris-folder"));
  // Adding the folder again is the user's word that this is the folder.
  auto f = *cfg->GetFolder(kFolder);
  ASSERT_TRUE(engine->RemoveFolder(kFolder));
  ASSERT_TRUE(engine->AddFolder(f));
  EXPECT_TRUE(std::filesystem::exists(root / ".velkaris-folder"));
  ASSERT_TRUE(testutil::WaitFor([&] { return engine->FolderReady(kFolder); }));
  EXPECT_EQ(engine->FolderProblem(kFolder), "");
}

TEST_F(EngineTest, RefusedPathsAtStartAreNeitherScannedNorReady) {
  addConfigFolder(kFolder);
  addConfigFolder(kOther);
  config::SyncFolder nested;
  nested.ID = "1111111111111111aaaaaaaaaaaaaaaa";
  nested.Label = "nested";
  nested.Path = (std::filesystem::path(cfg->GetFolder(kOther)->Path) / "inner").string();
  std::filesystem::create_directories(nested.Path);
  cfg->AddFolder(nested);
  config::SyncFolder root;
  root.ID = "2222222222222222bbbbbbbbbbbbbbbb";
  root.Path = "/";
  cfg->AddFolder(root);
  auto o = options();
  o.ReservedDirs = {cfg->GetFolder(kFolder)->Path + "/"};
  o.Watch = true;
  start(std::move(o));
  ASSERT_TRUE(waitReady(kOther));
  struct Case {
    std::string id, text;
  };
  const Case cases[] = {
      {kFolder, "bu klasor veri dizininin icinde"},
      {nested.ID, "bu klasor baska bir paylasilan klasorun icinde"},
      {root.ID, "kok dizin paylasilamaz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto st = engine->GetFolderStatus(c.id);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Problem, kProblemPathRefused);
    EXPECT_EQ(st->Error, c.text);
    EXPECT_EQ(st->State, kStateError);
    EXPECT_FALSE(engine->FolderReady(c.id));
    engine->RescanFolder(c.id);
    EXPECT_EQ(fake.count(c.id), 0);
  }
  EXPECT_EQ(engine->FolderProblem(kOther), "");
}

// Removing a folder while its first scan walks a large tree: the scan stops,
// and the folder's rows are cleared only after it has, so none remain.
TEST_F(EngineTest, RemoveFolderStopsItsScanAndLeavesNoRows) {
  addConfigFolder(kFolder);
  const std::filesystem::path root = cfg->GetFolder(kFolder)->Path;
  for (int d = 0; d < 200; d++)
    for (int f = 0; f < 100; f++)
      testutil::WriteFile(root / ("d" + std::to_string(d)) / ("f" + std::to_string(f)), std::to_string(d * f));
  testutil::LogCapture log;
  start(realScanner(options()));
  auto meta = engine->GetMetaStore();
  ASSERT_TRUE(testutil::WaitFor([&] { return !meta->ListFileStates(kFolder)->empty(); }, std::chrono::seconds(60)));
  ASSERT_TRUE(engine->RemoveFolder(kFolder));
  EXPECT_TRUE(meta->ListFileStates(kFolder)->empty());
  EXPECT_FALSE(log.Contains("[SCANNER] folder=" + folderid::Tag(kFolder))) << "the scan did not run to its end";
  EXPECT_FALSE(log.Contains("is ready"));
  engine->Stop();
  EXPECT_TRUE(meta->ListFileStates(kFolder)->empty());
}

// When a written file is recorded, with the real watcher and scanner and a
// settle time too long to ever pass: a file its writer closed is recorded at
// once; one open for writing anywhere, or changed since its close, waits for
// the close that ends it, and is never recorded half-written.
TEST_F(EngineTest, WrittenFileIsRecordedOnceItsWritersClosedIt) {
  enum Op { Open, Write, WriteBig, Close, OpenSecond, CloseSecond, SaveByRename };
  // After each step a scan runs (or, for OpenSecond, none needs to); the row
  // must then hold the whole file, or the content recorded before the step.
  struct Step {
    std::vector<Op> ops;
    bool recorded;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"closed and quiet", {{{Open, Write, Close}, true}}},
      {"written under a hidden name and renamed into place", {{{SaveByRename}, true}}},
      {"still open for writing", {{{Open, Write}, false}, {{Close}, true}}},
      {"closed while another writer has it open",
       {{{Open, OpenSecond, Write, Close}, false}, {{CloseSecond}, true}}},
      {"rewritten after close",
       {{{Open, Write, Close}, true}, {{Open, Write}, false}, {{Write}, false}, {{Close}, true}}},
      {"large file still being copied",
       {{{Open, WriteBig}, false}, {{WriteBig}, false}, {{WriteBig}, false}, {{Close}, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto root = restartFolder();
    std::filesystem::create_directories(root);
    ASSERT_TRUE(store::NewMetadataStore(*db)->DeleteFolder(kFolder));
    const std::string path = (root / "f.bin").string();
    auto o = options();
    o.Scan = nullptr;
    o.Watch = true;
    o.Settle = std::chrono::hours(1);
    o.PendingExtra = std::chrono::hours(1);
    o.WaitTick = [this](const base::Context& ctx) { return ticker.wait(ctx); };
    takeEvents();
    start(std::move(o));
    ASSERT_TRUE(waitReady());

    int fd = -1, second = -1;
    std::string content, recorded;  // what the file holds; the row's content
    uint64_t x = 0x9e3779b97f4a7c15ull;
    auto bytes = [&](size_t n) {
      std::string s(n, '\0');
      for (auto& ch : s) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        ch = static_cast<char>(x >> 33);
      }
      return s;
    };
    auto append = [&](size_t n) {
      std::string s = bytes(n);
      ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
      content += s;
    };
    for (const auto& step : c.steps) {
      const int before = completed();
      const int updates = countEvents("update:" + kFolder);
      bool scans = false;
      for (Op op : step.ops) {
        switch (op) {
          case Open:
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            content.clear();
            scans = true;
            break;
          case Write: append(5000); break;
          case WriteBig: append(4 << 20); break;
          case Close:
            ASSERT_EQ(::close(fd), 0);
            scans = true;
            break;
          case OpenSecond:
            second = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(second, 0);
            break;
          case CloseSecond:
            ASSERT_EQ(::close(second), 0);
            scans = true;
            break;
          case SaveByRename: {
            content = bytes(5000);
            testutil::WriteFile(root / ".f.bin.tmp", content);
            std::filesystem::rename(root / ".f.bin.tmp", path);
            scans = true;
            break;
          }
        }
        if (op == Write || op == WriteBig) scans = true;
      }
      ASSERT_TRUE(scans);
      ASSERT_TRUE(waitCompleted(before + 1));
      auto row = engine->GetMetaStore()->GetFile(kFolder, "f.bin");
      ASSERT_TRUE(row.has_value());
      if (step.recorded) {
        // The scan that ran may have come before the last event's batch.
        ASSERT_TRUE(testutil::WaitFor([&] {
          auto r = engine->GetMetaStore()->GetFile(kFolder, "f.bin");
          return r && *r && (*r)->BlockHash == block::HashBlock(content);
        }));
        recorded = content;
        // Peers are told as soon as the scan has written it.
        EXPECT_TRUE(testutil::WaitFor([&] { return countEvents("update:" + kFolder) > updates; }));
      } else if (recorded.empty()) {
        EXPECT_FALSE(*row);
      } else {
        ASSERT_TRUE(*row);
        EXPECT_EQ((*row)->BlockHash, block::HashBlock(recorded));
        EXPECT_EQ((*row)->Size, static_cast<int64_t>(recorded.size()));
      }
    }
  }
}

// The engine's own scanner on a real folder, and planning against what it found.
TEST_F(EngineTest, ScansARealFolderAndPlansAgainstIt) {
  addConfigFolder(kFolder);
  auto root = cfg->GetFolder(kFolder)->Path;
  testutil::WriteFile(std::filesystem::path(root) / "a.txt", "hello");
  testutil::WriteFile(std::filesystem::path(root) / "sub" / "b.txt", "world!");
  auto o = options();
  // Without a scan function the engine uses its own scanner, so the files written above are really
  // read.
  o.Scan = nullptr;
  start(std::move(o));
  ASSERT_TRUE(waitReady());
  auto st = engine->GetFolderStatus(kFolder);
  EXPECT_EQ(st->FileCount, 2);
  // 5 bytes of "hello" and 6 of "world!"; the directory "sub" isn't among the 2 files.
  EXPECT_EQ(st->TotalSize, 11);

  FolderIndex remote;
  remote.FolderID = kFolder;
  FileIndex n;
  n.Path = "new.txt";
  n.Name = "new.txt";
  n.Size = 1;
  n.Vector = {{"peerKey1", 5}};
  n.BlockHash = "h";
  remote.Files.push_back(n);
  FileIndex same;
  same.Path = "a.txt";
  same.Name = "a.txt";
  remote.Files.push_back(same);  // no vector: older than ours
  auto planned = engine->Plan(remote);
  ASSERT_TRUE(planned.has_value()) << planned.error().Text();
  auto& [actions, local] = *planned;
  // The remote a.txt calls for nothing, which leaves new.txt; no local file exists for it, so its
  // action carries a null Local.
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0]->Reason, "new");
  EXPECT_EQ(actions[0]->Local, nullptr);
  EXPECT_NE(local, nullptr);
}

}  // namespace
}  // namespace velkaris::sync
