/*
 * Exercises the peer store against a real database in a temporary directory: peer rows, the folder
 * pairs attached to them, and how deleting and pruning keep the two in step. The tests write
 * through the store and then check what it reads back or, over a second raw SQLite connection to
 * the same file, what the tables hold. The raw connection also sets up states that are awkward to
 * reach through the store, such as fixed timestamps, malformed address text and an insert that
 * fails midway. The store is opened first, since the raw statements need its tables.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "store/raw_db.h"
#include "store/store.h"
#include "testutil/testutil.h"

namespace velkaris::store {
namespace {

using testing::RawDB;

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = Open(dir.Str());
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    db = std::move(*d);
    peers = NewPeerStore(*db);
    raw = std::make_unique<RawDB>(db->Path());
  }
  // A failed ASSERT here returns from this helper alone; the calling test carries on.
  void upsert(const std::string& id, const std::string& name, bool connected = false) {
    ASSERT_TRUE(peers->UpsertPeer({.ID = id, .Name = name, .Connected = connected}).has_value());
  }
  // Sorted so that comparisons don't depend on the order the store returns; a duplicate pair would
  // survive the sort and show up.
  std::vector<std::string> folders(const std::string& id) {
    auto f = peers->GetPeerFolders(id);
    EXPECT_TRUE(f.has_value());
    std::sort(f->begin(), f->end());
    return *f;
  }
  // Keeps the order of v, so one string comparison checks both which peers are present and their
  // sequence.
  std::string ids(const std::vector<PeerInfo>& v) {
    std::string s;
    for (const auto& p : v) s += p.ID + ",";
    return s;
  }

  // Members are destroyed in reverse order, so dir stays first to outlive the connections opened
  // inside it, and db stays ahead of the peer store built on it.
  testutil::TempDir dir;
  std::unique_ptr<DB> db;
  std::unique_ptr<PeerStore> peers;
  std::unique_ptr<RawDB> raw;
};

TEST_F(PeerTest, UpsertKeepsNameWhenEmpty) {
  upsert("P1", "laptop", true);
  // Small fixed times make the next upsert's effect visible: last_seen has to rise above 5 while
  // created_at has to stay 7.
  raw->Exec("UPDATE peers SET last_seen = 5, created_at = 7");
  upsert("P1", "", false);
  auto p = peers->GetPeer("P1");
  ASSERT_TRUE(p.has_value() && p->has_value());
  EXPECT_EQ((*p)->Name, "laptop");
  EXPECT_FALSE((*p)->Connected);
  EXPECT_GT((*p)->LastSeen, 5);
  EXPECT_EQ((*p)->CreatedAt, 7);
  upsert("P1", "desk");
  EXPECT_EQ((*peers->GetPeer("P1"))->Name, "desk");
  // The outer result is a success holding an empty optional: an unknown peer is not an error.
  EXPECT_FALSE(peers->GetPeer("nobody")->has_value());
}

TEST_F(PeerTest, Addresses) {
  ASSERT_TRUE(peers->UpsertPeer({.ID = "A", .Addresses = {"/ip4/127.0.0.1/tcp/1", "/ip6/::1/udp/2"}})
                  .has_value());
  upsert("N", "");
  // A peer without addresses is stored as the JSON text null; an SQL NULL would come back from
  // Text() as "<null>".
  EXPECT_EQ(raw->Text("SELECT addresses FROM peers WHERE id = 'N'"), "null");
  EXPECT_EQ((*peers->GetPeer("A"))->Addresses,
            (std::vector<std::string>{"/ip4/127.0.0.1/tcp/1", "/ip6/::1/udp/2"}));
  EXPECT_TRUE((*peers->GetPeer("N"))->Addresses.empty());
  // Broken text, an object, an array of numbers and a bare string all read as no addresses, so a
  // damaged column doesn't make the peer unreadable.
  for (const char* bad : {"not json", "{\"a\":1}", "[1,2]", "\"x\""}) {
    SCOPED_TRACE(bad);
    raw->Exec(std::string("UPDATE peers SET addresses = '") + bad + "' WHERE id = 'A'");
    auto p = peers->GetPeer("A");
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE((*p)->Addresses.empty());
  }
}

TEST_F(PeerTest, FolderPairs) {
  upsert("P", "");
  ASSERT_TRUE(peers->SetPeerFolders("P", {"A", "A", "B"}).has_value());
  EXPECT_EQ(folders("P"), (std::vector<std::string>{"A", "B"}));
  ASSERT_TRUE(peers->AddPeerFolder("P", "B").has_value());
  ASSERT_TRUE(peers->AddPeerFolder("P", "C").has_value());
  EXPECT_EQ(folders("P"), (std::vector<std::string>{"A", "B", "C"}));
  ASSERT_TRUE(peers->SetPeerFolders("P", {}).has_value());
  EXPECT_TRUE(folders("P").empty());
}

TEST_F(PeerTest, SetPeerFoldersIsAllOrNothing) {
  upsert("P", "");
  ASSERT_TRUE(peers->SetPeerFolders("P", {"A"}).has_value());
  // The trigger is part of the database file, so it also fires for the store's own connection. It
  // refuses one row of the new set, and the old pair "A" must still be there, without "B", after
  // the failed call.
  raw->Exec("CREATE TRIGGER no_bad BEFORE INSERT ON peer_folders WHEN NEW.folder_id = 'bad' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  ASSERT_FALSE(peers->SetPeerFolders("P", {"B", "bad"}).has_value());
  EXPECT_EQ(folders("P"), (std::vector<std::string>{"A"}));
}

TEST_F(PeerTest, FolderPeersOrderAndCount) {
  upsert("old-off", "");
  upsert("new-off", "");
  upsert("old-on", "", true);
  upsert("new-on", "", true);
  upsert("elsewhere", "", true);
  raw->Exec("UPDATE peers SET last_seen = CASE WHEN id LIKE 'old%' THEN 100 ELSE 200 END");
  for (const char* id : {"old-off", "new-off", "old-on", "new-on"})
    ASSERT_TRUE(peers->AddPeerFolder(id, "F").has_value());
  ASSERT_TRUE(peers->AddPeerFolder("elsewhere", "G").has_value());

  // Connected peers come first, and within each group the latest seen leads. "elsewhere" is
  // connected too, but its pair is with G.
  EXPECT_EQ(ids(*peers->GetFolderPeers("F")), "new-on,old-on,new-off,old-off,");
  EXPECT_EQ(peers->CountConnectedFolderPeers("F"), 2);
  EXPECT_EQ(peers->CountConnectedFolderPeers("nobody"), 0);
  EXPECT_EQ(peers->ListPeers()->back().LastSeen, 100);

  ASSERT_TRUE(peers->SetPeerConnected("new-on", false).has_value());
  ASSERT_TRUE(peers->SetPeerConnected("missing", true).has_value());
  EXPECT_EQ(peers->CountConnectedFolderPeers("F"), 1);
  ASSERT_TRUE(peers->ResetAllConnected().has_value());
  EXPECT_EQ(raw->Int("SELECT SUM(connected) FROM peers"), 0);
}

TEST_F(PeerTest, Prune) {
  // A folder ID that would change the statement if it were spliced into it.
  const std::string sly = "x') OR 1=1 --";
  struct Case {
    const char* name;
    std::vector<std::string> keep;
    int wantDeleted;
    const char* wantPeers;
  };
  // Keeping {"A"} leaves pa and pab, which each have a pair with A, and deletes pc and "lonely",
  // hence 2. The sly ID matches no pair, so its row counts as {"A", "C"} would.
  const Case cases[] = {
      {"empty list clears everything", {}, 4, ""},
      {"one folder", {"A"}, 2, "pa,pab,"},
      {"several folders", {"A", "C", sly}, 1, "pa,pab,pc,"},
      {"every folder", {"A", "B", "C"}, 1, "pa,pab,pc,"},  // "lonely" had no pair at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so both tables are emptied before the next one is filled.
    raw->Exec("DELETE FROM peers; DELETE FROM peer_folders");
    for (const char* id : {"pa", "pab", "pc", "lonely"}) upsert(id, "");
    ASSERT_TRUE(peers->SetPeerFolders("pa", {"A"}).has_value());
    ASSERT_TRUE(peers->SetPeerFolders("pab", {"A", "B"}).has_value());
    ASSERT_TRUE(peers->SetPeerFolders("pc", {"C"}).has_value());
    auto n = peers->Prune(c.keep);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    EXPECT_EQ(*n, c.wantDeleted);
    auto left = peers->ListPeers();
    std::vector<std::string> got;
    for (const auto& p : *left) got.push_back(p.ID);
    std::sort(got.begin(), got.end());
    std::string s;
    for (const auto& g : got) s += g + ",";
    EXPECT_EQ(s, c.wantPeers);
    // Counts pairs whose peer is gone; pruning must not leave such orphans.
    EXPECT_EQ(raw->Int("SELECT COUNT(*) FROM peer_folders WHERE peer_id NOT IN (SELECT id FROM peers)"),
              0);
  }
  // With only A kept, pab loses its B pair but stays.
  raw->Exec("DELETE FROM peers; DELETE FROM peer_folders");
  upsert("pab", "");
  ASSERT_TRUE(peers->SetPeerFolders("pab", {"A", "B"}).has_value());
  ASSERT_TRUE(peers->Prune({"A"}).has_value());
  EXPECT_EQ(folders("pab"), (std::vector<std::string>{"A"}));
}

TEST_F(PeerTest, DeletePeerTakesItsPairs) {
  upsert("P", "");
  upsert("Q", "");
  ASSERT_TRUE(peers->SetPeerFolders("P", {"A", "B"}).has_value());
  ASSERT_TRUE(peers->SetPeerFolders("Q", {"A"}).has_value());
  ASSERT_TRUE(peers->DeletePeer("P").has_value());
  EXPECT_FALSE(peers->GetPeer("P")->has_value());
  // The concatenation covers the whole table: a leftover pair of P would add its ID, and losing
  // Q's pair would give "<null>".
  EXPECT_EQ(raw->Text("SELECT group_concat(peer_id) FROM peer_folders"), "Q");
}

}  // namespace
}  // namespace velkaris::store
