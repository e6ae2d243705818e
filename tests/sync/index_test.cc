/*
 * Checks the index list from three sides: the exact JSON written for it, what is read back or
 * refused, and when IndexManager goes back to its source. Most manager tests use a fake source
 * whose generation is moved by hand, so the number of listings shows whether a held index or a
 * cached encoding was used. The last test puts a real metadata store under the manager and pins
 * the resulting bytes. The tag is computed from those bytes, so a change in key order, escaping or
 * omitted fields changes it too.
 */
#include "sync/index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testutil/testutil.h"

namespace velkaris::sync {
namespace {

// The name is the part after the last slash. Without a slash rfind returns npos, and npos + 1
// wraps to 0, so the whole path is used: "docs/report.txt" gives "report.txt" and "old.bin" stays
// as it is.
FileIndex entry(std::string path) {
  FileIndex f;
  f.Path = path;
  f.Name = path.substr(path.rfind('/') + 1);
  return f;
}

// Pins which fields are left out: is_dir and deleted when false, by, block_hash and blocks when
// empty. Size and mod_time are written even at 0, and vv even when it has no counters. Writing an
// empty field, or dropping a zero one, would change the tag of lists whose content is the same.
TEST(EncodeFiles, ExactBytes) {
  FileIndex liveFile = entry("docs/report.txt");
  liveFile.Size = 300000;
  liveFile.ModTime = 1700000000;
  // Given with b first; the expected text has a first, because counters are written in key order.
  liveFile.Vector = {{"b", 2}, {"a", 1}};
  liveFile.ModifiedBy = "a";
  liveFile.BlockHash = "ff00";
  // The blocks join without a gap: the second starts at 262144, where the first ends, and 262144 +
  // 37856 is the file's 300000.
  liveFile.Blocks = {{0, 0, 262144, "h0"}, {1, 262144, 37856, "h1"}};

  FileIndex tombstone = entry("old.bin");
  tombstone.ModTime = 1600000000;
  tombstone.Deleted = true;
  tombstone.Vector = {{"k", 7}};
  tombstone.ModifiedBy = "k";

  FileIndex directory = entry("docs");
  directory.ModTime = 5;
  directory.IsDir = true;
  directory.Vector = {{"k", 1}};

  FileIndex emptyFile = entry("e");
  // Set only to show that the folder id does not appear in the text.
  emptyFile.FolderID = "never-written";

  FileIndex negative = entry("n");
  // Below what 32 bits can hold, so this also shows that times are written at full width.
  negative.ModTime = -62135596800;
  negative.Vector = {{"k", -1}};

  struct Case { const char* name; std::vector<FileIndex> files; std::string want; };
  const Case cases[] = {
      {"empty folder", {}, "[]"},
      {"empty file: no hash, no blocks, empty vv", {emptyFile},
       R"([{"path":"e","name":"e","size":0,"mod_time":0,"vv":{}}])"},
      {"live file with blocks; vv keys sorted",
       {liveFile},
       R"([{"path":"docs/report.txt","name":"report.txt","size":300000,"mod_time":1700000000,)"
       R"("vv":{"a":1,"b":2},"by":"a","block_hash":"ff00","blocks":[)"
       R"({"index":0,"offset":0,"size":262144,"hash":"h0"},)"
       R"({"index":1,"offset":262144,"size":37856,"hash":"h1"}]}])"},
      {"tombstone", {tombstone},
       R"([{"path":"old.bin","name":"old.bin","size":0,"mod_time":1600000000,"deleted":true,)"
       R"("vv":{"k":7},"by":"k"}])"},
      {"directory", {directory},
       R"([{"path":"docs","name":"docs","size":0,"mod_time":5,"is_dir":true,"vv":{"k":1}}])"},
      {"negative numbers", {negative},
       R"([{"path":"n","name":"n","size":0,"mod_time":-62135596800,"vv":{"k":-1}}])"},
      {"list order kept", {directory, emptyFile},
       R"([{"path":"docs","name":"docs","size":0,"mod_time":5,"is_dir":true,"vv":{"k":1}},)"
       R"({"path":"e","name":"e","size":0,"mod_time":0,"vv":{}}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeFiles(c.files), c.want);
  }
}

// The tag is the first 24 hex digits, or 12 bytes, of the SHA-256 of the text. The tag of "[]"
// turns up again below wherever a folder has no rows.
TEST(EncodeFiles, ETagIsTruncatedSHA256) {
  EXPECT_EQ(ETagOf("[]"), "4f53cda18c2baa0c0354bb5f");
  EXPECT_EQ(ETagOf(EncodeFiles({entry("a")})), "f814fdff9d7fad1dda78d6ef");
  EXPECT_EQ(ETagOf(EncodeFiles({entry("a")})).size(), 24u);
}

TEST(EncodeFiles, EscapesEveryStringField) {
  FileIndex f = entry("a&b/<c>");
  f.Name = "<c>";
  f.Vector = {{"k&\b\f", 1}};
  f.ModifiedBy = "k&";
  f.BlockHash = "h\n";
  f.Size = 1;
  f.Blocks = {{0, 0, 1, "x>"}};
  EXPECT_EQ(EncodeFiles({f}),
            R"([{"path":"a\u0026b/\u003cc\u003e","name":"\u003cc\u003e","size":1,"mod_time":0,)"
            R"("vv":{"k\u0026\b\f":1},"by":"k\u0026","block_hash":"h\n",)"
            R"("blocks":[{"index":0,"offset":0,"size":1,"hash":"x\u003e"}]}])");
}

TEST(DecodeFiles, ReadsWhatEncodeWrites) {
  FileIndex f = entry("dir/<x>.txt");
  f.Size = 5;
  f.ModTime = 77;
  f.Vector = {{"b", 2}, {"a", 1}};
  f.ModifiedBy = "a";
  f.BlockHash = "hh";
  f.Blocks = {{0, 0, 5, "b0"}};
  FileIndex d = entry("dir");
  d.IsDir = true;
  FileIndex t = entry("gone");
  t.Deleted = true;
  // The order directory, file, tombstone is what the indexes 0, 1 and 2 below rely on.
  auto got = DecodeFiles(EncodeFiles({d, f, t}));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->size(), 3u);
  // Comparing encodings covers every written field at once; the checks after it look at the
  // decoded members themselves.
  EXPECT_EQ(EncodeFiles(*got), EncodeFiles({d, f, t}));
  EXPECT_TRUE((*got)[0].IsDir);
  EXPECT_TRUE((*got)[2].Deleted);
  EXPECT_EQ((*got)[1].Blocks.at(0).Hash, "b0");
  // The text carries no folder id, so a decoded entry has an empty one until someone sets it.
  EXPECT_EQ((*got)[1].FolderID, "");
}

// The expected value is the entry encoded again, so a field that was read as zero, false or empty
// shows up as 0 or is missing: an explicit "deleted":false leaves no trace.
TEST(DecodeFiles, IsLenientAboutKeys) {
  struct Case { const char* name; std::string in; std::string wantEncoded; };
  const Case cases[] = {
      {"empty list", "[]", "[]"},
      {"whitespace", " [ { \"path\" : \"a\" } ] ", R"([{"path":"a","name":"","size":0,"mod_time":0,"vv":{}}])"},
      {"missing keys are zero", R"([{}])", R"([{"path":"","name":"","size":0,"mod_time":0,"vv":{}}])"},
      {"unknown keys ignored", R"([{"path":"a","extra":{"x":[1,2]},"version":3}])",
       R"([{"path":"a","name":"","size":0,"mod_time":0,"vv":{}}])"},
      {"keys match without case", R"([{"PATH":"a","Size":3,"Is_Dir":true,"VV":{"k":1},"BY":"k"}])",
       R"([{"path":"a","name":"","size":3,"mod_time":0,"is_dir":true,"vv":{"k":1},"by":"k"}])"},
      {"exact spelling wins", R"([{"Path":"x","path":"a"}])",
       R"([{"path":"a","name":"","size":0,"mod_time":0,"vv":{}}])"},
      {"null vv", R"([{"path":"a","vv":null}])", R"([{"path":"a","name":"","size":0,"mod_time":0,"vv":{}}])"},
      {"null fields", R"([{"path":null,"size":null,"deleted":null,"blocks":null}])",
       R"([{"path":"","name":"","size":0,"mod_time":0,"vv":{}}])"},
      {"false flags", R"([{"path":"a","is_dir":false,"deleted":false}])",
       R"([{"path":"a","name":"","size":0,"mod_time":0,"vv":{}}])"},
      {"block keys without case", R"([{"path":"a","blocks":[{"INDEX":2,"Offset":4,"SIZE":1,"Hash":"h"}]}])",
       R"([{"path":"a","name":"","size":0,"mod_time":0,"vv":{},"blocks":[{"index":2,"offset":4,"size":1,"hash":"h"}]}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeFiles(c.in);
    // A failed ASSERT leaves the whole test, so the cases after it don't run; the trace names the
    // one that stopped it.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(EncodeFiles(*got), c.wantEncoded);
  }
}

// Only the refusal is checked here, not the error text. The numbers sit outside their field's
// range: 18446744073709551615 doesn't fit int64_t, and a block index of 4294967296 is 2^32, which
// would become 0 if it were simply cut to 32 bits.
TEST(DecodeFiles, RejectsAnythingButAnArrayOfEntries) {
  const char* cases[] = {
      "",
      "null",
      "{}",
      "\"[]\"",
      "[1]",
      "[null]",
      "[[]]",
      "[{\"path\":\"a\"}",
      R"([{"path":5}])",
      R"([{"size":"12"}])",
      R"([{"size":1.5}])",
      R"([{"mod_time":18446744073709551615}])",
      R"([{"is_dir":1}])",
      R"([{"vv":[]}])",
      R"([{"vv":{"k":"1"}}])",
      R"([{"vv":{"k":1.5}}])",
      R"([{"vv":{"k":9223372036854775808}}])",
      R"([{"blocks":{}}])",
      R"([{"blocks":[5]}])",
      R"([{"blocks":[{"hash":1}]}])",
      R"([{"blocks":[{"index":4294967296}]}])",
  };
  for (const char* in : cases) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(DecodeFiles(in).has_value());
  }
}

// Answers the index manager from plain maps and counts what it was asked.
class fakeSource : public IndexSource {
 public:
  // The counters and the generation are atomic because ConcurrentRequestsAgree calls in from
  // several threads. The rows, blocks and hooks below are plain members and may only be changed
  // while no other thread has a request running.
  std::atomic<uint64_t> generation{0};
  std::atomic<int> lists{0}, blockReads{0};
  std::vector<store::FileMetadata> rows;
  std::unordered_map<int64_t, std::vector<store::FileBlock>> blocks;
  bool failList = false;
  // Runs inside a listing, after it has been counted and before any row is handed out, so a test
  // can act in the middle of a build.
  std::function<void()> duringList;

