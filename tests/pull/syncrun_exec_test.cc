// Applying a plan on one device against another device's index, without a
// network: blocks come from the other device's folder on disk.
#include <gtest/gtest.h>

#include <condition_variable>
#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/log.h"
#include "block/block.h"
#include "config/config.h"
#include "pathutil/pathutil.h"
#include "exec_fixture.h"
#include "pull/run_folder.h"
#include "sync/conflict.h"
#include "sync/versions.h"

using namespace velkaris;
using namespace velkaris::pull;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string& kKey = exec::kFolderKey;

using Side = exec::EngineSide;

// Runs one plan of `local` against `remote`'s index.
struct Pass {
  std::vector<std::unique_ptr<sync::Action>> actions;
  std::shared_ptr<sync::LocalEntries> localIndex;
  std::unique_ptr<syncRun> run;
  std::mutex mu;  // fetches run on several workers
  std::vector<std::string> fetchedPaths;
};

std::unique_ptr<Pass> plan(Side& local, Side& remote) {
  auto p = std::make_unique<Pass>();
  auto planned = exec::planAgainst(local, remote);
  p->actions = std::move(planned.actions);
  p->localIndex = planned.local;
  return p;
}

struct Hooks {
  std::function<std::string()> abort;
  std::function<std::unique_ptr<nameFs>()> names;
  std::function<FetchFn(const sync::FileIndex&)> fetcher;  // replaces reading the other folder
  std::optional<syncRun::Limits> limits;
  std::optional<int> keepDays;  // versions kept; none: the default
};

void execute(Pass& p, Side& local, Side& remote, Hooks h = {}) {
  runHooks hooks = exec::diskHooks(remote);
  if (h.abort) hooks.abortReason = h.abort;
  hooks.fetcher = [&p, &remote](const sync::FileIndex& e) -> FetchFn {
    return [&p, fetch = exec::fetchFrom(remote, e.Path), path = e.Path](
               const base::Context& ctx, const std::vector<block::BlockInfo>& bl, const ReceiveFn& rx) {
      {
        std::lock_guard lock(p.mu);
        p.fetchedPaths.push_back(path);
      }
      return fetch(ctx, bl, rx);
    };
  };
  if (h.fetcher) hooks.fetcher = h.fetcher;
  std::optional<nameCache> names;
  if (h.names) names.emplace(local.root, h.names());
  p.run = exec::newRun(local, remote, std::move(hooks), std::move(names));
  if (h.limits) p.run->limits = *h.limits;
  if (h.keepDays) p.run->versionsKeepDays = *h.keepDays;
  p.run->execute(p.actions);
}

const std::string& kA = exec::kDeviceA;
const std::string& kB = exec::kDeviceB;

// The folder a pass writes into, answered from maps instead of an engine and a
// store: claims, rows and, in order, what the pass reported and committed.
struct FakeFolder : RunFolder {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> claims;
  std::map<std::string, store::FileMetadata> rows;
  std::vector<std::string> log;  // "syncing", "work N", "fetch P", "commit P,Q", "done N", "idle"
  bool holdCommits = false;       // while set, a commit waits
  int commitsWaiting = 0;
  sync::ConflictResolver conflicts{"b"};
  block::Manager blocks{block::ComputeBlockSize(0)};

  void note(std::string line) {
    std::lock_guard lock(mu);
    log.push_back(std::move(line));
  }
  bool claimed(const std::string& rel) {
    std::lock_guard lock(mu);
    return claims.contains(rel);
  }
  void hold(bool on) {
    std::lock_guard lock(mu);
    holdCommits = on;
    cv.notify_all();
  }

