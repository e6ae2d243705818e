// A read-only folder's device applying a peer's plan: what was changed there
// gives way to newer received versions (its bytes kept as versions, never as
// conflict copies, never postponed), and what the peer did not change stays
// as the user left it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "config/config.h"
#include "pull/executor.h"
#include "pull/syncrun.h"
#include "store/store.h"
#include "sync/engine.h"
#include "sync/versions.h"
#include "testutil/testutil.h"

using namespace velkaris;
using namespace velkaris::pull;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kKey = "0badc0de112233445566778899aabbcc";
const std::string kA = "12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo";
const std::string kB = "12D3KooWJWoaqZhDaoEFshF7Rh1bpY9ohihFhzcW6d69Lr2NASuq";

struct Side {
  testutil::TempDir home;
  config::Config cfg;
  std::unique_ptr<store::DB> db;
  std::unique_ptr<sync::Engine> engine;
  std::string root, id;
  bool readOnly;
  Side(std::string deviceID, bool ro) : id(std::move(deviceID)), readOnly(ro) {
    cfg.DeviceName = id;
    cfg.DataDir = home.Str();
    root = (home / "f").string();
    fs::create_directories(root);
    cfg.AddFolder(config::SyncFolder{kKey, "f", root, readOnly, false, true, {}});
    db = std::move(*store::Open(home.Str()));
    sync::EngineOptions eo;
    eo.Watch = false;
    eo.Settle = 0ms;
    eo.PeriodicSync = 24h;
    eo.IdleDelay = 1ms;
    engine = std::move(*sync::NewEngine(cfg, *db, id, eo));
    EXPECT_TRUE(engine->Start());
    EXPECT_TRUE(testutil::WaitFor([&] { return engine->FolderReady(kKey); }));
  }
  ~Side() { engine->Stop(); }
  fs::path P(const std::string& rel) const { return fs::path(root) / rel; }
  void Write(const std::string& rel, const std::string& content, int ageSeconds) {
    testutil::WriteFile(P(rel), content);
    fs::last_write_time(P(rel), fs::file_time_type::clock::now() - std::chrono::seconds(ageSeconds));
  }
  void Scan() { engine->RescanFolder(kKey); }
  std::string ETag() {
    auto e = engine->GetIndexManager()->EncodedIndex(kKey, id);
    EXPECT_TRUE(e);
    return e ? e->ETag : "";
  }
  std::set<std::string> Changes() {
    std::set<std::string> out;
    auto l = engine->GetMetaStore()->ListLocalChanges(kKey);
    EXPECT_TRUE(l);
    for (const auto& c : *l) out.insert(c.Path + ":" + c.Kind);
    return out;
  }
  // Kept versions: original path -> bytes.
  std::multimap<std::string, std::string> Versions() {
    std::multimap<std::string, std::string> out;
    auto v = sync::ListVersions(root);
    EXPECT_TRUE(v);
    for (const auto& f : *v)
      out.emplace(f.Path, testutil::ReadFile(fs::path(root) / sync::kVersionsDir / f.ID));
    return out;
  }
};

// One pass of `local` against `remote`, blocks read from remote's folder.
std::unique_ptr<syncRun> pull(Side& local, Side& remote) {
  auto idx = remote.engine->GetIndexManager()->BuildFolderIndex(kKey, remote.id);
  EXPECT_TRUE(idx);
  auto [kept, dropped] = sanitizeRemoteIndex(kKey, (*idx)->Files);
  auto planned = local.engine->Plan(sync::FolderIndex{kKey, remote.id, kept});
  EXPECT_TRUE(planned);
  runHooks hooks;
  hooks.abortReason = [] { return std::string(); };
  hooks.peerConnected = [] { return true; };
  hooks.fetcher = [&remote](const sync::FileIndex& e) -> FetchFn {
    return [&remote, path = e.Path](const base::Context&, const std::vector<block::BlockInfo>& bl,
                                    const ReceiveFn& rx) -> base::Status {
      const std::string content = testutil::ReadFile(remote.P(path));
      for (size_t i = 0; i < bl.size(); ++i)
        if (auto s = rx(static_cast<int>(i), content.substr(bl[i].Offset, bl[i].Size)); !s) return s;
      return base::Ok();
    };
  };
  auto run = std::make_unique<syncRun>(base::Context::Background(), remote.id, kKey, local.root,
                                       *local.engine, newNameCache(local.root), std::move(hooks));
  run->readOnly = local.readOnly;
  run->execute(planned->first);
  return run;
}

struct ReadOnlyExec : ::testing::Test {
  Side a{kA, false}, b{kB, true};
};

