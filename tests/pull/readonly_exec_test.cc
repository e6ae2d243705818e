// A read-only folder's device applying a peer's plan: what was changed there
// gives way to newer received versions (its bytes kept as versions, never as
// conflict copies, never postponed), and what the peer did not change stays
// as the user left it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "exec_fixture.h"
#include "sync/versions.h"

using namespace velkaris;
using namespace velkaris::pull;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string& kKey = exec::kFolderKey;
const std::string& kA = exec::kDeviceA;
const std::string& kB = exec::kDeviceB;

struct Side : exec::EngineSide {
  Side(std::string deviceID, bool ro) : EngineSide(std::move(deviceID), {.readOnly = ro}) {}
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
  auto plan = exec::planAgainst(local, remote);
  auto run = exec::newRun(local, remote, exec::diskHooks(remote));
  run->execute(plan.actions);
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