  std::pair<std::function<void()>, bool> Claim(const std::string& rel) override {
    std::lock_guard lock(mu);
    if (!claims.insert(rel).second) return {[] {}, false};
    return {[this, rel] {
              std::lock_guard l(mu);
              claims.erase(rel);
            },
            true};
  }
  base::Result<std::optional<store::FileMetadata>> Row(std::string_view rel) override {
    std::lock_guard lock(mu);
    auto it = rows.find(std::string(rel));
    if (it == rows.end()) return std::optional<store::FileMetadata>();
    return std::optional<store::FileMetadata>(it->second);
  }
  std::vector<base::Status> PutRemoteBatch(std::span<const store::RemoteWrite> writes) override {
    std::unique_lock lock(mu);
    ++commitsWaiting;
    cv.notify_all();
    cv.wait(lock, [&] { return !holdCommits; });
    --commitsWaiting;
    std::vector<base::Status> out;
    std::string line = "commit ";
    for (const auto& w : writes) {
      std::optional<store::FileMetadata> now;
      if (auto it = rows.find(w.Entry.Path); it != rows.end()) now = it->second;
      if (!store::SameState(now, w.Prev)) {
        out.push_back(base::Fail(store::ErrIndexEntryChanged()));
        continue;
      }
      rows[w.Entry.Path] = w.Entry;
      line += (line.size() > 7 ? "," : "") + w.Entry.Path;
      out.push_back(base::Ok());
    }
    log.push_back(line);
    return out;
  }
  base::Result<std::vector<store::FileMetadata>> FindByContent(std::string_view, int64_t) override {
    return std::vector<store::FileMetadata>();
  }
  base::Result<std::vector<store::FileMetadata>> ListActiveFiles() override {
    return std::vector<store::FileMetadata>();
  }
  void SetSyncing(bool on) override { note(on ? "syncing" : "idle"); }
  void AddWork(int files, int64_t) override { note("work " + std::to_string(files)); }
  void AddProgress(int files, int64_t) override {
    if (files) note("done " + std::to_string(files));
  }
  sync::ConflictResolver& Conflicts() override { return conflicts; }
  block::Manager& Blocks() override { return blocks; }
  block::Cache* BlockCache() override { return nullptr; }
};

// A new file on the peer, whose bytes the fetcher below serves from content.
std::unique_ptr<sync::Action> newFile(const std::string& rel, const std::string& content) {
  auto a = std::make_unique<sync::Action>();
  a->Kind = sync::ActionKind::Fetch;
  a->Reason = "new";
  a->Remote.Path = rel;
  a->Remote.Name = fs::path(rel).filename().string();
  a->Remote.Size = static_cast<int64_t>(content.size());
  a->Remote.ModTime = 1700000000;
  a->Remote.Vector = {{"aaaa", 1}};
  a->Remote.ModifiedBy = kA;
  a->Remote.BlockHash = block::HashBlock(content);
  a->Remote.Blocks = {{0, 0, a->Remote.Size, a->Remote.BlockHash}};
  return a;
}

// A pass into a fake folder at root, over actions built by hand; the peer's
// bytes come from contents by path.
struct FakePass {
  testutil::TempDir dir;
  std::string root = dir.Str();
  FakeFolder folder;
  std::map<std::string, std::string> contents;
  std::vector<std::unique_ptr<sync::Action>> actions;
  std::function<void(const std::string& rel)> onFetch;  // before the bytes are handed over
  std::function<std::optional<base::Status>(const std::string& rel)> answer;  // instead of the bytes, when set

  void add(const std::string& rel, const std::string& content) {
    contents[rel] = content;
    actions.push_back(newFile(rel, content));
  }
  std::unique_ptr<syncRun> run(syncRun::Limits limits = {}) {
    runHooks hooks;
    hooks.abortReason = [] { return std::string(); };
    hooks.peerConnected = [] { return true; };
    hooks.fetcher = [this](const sync::FileIndex& e) -> FetchFn {
      return [this, rel = e.Path](const base::Context&, const std::vector<block::BlockInfo>& bl,
                                  const ReceiveFn& rx) -> base::Status {
        folder.note("fetch " + rel);
        if (onFetch) onFetch(rel);
        if (answer)
          if (auto st = answer(rel)) return *st;
        return rx(0, contents.at(rel).substr(0, bl[0].Size));
      };
    };
    auto r = std::make_unique<syncRun>(base::Context::Background(), kA, kKey, root, folder, newNameCache(root),
                                       std::move(hooks));
    r->limits = limits;
    r->execute(actions);
    return r;
  }
};