  // One generation serves every folder name. A test that changes rows must raise it too, or the
  // manager has no way to see the change.
  uint64_t Generation(const std::string&) override { return generation; }
  base::Status ForEachFile(const std::string&, const store::MetadataStore::RowFn& fn) override {
    // Rows and blocks come in the same pass, so both counts rise together. They rise before the
    // failure check, so a failed listing counts as well.
    lists++;
    blockReads++;
    if (duringList) duringList();
    if (failList) return base::Fail("list files: disk I/O error");
    for (const auto& r : rows) {
      // copies: the callback may move from what it is given
      store::FileMetadata row = r;
      // A row without stored blocks gets an empty list; find is used so that looking it up doesn't
      // add an entry to the map.
      auto it = blocks.find(r.ID);
      std::vector<store::FileBlock> bl = it == blocks.end() ? std::vector<store::FileBlock>{} : it->second;
      // An error from the callback stops the listing and goes back to the caller unchanged.
      if (auto s = fn(row, bl); !s) return s;
    }
    return base::Ok();
  }
};

// The folder id matches the name the fixture tests ask for. The counter is the row's id, so rows
// with different ids also differ in vv.
store::FileMetadata row(int64_t id, std::string path) {
  store::FileMetadata m{};
  m.ID = id;
  m.FolderID = "folder";
  m.Path = path;
  m.Name = path;
  m.Vector = {{"k", id}};
  m.ModifiedBy = "k";
  return m;
}

// The offset is fixed at 0, so this only suits files that consist of a single block.
store::FileBlock storedBlock(int64_t fileID, int index, int64_t size, std::string hash) {
  store::FileBlock b{};
  b.FileID = fileID;
  b.BlockIndex = index;
  b.Offset = 0;
  b.Size = size;
  b.Hash = std::move(hash);
  return b;
}

// The manager owns the source; src is a plain pointer into it and is valid only as long as mgr
// lives. GoogleTest makes a new fixture for each test, so the counts start at zero.
struct IndexManagerTest : ::testing::Test {
  IndexManagerTest() {
    auto s = std::make_unique<fakeSource>();
    // Must be taken before the move, after which s is null.
    src = s.get();
    mgr = std::make_unique<IndexManager>(std::move(s));
  }
  fakeSource* src;
  std::unique_ptr<IndexManager> mgr;
};

// A folder without rows is an empty list, not an error.
TEST_F(IndexManagerTest, EmptyFolder) {
  auto enc = mgr->EncodedIndex("folder", "dev");
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(*enc->Bytes, "[]");
  EXPECT_EQ(enc->ETag, "4f53cda18c2baa0c0354bb5f");
  auto idx = mgr->BuildFolderIndex("folder", "dev");
  ASSERT_TRUE(idx.has_value());
  EXPECT_EQ((*idx)->FolderID, "folder");
  EXPECT_EQ((*idx)->DeviceID, "dev");
  EXPECT_TRUE((*idx)->Files.empty());
}

TEST_F(IndexManagerTest, AttachesBlocksOnlyToLiveFiles) {
  auto file = row(1, "f");
  file.Size = 3;
  file.BlockHash = "fh";
  auto dir = row(2, "d");
  dir.IsDir = true;
  auto tomb = row(3, "t");
  tomb.Deleted = true;
  src->rows = {dir, file, tomb};
  // Stray block rows of a directory or tombstone must not reach peers.
  src->blocks[1] = {storedBlock(1, 0, 3, "b0")};
  src->blocks[2] = {storedBlock(2, 0, 1, "x")};
  src->blocks[3] = {storedBlock(3, 0, 1, "y")};
  auto idx = mgr->BuildFolderIndex("folder", "dev");
  ASSERT_TRUE(idx.has_value());
  // Entries keep the order of the source's rows, so index 1 is the live file, between the
  // directory and the tombstone.
  const auto& files = (*idx)->Files;
  ASSERT_EQ(files.size(), 3u);
  EXPECT_TRUE(files[0].Blocks.empty());
  ASSERT_EQ(files[1].Blocks.size(), 1u);
  EXPECT_EQ(files[1].Blocks[0].Hash, "b0");
  EXPECT_EQ(files[1].Blocks[0].Size, 3);
  EXPECT_TRUE(files[2].Blocks.empty());
  EXPECT_EQ(files[1].FolderID, "folder");
}

TEST_F(IndexManagerTest, ReadsAndEncodesOncePerGeneration) {
  src->rows = {row(1, "a"), row(2, "b")};
  // Holding the built index keeps it alive, so the encoding that follows can be made from it
  // without a second listing.
  auto built = mgr->BuildFolderIndex("folder", "dev");
  auto first = mgr->EncodedIndex("folder", "dev");
  auto second = mgr->EncodedIndex("folder", "dev");
  auto again = mgr->BuildFolderIndex("folder", "dev");
  ASSERT_TRUE(first && second && built && again);
  EXPECT_EQ(src->lists, 1);
  EXPECT_EQ(src->blockReads, 1);
  // The same object is handed out again while someone holds it, not an equal copy.
  EXPECT_EQ(built->get(), again->get());
  EXPECT_EQ(first->Bytes.get(), second->Bytes.get());  // the same bytes, not a new encoding
  EXPECT_EQ(first->ETag, second->ETag);

  // An index nobody holds is not kept; the encoding is.
  built->reset();
  again->reset();
  // With both holders gone the index has to be listed again, although the generation is the same;
  // that is the second listing.
  auto rebuilt = mgr->BuildFolderIndex("folder", "dev");
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_EQ((*rebuilt)->Files.size(), 2u);
  EXPECT_EQ(src->lists, 2);
  auto third = mgr->EncodedIndex("folder", "dev");
  ASSERT_TRUE(third.has_value());
  // The encoding was cached apart from the index, so rebuilding the index neither replaces it nor
  // encodes again.
  EXPECT_EQ(third->Bytes.get(), first->Bytes.get());
  rebuilt->reset();
  EXPECT_TRUE(mgr->EncodedIndex("folder", "dev").has_value());
  EXPECT_EQ(src->lists, 2);

  // The generation goes up along with the new row; without that the cached encoding would still be
  // returned, without "c".
  src->generation++;
  src->rows.push_back(row(3, "c"));
  auto fourth = mgr->EncodedIndex("folder", "dev");
  ASSERT_TRUE(fourth.has_value());
  EXPECT_EQ(src->lists, 3);
  EXPECT_NE(fourth->ETag, first->ETag);
  EXPECT_NE(fourth->Bytes->find("\"path\":\"c\""), std::string::npos);
  // What an earlier caller holds stays as it was.
  EXPECT_EQ(first->Bytes->find("\"path\":\"c\""), std::string::npos);
}

// Encoded straight from the rows when nobody holds the index: the same bytes
// as encoding the built index, also once the text spans several pieces.
TEST_F(IndexManagerTest, EncodingFromRowsMatchesTheBuiltIndex) {
  // One row is a single live file, and three rows give one each of file, directory and tombstone.
  // With 9000 the text grows past 1 MiB, which the last check in the loop confirms.
  for (int n : {1, 3, 9000}) {
    src->rows.clear();
    src->blocks.clear();
    for (int i = 0; i < n; i++) {
      // Counting from 100000 keeps all the numbers the same width, so list order is also path
      // order.
      auto r = row(i + 1, "dir/p" + std::to_string(100000 + i));
      if (i % 3 == 1) r.IsDir = true;
      if (i % 3 == 2) r.Deleted = true;
      if (i % 3 == 0) {
        r.Size = 7;
        r.BlockHash = "h" + std::to_string(i);
        // Blocks are looked up by row id, and ids start at 1, hence i + 1.
        src->blocks[i + 1] = {storedBlock(i + 1, 0, 7, "b" + std::to_string(i))};
      }
      src->rows.push_back(r);
    }
    // Without a new generation, each round after the first would get the previous round's encoding
    // back.
    src->generation++;
    const int listsBefore = src->lists;
    // The encoding must be asked for before the index is built. The other way round, the manager
    // could encode from the held index, and the path straight from the rows would go untested.
    auto enc = mgr->EncodedIndex("folder", "dev");
    ASSERT_TRUE(enc.has_value());
    EXPECT_EQ(src->lists, listsBefore + 1);
    auto idx = mgr->BuildFolderIndex("folder", "dev");
    ASSERT_TRUE(idx.has_value());
    const std::string want = EncodeFiles((*idx)->Files);
    EXPECT_EQ(*enc->Bytes, want) << n << " rows";
    EXPECT_EQ(enc->ETag, ETagOf(want));
    if (n == 9000) {
      EXPECT_GT(want.size(), size_t{1} << 20);
    }
  }
}

// A folder's list is not held twice while the next generation is encoded.
TEST_F(IndexManagerTest, OlderEncodingIsLetGoBeforeTheNextIsMade) {
  src->rows = {row(1, "a")};
  auto old = mgr->EncodedIndex("folder", "dev");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->Bytes.use_count(), 2);  // ours and the cache's
  // Starts at 0, so the test also fails if the hook never runs.
  long heldWhileListing = 0;
  // Taken in the middle of the second listing. A count of 1 means that only the test still holds
  // the old bytes; 2 would mean the cache kept them while the next list was being made.
  src->duringList = [&] { heldWhileListing = old->Bytes.use_count(); };
  src->generation++;
  ASSERT_TRUE(mgr->EncodedIndex("folder", "dev").has_value());
  EXPECT_EQ(heldWhileListing, 1);
  EXPECT_NE(old->Bytes->find("\"path\":\"a\""), std::string::npos);  // what we hold is untouched
}

// The generation doesn't move here, so the second listing can only come from Forget having dropped
// the cached encoding.
TEST_F(IndexManagerTest, ForgetMakesTheNextRequestBuild) {
  ASSERT_TRUE(mgr->EncodedIndex("folder", "dev"));
  mgr->Forget("folder");
  ASSERT_TRUE(mgr->EncodedIndex("folder", "dev"));
  EXPECT_EQ(src->lists, 2);
}

TEST_F(IndexManagerTest, WriteDuringBuildIsSeenByTheNextRequest) {
  src->rows = {row(1, "a")};
  // The generation moves after the first build has begun. Its result must not pass as current for
  // the new generation, or the change would stay hidden, so the second request lists again. The
  // third finds nothing new and the count stays at 2.
  src->duringList = [&] {
    // The hook removes itself, so only the first listing moves the generation; otherwise each
    // request would make its own result stale.
    src->duringList = nullptr;
    src->generation++;  // a scan records a change while the rows are listed
  };
  ASSERT_TRUE(mgr->EncodedIndex("folder", "dev"));
  ASSERT_TRUE(mgr->EncodedIndex("folder", "dev"));
  EXPECT_EQ(src->lists, 2);
  ASSERT_TRUE(mgr->EncodedIndex("folder", "dev"));
  EXPECT_EQ(src->lists, 2);
}

// The source's error text must reach the caller. The second request runs at the same generation
// and must still list again, which makes two listings with the failed one.
TEST_F(IndexManagerTest, FailedBuildIsReturnedAndNotCached) {
  src->failList = true;
  auto got = mgr->EncodedIndex("folder", "dev");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Text().find("disk I/O error"), std::string::npos);
  src->failList = false;
  EXPECT_TRUE(mgr->EncodedIndex("folder", "dev").has_value());
  EXPECT_EQ(src->lists, 2);
}