TEST_F(ReadOnlyExec, NewerVersionsReplaceLocalChangesWhichAreKeptAsVersions) {
  for (const char* f : {"chg.txt", "del.txt", "lost.txt", "upd.txt", "mine.txt"})
    a.Write(f, std::string("received ") + f, 100);
  a.Write("dir/in.txt", "received in", 100);
  a.Scan();
  auto first = pull(b, a);
  ASSERT_EQ(first->failed, 0) << ::testing::PrintToString(first->problemList());
  b.Scan();
  ASSERT_TRUE(b.Changes().empty());
  const std::string received = b.ETag();

  // Changes on b, the read-only side.
  b.Write("chg.txt", "edited on b", 60);
  b.Write("del.txt", "edited on b, deleted on a", 60);
  fs::remove(b.P("lost.txt"));
  fs::remove(b.P("upd.txt"));
  b.Write("mine.txt", "edited on b only", 60);
  b.Write("new.txt", "created on b", 60);
  fs::remove_all(b.P("dir"));
  b.Scan();
  EXPECT_EQ(b.Changes(), (std::set<std::string>{"chg.txt:modified", "del.txt:modified",
                                                "lost.txt:deleted", "upd.txt:deleted",
                                                "mine.txt:modified", "new.txt:created",
                                                "dir:deleted", "dir/in.txt:deleted"}));
  EXPECT_EQ(b.ETag(), received);
  EXPECT_EQ(b.engine->GetFolderStatus(kKey)->LocalChanges, 8);
  // a finds nothing to take from b.
  auto back = pull(a, b);
  EXPECT_EQ(back->applied + back->postponed + back->failed, 0);

  // Newer versions on a.
  a.Write("chg.txt", "changed on a", 30);
  fs::remove(a.P("del.txt"));
  a.Write("upd.txt", "changed on a", 30);
  a.Write("new.txt", "created on a", 30);
  a.Write("dir/in.txt", "changed on a", 30);
  a.Scan();
  auto p = pull(b, a);
  EXPECT_EQ(p->failed, 0) << ::testing::PrintToString(p->problemList());
  EXPECT_EQ(p->postponed, 0);

  EXPECT_EQ(testutil::ReadFile(b.P("chg.txt")), "changed on a");
  EXPECT_FALSE(fs::exists(b.P("del.txt")));
  EXPECT_EQ(testutil::ReadFile(b.P("upd.txt")), "changed on a");
  EXPECT_EQ(testutil::ReadFile(b.P("new.txt")), "created on a");
  EXPECT_EQ(testutil::ReadFile(b.P("dir/in.txt")), "changed on a");
  // Not changed on a: b's own deletion and edit stay.
  EXPECT_FALSE(fs::exists(b.P("lost.txt")));
  EXPECT_EQ(testutil::ReadFile(b.P("mine.txt")), "edited on b only");
  const std::multimap<std::string, std::string> kept{
      {"chg.txt", "edited on b"},
      {"del.txt", "edited on b, deleted on a"},
      {"new.txt", "created on b"}};
  EXPECT_EQ(b.Versions(), kept);
  for (const auto& e : fs::directory_iterator(b.root))
    EXPECT_EQ(e.path().filename().string().find(".sync-conflict-"), std::string::npos) << e.path();

  // Written over by the pass: no longer local changes, even before a scan.
  // The directory came back with the newer file in it; the directory's own
  // change waits for the scan, which finds it on disk as received.
  EXPECT_EQ(b.Changes(), (std::set<std::string>{"lost.txt:deleted", "mine.txt:modified", "dir:deleted"}));
  b.Scan();
  EXPECT_EQ(b.Changes(), (std::set<std::string>{"lost.txt:deleted", "mine.txt:modified"}));
  EXPECT_EQ(b.engine->GetFolderStatus(kKey)->LocalChanges, 2);
  // b's rows are a's, so the index b serves is a's.
  auto aIdx = a.engine->GetIndexManager()->BuildFolderIndex(kKey, a.id);
  auto bIdx = b.engine->GetIndexManager()->BuildFolderIndex(kKey, b.id);
  std::map<std::string, vclock::Vector> av, bv;
  for (const auto& f : (*aIdx)->Files) av[f.Path] = f.Vector;
  for (const auto& f : (*bIdx)->Files) bv[f.Path] = f.Vector;
  EXPECT_EQ(av, bv);
}

// A folder whose flag is off still postpones a deletion of a file edited
// before its scan, and keeps a conflict copy of one replaced.
TEST_F(ReadOnlyExec, FolderThatIsNotReadOnlyBehavesAsBefore) {
  Side c{kB, false};
  a.Write("del.txt", "x", 100);
  a.Write("chg.txt", "y", 100);
  a.Scan();
  ASSERT_EQ(pull(c, a)->failed, 0);
  c.Write("del.txt", "edited on c", 0);
  c.Write("chg.txt", "edited on c", 0);
  fs::remove(a.P("del.txt"));
  a.Write("chg.txt", "changed on a", 50);
  a.Scan();
  auto p = pull(c, a);
  EXPECT_EQ(p->postponed, 1);
  EXPECT_EQ(testutil::ReadFile(c.P("del.txt")), "edited on c");
  EXPECT_TRUE(c.Versions().empty());
  int copies = 0;
  for (const auto& e : fs::directory_iterator(c.root))
    copies += e.path().filename().string().find(".sync-conflict-") != std::string::npos;
  EXPECT_EQ(copies, 1);
}

}  // namespace