struct Exec : ::testing::Test {
  Side a{kA}, b{kB};
  // Both sides hold the same files.
  void SyncBoth() {
    auto p = plan(b, a);
    execute(*p, b, a);
    ASSERT_EQ(p->run->failed, 0) << ::testing::PrintToString(p->run->problemList());
    ASSERT_EQ(p->run->postponed, 0);
  }
};

TEST_F(Exec, EditBeforeTheNextScanPostponesDeleteAndKeepsAConflictCopy) {
  a.Write("del.txt", "to delete", 100);
  a.Write("chg.txt", "to change", 100);
  a.Scan();
  SyncBoth();
  fs::remove(a.P("del.txt"));
  a.Write("chg.txt", "changed on a", 50);
  a.Scan();
  // The user edits both on b after b's last scan.
  b.Write("del.txt", "edited on b, not scanned yet");
  b.Write("chg.txt", "also edited on b");
  auto p = plan(b, a);
  execute(*p, b, a);
  EXPECT_EQ(p->run->postponed, 1);
  EXPECT_EQ(testutil::ReadFile(b.P("del.txt")), "edited on b, not scanned yet");
  EXPECT_EQ(testutil::ReadFile(b.P("chg.txt")), "changed on a");
  std::vector<std::string> copies;
  for (auto& e : fs::directory_iterator(b.root))
    if (e.path().filename().string().find(".sync-conflict-") != std::string::npos)
      copies.push_back(testutil::ReadFile(e.path()));
  EXPECT_EQ(copies, std::vector<std::string>{"also edited on b"});
}

TEST(FakeExec, ClaimedPathsArePostponedAndRecordsAreNotWork) {
  FakePass p;
  p.add("x.txt", "x");
  auto record = newFile("same.txt", "same bytes");
  record->Kind = sync::ActionKind::Record;
  p.actions.push_back(std::move(record));
  auto [release, ok] = p.folder.Claim("x.txt");
  ASSERT_TRUE(ok);
  auto run = p.run();
  EXPECT_EQ(run->postponed, 1);
  EXPECT_EQ(run->failed, 0);
  EXPECT_EQ(run->applied, 1);  // the record
  EXPECT_FALSE(fs::exists(fs::path(p.root) / "x.txt"));
  EXPECT_EQ(p.folder.log, (std::vector<std::string>{"syncing", "work 1", "commit same.txt", "done 1", "idle"}));
  release();
}