TEST_F(IndexManagerTest, ConcurrentRequestsAgree) {
  for (int i = 0; i < 200; i++) src->rows.push_back(row(i + 1, "p" + std::to_string(1000 + i)));
  // Sized before the threads start, and each thread writes only its own slot, so the tags need no
  // lock. They are read after all threads have been joined.
  std::vector<std::string> tags(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < tags.size(); t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; i++) {
        auto e = mgr->EncodedIndex("folder", "dev");
        // Inside the lambda a failed ASSERT ends only this thread's work, not the test.
        ASSERT_TRUE(e.has_value());
        tags[t] = e->ETag;
      }
    });
  for (auto& th : threads) th.join();
  for (const auto& t : tags) EXPECT_EQ(t, tags[0]);
}

// The same rows must give the same bytes on every device: built from the store,
// ordered by the bytes of the path, tombstones and directories without blocks.
TEST(IndexManagerStore, BuildsFromStoredRows) {
  // Declared first and so destroyed last, after the store that was opened in it.
  testutil::TempDir dir;
  auto db = store::Open(dir.Str());
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  auto meta = store::NewMetadataStore(**db);
  // Local counters are taken from this clock, so fixing it makes the expected vv values exact.
  auto prevClock = vclock::SetTimeSource([] { return int64_t{1700000000}; });
  // Takes the steps of a local change: read the current row, then store the new one against it. A
  // path not stored yet still gives a successful GetFile, only with no row inside. The lambda
  // returns nothing because ASSERT needs a void function.
  auto put = [&](std::string path, int64_t size, std::string hash, bool isDir = false) {
    store::FileMetadata m;
    m.FolderID = "F";
    m.Path = path;
    m.Name = path.substr(path.rfind('/') + 1);
    m.Size = size;
    m.ModTime = 42;
    m.IsDir = isDir;
    m.BlockHash = hash;
    std::vector<store::FileBlock> blocks;
    if (size > 0) blocks.push_back(storedBlock(0, 0, size, "blk-" + hash));
    auto prev = meta->GetFile("F", path);
    ASSERT_TRUE(prev.has_value());
    ASSERT_TRUE(meta->PutLocal(m, blocks, *prev, "devKeyAA").has_value());
  };
  // Stored out of path order on purpose. The bytes sort as D, a&b, b, gone, r and then the
  // accented name, whose first byte is 0xc3; upper case comes before lower case.
  put("b", 3, "hb");
  put("a&b", 0, "");
  put("D", 0, "", true);
  put("\xc3\xa9t\xc3\xa9", 5, "he");
  put("gone", 4, "hg");
  auto prev = meta->GetFile("F", "gone");
  // The deletion happens at the same fixed time as the put, so the counter goes one past the last
  // value: 1700000001. The tombstone keeps its mod_time of 42 but has size 0 and no blocks.
  ASSERT_TRUE(meta->DeleteLocal("F", "gone", *prev, "devKeyAA").has_value());
  store::FileMetadata remote;
  remote.FolderID = "F";
  remote.Path = "r";
  remote.Name = "r";
  remote.Size = 1;
  remote.ModTime = 7;
  // A remote row keeps the vector and the modifier it came with; no local counter is added, as the
  // expected text shows.
  remote.Vector = {{"zz", 3}, {"devKeyAA", 2}};
  remote.ModifiedBy = "zz";
  remote.BlockHash = "hr";
  ASSERT_TRUE(meta->PutRemote(remote, {storedBlock(0, 0, 1, "br")}, std::nullopt, true));
  vclock::SetTimeSource(std::move(prevClock));

  IndexManager mgr(StoreIndexSource(meta.get()));
  auto enc = mgr.EncodedIndex("F", "device-id");
  ASSERT_TRUE(enc.has_value()) << enc.error().Text();
  // Shared by the four entries that were put once and never touched again.
  const std::string v1 = R"("vv":{"devKeyAA":1700000000},"by":"devKeyAA")";
  const std::string want =
      R"([{"path":"D","name":"D","size":0,"mod_time":42,"is_dir":true,)" + v1 + "}," +
      R"({"path":"a\u0026b","name":"a\u0026b","size":0,"mod_time":42,)" + v1 + "}," +
      R"({"path":"b","name":"b","size":3,"mod_time":42,)" + v1 +
      R"(,"block_hash":"hb","blocks":[{"index":0,"offset":0,"size":3,"hash":"blk-hb"}]},)" +
      R"({"path":"gone","name":"gone","size":0,"mod_time":42,"deleted":true,)" +
      R"("vv":{"devKeyAA":1700000001},"by":"devKeyAA"},)" +
      R"({"path":"r","name":"r","size":1,"mod_time":7,"vv":{"devKeyAA":2,"zz":3},"by":"zz",)" +
      R"("block_hash":"hr","blocks":[{"index":0,"offset":0,"size":1,"hash":"br"}]},)" +
      "{\"path\":\"\xc3\xa9t\xc3\xa9\",\"name\":\"\xc3\xa9t\xc3\xa9\",\"size\":5,\"mod_time\":42," +
      v1 + R"(,"block_hash":"he","blocks":[{"index":0,"offset":0,"size":5,"hash":"blk-he"}]}])";
  EXPECT_EQ(*enc->Bytes, want);
  EXPECT_EQ(enc->ETag, ETagOf(want));

  // Nothing was written in between, so the same bytes object comes back, now with the store's own
  // generation behind it.
  auto again = mgr.EncodedIndex("F", "device-id");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Bytes.get(), enc->Bytes.get());

  auto idx = mgr.BuildFolderIndex("F", "device-id");
  ASSERT_TRUE(idx.has_value());
  // Index 4 is "r", after D, a&b, b and gone.
  const FileIndex& r = (*idx)->Files[4];
  auto back = r.Metadata();
  // The folder id survives in the built index even though the encoding leaves it out.
  EXPECT_EQ(back.FolderID, "F");
  EXPECT_EQ(back.Vector, remote.Vector);
  EXPECT_EQ(back.ModifiedBy, "zz");
  ASSERT_EQ(r.StoredBlocks().size(), 1u);
  EXPECT_EQ(r.StoredBlocks()[0].Hash, "br");
  // Blocks made from an index entry carry no row id from the store they were read from.
  EXPECT_EQ(r.StoredBlocks()[0].ID, 0);

  // Any write through the store moves the generation and so the index.
  auto cur = meta->GetFile("F", "b");
  // No generation is raised by hand here; the write itself must do it. The clock has been restored
  // by now, so only a changed tag is checked, not exact bytes.
  ASSERT_TRUE(meta->DeleteLocal("F", "b", *cur, "devKeyAA").has_value());
  auto after = mgr.EncodedIndex("F", "device-id");
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(after->ETag, enc->ETag);

  // A folder the store holds nothing for gets the tag of "[]" and no error.
  auto other = mgr.EncodedIndex("empty", "device-id");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->ETag, "4f53cda18c2baa0c0354bb5f");
}

}  // namespace
}  // namespace velkaris::sync
