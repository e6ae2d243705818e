/*
 * Checks how one device decides what to do with an entry a peer announces, given its own entry for
 * the same path. One table of cases feeds two tests: the first calls decide directly, the second
 * stores the local entry, plans through Planner and StoredEntries, and demands the answer decide
 * gives for the stored row. The helpers build live files, directories and tombstones under one
 * shared path, and putRow writes them to a metadata store. Further tests swap the roles of the two
 * devices, look at merged vectors, follow the order of planned actions and change a row after it
 * was listed.
 */
#include "sync/plan.h"

#include <gtest/gtest.h>

#include "store/store.h"
#include "sync/stored_entries.h"
#include "testutil/testutil.h"

namespace velkaris::sync {
namespace {

constexpr const char* K = "mykey123";  // this device
constexpr const char* P = "peerkey1";  // the peer
// Serves as the ModifiedBy of local entries that this device merely holds, where a lost conflict
// keeps no local copy, and as a vector key whose counter is zero.
constexpr const char* T = "thirdkey";  // some other device

// Path and name are fixed so that a local and a remote entry built here are about the same file.
// The author defaults to this device, which matters in the conflict rows: losing a version made
// here sets KeepLocalCopy.
FileIndex file(vclock::Vector vv, std::string hash, int64_t size = 10, int64_t mtime = 1000,
               std::string by = K) {
  FileIndex f;
  f.Path = "docs/a.txt";
  f.Name = "a.txt";
  f.Size = size;
  f.ModTime = mtime;
  f.Vector = std::move(vv);
  f.ModifiedBy = std::move(by);
  f.BlockHash = std::move(hash);
  return f;
}

// A directory carries size 0 and an empty hash. An empty string sorts below "h1", in line with the
// rows where a file beats a directory of the same time.
FileIndex dir(vclock::Vector vv, int64_t mtime = 1000, std::string by = K) {
  FileIndex f = file(std::move(vv), "", 0, mtime, std::move(by));
  f.IsDir = true;
  return f;
}

// The time is fixed at 1000, so the rows with tombstones turn on the vectors and the Deleted flag,
// not on which side is later.
FileIndex tomb(vclock::Vector vv, std::string by = K) {
  FileIndex f = file(std::move(vv), "", 0, 1000, std::move(by));
  f.Deleted = true;
  return f;
}

// Stores f as the folder's row of its path, a live file with one block.
void putRow(store::MetadataStore& meta, const std::string& folder, FileIndex f) {
  f.FolderID = folder;
  // The single block starts at offset 0, spans the whole file and reuses the file's hash, so the
  // block list agrees with the entry's size. Directories and tombstones get no blocks.
  if (!f.IsDir && !f.Deleted) f.Blocks = {block::BlockInfo{0, 0, f.Size, f.BlockHash}};
  // PutRemote takes the row the caller believes is current, so it is read right before the write.
  // For a path not stored yet the inner optional is empty; the assertion below only checks that
  // the read itself worked.
  auto prev = meta.GetFile(folder, f.Path);
  ASSERT_TRUE(prev.has_value());
  ASSERT_TRUE(meta.PutRemote(f.Metadata(), f.StoredBlocks(), *prev, true));
}

// Names the entry whose metadata the action's result must carry. None belongs to rows that expect
// no action, where the result is not looked at.
enum class Side { None, Local, Remote };

// One row of the decision table. Fields are filled by position, and rows expecting no action stop
// after kind, so a new field belongs at the end with a default or those rows need changing too.
struct Case {
  const char* name;
  std::optional<FileIndex> local;
  FileIndex remote;
  std::optional<ActionKind> kind;  // nullopt: no action
  const char* reason = "";
  Side resultFrom = Side::None;
  // Given apart from resultFrom because the result can pair one side's metadata with another
  // vector: for "same change on both" it is the local entry with the merged vector.
  vclock::Vector resultVector = {};
  bool keep = false;
};

// Built afresh on each call and returned by value, so both tests that loop over it own their
// entries and may take pointers into them during an iteration.
std::vector<Case> decideCases() {
  const vclock::Vector older = {{K, 5}};
  // A key missing from a vector counts as zero, so this one is ahead of older: K is 5 in both, and
  // P is 7 against 0.
  const vclock::Vector newer = {{K, 5}, {P, 7}};
  // Concurrent with theirs: K is 6 against 5 here, but P is 1 against 2, so neither vector covers
  // the other. merged takes the higher counter of each key, which gives K 6 and P 2.
  const vclock::Vector mine = {{K, 6}, {P, 1}};
  const vclock::Vector theirs = {{K, 5}, {P, 2}};
  const vclock::Vector merged = {{K, 6}, {P, 2}};
  // The conflict rows fix the tie-break: the later ModTime wins, and at equal times the greater
  // hash, so "ab" beats "aa". A winning remote keeps its own vector, not the merged one. The local
  // copy is kept when its author is this device or unknown, and dropped when a third device made
  // it, as in the rows using T.
  return {
      // No local entry.
      {"unknown tombstone is recorded", std::nullopt, tomb(newer), ActionKind::Record,
       "deleted remotely, unknown here", Side::Remote, newer},
      {"new file", std::nullopt, file(newer, "h1"), ActionKind::Fetch, "new", Side::Remote, newer},
      {"new directory", std::nullopt, dir(newer), ActionKind::Mkdir, "new", Side::Remote, newer},
      // Local is newer: the peer pulls from us.
      {"local newer, other content", file(newer, "h1"), file(older, "h2"), std::nullopt},
      {"local newer than remote tombstone", file(newer, "h1"), tomb(older), std::nullopt},
      {"local tombstone newer than remote file", tomb(newer), file(older, "h1"), std::nullopt},
      // Local is older.
      {"deletion confirmed", tomb(older), tomb(newer), ActionKind::Record, "deletion confirmed",
       Side::Remote, newer},
      {"deleted remotely", file(older, "h1"), tomb(newer), ActionKind::Delete, "deleted remotely",
       Side::Remote, newer},
      {"directory deleted remotely", dir(older), tomb(newer), ActionKind::Delete,
       "deleted remotely", Side::Remote, newer},
      {"re-created remotely", tomb(older), file(newer, "h1"), ActionKind::Fetch,
       "re-created remotely", Side::Remote, newer},
      {"re-created remotely as directory", tomb(older), dir(newer), ActionKind::Mkdir,
       "re-created remotely", Side::Remote, newer},
      {"same content, newer version", file(older, "h1", 10, 1000), file(newer, "h1", 10, 2000),
       ActionKind::Record, "same content, newer version", Side::Local, newer},
      {"both directories, newer version", dir(older), dir(newer), ActionKind::Record,
       "same content, newer version", Side::Local, newer},
      {"updated remotely", file(older, "h1"), file(newer, "h2"), ActionKind::Fetch,
       "updated remotely", Side::Remote, newer},
      {"same hash, other size is an update", file(older, "h1", 10), file(newer, "h1", 11),
       ActionKind::Fetch, "updated remotely", Side::Remote, newer},
      {"remote directory replaces older file", file(older, "h1"), dir(newer), ActionKind::Mkdir,
       "updated remotely", Side::Remote, newer},
      {"remote file replaces older directory", dir(older), file(newer, "h1"), ActionKind::Fetch,
       "updated remotely", Side::Remote, newer},
      // Concurrent.
      {"deleted on both", tomb(mine), tomb(theirs), ActionKind::Record, "deleted on both",
       Side::Remote, merged},
      {"changed here, deleted remotely", file(mine, "h1"), tomb(theirs), ActionKind::Record,
       "changed here, deleted remotely: kept", Side::Local, merged},
      {"deleted here, changed remotely", tomb(mine), file(theirs, "h1"), ActionKind::Fetch,
       "deleted here, changed remotely: restored", Side::Remote, merged},
      {"deleted here, directory changed remotely", tomb(mine), dir(theirs), ActionKind::Mkdir,
       "deleted here, changed remotely: restored", Side::Remote, merged},
      {"same change on both", file(mine, "h1", 10, 1000), file(theirs, "h1", 10, 3000),
       ActionKind::Record, "same change on both", Side::Local, merged},
      {"conflict, remote later, made here", file(mine, "h1", 10, 1000),
       file(theirs, "h2", 10, 2000, P), ActionKind::Fetch, "conflict, remote is newer",
       Side::Remote, theirs, true},
      {"conflict, remote later, origin unknown", file(mine, "h1", 10, 1000, ""),
       file(theirs, "h2", 10, 2000, P), ActionKind::Fetch, "conflict, remote is newer",
       Side::Remote, theirs, true},
      {"conflict, remote later, local from a third device", file(mine, "h1", 10, 1000, T),
       file(theirs, "h2", 10, 2000, P), ActionKind::Fetch, "conflict, remote is newer",
       Side::Remote, theirs, false},
      {"conflict, local later", file(mine, "h1", 10, 2000), file(theirs, "h2", 10, 1000, P),
       std::nullopt},
      {"conflict, same time, remote hash greater", file(mine, "aa"), file(theirs, "ab", 10, 1000, P),
       ActionKind::Fetch, "conflict, remote is newer", Side::Remote, theirs, true},
      {"conflict, same time, local hash greater", file(mine, "ab"), file(theirs, "aa", 10, 1000, P),
       std::nullopt},
      {"conflict, same time and hash, other size", file(mine, "aa", 10), file(theirs, "aa", 11),
       std::nullopt},
      {"conflict, same time, remote file beats local directory", dir(mine),
       file(theirs, "h1", 10, 1000, P), ActionKind::Fetch, "conflict, remote is newer",
       Side::Remote, theirs, true},
      {"conflict, same time, local file beats remote directory", file(mine, "h1"), dir(theirs),
       std::nullopt},
      // Equal vectors.
      {"equal, remote tombstone, local live", file(older, "h1"), tomb(older), std::nullopt},
      {"equal, both tombstones", tomb(older), tomb(older), std::nullopt},
      {"same version, exists remotely", tomb(older), file(older, "h1"), ActionKind::Fetch,
       "same version, exists remotely", Side::Remote, older},
      {"same version, directory exists remotely", tomb(older), dir(older), ActionKind::Mkdir,
       "same version, exists remotely", Side::Remote, older},
      {"equal, same content", file(older, "h1", 10, 1000), file(older, "h1", 10, 5000),
       std::nullopt},
      {"equal, different, remote later", file(older, "h1", 10, 1000),
       file(older, "h2", 10, 2000, P), ActionKind::Fetch,
       "conflict (same version), remote is newer", Side::Remote, older, true},
      {"equal, different, remote later, local from a third device",
       file(older, "h1", 10, 1000, T), file(older, "h2", 10, 2000, P), ActionKind::Fetch,
       "conflict (same version), remote is newer", Side::Remote, older, false},
      {"equal, different, local later", file(older, "h1", 10, 2000), file(older, "h2", 10, 1000),
       std::nullopt},
      {"equal, zero counter is absent", file({{K, 5}, {T, 0}}, "h1"), file(older, "h1"),
       std::nullopt},
  };
}

TEST(Decide, CoversEveryRowOfTheTable) {
  for (const auto& c : decideCases()) {
    SCOPED_TRACE(c.name);
    // A null pointer stands for "no entry here". Otherwise it points into the table row, which
    // outlives the action checked below.
    const FileIndex* local = c.local ? &*c.local : nullptr;
    auto got = decide(local, c.remote, K);
    if (!c.kind) {
      // The streamed text is evaluated only when the expectation fails, that is when got holds a
      // value, so dereferencing it here is fine.
      EXPECT_FALSE(got.has_value()) << "got " << String(got->Kind) << " " << got->Reason;
      continue;
    }
    ASSERT_TRUE(got.has_value());
    // Kinds are compared by their text so that a failure prints a readable word instead of the raw
    // bytes of an enum.
    EXPECT_EQ(String(got->Kind), String(*c.kind));
    EXPECT_EQ(got->Reason, c.reason);
    EXPECT_EQ(got->KeepLocalCopy, c.keep);
    // Compares addresses, not contents: the action must refer to the very entry passed to decide,
    // so a caller has to keep that entry alive as long as it uses action->Local.
    EXPECT_EQ(got->Local, local);
    EXPECT_EQ(got->Remote.BlockHash, c.remote.BlockHash);
    // Every row with an action names a side, so the fallback to the remote entry stands for Remote
    // here. For "same content, newer version" the result keeps the local time 1000, although the
    // peer's entry says 2000.
    const FileIndex& from = c.resultFrom == Side::Local ? *c.local : c.remote;
    EXPECT_EQ(got->Result().Deleted, from.Deleted);
    EXPECT_EQ(got->Result().IsDir, from.IsDir);
    EXPECT_EQ(got->Result().BlockHash, from.BlockHash);
    EXPECT_EQ(got->Result().ModTime, from.ModTime);
    EXPECT_EQ(got->Result().ModifiedBy, from.ModifiedBy);
    EXPECT_EQ(got->Result().Vector, c.resultVector);
  }
}

// Both devices run the same comparison with the roles swapped: exactly one of them
// may take the other's version, or the pair never settles.
TEST(Decide, ConflictHasOneWinnerOnBothDevices) {
  // Neither vector covers the other, so the first three pairs are true conflicts. The last pair
  // uses this vector on both sides to reach the branch for equal versions.
  const vclock::Vector a = {{K, 6}, {P, 1}};
  const vclock::Vector b = {{K, 5}, {P, 2}};
  struct Pair { const char* name; FileIndex here, there; };
  const Pair pairs[] = {
      {"later time", file(a, "h1", 10, 1000), file(b, "h2", 10, 2000, P)},
      {"greater hash", file(a, "h1"), file(b, "h2", 10, 1000, P)},
      {"file against directory", dir(a), file(b, "h1", 10, 1000, P)},
      {"equal vectors", file(a, "h1", 10, 1000), file(a, "h2", 10, 1001, P)},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.name);
    auto here = decide(&p.here, p.there, K);
    // The second call is the peer's view: its entry becomes the local one and its key the device's
    // own. In all four pairs the "there" entry has the later time or the greater hash, so the
    // first call should yield the action.
    auto there = decide(&p.there, p.here, P);
    // Unequal booleans mean that exactly one side acts. Both acting would swap the versions, and
    // neither acting would leave the devices different.
    EXPECT_NE(here.has_value(), there.has_value());
  }
}

TEST(Decide, MergedVectorDropsNonPositiveCounters) {
  // K is ahead on one side and P on the other, so the vectors are concurrent, while the equal
  // hashes make it the same change. The merge must leave out T at 0 and "neg" at -2, since a
  // counter that is not positive means the same as a missing key.
  FileIndex l = file({{K, 3}, {T, 0}}, "h1");
  FileIndex r = file({{P, 4}, {"neg", -2}}, "h1");
  auto got = decide(&l, r, K);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Reason, "same change on both");
  EXPECT_EQ(got->Result().Vector, (vclock::Vector{{K, 3}, {P, 4}}));
}