// The folder shows "syncing" for as long as a pass works on it, not only for
// the moment it starts: from before the first step until the last row is in.
// A pass asks the peer for a bounded number of files, and for none once enough
// of them failed on the peer's side; the rest waits for the next pass. Only the
// first failures are told one by one.
TEST(FakeExec, RequestsAndFailuresOfOnePassAreBounded) {
  struct Case {
    const char* name;
    bool peerFails;
    int requestsPerPass, peerFailuresPerPass;
    int wantRequested, wantApplied, wantFailed, wantPostponed;
  };
  const Case cases[] = {
      {"requests capped", false, 4, 100, 4, 4, 0, 8},
      {"peer failures stop the asking", true, 100, 3, 3, 0, 3, 9},
      {"both far off", false, 100, 100, 12, 12, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::LogCapture logs;
    FakePass p;
    for (int i = 0; i < 12; ++i) p.add("f" + std::to_string(i + 10), "content " + std::to_string(i));
    if (c.peerFails)
      p.answer = [](const std::string&) -> std::optional<base::Status> {
        return base::Fail(base::Error::New("remote error: no such file", base::Kind::Remote));
      };
    syncRun::Limits l;
    l.workers = 1;  // one file after another: the counts are exact
    l.requestsPerPass = c.requestsPerPass;
    l.peerFailuresPerPass = c.peerFailuresPerPass;
    l.failuresLogged = 2;
    auto r = p.run(l);
    EXPECT_EQ(r->requested, c.wantRequested);
    EXPECT_EQ(r->applied, c.wantApplied);
    EXPECT_EQ(r->failed, c.wantFailed);
    EXPECT_EQ(r->postponed, c.wantPostponed);
    EXPECT_EQ(r->unlogged, std::max(0, c.wantFailed - 2));
    EXPECT_EQ(logs.Count(": fetch failed: "), static_cast<size_t>(std::min(c.wantFailed, 2)));
    EXPECT_EQ(std::count_if(p.folder.log.begin(), p.folder.log.end(),
                            [](const std::string& l) { return l.starts_with("fetch "); }),
              c.wantRequested);
    // every planned file is accounted for, so the folder's progress completes
    EXPECT_EQ(r->applied + r->failed + r->postponed, 12);
  }
}

TEST(FakeExec, FolderShowsSyncingUntilThePassEnds) {
  FakePass p;
  p.add("x.txt", "x");
  p.add("y.txt", "y");
  auto run = p.run(syncRun::Limits{1, 1, 64 << 20});
  EXPECT_EQ(run->applied, 2);
  EXPECT_EQ(p.folder.log, (std::vector<std::string>{"syncing", "work 2", "fetch x.txt", "commit x.txt", "done 1",
                                                    "fetch y.txt", "commit y.txt", "done 1", "idle"}));
}

// A pass cancelled (folder removed, peer gone) while a file's last block
// arrives puts nothing more in place: the finished partial waits for a later
// pass instead.
TEST_F(Exec, CancelledPassMovesNothingIntoPlace) {
  a.Write("late.txt", "arrives as the pass is cancelled");
  a.Scan();
  auto p = plan(b, a);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  runHooks hooks;
  hooks.abortReason = [] { return std::string(); };
  hooks.peerConnected = [] { return true; };
  hooks.fetcher = [&](const sync::FileIndex&) -> FetchFn {
    return [&](const base::Context&, const std::vector<block::BlockInfo>& bl, const ReceiveFn& rx) -> base::Status {
      auto s = rx(0, testutil::ReadFile(a.P("late.txt")).substr(0, bl[0].Size));
      ctx.Cancel();
      return s;
    };
  };
  syncRun run(ctx, a.id, kKey, b.root, *b.engine, newNameCache(b.root), std::move(hooks));
  run.execute(p->actions);
  EXPECT_EQ(run.postponed, 1);
  EXPECT_EQ(run.failed, 0);
  EXPECT_FALSE(fs::exists(b.P("late.txt")));
  EXPECT_FALSE(fs::is_empty(b.P(".velkaris-tmp"))) << "the partial stays to be resumed";
}

// A listing that knows "docs" while the file system resolves "Docs" to it, as a
// case-blind volume does.
struct caseBlindFs : nameFs {
  base::Result<std::vector<std::string>> list(const std::string& dir) override {
    auto l = platform::ReadDir(dir);
    if (!l) return base::Fail(l.error());
    std::vector<std::string> out;
    for (auto& e : *l) out.push_back(e.Name);
    return out;
  }
  bool exists(const std::string& path) override {
    fs::path p(path);
    std::string base = p.filename().string();
    for (auto& c : base) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return fs::exists(fs::symlink_status(p)) || fs::exists(fs::symlink_status(p.parent_path() / base));
  }
};

TEST_F(Exec, CaseCollisionIsRefusedWithTheProblemText) {
  a.Write("Docs/a.txt", "x");
  a.Scan();
  fs::create_directories(b.P("docs"));
  auto p = plan(b, a);
  execute(*p, b, a, Hooks{nullptr, [] { return std::make_unique<caseBlindFs>(); }});
  EXPECT_EQ(p->run->failed, 2);  // the directory and the file in it
  EXPECT_FALSE(fs::exists(b.P("Docs")));
  EXPECT_TRUE(fs::is_empty(b.P("docs")));
  EXPECT_EQ(p->run->problemList(),
            (std::vector<std::string>{"Docs: bu cihazda aynı ad farklı yazımla var (docs). İkisi ayrı tutulamıyor; "
                                      "birini yeniden adlandırın."}));
}

// Resolves a name to any entry of its directory that differs only in letter
// case, as a case-blind volume does.
struct caseFoldingFs : caseBlindFs {
  bool exists(const std::string& path) override {
    fs::path p(path);
    std::error_code ec;
    for (auto& e : fs::directory_iterator(p.parent_path(), ec))
      if (pathutil::EqualFold(e.path().filename().string(), p.filename().string())) return true;
    return false;
  }
};

TEST_F(Exec, FetchesRunningAtOnceKeepTheirChecksAndCounts) {
  for (int i = 0; i < 30; ++i) a.Write(base::Sprintf("f%02d", i), "content " + std::to_string(i));
  a.Write("bad.txt", "never arrives");
  a.Write("held.txt", "claimed here");
  a.Write("CASE.txt", "upper");
  a.Write("case.txt", "lower");
  a.Scan();
  auto [release, claimed] = b.engine->Claim(kKey, "held.txt");
  ASSERT_TRUE(claimed);

  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0, most = 0, caseArrived = 0;
  auto fetcher = [&](const sync::FileIndex& e) -> FetchFn {
    return [&, path = e.Path](const base::Context&, const std::vector<block::BlockInfo>& bl,
                              const ReceiveFn& rx) -> base::Status {
      {
        std::unique_lock lock(mu);
        most = std::max(most, ++inFlight);
        // The two spellings of one name would both pass the guard if they ran
        // side by side; give the second the chance to.
        if (pathutil::EqualFold(path, "case.txt")) {
          ++caseArrived;
          cv.notify_all();
          cv.wait_for(lock, 300ms, [&] { return caseArrived == 2; });
        }
        // The first transfer waits for a second one, so overlap shows.
        cv.notify_all();
        cv.wait_for(lock, 5s, [&] { return most > 1; });
      }
      base::Status s = base::Ok();
      if (path == "bad.txt") {
        s = base::Fail("peer fell over");
      } else {
        const std::string content = testutil::ReadFile(a.P(path));
        for (size_t i = 0; i < bl.size() && s; ++i) s = rx(static_cast<int>(i), content.substr(bl[i].Offset, bl[i].Size));
      }
      std::lock_guard lock(mu);
      --inFlight;
      return s;
    };
  };
  auto p = plan(b, a);
  execute(*p, b, a, Hooks{nullptr, [] { return std::make_unique<caseFoldingFs>(); }, fetcher,
                          syncRun::Limits{6, 3, 64 << 20}});
  release();

  EXPECT_EQ(p->run->applied, 31);
  EXPECT_EQ(p->run->writes, 31);
  EXPECT_EQ(p->run->failed, 2);
  EXPECT_EQ(p->run->postponed, 1);
  EXPECT_GE(most, 2);
  EXPECT_LE(most, 3);
  for (int i = 0; i < 30; ++i) {
    const std::string rel = base::Sprintf("f%02d", i);
    EXPECT_EQ(testutil::ReadFile(b.P(rel)), "content " + std::to_string(i)) << rel;
    auto row = b.engine->GetMetaStore()->GetFile(kKey, rel);
    ASSERT_TRUE(row && *row) << rel;
  }
  EXPECT_FALSE(fs::exists(b.P("bad.txt")));
  EXPECT_FALSE(fs::exists(b.P("held.txt")));
  // Exactly one spelling landed; the other was refused against it.
  const bool upper = fs::exists(b.P("CASE.txt")), lower = fs::exists(b.P("case.txt"));
  ASSERT_NE(upper, lower);
  const std::string landed = upper ? "CASE.txt" : "case.txt", refused = upper ? "case.txt" : "CASE.txt";
  // Fetches run at once, so the problems arrive in either order.
  auto problems = p->run->problemList();
  std::vector<std::string> want{"bad.txt: aktarılamadı (peer fell over)",
                                refused + ": bu cihazda aynı ad farklı yazımla var (" + landed +
                                    "). İkisi ayrı tutulamıyor; birini yeniden adlandırın."};
  std::sort(problems.begin(), problems.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(problems, want);
  // Only the failed transfer's partial file stays, for the next attempt.
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(b.P(".velkaris-tmp"))) left.push_back(e.path().filename().string());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].substr(0, 16), block::HashBlock("bad.txt").substr(0, 16));
}

