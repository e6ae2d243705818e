/*
 * Checks the file index by writing through MetadataStore and reading back both through the store
 * and through a raw connection to the same file. Most writes take the row the caller last saw; if
 * the stored row has moved on since, they are refused with IndexEntryChanged and change nothing.
 * Two counters per folder follow the writes: Generation moves for local and remote ones,
 * SyncGeneration for remote ones and for removals by Forget or KeepFolders. Triggers planted
 * through the raw connection make chosen statements fail, and the tests then compare dumps and
 * counters to see what was undone.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <functional>

#include <map>

#include "store/raw_db.h"
#include "store/store.h"
#include "testutil/testutil.h"

namespace velkaris::store {
namespace {

using testing::RawDB;
// What the test clock shows at the start. A key's first counter is taken from the clock, so a
// fresh row has the vector {K: T}.
constexpr int64_t T = 1'700'000'000;
const std::string K = "devKeyAA";

// Gives each test its own database, a store on it, a raw connection beside it and a clock that the
// test sets through now.
class MetaTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The time source is shared by the whole process and this one captures the fixture, so
    // TearDown has to put the old one back before the fixture is gone.
    prevClock = vclock::SetTimeSource([this] { return now.load(); });
    auto d = Open(dir.Str());
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    db = std::move(*d);
    meta = NewMetadataStore(*db);
    raw = std::make_unique<RawDB>(db->Path());
  }
  void TearDown() override { vclock::SetTimeSource(std::move(prevClock)); }

  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path becomes the name.
  // For "d/a.txt" the name is "a.txt".
  static FileMetadata file(const std::string& path, const std::string& hash, int64_t size = 3) {
    FileMetadata m;
    m.FolderID = "F";
    m.Path = path;
    m.Name = path.substr(path.rfind('/') + 1);
    m.Size = size;
    m.ModTime = 111;
    m.BlockHash = hash;
    return m;
  }
  // blocks("h", 2) gives h0 at offset 0 and h1 at offset 3, each 3 bytes long. Both IDs are left
  // at 0; the store fills in the file's ID when it writes.
  static std::vector<FileBlock> blocks(const std::string& hash, int n = 1) {
    std::vector<FileBlock> out;
    for (int i = 0; i < n; i++) out.push_back({0, 0, i, i * 3, 3, hash + std::to_string(i)});
    return out;
  }
  // A missing row gives an empty result without complaint, while a read that fails also fails the
  // test.
  std::optional<FileMetadata> get(const std::string& path, const std::string& folder = "F") {
    auto r = meta->GetFile(folder, path);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? *r : std::nullopt;
  }
  // Stores a live file and returns the stored row.
  FileMetadata put(const std::string& path, const std::string& hash) {
    // The row as it stands now is passed as the previous state, so this works for a new path and
    // for one that already exists.
    auto r = meta->PutLocal(file(path, hash), blocks(hash), get(path), K);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return *get(path);
  }
  // Everything stored about the folder, for "nothing was written" checks.
  std::string dump() {
    // Covers the rows of every folder, not just F, and their blocks after the "#". Folder, name
    // and the version column are not part of it, so a change to those alone would not show.
    return raw->Text(
               "SELECT group_concat(x, '|') FROM (SELECT id||path||size||mod_time||is_dir||deleted||"
               "block_hash||vv||modified_by||updated_at AS x FROM file_metadata ORDER BY id)") +
           "#" +
           raw->Text("SELECT group_concat(file_id||':'||block_index||':'||hash, '|') FROM "
                     "(SELECT * FROM file_blocks ORDER BY id)");
  }

  // Members are destroyed in reverse order, so the raw connection and the store go before the
  // database, and the directory goes last.
  testutil::TempDir dir;
  std::atomic<int64_t> now{T};
  vclock::TimeSource prevClock;
  std::unique_ptr<DB> db;
  std::unique_ptr<MetadataStore> meta;
  std::unique_ptr<RawDB> raw;
};

TEST_F(MetaTest, PutLocalNewPath) {
  auto changed = meta->PutLocal(file("a.txt", "h"), blocks("h", 2), std::nullopt, K);
  ASSERT_TRUE(changed.has_value()) << changed.error().Text();
  EXPECT_TRUE(*changed);
  auto got = get("a.txt");
  ASSERT_TRUE(got);
  // With no earlier row the vector holds just the writer's key, its counter read from the clock.
  EXPECT_EQ(got->Vector, (vclock::Vector{{K, T}}));
  EXPECT_EQ(got->ModifiedBy, K);
  EXPECT_FALSE(got->Unconfirmed);
  EXPECT_EQ(raw->Text("SELECT vv FROM file_metadata"), "{\"devKeyAA\":1700000000}");
  // A local write moves Generation and leaves SyncGeneration alone; another folder's counter stays
  // at 0.
  EXPECT_EQ(meta->Generation("F"), 1u);
  EXPECT_EQ(meta->SyncGeneration("F"), 0u);
  EXPECT_EQ(meta->Generation("other"), 0u);
  auto bl = meta->GetFileBlocks(got->ID);
  ASSERT_TRUE(bl.has_value());
  ASSERT_EQ(bl->size(), 2u);
  EXPECT_EQ((*bl)[1].Hash, "h1");
  EXPECT_EQ((*bl)[1].Offset, 3);
  // The blocks came in with file ID 0, so this value was set by the store.
  EXPECT_EQ((*bl)[1].FileID, got->ID);
}

TEST_F(MetaTest, PutLocalTouchKeepsVersion) {
  FileMetadata first = put("a.txt", "h");
  // Zeroing the column lets the check for a value above 0 prove that the row was written again.
  raw->Exec("UPDATE file_metadata SET updated_at = 0");
  // With the clock ahead, a bump would show as a new counter of T + 50 under "otherKey"; an
  // unchanged vector rules that out.
  now = T + 50;
  FileMetadata touched = file("a.txt", "h");
  touched.ModTime = 999;
  auto changed = meta->PutLocal(touched, blocks("h"), first, "otherKey");
  ASSERT_TRUE(changed.has_value());
  EXPECT_FALSE(*changed);
  auto got = get("a.txt");
  EXPECT_EQ(got->Vector, first.Vector);
  // The touch came from "otherKey", but as the content is the same the row still names the key
  // that last changed it.
  EXPECT_EQ(got->ModifiedBy, K);
  EXPECT_EQ(got->ModTime, 999);
  EXPECT_GT(got->UpdatedAt, 0);
  EXPECT_EQ(meta->Generation("F"), 2u);  // the row was still written
}

TEST_F(MetaTest, PutLocalBumpsOnEveryKindOfChange) {
  struct Case {
    const char* name;
    std::function<void(MetaTest&)> setup;  // leaves a row at "p"
    FileMetadata entry;
  };
  FileMetadata dirEntry = file("p", "");
  dirEntry.IsDir = true;
  dirEntry.Size = 0;
  // Each case changes one thing that makes a new version: the hash; the kind, with an empty hash
  // on both sides so that IsDir alone decides; or the deleted flag, with the same hash returning.
  const Case cases[] = {
      {"new content", [](MetaTest& t) { t.put("p", "old"); }, file("p", "new")},
      {"file becomes directory", [](MetaTest& t) { t.put("p", ""); }, dirEntry},
      {"reappears after deletion",
       [](MetaTest& t) {
         FileMetadata cur = t.put("p", "h");
         ASSERT_TRUE(t.meta->DeleteLocal("F", "p", cur, K).has_value());
       },
       file("p", "h")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs an empty table, because put reads the current row and would otherwise build
    // on the one the last case left.
    raw->Exec("DELETE FROM file_metadata; DELETE FROM file_blocks");
    now = T;
    c.setup(*this);
    auto before = get("p");
    ASSERT_TRUE(before);
    now = T - 1000;  // the clock went back: the counter must still rise
    auto changed = meta->PutLocal(c.entry, {}, before, K);
    ASSERT_TRUE(changed.has_value()) << changed.error().Text();
    EXPECT_TRUE(*changed);
    auto after = get("p");
    EXPECT_EQ(vclock::Compare(after->Vector, before->Vector), vclock::Ordering::Newer);
    // In the first case the stored counter is T and the clock says T - 1000, so the new counter is
    // T + 1. Taking the clock's value alone would make the newer version look older.
    EXPECT_EQ(after->Vector.at(K), before->Vector.at(K) + 1);
    EXPECT_EQ(after->ModifiedBy, K);
    EXPECT_FALSE(after->Deleted);
  }
}

// Tries four conditional writes with four wrong ideas of the current row, sixteen combinations in
// all. Each must be refused as a changed entry, with rows, blocks and both counters left as they
// were.
TEST_F(MetaTest, StalePrevIsRefusedAndWritesNothing) {
  FileMetadata cur = put("a.txt", "h");
  FileMetadata staleHash = cur;
  staleHash.BlockHash = "other";
  FileMetadata staleVector = cur;
  staleVector.Vector[K] = T - 1;
  FileMetadata staleDeleted = cur;
  staleDeleted.Deleted = true;
  FileMetadata remote = file("a.txt", "r");
  remote.Vector = {{"peer0001", 5}};

  struct Case {
    const char* name;
    std::optional<FileMetadata> prev;
  };
  const Case prevs[] = {
      {"hash differs", staleHash},
      {"vector differs", staleVector},
      {"deleted differs", staleDeleted},
      {"caller saw no row", std::nullopt},
  };
  using Write = std::function<base::Status(const std::optional<FileMetadata>&)>;
  const std::pair<const char*, Write> writes[] = {
      {"PutLocal",
       [&](auto& p) -> base::Status {
         // PutLocal also reports whether the version changed; that value is dropped so that all
         // four writes fit one signature.
         auto r = meta->PutLocal(file("a.txt", "new"), blocks("new"), p, K);
         if (!r) return base::Fail(r.error());
         return base::Ok();
       }},
      {"DeleteLocal", [&](auto& p) { return meta->DeleteLocal("F", "a.txt", p, K); }},
      {"Forget", [&](auto& p) { return meta->Forget("F", "a.txt", p); }},
      {"PutRemote", [&](auto& p) { return meta->PutRemote(remote, blocks("r"), p, true); }},
  };
  // One dump serves all rounds, because no refused write may alter anything. If one did, the
  // rounds after it would fail as well.
  const std::string before = dump();
  for (const auto& [wname, write] : writes) {
    for (const auto& c : prevs) {
      SCOPED_TRACE(std::string(wname) + ": " + c.name);
      auto s = write(c.prev);
      ASSERT_FALSE(s.has_value());
      EXPECT_TRUE(s.error().Is(base::Kind::IndexEntryChanged));
      // The kind survives wrapping, so a caller further up can still tell a lost race from a real
      // failure.
      EXPECT_TRUE(s.error().Wrap("apply").Is(base::Kind::IndexEntryChanged));
      EXPECT_EQ(s.error().Text(), "index entry changed in the meantime");
      EXPECT_EQ(dump(), before);
      EXPECT_EQ(meta->Generation("F"), 1u);
      EXPECT_EQ(meta->SyncGeneration("F"), 0u);
    }
  }
  // A prev of a row that does not exist is stale too.
  auto s = meta->PutLocal(file("b.txt", "h"), {}, cur, K);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(base::Kind::IndexEntryChanged));
  // Size, time, name and ModifiedBy do not make a prev stale.
  FileMetadata cosmetic = cur;
  // The row still matches in hash, vector and deleted flag, and those decide.
  cosmetic.Size = 77, cosmetic.ModTime = 1, cosmetic.Name = "x", cosmetic.ModifiedBy = "zz";
  EXPECT_TRUE(meta->PutLocal(file("a.txt", "h"), blocks("h"), cosmetic, K).has_value());
}

TEST_F(MetaTest, DeleteLocal) {
  // Nothing to delete: success, no write, no counter.
  ASSERT_TRUE(meta->DeleteLocal("F", "none", std::nullopt, K).has_value());
  FileMetadata cur = put("d/a.txt", "h");
  ASSERT_TRUE(meta->GetFileBlocks(cur.ID)->size() == 1);
  // Moving the clock makes the deleting key's counter T + 10, distinct from the T that the first
  // write left.
  now = T + 10;
  ASSERT_TRUE(meta->DeleteLocal("F", "d/a.txt", cur, "delKey01").has_value());
  auto got = get("d/a.txt");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Deleted);
  EXPECT_EQ(got->Size, 0);
  EXPECT_EQ(got->BlockHash, "");
  EXPECT_EQ(got->Name, "a.txt");
  EXPECT_EQ(got->ModTime, 111);
  EXPECT_EQ(got->ModifiedBy, "delKey01");
  // Deleting is a version of its own: the existing counter stays and the deleting key joins it, so
  // peers can tell that the deletion came after the content.
  EXPECT_EQ(got->Vector, (vclock::Vector{{K, T}, {"delKey01", T + 10}}));
  EXPECT_TRUE(meta->GetFileBlocks(cur.ID)->empty());
  EXPECT_EQ(meta->Generation("F"), 2u);

  const std::string before = dump();
  // A different key is passed than the one that deleted the file, yet a second deletion is neither
  // a new version nor a write.
  ASSERT_TRUE(meta->DeleteLocal("F", "d/a.txt", got, K).has_value());  // already a tombstone
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(meta->Generation("F"), 2u);
}

TEST_F(MetaTest, PutRemoteBlocks) {
  FileMetadata cur = put("a.txt", "h");
  FileMetadata remote = file("a.txt", "h");
  remote.Vector = {{K, T}, {"peer0001", 9}};
  remote.ModifiedBy = "peer0001";

  // Same content, newer vector: blocks left alone when not asked to replace.
  ASSERT_TRUE(meta->PutRemote(remote, {}, cur, false).has_value());
  auto got = get("a.txt");
  // The peer's vector is stored exactly as received. Adding a local counter here would turn every
  // received version into a local change.
  EXPECT_EQ(got->Vector, remote.Vector);
  EXPECT_EQ(got->ModifiedBy, "peer0001");
  EXPECT_EQ(meta->GetFileBlocks(cur.ID)->size(), 1u);
  // Two writes so far, one local and one remote; the remote one counted in both counters.
  EXPECT_EQ(meta->Generation("F"), 2u);
  EXPECT_EQ(meta->SyncGeneration("F"), 1u);

  // Replaced when asked.
  remote.BlockHash = "n";
  ASSERT_TRUE(meta->PutRemote(remote, blocks("n", 3), got, true).has_value());
  got = get("a.txt");
  auto bl = meta->GetFileBlocks(got->ID);
  ASSERT_EQ(bl->size(), 3u);
  EXPECT_EQ((*bl)[0].Hash, "n0");

  // A tombstone from a peer never keeps size, hash or blocks.
  FileMetadata tomb = remote;
  tomb.Deleted = true;
  tomb.Size = 42;
  tomb.BlockHash = "stale";
  tomb.Vector["peer0001"] = 10;
  // Replacement is not asked for and a block is even supplied, but a tombstone overrides both and
  // the old blocks go.
  ASSERT_TRUE(meta->PutRemote(tomb, blocks("x"), got, false).has_value());
  got = get("a.txt");
  EXPECT_TRUE(got->Deleted);
  EXPECT_EQ(got->Size, 0);
  EXPECT_EQ(got->BlockHash, "");
  EXPECT_TRUE(meta->GetFileBlocks(got->ID)->empty());
  EXPECT_EQ(meta->SyncGeneration("F"), 3u);

  // A directory from a peer has no blocks either.
  FileMetadata dir = file("sub", "");
  dir.IsDir = true;
  dir.Vector = {{"peer0001", 1}};
  // Here replacement is asked for, and the supplied block is dropped all the same because the
  // entry is a directory.
  ASSERT_TRUE(meta->PutRemote(dir, blocks("x"), std::nullopt, true).has_value());
  EXPECT_TRUE(meta->GetFileBlocks(get("sub")->ID)->empty());
}

TEST_F(MetaTest, FailedWriteRollsBackAndKeepsCounters) {
  FileMetadata cur = put("a.txt", "h");
  const std::string before = dump();
  // RAISE(ABORT) undoes the failing statement and leaves the transaction open, so the row update
  // made before it disappears only if the store rolls back itself.
  raw->Exec("CREATE TRIGGER fail_blocks BEFORE INSERT ON file_blocks "
            "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
  auto r = meta->PutLocal(file("a.txt", "new"), blocks("new", 2), cur, K);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "store blocks of a.txt: disk on fire");
  // A caller that answers a changed entry by reading again and retrying must not do so for a
  // failed disk.
  EXPECT_FALSE(r.error().Is(base::Kind::IndexEntryChanged));
  EXPECT_EQ(dump(), before);  // the row update went with the failed blocks
  EXPECT_EQ(meta->Generation("F"), 1u);

  auto remote = file("a.txt", "new");
  remote.Vector = {{"peer0001", 1}};
  ASSERT_FALSE(meta->PutRemote(remote, blocks("new"), cur, true).has_value());
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(meta->SyncGeneration("F"), 0u);

  raw->Exec("DROP TRIGGER fail_blocks");
  // Now the blocks can be deleted but the row cannot, which leaves Forget and DeleteFolder half
  // done when the error comes.
  raw->Exec("CREATE TRIGGER fail_delete BEFORE DELETE ON file_metadata "
            "BEGIN SELECT RAISE(ABORT, 'no'); END");
  ASSERT_FALSE(meta->Forget("F", "a.txt", cur).has_value());
  ASSERT_FALSE(meta->DeleteFolder("F").has_value());
  EXPECT_EQ(dump(), before);  // blocks deleted first came back too
  EXPECT_EQ(meta->Generation("F"), 1u);
  EXPECT_EQ(meta->SyncGeneration("F"), 0u);
}

TEST_F(MetaTest, ForgetConfirmAndUnconfirmedRows) {
  FileMetadata cur = put("a.txt", "h");
  put("b.txt", "h2");
  // An empty string in vv marks a row as unconfirmed. It differs from "{}", which is a confirmed
  // row with no counters.
  raw->Exec("UPDATE file_metadata SET vv = ''");
  auto old = get("a.txt");
  EXPECT_TRUE(old->Unconfirmed);
  EXPECT_TRUE(old->Vector.empty());

  // old was read after the raw update, so its empty vector matches the stored row and the write is
  // accepted.
  ASSERT_TRUE(meta->Forget("F", "a.txt", old).has_value());
  EXPECT_FALSE(get("a.txt"));
  EXPECT_EQ(raw->Int("SELECT COUNT(*) FROM file_blocks WHERE file_id = " + std::to_string(cur.ID)), 0);
  // Two puts and the Forget make three. Forget moves the sync counter too, although no peer sent
  // anything.
  EXPECT_EQ(meta->Generation("F"), 3u);
  EXPECT_EQ(meta->SyncGeneration("F"), 1u);
  ASSERT_TRUE(meta->Forget("F", "a.txt", std::nullopt).has_value());  // nothing there
  EXPECT_EQ(meta->Generation("F"), 3u);

  // Turns the empty string into "{}" for the folder's rows. No counter moves, as the check on
  // Generation below shows.
  ASSERT_TRUE(meta->ConfirmAll("F").has_value());
  auto b = get("b.txt");
  EXPECT_FALSE(b->Unconfirmed);
  EXPECT_TRUE(b->Vector.empty());
  EXPECT_EQ(raw->Text("SELECT vv FROM file_metadata WHERE path = 'b.txt'"), "{}");
  EXPECT_EQ(meta->Generation("F"), 3u);
}

TEST_F(MetaTest, ReadsAndOrder) {
  put("b", "h1");
  put("B", "h1");
  put("a/\xC3\xA9", "h2");
  FileMetadata gone = put("a/z", "h3");
  // Leaves a tombstone behind, which the full listing must contain and the active one must not.
  ASSERT_TRUE(meta->DeleteLocal("F", "a/z", gone, K).has_value());
  FileMetadata d = file("a", "");
  d.IsDir = true;
  d.Size = 0;
  ASSERT_TRUE(meta->PutLocal(d, {}, std::nullopt, K).has_value());
  auto other = file("x", "h1");
  // The same hash and size in another folder must not turn up in any answer about F.
  other.FolderID = "G";
  ASSERT_TRUE(meta->PutLocal(other, blocks("h1"), std::nullopt, K).has_value());

  auto paths = [](const std::vector<FileMetadata>& v) {
    std::string s;
    for (const auto& m : v) s += m.Path + ",";
    return s;
  };
  auto all = meta->ListFiles("F");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(paths(*all), "B,a,a/z,a/\xC3\xA9,b,");  // bytewise
  auto live = meta->ListActiveFiles("F");
  EXPECT_EQ(paths(*live), "B,a,a/\xC3\xA9,b,");

  // The scan's listing: the same rows in the same order, each with the
  // fingerprint of its whole row.
  auto states = meta->ListFileStates("F");
  ASSERT_TRUE(states.has_value());
  ASSERT_EQ(states->size(), all->size());
  for (size_t i = 0; i < all->size(); i++) {
    const FileMetadata& m = (*all)[i];
    const FileState& f = (*states)[i];
    SCOPED_TRACE(m.Path);
    EXPECT_EQ(f.Path, m.Path);
    EXPECT_EQ(f.Size, m.Size);
    EXPECT_EQ(f.ModTime, m.ModTime);
    EXPECT_EQ(f.IsDir, m.IsDir);
    EXPECT_EQ(f.Deleted, m.Deleted);
    EXPECT_EQ(f.Unconfirmed, m.Unconfirmed);
    // The listing must give the same fingerprint as one computed from the full row, otherwise a
    // comparison between the two would see changes that are not there.
    EXPECT_EQ(f.Fingerprint, StateFingerprint(m));
  }

  // Finds "b" and "B"; the file in G has the same content but does not count.
  auto same = meta->FindByContent("F", "h1", 3);
  EXPECT_EQ(same->size(), 2u);
  EXPECT_TRUE(meta->FindByContent("F", "h1", 4)->empty());
  EXPECT_TRUE(meta->FindByContent("F", "h3", 3)->empty());  // tombstone
  // The directory "a" and the tombstone both have an empty hash and size 0, yet an empty hash
  // matches nothing.
  EXPECT_TRUE(meta->FindByContent("F", "", 0)->empty());

  auto stats = meta->GetFolderStats("F");
  // Three live files of 3 bytes each give 9 bytes; the directory and the tombstone are left out of
  // both numbers.
  EXPECT_EQ(stats->Files, 3);
  EXPECT_EQ(stats->Bytes, 9);
  EXPECT_EQ(meta->GetFolderStats("empty")->Files, 0);

  auto fb = meta->FolderBlocks("F");
  ASSERT_TRUE(fb.has_value());
  EXPECT_EQ(fb->size(), 3u);  // live files only
  for (const auto& [id, list] : *fb) {
    ASSERT_EQ(list.size(), 1u);
    // The folder-wide read leaves the block's own ID at 0 and fills in just the file's.
    EXPECT_EQ(list[0].ID, 0);
    EXPECT_EQ(list[0].FileID, id);
  }
  // The streamed walk: the same rows in the same order, each with its blocks.
  auto walk = [&](std::map<std::string, std::vector<FileBlock>>& got) {
    std::string order;
    auto s = meta->ForEachFileWithBlocks("F", [&](FileMetadata& row, std::vector<FileBlock>& bl) {
      order += row.Path + ",";
      // Copied into the map so that it can be compared after the walk has moved on to other rows.
      got[row.Path] = bl;
      return base::Ok();
    });
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return order;
  };
  std::map<std::string, std::vector<FileBlock>> walked;
  EXPECT_EQ(walk(walked), paths(*all));
  for (const auto& m : *all) {
    auto it = fb->find(m.ID);
    // The walk also visits the directory and the tombstone, which have no entry in the block map
    // and must arrive with an empty list.
    ASSERT_EQ(walked[m.Path].size(), it == fb->end() ? 0u : it->second.size()) << m.Path;
    if (it != fb->end()) {
      EXPECT_EQ(walked[m.Path][0].Hash, it->second[0].Hash);
      EXPECT_EQ(walked[m.Path][0].FileID, m.ID);
    }
  }
  int calls = 0;
  // An error from the callback ends the walk at the first row and comes back with its text
  // unchanged.
  auto stopped = meta->ForEachFileWithBlocks("F", [&](FileMetadata&, std::vector<FileBlock>&) -> base::Status {
    ++calls;
    return base::Fail("enough");
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Text(), "enough");
  EXPECT_EQ(calls, 1);

  // Blocks come back in index order even when written out of order.
  raw->Exec("INSERT INTO file_blocks (file_id, block_index, offset, size, hash) SELECT id, 5, 15, 3, "
            "'late' FROM file_metadata WHERE path = 'b'");
  raw->Exec("INSERT INTO file_blocks (file_id, block_index, offset, size, hash) SELECT id, 2, 6, 3, "
            "'mid' FROM file_metadata WHERE path = 'b'");
  // The raw inserts added index 5 first and then 2, next to the existing 0, so insertion order
  // would put "late" before "mid". Reading by index gives 0, 2, 5.
  fb = meta->FolderBlocks("F");
  auto& lb = fb->at(get("b")->ID);
  ASSERT_EQ(lb.size(), 3u);
  EXPECT_EQ(lb[1].Hash, "mid");
  EXPECT_EQ(lb[2].Hash, "late");
  walked.clear();
  walk(walked);
  ASSERT_EQ(walked["b"].size(), 3u);
  EXPECT_EQ(walked["b"][1].Hash, "mid");
  EXPECT_EQ(walked["b"][2].Hash, "late");
}

// Equal fingerprints exactly where SameState holds.
TEST(StateFingerprint, FollowsSameState) {
  FileMetadata base;
  base.Path = "a";
  base.Size = 3;
  base.ModTime = 10;
  base.BlockHash = "h";
  base.Vector = {{"k1", 2}, {"k2", 1}};
  base.ModifiedBy = "k1";
  struct Case {
    const char* name;
    std::function<void(FileMetadata&)> change;
  };
  // None of these makes a row another version. A counter of 0 equals a missing key, so a
  // fingerprint that hashed every stored key would wrongly differ.
  const Case same[] = {
      {"size", [](FileMetadata& m) { m.Size = 4; }},
      {"time", [](FileMetadata& m) { m.ModTime = 11; }},
      {"name and changer", [](FileMetadata& m) { m.Name = "x"; m.ModifiedBy = "k2"; }},
      {"a zero counter", [](FileMetadata& m) { m.Vector["k0"] = 0; }},
  };
  // In "fields run together" the hash "h" with key "k1" becomes the hash "hk1" with an empty key.
  // Joined without separators or lengths both read the same, so the fingerprint has to keep field
  // borders apart.
  const Case other[] = {
      {"deleted", [](FileMetadata& m) { m.Deleted = true; }},
      {"directory", [](FileMetadata& m) { m.IsDir = true; }},
      {"hash", [](FileMetadata& m) { m.BlockHash = "h2"; }},
      {"no hash", [](FileMetadata& m) { m.BlockHash.clear(); }},
      {"counter", [](FileMetadata& m) { m.Vector["k2"] = 2; }},
      {"key", [](FileMetadata& m) { m.Vector = {{"k1", 2}, {"k3", 1}}; }},
      {"fields run together", [](FileMetadata& m) { m.BlockHash = "hk1"; m.Vector = {{"", 2}, {"k2", 1}}; }},
      {"empty vector", [](FileMetadata& m) { m.Vector.clear(); }},
  };
  for (const auto& c : same) {
    FileMetadata m = base;
    c.change(m);
    // Checks the table itself first: a case listed on the wrong side fails here and not as a
    // fingerprint error.
    ASSERT_TRUE(SameState(base, m)) << c.name;
    EXPECT_EQ(StateFingerprint(m), StateFingerprint(base)) << c.name;
  }
  for (const auto& c : other) {
    FileMetadata m = base;
    c.change(m);
    ASSERT_FALSE(SameState(base, m)) << c.name;
    EXPECT_NE(StateFingerprint(m), StateFingerprint(base)) << c.name;
  }
}

TEST_F(MetaTest, BadStoredVectorFailsTheRead) {
  put("a.txt", "h");
  // Valid JSON, but an array where an object of counters belongs.
  raw->Exec("UPDATE file_metadata SET vv = '[1]'");
  auto r = meta->GetFile("F", "a.txt");
  ASSERT_FALSE(r.has_value());
  // Only the prefix is compared; the parser's own message after it is left open. It names the
  // path, so the broken row can be found.
  EXPECT_EQ(r.error().Text().rfind("get file: version vector of a.txt: ", 0), 0u) << r.error().Text();
  auto l = meta->ListFiles("F");
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().Text().rfind("list files: version vector of a.txt: ", 0), 0u);
  auto states = meta->ListFileStates("F");
  ASSERT_FALSE(states.has_value());
  // Even the slim listing reads the vector, which its fingerprint depends on, so it cannot skip a
  // broken row silently.
  EXPECT_EQ(states.error().Text().rfind("list files: version vector of a.txt: ", 0), 0u);
}

TEST_F(MetaTest, DeleteAndKeepFolders) {
  put("a", "h");
  for (const char* f : {"G", "H"}) {
    auto e = file("x", "h");
    e.FolderID = f;
    ASSERT_TRUE(meta->PutLocal(e, blocks("h"), std::nullopt, K).has_value());
  }
  raw->Exec("INSERT INTO vector_clocks (folder_id, file_path, device_id, counter) VALUES "
            "('G', 'x', 'd', 1), ('F', 'a', 'd', 1)");

  // Each stored folder is on the list, so nothing is removed and the count is 0.
  auto kept = meta->KeepFolders({"F", "G", "H"});
  EXPECT_EQ(kept.first, 0);
  EXPECT_TRUE(kept.second.has_value());

  // The list names what to keep: G and H go, which makes 2. A listed folder without any rows is no
  // error.
  kept = meta->KeepFolders({"F", "unknown"});
  EXPECT_EQ(kept.first, 2);
  EXPECT_TRUE(kept.second.has_value());
  EXPECT_EQ(raw->Text("SELECT group_concat(DISTINCT folder_id) FROM file_metadata"), "F");
  EXPECT_EQ(raw->Text("SELECT group_concat(folder_id) FROM vector_clocks"), "F");
  EXPECT_EQ(raw->Int("SELECT COUNT(*) FROM file_blocks"), 1);
  // One move for the write and one for the removal; the removal is also the single move of the
  // sync counter.
  EXPECT_EQ(meta->Generation("G"), 2u);
  EXPECT_EQ(meta->SyncGeneration("G"), 1u);
  EXPECT_EQ(meta->SyncGeneration("F"), 0u);
}

// One transaction, but each entry judged alone: a stale prev or a failed write
// in the middle leaves the entries around it written.
TEST_F(MetaTest, BatchJudgesEachEntryAlone) {
  FileMetadata kept = put("kept.txt", "h");
  FileMetadata raced = put("raced.txt", "h");
  FileMetadata bad = put("bad.txt", "h");
  ASSERT_EQ(meta->Generation("F"), 3u);
  // A sync pass wrote raced.txt after the caller read it.
  FileMetadata remote = file("raced.txt", "r");
  remote.Vector = {{"peer0001", 5}};
  remote.ModifiedBy = "peer0001";
  // raced still holds the row from before this write, so it becomes the stale previous state used
  // in the batch below.
  ASSERT_TRUE(meta->PutRemote(remote, blocks("r"), raced, true).has_value());
  // Fires just for the first block of blocks("bad"). ABORT keeps the transaction alive, so the
  // entries after bad.txt can still be written.
  raw->Exec("CREATE TRIGGER fail_bad BEFORE INSERT ON file_blocks WHEN NEW.hash = 'bad0' "
            "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");

  FileMetadata dirEntry = file("sub", "");
  dirEntry.IsDir = true;
  dirEntry.Size = 0;
  FileMetadata touched = file("kept.txt", "h");
  touched.ModTime = 999;
  const std::vector<LocalWrite> writes = {
      {file("new.txt", "n"), blocks("n", 2), std::nullopt},
      {file("raced.txt", "mine"), blocks("mine"), raced},
      {file("bad.txt", "bad"), blocks("bad"), bad},
      {dirEntry, {}, std::nullopt},
      {touched, blocks("h"), kept},
  };
  auto out = meta->PutLocalBatch(writes, K);
  // Results line up with the entries by position, which is how a caller learns which one was
  // refused or failed.
  ASSERT_EQ(out.size(), writes.size());
  ASSERT_TRUE(out[0].has_value()) << out[0].error().Text();
  EXPECT_TRUE(*out[0]);
  ASSERT_FALSE(out[1].has_value());
  EXPECT_TRUE(out[1].error().Is(base::Kind::IndexEntryChanged));
  ASSERT_FALSE(out[2].has_value());
  EXPECT_EQ(out[2].error().Text(), "store blocks of bad.txt: disk on fire");
  ASSERT_TRUE(out[3].has_value());
  EXPECT_TRUE(*out[3]);
  ASSERT_TRUE(out[4].has_value());
  EXPECT_FALSE(*out[4]);  // same content: vector kept

  EXPECT_EQ(meta->GetFileBlocks(get("new.txt")->ID)->size(), 2u);
  EXPECT_EQ(get("raced.txt")->ModifiedBy, "peer0001");
  // The failed entry's row update went with its blocks.
  EXPECT_EQ(get("bad.txt")->BlockHash, "h");
  // The old block had to be removed before the new one failed, so finding h0 here shows that the
  // entry was undone as a whole.
  EXPECT_EQ((*meta->GetFileBlocks(bad.ID))[0].Hash, "h0");
  EXPECT_TRUE(get("sub")->IsDir);
  EXPECT_EQ(get("kept.txt")->ModTime, 999);
  EXPECT_EQ(get("kept.txt")->Vector, kept.Vector);
  // One move for the whole batch, none for the sync counter.
  EXPECT_EQ(meta->Generation("F"), 5u);
  EXPECT_EQ(meta->SyncGeneration("F"), 1u);

  // Nothing to write, or nothing written: no move either.
  EXPECT_TRUE(meta->PutLocalBatch({}, K).empty());
  // Sent again on its own, the stale entry is refused again, and a batch that lands nothing moves
  // no counter.
  auto refused = meta->PutLocalBatch(std::vector<LocalWrite>{writes[1]}, K);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_FALSE(refused[0].has_value());
  EXPECT_EQ(meta->Generation("F"), 5u);
}

TEST_F(MetaTest, RemoteBatchChecksEachRowAndCountsEachWrite) {
  FileMetadata old = put("old.txt", "h");
  FileMetadata raced = put("raced.txt", "h");
  FileMetadata gone = put("gone.txt", "h");
  ASSERT_EQ(meta->SyncGeneration("F"), 0u);
  FileMetadata stale = raced;
  stale.Vector = {{"someone", 9}};  // the caller planned from another version
  FileMetadata incoming = file("new.txt", "n");
  incoming.Vector = {{"peer0001", 1}};
  FileMetadata renamed = file("old.txt", "o");
  renamed.ModTime = 777;
  FileMetadata tomb = file("gone.txt", "h");
  tomb.Deleted = true;
  // In order: a new file, a stale previous state, a change that keeps its blocks, and a deletion
  // that arrives with a hash and a block it must not keep.
  const std::vector<RemoteWrite> writes = {
      {incoming, blocks("n", 2), std::nullopt, true},
      {file("raced.txt", "r"), blocks("r"), stale, true},
      {renamed, {}, old, false},  // blocks kept
      {tomb, blocks("h"), gone, true},
  };
  auto out = meta->PutRemoteBatch(writes);
  ASSERT_EQ(out.size(), writes.size());
  EXPECT_TRUE(out[0].has_value());
  ASSERT_FALSE(out[1].has_value());
  EXPECT_TRUE(out[1].error().Is(base::Kind::IndexEntryChanged));
  EXPECT_TRUE(out[2].has_value());
  EXPECT_TRUE(out[3].has_value());

  EXPECT_EQ(meta->GetFileBlocks(get("new.txt")->ID)->size(), 2u);
  EXPECT_EQ(get("new.txt")->Vector, incoming.Vector);
  EXPECT_EQ(get("raced.txt")->BlockHash, "h");
  EXPECT_EQ(get("old.txt")->ModTime, 777);
  // The hash of the row changed to "o", but replacement was declined, so the old block stays.
  EXPECT_EQ((*meta->GetFileBlocks(get("old.txt")->ID))[0].Hash, "h0");
  EXPECT_TRUE(get("gone.txt")->Deleted);
  EXPECT_EQ(get("gone.txt")->BlockHash, "");
  EXPECT_EQ(get("gone.txt")->Size, 0);
  // As many moves as rows written, as three PutRemote calls would have made.
  EXPECT_EQ(meta->SyncGeneration("F"), 3u);
  // Three local puts plus the three remote rows that landed; the refused one adds nothing.
  EXPECT_EQ(meta->Generation("F"), 6u);
}

// A failure that ends the transaction takes every entry with it, those
// already written included, and no counter moves.
TEST_F(MetaTest, BatchWhoseTransactionFailsWritesNothing) {
  FileMetadata cur = put("a.txt", "h");
  const std::string before = dump();
  // ROLLBACK, unlike ABORT, ends the whole transaction inside SQLite, so there is nothing left to
  // undo entry by entry.
  raw->Exec("CREATE TRIGGER lose_tx BEFORE INSERT ON file_blocks WHEN NEW.hash = 'boom0' "
            "BEGIN SELECT RAISE(ROLLBACK, 'disk on fire'); END");
  const std::vector<LocalWrite> writes = {
      {file("a.txt", "new"), blocks("new"), cur},
      {file("b.txt", "b"), blocks("b"), std::nullopt},
      {file("c.txt", "boom"), blocks("boom"), std::nullopt},
      {file("d.txt", "d"), blocks("d"), std::nullopt},
  };
  auto out = meta->PutLocalBatch(writes, K);
  ASSERT_EQ(out.size(), writes.size());
  for (size_t i = 0; i < out.size(); i++) {
    SCOPED_TRACE(writes[i].Entry.Path);
    ASSERT_FALSE(out[i].has_value());
    // a.txt and b.txt had been written before the failure and d.txt comes after it, yet all of
    // them report the error of c.txt. None may be reported as stored.
    EXPECT_EQ(out[i].error().Text(), "store blocks of c.txt: disk on fire");
    EXPECT_FALSE(out[i].error().Is(base::Kind::IndexEntryChanged));
  }
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(meta->Generation("F"), 1u);
  EXPECT_EQ(meta->SyncGeneration("F"), 0u);

  // The store is still usable afterwards.
  raw->Exec("DROP TRIGGER lose_tx");
  // The same entries can be sent again unchanged: since nothing was written, cur still describes
  // the stored row.
  out = meta->PutLocalBatch(writes, K);
  for (const auto& r : out) EXPECT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(raw->Int("SELECT COUNT(*) FROM file_metadata"), 4);
  EXPECT_EQ(meta->Generation("F"), 2u);
}

// A scan's worth of entries in one call: every one lands with its blocks, and
// the generation moves once.
TEST_F(MetaTest, BatchOfManyEntries) {
  constexpr int kEntries = 3000;
  std::vector<LocalWrite> writes;
  for (int i = 0; i < kEntries; i++) {
    // A hundred files to a directory, so the entries spread over d0 to d29.
    std::string path = "d" + std::to_string(i / 100) + "/f" + std::to_string(i);
    // All entries share the block hashes b0 and b1, so equal blocks in different files must be
    // kept as separate rows.
    writes.push_back({file(path, "h" + std::to_string(i)), blocks("b", 2), std::nullopt});
  }
  auto out = meta->PutLocalBatch(writes, K);
  ASSERT_EQ(out.size(), writes.size());
  for (const auto& r : out) {
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_TRUE(*r);
  }
  EXPECT_EQ(meta->Generation("F"), 1u);
  EXPECT_EQ(raw->Int("SELECT COUNT(*) FROM file_metadata"), kEntries);
  EXPECT_EQ(raw->Int("SELECT COUNT(*) FROM file_blocks"), 2 * kEntries);
  EXPECT_EQ(get("d29/f2999")->BlockHash, "h2999");
}

// Many writers at once: every conditional write either lands or is refused,
// and the counters count exactly the writes that landed.
TEST_F(MetaTest, ConcurrentWritersQueue) {
  constexpr int kThreads = 6, kWrites = 60;
  std::atomic<int> landed{0}, refused{0}, failed{0};
  std::vector<std::thread> threads;
  auto peers = NewPeerStore(*db);
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; i++) {
        // Half the threads race on one shared path, half write their own.
        std::string path = t % 2 ? "shared" : "own" + std::to_string(t) + "/" + std::to_string(i);
        auto cur = meta->GetFile("F", path);
        if (!cur) {
          failed++;
          continue;
        }
        // Hashes differ between threads and rounds (thread 3, round 5 gives h3005), so a write to
        // the shared path always carries new content.
        auto r = meta->PutLocal(file(path, "h" + std::to_string(t * 1000 + i)), blocks("b"), *cur,
                                "k" + std::to_string(t));
        if (r) landed++;
        else if (r.error().Is(base::Kind::IndexEntryChanged)) refused++;
        else failed++;
        // Writes to another table of the same database compete for the write lock as well.
        if (!peers->UpsertPeer({.ID = "p" + std::to_string(t), .Connected = true})) failed++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  // Every one of the 360 attempts ended one way or the other; none was lost without an answer.
  EXPECT_EQ(landed + refused, kThreads * kWrites);
  EXPECT_EQ(meta->Generation("F"), static_cast<uint64_t>(landed.load()));
  // Threads 1, 3 and 5 share one row, and threads 0, 2 and 4 write 60 each: 1 + 3 * 60 = 181.
  EXPECT_EQ(raw->Int("SELECT COUNT(*) FROM file_metadata"), 1 + (kThreads / 2) * kWrites);
}

// A listing taken while a writer keeps changing a file must pair each row with
// the blocks of that same version.
TEST_F(MetaTest, SnapshotListingPairsRowsWithTheirBlocks) {
  // "a" sorts before all the "z" rows, so it is the first row of each walk, which the check below
  // relies on.
  put("a", "h0");
  // Many other rows make the listing slow enough for writes to land inside it.
  raw->Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
            "INSERT INTO file_metadata (folder_id, path, name, vv) "
            "SELECT 'F', 'z' || i, 'z' || i, '{}' FROM n");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 1; i <= 400 && !stop; i++) {
      auto cur = meta->GetFile("F", "a");
      if (!cur || !*cur) return;
      // Giving way between read and write in every other round varies the timing against the
      // listing.
      if (i % 2) std::this_thread::yield();
      // Version i has the hash "h" plus i, and its first block has the same text with a 0 added:
      // "h7" goes with "h70". The number of blocks runs from 1 to 3, so leftovers of another
      // version would matter too.
      std::string h = "h" + std::to_string(i);
      (void)meta->PutLocal(file("a", h), blocks(h, 1 + i % 3), *cur, K);
    }
  });
  int mismatched = 0;
  for (int i = 0; i < 40; i++) {
    size_t rows = 0;
    auto s = meta->ForEachFileWithBlocks("F", [&](FileMetadata& row, std::vector<FileBlock>& bl) {
      // Looks at the first row alone, the one the writer keeps changing. A row from one version
      // with blocks from another, or with none, counts as a mismatch.
      if (rows++ == 0 && (bl.empty() || bl[0].Hash != row.BlockHash + "0")) mismatched++;
      return base::Ok();
    });
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    // The changing file plus the 2000 inserted rows.
    ASSERT_EQ(rows, 2001u);
  }
  stop = true;
  writer.join();
  EXPECT_EQ(mismatched, 0);
}

}  // namespace
}  // namespace velkaris::store

namespace velkaris::store {
namespace {

// Local changes of a read-only folder live beside the index, never in it: no
// write of them moves a generation or touches a row, a remote write that puts
// the received version on disk drops the path's change with it, and removing a
// folder takes them too.
TEST_F(MetaTest, LocalChangesStayOutOfTheIndex) {
  put("a.txt", "h");
  put("b.txt", "h");
  const std::string before = dump();
  const uint64_t gen = meta->Generation("F"), syncGen = meta->SyncGeneration("F");

  const std::vector<LocalChange> put1 = {
      {"a.txt", "modified", 9, 222, false, "m"},
      {"b.txt", "touched", 3, 333, false, "h"},
      {"c.txt", "created", 4, 444, false, "c"},
      {"d", "deleted", 0, 111, true, ""},
  };
  ASSERT_TRUE(meta->UpdateLocalChanges("F", put1, {}).has_value());
  auto other = std::vector<LocalChange>{{"x", "created", 1, 1, false, ""}};
  ASSERT_TRUE(meta->UpdateLocalChanges("G", other, {}).has_value());

  auto listed = meta->ListLocalChanges("F");
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  std::vector<std::string> got;
  for (const auto& c : *listed) got.push_back(c.Path + ":" + c.Kind);
  // "b.txt" was touched without new content, so the plain listing leaves it out; passing true
  // brings it in.
  EXPECT_EQ(got, (std::vector<std::string>{"a.txt:modified", "c.txt:created", "d:deleted"}));
  EXPECT_EQ((*listed)[0].Size, 9);
  EXPECT_EQ((*listed)[0].ModTime, 222);
  EXPECT_EQ((*listed)[0].BlockHash, "m");
  EXPECT_TRUE((*listed)[2].IsDir);
  EXPECT_EQ(meta->ListLocalChanges("F", true)->size(), 4u);
  EXPECT_EQ(*meta->CountLocalChanges("F"), 3);
  EXPECT_EQ(*meta->CountLocalChanges("nothing"), 0);

  // Replacing and dropping in one call.
  const std::vector<LocalChange> put2 = {{"a.txt", "modified", 10, 223, false, "m2"}};
  // Dropping a path that has no entry is accepted without an error.
  const std::vector<std::string> drop = {"d", "never-there"};
  ASSERT_TRUE(meta->UpdateLocalChanges("F", put2, drop).has_value());
  EXPECT_EQ(*meta->CountLocalChanges("F"), 2);
  // The second "a.txt" replaced the first one and did not add another, which the count of 2
  // confirms.
  EXPECT_EQ(meta->ListLocalChanges("F")->front().Size, 10);

  EXPECT_EQ(dump(), before);
  EXPECT_EQ(meta->Generation("F"), gen);
  EXPECT_EQ(meta->SyncGeneration("F"), syncGen);

  // A received version written over a changed path drops the change; a write
  // that leaves the disk alone (a record) does not, and a refused write keeps it.
  FileMetadata a = *get("a.txt");
  FileMetadata fetched = file("a.txt", "r");
  fetched.Vector = {{"peer0001", 5}};
  FileMetadata cRow = file("c.txt", "q");
  cRow.Vector = {{"peer0001", 6}};
  FileMetadata stale = a;
  stale.Vector = {{"someone", 1}};
  // The last flag says that the received version was also put on disk. The second entry claims an
  // earlier row for c.txt, which has none, so it is refused.
  std::vector<RemoteWrite> writes = {
      {fetched, blocks("r"), a, true, true},
      {cRow, blocks("q"), stale, true, true},
  };
  auto out = meta->PutRemoteBatch(writes);
  ASSERT_TRUE(out[0].has_value()) << out[0].error().Text();
  EXPECT_FALSE(out[1].has_value());
  got.clear();
  auto after = meta->ListLocalChanges("F", true);
  for (const auto& c : *after) got.push_back(c.Path);
  // The landed write removed the entry of a.txt. The refused one left c.txt alone, since the
  // user's file on disk was not replaced.
  EXPECT_EQ(got, (std::vector<std::string>{"b.txt", "c.txt"}));

  ASSERT_TRUE(meta->DeleteFolder("F").has_value());
  EXPECT_EQ(meta->ListLocalChanges("F", true)->size(), 0u);
  // A folder known only by its local changes is still a stored folder.
  auto kept = meta->KeepFolders({});
  // F is already gone, so the 1 is G, which has no index row and is found through its local
  // change.
  EXPECT_EQ(kept.first, 1);
  EXPECT_EQ(*meta->CountLocalChanges("G"), 0);
}

}  // namespace
}  // namespace velkaris::store