TEST(ActionKind, Texts) {
  EXPECT_EQ(String(ActionKind::Record), "record");
  EXPECT_EQ(String(ActionKind::Mkdir), "mkdir");
  EXPECT_EQ(String(ActionKind::Fetch), "fetch");
  EXPECT_EQ(String(ActionKind::Delete), "delete");
  // A value outside the four kinds above still has to give a text, and it shares the one of
  // Delete.
  EXPECT_EQ(String(static_cast<ActionKind>(9)), "delete");
}

// Planning walks the peer's list, so "only-here", which the peer does not mention, gives no
// action, and the actions keep the order in which entries were added, not path order.
TEST(Plan, FollowsRemoteOrderAndLeavesLocalOnlyPathsAlone) {
  auto at = [](FileIndex f, std::string path) {
    f.Path = path;
    return f;
  };
  testutil::TempDir d;
  auto db = store::Open(d.Str());
  ASSERT_TRUE(db.has_value());
  auto meta = store::NewMetadataStore(**db);
  putRow(*meta, "F", at(file({{K, 2}}, "h1"), "b"));
  putRow(*meta, "F", at(file({{K, 9}}, "mine"), "only-here"));
  std::vector<FileIndex> remote = {at(file({{K, 2}, {P, 1}}, "h2"), "b"), at(file({{P, 1}}, "n"), "a"),
                                   at(file({{K, 2}}, "h1"), "b")};  // equal to the local row: no action
  remote.push_back(at(tomb({{P, 3}}), "gone"));

  // Opened after the rows are in place, because the listing is a snapshot of the store at this
  // moment.
  auto entries = StoredEntries::Open(*meta, "F");
  ASSERT_TRUE(entries.has_value());
  Planner planner(**entries, K);
  for (auto& r : remote) planner.Add(std::move(r));
  auto actions = planner.TakeEach();
  // Four entries were added, but the second "b" equals the stored row and yields nothing. The size
  // is asserted because the lines below index into the vector.
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[0]->Remote.Path, "b");
  EXPECT_EQ(actions[0]->Reason, "updated remotely");
  ASSERT_NE(actions[0]->Local, nullptr);
  // This is the stored vector, without the peer's counter: planning hands over the local entry as
  // it was and does not alter it.
  EXPECT_EQ(actions[0]->Local->Vector, (vclock::Vector{{K, 2}}));
  EXPECT_EQ(actions[1]->Remote.Path, "a");
  EXPECT_EQ(actions[1]->Reason, "new");
  EXPECT_EQ(actions[1]->Local, nullptr);
  EXPECT_EQ(actions[2]->Remote.Path, "gone");
  EXPECT_EQ(actions[2]->Reason, "deleted remotely, unknown here");
}