// A finished file's row joins the next commit without holding up its worker;
// its claim stays taken until the row's outcome is known.
TEST(FakeExec, WorkersGoOnWhileRowsWaitForTheirCommit) {
  constexpr int kFiles = 8;
  FakePass p;
  for (int i = 0; i < kFiles; ++i) p.add(base::Sprintf("g%d", i), "content " + std::to_string(i));
  p.folder.hold(true);  // the first commit waits
  std::unique_ptr<syncRun> run;
  std::thread pass([&] { run = p.run(syncRun::Limits{2, 2, 64 << 20}); });
  // One worker waits in the commit; the other takes every remaining file.
  auto fetched = [&] {
    std::lock_guard lock(p.folder.mu);
    return std::count_if(p.folder.log.begin(), p.folder.log.end(),
                         [](const std::string& l) { return l.starts_with("fetch "); });
  };
  const bool allFetched = testutil::WaitFor([&] { return fetched() == kFiles; });
  // The last file is in place, but its row is not written: it is still claimed.
  const std::string last = base::Sprintf("g%d", kFiles - 1);
  EXPECT_TRUE(testutil::WaitFor([&] { return fs::exists(fs::path(p.root) / last); }));
  const bool stillClaimed = p.folder.claimed(last);
  {
    std::lock_guard lock(p.folder.mu);
    EXPECT_EQ(p.folder.commitsWaiting, 1);
    EXPECT_FALSE(p.folder.rows.contains(last));
  }
  p.folder.hold(false);
  pass.join();

  EXPECT_TRUE(allFetched);
  EXPECT_TRUE(stillClaimed) << last;
  EXPECT_EQ(run->applied, kFiles);
  EXPECT_EQ(run->writes, kFiles);
  EXPECT_EQ(run->failed, 0) << ::testing::PrintToString(run->problemList());
  for (int i = 0; i < kFiles; ++i) {
    const std::string rel = base::Sprintf("g%d", i);
    EXPECT_EQ(testutil::ReadFile(fs::path(p.root) / rel), "content " + std::to_string(i));
    EXPECT_TRUE(p.folder.rows.contains(rel)) << rel;
    EXPECT_FALSE(p.folder.claimed(rel)) << rel;
  }
}

TEST_F(Exec, OnlyBlocksWantedAgainAreKeptInTheBlockCache) {
  a.Write("one.txt", "twice over");
  a.Write("sub/two.txt", "twice over");
  a.Write("solo.txt", "only once");
  a.Scan();
  auto p = plan(b, a);
  execute(*p, b, a, Hooks{nullptr, nullptr, nullptr, syncRun::Limits{1, 1, 64 << 20}});
  EXPECT_EQ(p->run->failed, 0);
  EXPECT_EQ(testutil::ReadFile(b.P("sub/two.txt")), "twice over");
  auto* cache = b.engine->GetBlockCache();
  EXPECT_TRUE(cache->Get(block::HashBlock("twice over")));
  EXPECT_FALSE(cache->Get(block::HashBlock("only once")));
  EXPECT_EQ(cache->Count(), 1u);
}

// A pass holds its actions one by one and frees each fetch as soon as it is
// over, so a large plan shrinks while it runs; the other actions stay.
TEST_F(Exec, FinishedFetchesAreFreedWhileThePassRuns) {
  a.Write("gone.txt", "old");
  a.Scan();
  SyncBoth();
  ASSERT_TRUE(fs::exists(b.P("gone.txt")));
  fs::remove(a.P("gone.txt"));
  for (int i = 0; i < 5; ++i) a.Write(base::Sprintf("n%d.txt", i), "new " + std::to_string(i));
  a.Scan();
  auto p = plan(b, a);
  ASSERT_EQ(p->actions.size(), 6u);
  execute(*p, b, a);
  EXPECT_EQ(p->run->failed, 0);
  EXPECT_EQ(p->run->applied, 6);
  int left = 0;
  for (const auto& act : p->actions) {
    if (!act) continue;
    ++left;
    EXPECT_EQ(act->Kind, sync::ActionKind::Delete);
  }
  EXPECT_EQ(left, 1);
  EXPECT_FALSE(fs::exists(b.P("gone.txt")));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(testutil::ReadFile(b.P(base::Sprintf("n%d.txt", i))), "new " + std::to_string(i));
}