// Planning against the store must decide exactly what planning against the
// whole index decides, for every row of the table: the digest may only spare
// reading entries that need nothing.
TEST(StoredEntries, PlanLikeTheWholeIndex) {
  testutil::TempDir dir;
  auto db = store::Open(dir.Str());
  ASSERT_TRUE(db.has_value());
  auto meta = store::NewMetadataStore(**db);
  int n = 0;
  for (auto c : decideCases()) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, because all entries share one path and would otherwise
    // replace each other's rows in the common store.
    const std::string folder = "folder" + std::to_string(n++);
    std::optional<FileIndex> stored;
    if (c.local) {
      putRow(*meta, folder, *c.local);
      // The entry is read back and rebuilt with EntryOf, so the expectation rests on what the
      // store really returns, blocks included, rather than on the entry the table built.
      auto s = meta->ForEachFileWithBlocks(folder, [&](store::FileMetadata& row, std::vector<store::FileBlock>& b) {
        stored = EntryOf(folder, row, b);
        return base::Ok();
      });
      ASSERT_TRUE(s && stored);
    }
    auto entries = StoredEntries::Open(*meta, folder);
    ASSERT_TRUE(entries.has_value());
    Planner planner(**entries, K);
    planner.Add(c.remote);
    auto got = planner.TakeEach();
    // Entries are read from the store during planning, so a read error is reported here apart from
    // the actions and has to be ruled out before they are compared.
    EXPECT_FALSE((*entries)->Failure());
    auto want = decide(stored ? &*stored : nullptr, c.remote, K);
    ASSERT_EQ(got.size(), want ? 1u : 0u);
    if (!want) continue;
    EXPECT_EQ(String(got[0]->Kind), String(want->Kind));
    EXPECT_EQ(got[0]->Reason, want->Reason);
    EXPECT_EQ(got[0]->KeepLocalCopy, want->KeepLocalCopy);
    EXPECT_EQ(got[0]->Result().Vector, want->Result().Vector);
    // Only presence is compared, not the address as in the table test, since the planner obtains
    // its own entry from the store.
    ASSERT_EQ(got[0]->Local != nullptr, stored.has_value());
    if (stored) {
      EXPECT_EQ(got[0]->Local->Path, stored->Path);
      EXPECT_EQ(got[0]->Local->Vector, stored->Vector);
      EXPECT_EQ(got[0]->Local->Blocks.size(), stored->Blocks.size());
    }
  }
}