TEST_F(Exec, LocalFailuresAndAbortsAreReportedApart) {
  a.Write("blocked/f.txt", "x");
  a.Write("later.txt", "y");
  a.Scan();
  // A symbolic link where a directory must go.
  fs::create_symlink("/", b.P("blocked"));
  auto p = plan(b, a);
  int steps = 0;
  execute(*p, b, a, Hooks{[&] { return ++steps > 2 ? std::string("peer disconnected") : std::string(); }, nullptr});
  EXPECT_EQ(p->run->aborted, "peer disconnected");
  EXPECT_GE(p->run->failed, 1);
  auto problems = p->run->problemList();
  EXPECT_NE(std::find(problems.begin(), problems.end(),
                      "blocked: bu cihaza yazılamadı (a link or special file is in the way)"),
            problems.end())
      << ::testing::PrintToString(problems);
  EXPECT_FALSE(fs::exists(b.P("later.txt")));  // the step after the stop never ran
}

// Kept versions on b by original path, each with its bytes.
std::multimap<std::string, std::string> versionsOf(Side& side) {
  std::multimap<std::string, std::string> out;
  auto list = sync::ListVersions(side.root);
  EXPECT_TRUE(list) << list.error().Text();
  if (list)
    for (const auto& v : *list)
      out.emplace(v.Path, testutil::ReadFile(fs::path(side.root) / sync::kVersionsDir / v.ID));
  return out;
}

struct VersionsExec : Exec {
  // Deleted, replaced and a removed directory with a junk file in it, done on a.
  void ChangeOnA() {
    a.Write("del.txt", "to delete", 100);
    a.Write("chg.txt", "old bytes", 100);
    a.Write("gone/sub/f.txt", "in a directory", 100);
    a.Write("same.txt", "unchanged", 100);
    a.Scan();
    SyncBoth();
    b.Write("gone/Thumbs.db", "junk");
    fs::remove(a.P("del.txt"));
    fs::remove_all(a.P("gone"));
    a.Write("chg.txt", "new bytes", 50);
    a.Scan();
  }
};

TEST_F(VersionsExec, PassKeepsWhatItDeletesAndReplaces) {
  ChangeOnA();
  auto p = plan(b, a);
  execute(*p, b, a);
  ASSERT_EQ(p->run->failed, 0) << ::testing::PrintToString(p->run->problemList());
  EXPECT_EQ(p->run->postponed, 0);
  EXPECT_FALSE(fs::exists(b.P("del.txt")));
  EXPECT_FALSE(fs::exists(b.P("gone")));
  EXPECT_EQ(testutil::ReadFile(b.P("chg.txt")), "new bytes");
  const std::multimap<std::string, std::string> want{{"chg.txt", "old bytes"},
                                                     {"del.txt", "to delete"},
                                                     {"gone/Thumbs.db", "junk"},
                                                     {"gone/sub/f.txt", "in a directory"}};
  EXPECT_EQ(versionsOf(b), want);
  // kept versions never become part of the folder's index
  b.Scan();
  for (const auto& f : b.Index().Files) EXPECT_EQ(f.Path.find(sync::kVersionsDir), std::string::npos) << f.Path;
}

TEST_F(VersionsExec, NothingIsKeptWhenKeepingIsOff) {
  ChangeOnA();
  auto p = plan(b, a);
  Hooks h;
  h.keepDays = 0;
  execute(*p, b, a, h);
  ASSERT_EQ(p->run->failed, 0) << ::testing::PrintToString(p->run->problemList());
  EXPECT_FALSE(fs::exists(b.P("del.txt")));
  EXPECT_FALSE(fs::exists(b.P("gone")));
  EXPECT_EQ(testutil::ReadFile(b.P("chg.txt")), "new bytes");
  EXPECT_FALSE(fs::exists(b.P(sync::kVersionsDir)));
}

// A file that cannot be kept is not deleted or replaced unkept.
TEST_F(VersionsExec, VersionThatCannotBeKeptFailsTheStepOnThisDevice) {
  ChangeOnA();
  b.Write(sync::kVersionsDir, "a file where the versions directory belongs");
  auto p = plan(b, a);
  execute(*p, b, a);
  EXPECT_EQ(testutil::ReadFile(b.P("del.txt")), "to delete");
  EXPECT_EQ(testutil::ReadFile(b.P("chg.txt")), "old bytes");
  EXPECT_EQ(testutil::ReadFile(b.P("gone/Thumbs.db")), "junk");
  EXPECT_GE(p->run->failed, 3);
  auto problems = p->run->problemList();
  EXPECT_TRUE(std::any_of(problems.begin(), problems.end(), [](const std::string& t) {
    return t.starts_with("del.txt: bu cihaza yazılamadı");
  })) << ::testing::PrintToString(problems);
}

// A later pass retries what was postponed; a failure that only reads like one
// (a peer's text, say) is still a failure.
TEST(Postponed, IsKnownByItsKindNotItsText) {
  EXPECT_TRUE(IsPostponed(Postponed()));
  EXPECT_TRUE(IsPostponed(Postponed().Wrap("move to partial file")));
  EXPECT_TRUE(IsPostponed(store::ErrIndexEntryChanged()));
  EXPECT_FALSE(IsPostponed(base::Error::New("postponed", base::Kind::Remote)));
  EXPECT_FALSE(IsPostponed(base::Error::New("disk full")));
  EXPECT_EQ(Postponed().Text(), "postponed");
}

TEST(Sanitize, DropsWhatCannotBeSyncedAndNormalisesTheRest) {
  auto entry = [](std::string path) {
    sync::FileIndex e;
    e.Path = std::move(path);
    e.Name = "ignored";
    return e;
  };
  std::vector<sync::FileIndex> in = {entry("ok.txt"),       entry("../up"),     entry(".hidden/x"),
                                     entry("a/.git"),       entry("Cafe\u0301"), entry("ok.txt"),
                                     entry("x.sync-conflict-20240101-000000-d.txt"), entry("neg"), entry("tomb")};
  in[7].Size = -1;
  in[8].Deleted = true;
  in[8].Size = 5;
  in[8].Blocks = {{0, 0, 5, "h"}};
  in[8].BlockHash = "h";
  auto [kept, dropped] = sanitizeRemoteIndex("folder", in);
  EXPECT_EQ(dropped, 7);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].Name, "ok.txt");
  EXPECT_EQ(kept[0].FolderID, "folder");
  EXPECT_EQ(kept[1].Size, 0);
  EXPECT_TRUE(kept[1].Blocks.empty());
  EXPECT_TRUE(kept[1].BlockHash.empty());
}

}  // namespace