// The listing is a snapshot, like a whole index read at that moment; a path
// whose listed state differs from the peer's is read as it is stored now.
TEST(StoredEntries, ReadEntriesAreTheCurrentRows) {
  testutil::TempDir dir;
  auto db = store::Open(dir.Str());
  ASSERT_TRUE(db.has_value());
  auto meta = store::NewMetadataStore(**db);
  auto put = [&](const std::string& path, vclock::Vector v, const std::string& hash) {
    FileIndex f = file(std::move(v), hash, 4);
    f.Path = path;
    putRow(*meta, "F", std::move(f));
  };
  put("kept", {{K, 1}}, "h1");
  put("moved", {{K, 1}}, "h2");
  auto entries = StoredEntries::Open(*meta, "F");
  ASSERT_TRUE(entries.has_value());
  // Written after the listing was taken: the snapshot still holds vector K 1 and hash "h2" for
  // this path, while the store now holds K 2 and "h3".
  put("moved", {{K, 2}}, "h3");

  auto ask = [&](const std::string& path, vclock::Vector v, const std::string& hash) {
    FileIndex r = file(std::move(v), hash, 4);
    r.Path = path;
    return (*entries)->Find(r);
  };
  // Vector and content match the listed state, so the entry counts as the same and needs no
  // action.
  EXPECT_TRUE(ask("kept", {{K, 1}}, "h1").same);
  // Differs from the listed state, so the row is read again. Getting "h3" and K 2 proves that the
  // current row was returned and not the listed "h2" with K 1.
  auto moved = ask("moved", {{K, 3}}, "h9");
  EXPECT_FALSE(moved.same);
  ASSERT_NE(moved.entry, nullptr);
  EXPECT_EQ(moved.entry->BlockHash, "h3");
  EXPECT_EQ(moved.entry->Vector, (vclock::Vector{{K, 2}}));
  ASSERT_EQ(moved.entry->Blocks.size(), 1u);
  // A path without a row is neither the same nor a failure: the entry pointer is null, which
  // decide takes as "no local entry".
  auto unknown = ask("new", {{P, 1}}, "h4");
  EXPECT_FALSE(unknown.same);
  EXPECT_EQ(unknown.entry, nullptr);
  EXPECT_FALSE((*entries)->Failure());
}

}  // namespace
}  // namespace velkaris::sync
