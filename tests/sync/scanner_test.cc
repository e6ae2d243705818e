#include "sync/scanner.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "block/block.h"
#include "folderid/folderid.h"
#include "platform/fault_file_io.h"
#include "store/raw_db.h"
#include "store/store.h"
#include "sync/index.h"
#include "testutil/testutil.h"

namespace velkaris::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kFolder = "0123456789abcdef0123456789abcdef";
const std::string kDevice = "DEVKEY01";
// "Café" spelled both ways.
const std::string kComposed = "Caf\xc3\xa9";
// The last letter is an "e" followed by a combining accent here and a single code point above, so
// the byte strings differ and one directory can hold both names.
const std::string kDecomposed = "Cafe\xcc\x81";

// Answers for exact paths in kFolder only. A claim on a directory does not list its children, so
// protecting what lies below it is up to the scanner. Tests change the set between scans.
class FakeClaims : public ClaimChecker {
 public:
  bool IsClaimed(const std::string& folderID, const std::string& relPath) override {
    return folderID == kFolder && paths.contains(relPath);
  }
  std::set<std::string> paths;
};

// Gives each test a fresh store and a fresh folder to scan, plus shorthands for writing files and
// reading rows back. Tests act on the disk through root and judge the outcome through the store.
class ScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = store::Open(data.Str());
    ASSERT_TRUE(d) << d.error().Text();
    db = std::move(*d);
    meta = store::NewMetadataStore(*db);
    // A second connection to the same database file, for changes that the store's own interface is
    // not used for here, such as blanking a vector or adding a trigger.
    raw = std::make_unique<store::testing::RawDB>(db->Path());
    scanner = std::make_unique<Scanner>(meta.get(), &blocks, kDevice);
    // Files written by the test are old enough unless a test says otherwise.
    scanner->SetClock([this] { return std::chrono::system_clock::now() + clockAhead; });
  }

  // On failure the test is marked failed and goes on with an empty result, so tests that expect
  // ScanFolder to fail call it directly instead.
  ScanResult Scan() {
    auto r = scanner->ScanFolder(kFolder, root.Str());
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : ScanResult{};
  }
  // Tombstones are rows too: an empty result means that no row exists at all, while a deleted path
  // comes back with Deleted set.
  std::optional<store::FileMetadata> Row(const std::string& path) {
    auto r = meta->GetFile(kFolder, path);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::nullopt;
  }
  // Live paths in the store, directories with a trailing "/".
  std::set<std::string> Live() {
    std::set<std::string> out;
    auto rows = meta->ListFiles(kFolder);
    EXPECT_TRUE(rows);
    for (const auto& r : *rows)
      if (!r.Deleted) out.insert(r.Path + (r.IsDir ? "/" : ""));
    return out;
  }
  void Write(const std::string& rel, const std::string& content) {
    testutil::WriteFile(root / rel, content);
  }
  void SetMtime(const std::string& rel, int64_t unixSeconds) {
    // Both the access and the modification time are set, with zero nanoseconds, so that the value
    // equals the whole seconds kept in a row's ModTime.
    timespec ts[2] = {{unixSeconds, 0}, {unixSeconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / rel).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }
  // An empty vv column makes the store report the row as Unconfirmed. The path is pasted into the
  // SQL, so it must not contain a single quote, and there is no folder condition because these
  // tests use one folder.
  void MakeUnconfirmed(const std::string& path) {
    raw->Exec("UPDATE file_metadata SET vv = '' WHERE path = '" + path + "'");
  }
  bool Unconfirmed(const std::string& path) {
    auto r = Row(path);
    return r && r->Unconfirmed;
  }

  // Members are destroyed in reverse order, so the scanner goes before the block manager and the
  // metadata store it points to, and those users of the database go before db and its directory.
  testutil::TempDir data;
  testutil::TempDir root;
  std::unique_ptr<store::DB> db;
  std::unique_ptr<store::MetadataStore> meta;
  std::unique_ptr<store::testing::RawDB> raw;
  block::Manager blocks{1 << 20};
  std::unique_ptr<Scanner> scanner;
  // Read by the clock on each call, so a test can change it between scans without installing a new
  // clock. At 10 seconds, a file written a moment ago looks about 10 seconds old.
  std::chrono::seconds clockAhead{10};
};

TEST_F(ScannerTest, RecordsWhatSyncsAndNothingElse) {
  Write("a.txt", "hello");
  Write("empty", "");
  Write("docs/sub/deep.bin", std::string(300 * 1024, 'z'));
  fs::create_directories(root / "emptydir");
  Write(".hidden", "x");
  Write(".git/config", "x");
  Write("docs/report.sync-conflict-20240101-120000-PC.txt", "x");
  fs::create_symlink("a.txt", root / "link-to-file");
  fs::create_directory_symlink("docs", root / "link-to-dir");
  // Opening a FIFO for reading normally blocks until a writer appears, so a scan that tried to
  // read it like a file would hang here.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);

  testutil::LogCapture log;
  auto r = Scan();
  EXPECT_EQ(Live(), (std::set<std::string>{"a.txt", "docs/", "docs/sub/", "docs/sub/deep.bin",
                                           "empty", "emptydir/"}));
  // Directories count as entries of their own: three files plus docs, docs/sub and emptydir make
  // six.
  EXPECT_EQ(r.FilesNew, 6);
  EXPECT_EQ(r.Pending, 0);
  EXPECT_TRUE(r.Problems.empty());
  EXPECT_TRUE(r.Changed());
  EXPECT_TRUE(log.Contains("[SCANNER] docs/sub/: new directory"));
  EXPECT_TRUE(log.Contains("[SCANNER] a.txt: new file (5 bytes)"));
  EXPECT_TRUE(log.Contains("[SCANNER] folder=" + folderid::Tag(kFolder) +
                           " new=6 updated=0 deleted=0 pending=0 problems=0 elapsed="));

  auto a = Row("a.txt");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->BlockHash, block::HashBlock(std::string_view("hello")));
  EXPECT_EQ(a->ModifiedBy, kDevice);
  EXPECT_TRUE(a->Vector.contains(kDevice));
  auto deep = Row("docs/sub/deep.bin");
  ASSERT_TRUE(deep);
  auto deepBlocks = meta->GetFileBlocks(deep->ID);
  ASSERT_TRUE(deepBlocks);
  ASSERT_EQ(deepBlocks->size(), 2u);  // 256 KiB blocks for a 300 KiB file
  EXPECT_EQ((*deepBlocks)[1].Offset, 256 * 1024);
  // 300 KiB less the first block of 256 KiB leaves 44 KiB, so the last block is stored at its true
  // length and not padded.
  EXPECT_EQ((*deepBlocks)[1].Size, 44 * 1024);
  auto empty = Row("empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Size, 0);
  // An empty file has no blocks and an empty hash rather than the hash of empty content.
  EXPECT_EQ(empty->BlockHash, "");
  EXPECT_TRUE(meta->GetFileBlocks(empty->ID)->empty());

  // Nothing changed: nothing recorded, no summary.
  testutil::LogCapture again;
  auto gen = meta->Generation(kFolder);
  auto r2 = Scan();
  EXPECT_FALSE(r2.Changed());
  EXPECT_EQ(r2.Pending, 0);
  // An unchanged generation shows that the second scan wrote nothing to the folder's rows, which a
  // look at the counters alone would not prove.
  EXPECT_EQ(meta->Generation(kFolder), gen);
  EXPECT_FALSE(again.Contains("[SCANNER]"));
}

TEST_F(ScannerTest, SettlingFileIsLeftPendingUntilItSettles) {
  Write("old.txt", "old");
  ASSERT_TRUE(Scan().Changed());
  MakeUnconfirmed("old.txt");

  // With the clock at real time, the file written next is only moments old. old.txt is young too,
  // but it is already recorded unchanged, so just one entry is pending.
  clockAhead = 0s;
  Write("fresh.txt", "still being written");
  auto r = Scan();
  EXPECT_EQ(r.Pending, 1);
  EXPECT_FALSE(r.Changed());
  EXPECT_FALSE(Row("fresh.txt"));
  EXPECT_TRUE(Unconfirmed("old.txt"));  // a scan that left work behind confirms nothing

  // A time slightly in the future is settling too.
  clockAhead = -1s;
  EXPECT_EQ(Scan().Pending, 1);

  clockAhead = 3s;
  auto later = Scan();
  EXPECT_EQ(later.Pending, 0);
  EXPECT_EQ(later.FilesNew, 1);
  EXPECT_TRUE(Row("fresh.txt"));
  // This scan left nothing pending, which is what lets it confirm the row that the earlier scans
  // had to leave unconfirmed.
  EXPECT_FALSE(Unconfirmed("old.txt"));

  // A settle time of zero turns the wait off.
  clockAhead = 0s;
  scanner->SetSettleTime(0s);
  Write("instant.txt", "x");
  EXPECT_EQ(Scan().FilesNew, 1);
}

// Rows keep whole seconds: a file recorded at once after its close and then
// written again within that second, at the same size, must not look unchanged.
TEST_F(ScannerTest, FileRecordedAtCloseAndRewrittenInItsSecondIsHashedAgain) {
  ClosedFiles closed;
  scanner->SetClosedFiles(&closed);
  scanner->SetSettleTime(std::chrono::hours(1));
  std::chrono::system_clock::time_point wall;
  scanner->SetClock([&] { return wall; });
  auto writeAt = [&](const std::string& rel, const std::string& content, int64_t sec,
                     int64_t nsec, bool noteClosed) {
    Write(rel, content);
    timespec ts[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / rel).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
    auto fi = platform::Stat((root / rel).string(), false);
    ASSERT_TRUE(fi);
    if (noteClosed) closed.Note(kFolder, rel, *fi);
  };
  const int64_t sec = 1700000000;
  wall = std::chrono::system_clock::time_point(std::chrono::seconds(sec) + 600ms);

  writeAt("doc.txt", "first", sec, 100'000'000, true);
  EXPECT_EQ(Scan().FilesNew, 1);
  writeAt("doc.txt", "again", sec, 400'000'000, true);
  auto r = Scan();
  EXPECT_EQ(r.FilesUpdated, 1);
  EXPECT_EQ(Row("doc.txt")->BlockHash, block::HashBlock(std::string("again")));

  // Once the second is over no write can share it, and the file is left alone.
  wall += 2s;
  EXPECT_FALSE(Scan().Changed());
  EXPECT_FALSE(closed.AnyRecorded());

  // Not closed, or closed but changed since: it waits out the settle time.
  writeAt("open.txt", "x", sec + 2, 0, false);
  EXPECT_EQ(Scan().Pending, 1);
  writeAt("doc.txt", "third", sec + 2, 0, true);
  writeAt("doc.txt", "fourth", sec + 2, 1000, false);
  EXPECT_EQ(Scan().Pending, 2);
  EXPECT_EQ(Row("doc.txt")->BlockHash, block::HashBlock(std::string("again")));
}

// A file moved while it still settles under its new name: its old name is not
// deleted before the new one is recorded, so peers see a move, not a deletion.
TEST_F(ScannerTest, MovedFileStillSettlingKeepsItsOldNameUntilBothAreJudged) {
  Write("report.pdf", "the report");
  Write("other.txt", "something else");
  EXPECT_EQ(Scan().FilesNew, 2);
  fs::rename(root / "report.pdf", root / "moved.pdf");
  fs::remove(root / "other.txt");
  clockAhead = 0s;  // the move came within the settle time of the last write
  auto r = Scan();
  EXPECT_EQ(r.Pending, 2);
  EXPECT_EQ(r.FilesDeleted, 1);  // other.txt: nothing settling looks like it
  EXPECT_TRUE(Row("report.pdf") && !Row("report.pdf")->Deleted);
  clockAhead = 10s;
  auto later = Scan();
  EXPECT_EQ(later.FilesNew, 1);
  EXPECT_EQ(later.FilesDeleted, 1);
  EXPECT_TRUE(Row("report.pdf")->Deleted);
}

TEST_F(ScannerTest, TouchKeepsTheVectorAndContentChangeBumpsIt) {
  Write("f.txt", "one");
  SetMtime("f.txt", 1'600'000'000);
  Scan();
  auto before = *Row("f.txt");

  SetMtime("f.txt", 1'600'000'100);
  auto touched = Scan();
  EXPECT_EQ(touched.FilesNew + touched.FilesUpdated, 0);
  EXPECT_FALSE(touched.Changed());
  auto after = *Row("f.txt");
  // The new time is stored even though the scan reports no change. The vector must stay, or a mere
  // touch would look like a new version to the peers.
  EXPECT_EQ(after.ModTime, 1'600'000'100);
  EXPECT_EQ(after.Vector, before.Vector);

  Write("f.txt", "two");  // same size, new content
  // Both contents are three bytes long, so the moved time is the only outward sign that makes the
  // scan look at the content again.
  SetMtime("f.txt", 1'600'000'200);
  auto modified = Scan();
  EXPECT_EQ(modified.FilesUpdated, 1);
  auto changed = *Row("f.txt");
  EXPECT_NE(changed.BlockHash, before.BlockHash);
  EXPECT_GT(changed.Vector.at(kDevice), before.Vector.at(kDevice));

  // Same size and whole-second time: the file is not even opened.
  Write("f.txt", "six");
  SetMtime("f.txt", 1'600'000'200);
  EXPECT_FALSE(Scan().Changed());
  EXPECT_EQ(Row("f.txt")->BlockHash, changed.BlockHash);
}

TEST_F(ScannerTest, DecomposedNamesAreRenamedToComposed) {
  Write(kDecomposed + ".txt", "accent");
  Write(kDecomposed + "-dir/inner.txt", "inside");
  auto r = Scan();
  // The directory itself is renamed as well, and inner.txt has to be recorded under the new
  // directory name, not under the one it was created with.
  EXPECT_EQ(Live(), (std::set<std::string>{kComposed + ".txt", kComposed + "-dir/",
                                           kComposed + "-dir/inner.txt"}));
  EXPECT_TRUE(fs::exists(root / (kComposed + ".txt")));
  EXPECT_FALSE(fs::exists(root / (kDecomposed + ".txt")));
  EXPECT_EQ(testutil::ReadFile(root / (kComposed + "-dir/inner.txt")), "inside");
  EXPECT_TRUE(r.Problems.empty());
}

TEST_F(ScannerTest, TwoSpellingsOfOneNameRecordOnlyTheComposed) {
  Write("d/" + kComposed, "composed");
  Write("d/" + kDecomposed, "decomposed");
  auto r = Scan();
  EXPECT_EQ(Live(), (std::set<std::string>{"d/", "d/" + kComposed}));
  EXPECT_EQ(Row("d/" + kComposed)->BlockHash, block::HashBlock(std::string_view("composed")));
  // Renaming the decomposed file would overwrite the composed one, so the clash is reported
  // instead. The Turkish message tells the user that one name exists in two Unicode spellings and
  // that one of them is not synced.
  ASSERT_EQ(r.Problems.size(), 1u);
  EXPECT_EQ(r.Problems[0],
            "d/" + kComposed + ": aynı adın iki farklı Unicode yazımı var, biri eşitlenmiyor");
  EXPECT_EQ(testutil::ReadFile(root / ("d/" + kDecomposed)), "decomposed");  // left alone
}

TEST_F(ScannerTest, ProblemsAreCappedAtTwenty) {
  for (int i = 0; i < 25; i++) {
    std::string n = std::to_string(i);
    Write(n + kComposed, "c");
    Write(n + kDecomposed, "d");
  }
  auto r = Scan();
  // The 25 name pairs cause 25 clashes, but the list stops at 20. The cap limits only the report:
  // all 25 composed files are still recorded.
  EXPECT_EQ(r.Problems.size(), 20u);
  EXPECT_EQ(r.FilesNew, 25);
}

TEST_F(ScannerTest, UnreadableDirectoryProtectsItsRows) {
  Write("sub/a.txt", "a");
  Write("sub/deeper/b.txt", "b");
  Write("top.txt", "t");
  Scan();
  MakeUnconfirmed("top.txt");

  // Root can read any directory, so the failure is injected where the walk lists.
  const std::string denied = (root / "sub").string();
  scanner->SetDirReader([denied](const std::string& dir) -> base::Result<std::vector<platform::DirEntry>> {
    if (dir == denied) return base::Fail(base::Error::FromErrno(EACCES, "open " + dir));
    return platform::ReadDir(dir, true);
  });
  testutil::LogCapture log;
  auto r = Scan();
  // An unreadable directory says nothing about what it holds, so the rows at and below "sub" must
  // survive. Taking them for deleted would pass the deletion on to peers.
  EXPECT_EQ(r.FilesDeleted, 0);
  ASSERT_EQ(r.Problems.size(), 1u);
  EXPECT_EQ(r.Problems[0], "sub: klasör okunamıyor (permission denied)");
  EXPECT_TRUE(log.Contains("[SCANNER] sub: cannot read directory: open " + denied +
                           ": permission denied"));
  EXPECT_EQ(Live(), (std::set<std::string>{"sub/", "sub/a.txt", "sub/deeper/", "sub/deeper/b.txt",
                                           "top.txt"}));
  // A scan that could not see everything confirms nothing, not even a file outside the unreadable
  // directory.
  EXPECT_TRUE(Unconfirmed("top.txt"));

  // An entry listed but whose information cannot be read is not judged gone.
  scanner->SetDirReader([](const std::string& dir) {
    auto listing = platform::ReadDir(dir, true);
    if (listing)
      for (auto& e : *listing)
        if (e.Name == "top.txt") e.StatErrno = EACCES;
    return listing;
  });
  auto r2 = Scan();
  EXPECT_EQ(r2.FilesDeleted, 0);
  EXPECT_FALSE(Row("top.txt")->Deleted);
  EXPECT_TRUE(Unconfirmed("top.txt"));
}

// A folder removed while it is scanned: the walk stops at its next entry, and
// what it had not reached yet is not taken for deleted.
TEST_F(ScannerTest, CancelledScanStopsAndJudgesNothingMissing) {
  for (const char* d : {"a", "b", "c"}) Write(std::string(d) + "/f.txt", d);
  Scan();
  Write("a/new.txt", "n");
  auto cancel = base::Context::WithCancel(base::Context::Background());
  std::vector<std::string> listed;
  scanner->SetDirReader([&](const std::string& dir) {
    listed.push_back(dir);
    if (dir == (root / "a").string()) cancel.Cancel();
    return platform::ReadDir(dir, true);
  });
  auto r = scanner->ScanFolder(kFolder, root.Str(), false, cancel);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::Kind::Cancelled)) << r.error().Text();
  EXPECT_EQ(listed, (std::vector<std::string>{root.Str(), (root / "a").string()}));
  EXPECT_EQ(Live(), (std::set<std::string>{"a/", "a/f.txt", "b/", "b/f.txt", "c/", "c/f.txt"}));

  // Cancelled before it starts: not one entry is walked.
  listed.clear();
  EXPECT_FALSE(scanner->ScanFolder(kFolder, root.Str(), false, cancel));
  EXPECT_EQ(listed, std::vector<std::string>{root.Str()});
}

TEST_F(ScannerTest, VanishedEntries) {
  Write("gone.txt", "g");
  Write("old.txt", "o");
  Write("dir/inner.txt", "i");
  Write("becomes-link", "l");
  Scan();
  auto gone = *Row("gone.txt");
  MakeUnconfirmed("old.txt");

  fs::remove(root / "gone.txt");
  fs::remove(root / "old.txt");
  fs::remove_all(root / "dir");
  fs::remove(root / "becomes-link");
  // Symlinks are not synced, so a file replaced by one counts as deleted although the name still
  // exists on disk.
  fs::create_symlink("elsewhere", root / "becomes-link");
  testutil::LogCapture log;
  auto r = Scan();

  EXPECT_EQ(r.FilesDeleted, 4);  // gone.txt, dir, dir/inner.txt, becomes-link
  auto tomb = Row("gone.txt");
  ASSERT_TRUE(tomb);
  EXPECT_TRUE(tomb->Deleted);
  // The tombstone raises this device's counter, which makes it newer than the version peers hold,
  // so they will accept the deletion.
  EXPECT_GT(tomb->Vector.at(kDevice), gone.Vector.at(kDevice));
  EXPECT_TRUE(Row("becomes-link")->Deleted);
  EXPECT_TRUE(log.Contains("[SCANNER] gone.txt: deleted"));
  // A row no peer ever learnt of as ours leaves no tombstone behind.
  EXPECT_FALSE(Row("old.txt"));
  EXPECT_TRUE(log.Contains("[SCANNER] old.txt: in the old index but not on disk, forgotten"));
  EXPECT_TRUE(Live().empty());
}

TEST_F(ScannerTest, ClaimedPathsAreLeftToTheSync) {
  Write("busy.txt", "v1");
  Write("busydir/x.txt", "x");
  Scan();

  FakeClaims claims;
  // The three paths cover a changed file, a directory whose content changed, and a file that has
  // no row yet.
  claims.paths = {"busy.txt", "busydir", "incoming.txt"};
  scanner->SetClaimChecker(&claims);
  Write("busy.txt", "v2 longer");
  fs::remove_all(root / "busydir");
  Write("busydir/y.txt", "y");
  Write("incoming.txt", "half");
  auto r = Scan();
  // One per claimed path: busydir counts once, and neither the vanished x.txt nor the new y.txt
  // below it is counted or judged.
  EXPECT_EQ(r.Pending, 3);
  EXPECT_FALSE(r.Changed());
  // Two bytes is the length of "v1", so the row still describes the content from before the claim.
  EXPECT_EQ(Row("busy.txt")->Size, 2);
  EXPECT_FALSE(Row("busydir/x.txt")->Deleted);
  EXPECT_FALSE(Row("busydir/y.txt"));
  EXPECT_FALSE(Row("incoming.txt"));

  // A claimed path that vanished is not judged deleted either.
  fs::remove(root / "busy.txt");
  claims.paths = {"busy.txt"};
  r = Scan();
  EXPECT_FALSE(Row("busy.txt")->Deleted);
  EXPECT_GE(r.Pending, 1);
}

TEST_F(ScannerTest, RowWrittenBySyncMeanwhileIsNotOverwritten) {
  Write("shared.txt", "local edit");
  // The sync pass records the peer's version after the scan has read the rows.
  store::FileMetadata remote;
  remote.FolderID = kFolder;
  remote.Path = "shared.txt";
  remote.Name = "shared.txt";
  remote.Size = 6;
  remote.ModTime = 1'600'000'000;
  remote.BlockHash = block::HashBlock(std::string_view("remote"));
  remote.Vector = {{"PEERKEY1", 5}};
  remote.ModifiedBy = "PEERKEY1";
  bool written = false;
  // The first directory listing happens after the scan has loaded its rows, which makes it the
  // spot to slip in the competing write. The flag keeps later listings from repeating it.
  scanner->SetDirReader([&](const std::string& dir) {
    if (!written) {
      written = true;
      // The empty expected row says that the path has no row yet, which holds because the file was
      // written but not scanned.
      EXPECT_TRUE(meta->PutRemote(remote, {}, std::nullopt, true));
    }
    return platform::ReadDir(dir, true);
  });
  testutil::LogCapture log;
  auto r = Scan();
  // The scan believed the path to be new, yet a row exists by the time it writes. It gives way and
  // leaves the file for a later scan.
  EXPECT_EQ(r.Pending, 1);
  EXPECT_EQ(r.FilesNew, 0);
  EXPECT_EQ(Row("shared.txt")->ModifiedBy, "PEERKEY1");
  EXPECT_FALSE(log.Contains("updating index"));  // a lost race is not an error
}

// The listing keeps only what a scan compares; a row that a sync pass moved on
// after the listing is neither overwritten nor tombstoned from it.
TEST_F(ScannerTest, RowMovedOnAfterTheListingIsLeftPending) {
  struct Case {
    const char* name;
    bool removeFromDisk;
  };
  for (const Case c : {Case{"edited here", false}, Case{"removed here", true}}) {
    SCOPED_TRACE(c.name);
    // Each case uses its own path, so the row the first case leaves behind does not affect the
    // second one's checks.
    const std::string path = std::string(c.removeFromDisk ? "removed" : "edited") + ".txt";
    Write(path, "v1");
    ASSERT_EQ(Scan().Pending, 0);
    auto before = Row(path);
    ASSERT_TRUE(before);
    if (c.removeFromDisk) {
      std::filesystem::remove(root / path);
    } else {
      Write(path, "local edit");
    }
    store::FileMetadata remote = *before;
    remote.Size = 6;
    remote.ModTime = 1'600'000'000;
    remote.BlockHash = block::HashBlock(std::string_view("remote"));
    // Added to a copy of the existing vector, so the peer's version covers the listed one and is a
    // plain successor, not a conflict.
    remote.Vector["PEERKEY1"] = 5;
    remote.ModifiedBy = "PEERKEY1";
    bool written = false;
    scanner->SetDirReader([&](const std::string& dir) {
      if (!written) {
        written = true;
        // Passes the row as it was before the scan, which is still the current one at this point,
        // so the write succeeds and the scan's listing becomes stale.
        EXPECT_TRUE(meta->PutRemote(remote, {}, before, true));
      }
      return platform::ReadDir(dir, true);
    });
    testutil::LogCapture log;
    auto r = Scan();
    // The hook refers to variables of this loop iteration, so it has to go before they do. A null
    // reader brings back the normal listing that the next iteration's first scan relies on.
    scanner->SetDirReader(nullptr);
    EXPECT_EQ(r.Pending, 1);
    // For the edited file an update would overwrite the peer's row, and for the removed one a
    // tombstone would delete a version this device has not yet seen on disk.
    EXPECT_EQ(r.FilesUpdated + r.FilesDeleted, 0);
    auto after = Row(path);
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->Deleted);
    EXPECT_EQ(after->ModifiedBy, "PEERKEY1");
    EXPECT_EQ(after->BlockHash, remote.BlockHash);
    EXPECT_FALSE(log.Contains("updating index"));
  }
}

// Entries are written in batches: a store failure that loses one batch leaves
// just its entries pending, and the next scan records them.
TEST_F(ScannerTest, LostBatchIsPendingAndRecordedByTheNextScan) {
  // One and a half batches of files, so that entries remain outside the batch that gets lost.
  const int kFiles = 3 * static_cast<int>(Scanner::kBatchRows) / 2;
  // With this index a full batch of files comes before the poisoned one, so the failure strikes
  // after earlier entries have been written.
  const int kPoisoned = static_cast<int>(Scanner::kBatchRows);
  auto name = [](int i) {
    char buf[16];
    // Zero padding makes the order of the names match the order of the numbers, which the check
    // for one unbroken run of lost files depends on.
    std::snprintf(buf, sizeof buf, "d/f%05d", i);
    return std::string(buf);
  };
  for (int i = 0; i < kFiles; i++) Write(name(i), "content " + std::to_string(i));
  // The file is small enough for a single block, so the hash of its content is the block's hash.
  // Contents differ by number, so the trigger fires for this file alone.
  const std::string poisoned =
      block::HashBlock(std::string_view("content " + std::to_string(kPoisoned)));
  // RAISE(ROLLBACK) undoes the whole transaction and not just the failing insert, so the other
  // entries of the batch are lost along with the poisoned one.
  raw->Exec("CREATE TRIGGER lose_tx BEFORE INSERT ON file_blocks WHEN NEW.hash = '" + poisoned +
            "' BEGIN SELECT RAISE(ROLLBACK, 'disk on fire'); END");
  testutil::LogCapture log;
  auto r = Scan();
  // The lost entries are one run of the walk around the failing one, at most
  // one batch long (a batch may also close early on its age).
  std::vector<int> lost;
  for (int i = 0; i < kFiles; i++)
    if (!Row(name(i))) lost.push_back(i);
  ASSERT_FALSE(lost.empty());
  EXPECT_LE(lost.size(), Scanner::kBatchRows);
  // Last minus first plus one equals the count only when the indexes have no gap: 5, 6, 7 gives 3,
  // while 5 and 7 would give 3 against 2.
  EXPECT_EQ(lost.back() - lost.front() + 1, static_cast<int>(lost.size()));
  EXPECT_LE(lost.front(), kPoisoned);
  EXPECT_GE(lost.back(), kPoisoned);
  EXPECT_EQ(r.Pending, static_cast<int>(lost.size()));
  // The extra one is the directory d, which is an entry too and must not be among the lost.
  EXPECT_EQ(r.FilesNew, kFiles + 1 - static_cast<int>(lost.size()));
  // The error names the poisoned file but is logged once for each entry lost with it, so the count
  // equals the number of lost files.
  EXPECT_EQ(log.Count("updating index: store blocks of " + name(kPoisoned) + ": disk on fire"),
            lost.size());
  EXPECT_TRUE(Row("d"));

  raw->Exec("DROP TRIGGER lose_tx");
  auto again = Scan();
  EXPECT_EQ(again.Pending, 0);
  EXPECT_EQ(again.FilesNew, static_cast<int>(lost.size()));
  EXPECT_EQ(Live().size(), static_cast<size_t>(kFiles + 1));
}

TEST_F(ScannerTest, FileWrittenWhileHashedIsLeftPending) {
  Write("growing.log", "first");
  // The clock is read just before hashing; a program appends at that moment.
  scanner->SetClock([this] {
    int fd = ::open((root / "growing.log").c_str(), O_WRONLY | O_APPEND);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, " more", 5), 5);
    ::close(fd);
    // The clock is still 10 seconds ahead, so the file passes as settled. What leaves it pending
    // is the append made during the hashing, and hashing a moving file would record content that
    // never existed as a whole.
    return std::chrono::system_clock::now() + 10s;
  });
  auto r = Scan();
  EXPECT_EQ(r.Pending, 1);
  EXPECT_FALSE(Row("growing.log"));
}

// A disk that fails part way through a file: the row keeps the hash of what
// was recorded before, nothing is judged deleted, and the next scan, once the
// disk reads again, records the new content.
TEST_F(ScannerTest, ReadErrorMidFileKeepsTheRowAndItsHash) {
  struct Case {
    const char* name;
    size_t size;  // below 1 MiB read block by block, from it by the reading pipeline
    int failingRead;
  } cases[] = {
      {"first read", 700 * 1024, 1},
      {"middle block", 700 * 1024, 2},
      {"last block", 700 * 1024, 3},
      {"pipelined, second chunk", 3 << 20, 2},
      {"pipelined, last chunk", 3 << 20, 12},
  };
  platform::FaultFileIO io;
  block::Manager sick{1 << 20, {.io = &io}};
  Scanner s(meta.get(), &sick, kDevice);
  s.SetClock([] { return std::chrono::system_clock::now() + 10s; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = std::string("f-") + std::to_string(&c - cases) + ".bin";
    std::string content(c.size, 'a');
    Write(rel, content);
    Write("other.txt", "other");
    ASSERT_TRUE(s.ScanFolder(kFolder, root.Str()));
    const std::string oldHash = Row(rel)->BlockHash;

    content[c.size - 1] = 'b';
    Write(rel, content);
    SetMtime(rel, 1700000000 + static_cast<int64_t>(&c - cases));
    const int struck = io.Struck();
    io.Add({platform::FileOp::Read, rel, c.failingRead, EIO, false});
    testutil::LogCapture log;
    auto r = s.ScanFolder(kFolder, root.Str());
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(io.Struck(), struck + 1);
    EXPECT_EQ(r->Pending, 1);
    EXPECT_EQ(r->FilesDeleted, 0);
    EXPECT_EQ(r->FilesUpdated, 0);
    EXPECT_TRUE(log.Contains("[SCANNER] " + rel + ": cannot read: read file: input/output error"))
        << ::testing::PrintToString(log.Lines());
    ASSERT_TRUE(Row(rel));
    EXPECT_FALSE(Row(rel)->Deleted);
    EXPECT_EQ(Row(rel)->BlockHash, oldHash);
    EXPECT_FALSE(Row("other.txt")->Deleted);

    io.Heal();
    auto healed = s.ScanFolder(kFolder, root.Str());
    ASSERT_TRUE(healed);
    EXPECT_EQ(healed->FilesUpdated, 1);
    EXPECT_EQ(Row(rel)->BlockHash, block::HashBlock(content));
    ASSERT_TRUE(meta->GetFile(kFolder, rel));
  }
}

TEST_F(ScannerTest, DeletedDirectoryHoldingOnlyUnsyncedThingsStaysDeleted) {
  fs::create_directories(root / "d");
  Scan();
  fs::remove(root / "d");
  Scan();
  ASSERT_TRUE(Row("d")->Deleted);

  Write("d/.DS_Store", "junk");
  Write("d/.hidden", "h");
  Write("d/x.sync-conflict-20240101-120000-PC.txt", "c");
  // The directory exists on disk again, but only with things that are not synced. Reviving it
  // would undo a deletion merely because of such leftovers.
  EXPECT_EQ(Scan().FilesNew, 0);
  EXPECT_TRUE(Row("d")->Deleted);

  fs::remove_all(root / "d");
  fs::create_directories(root / "d");
  // A truly empty directory is different: it was made on purpose as far as the scan can tell, so
  // it becomes live again.
  EXPECT_EQ(Scan().FilesNew, 1);
  EXPECT_FALSE(Row("d")->Deleted);
}

// A read-only folder keeps what was changed on this device to itself: the rows,
// and so the index and its ETag, stay the versions received, and each
// difference is listed as a local change until it is undone on disk.
TEST_F(ScannerTest, ReadOnlyFolderKeepsItsChangesLocal) {
  using Steps = std::vector<std::function<void(const fs::path&)>>;
  auto write = [](const std::string& rel, const std::string& content, int64_t mtime) {
    return [=](const fs::path& dir) {
      testutil::WriteFile(dir / rel, content);
      timespec ts[2] = {{mtime, 0}, {mtime, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (dir / rel).c_str(), ts, 0), 0);
    };
  };
  auto remove = [](const std::string& rel) {
    return [=](const fs::path& dir) { fs::remove_all(dir / rel); };
  };
  auto touch = [](const std::string& rel, int64_t mtime) {
    return [=](const fs::path& dir) {
      timespec ts[2] = {{mtime, 0}, {mtime, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (dir / rel).c_str(), ts, 0), 0);
    };
  };
  struct Case {
    const char* name;
    Steps steps;  // a read-only scan after each
    std::vector<std::string> want;  // path:kind
  };
  const int64_t t0 = 1'600'000'000;
  const Case cases[] = {
      {"edit", {write("a.txt", "changed here", t0 + 50)}, {"a.txt:modified"}},
      {"edit, same size", {write("a.txt", "HELLO", t0 + 50)}, {"a.txt:modified"}},
      {"edit twice", {write("a.txt", "one", t0 + 50), write("a.txt", "two!", t0 + 60)},
       {"a.txt:modified"}},
      {"create", {write("new.txt", "mine", t0 + 50)}, {"new.txt:created"}},
      {"create in a new directory", {write("nd/x", "mine", t0 + 50)},
       {"nd:created", "nd/x:created"}},
      {"create where a deletion was received", {write("gone.txt", "back", t0 + 50)},
       {"gone.txt:created"}},
      {"delete", {remove("a.txt")}, {"a.txt:deleted"}},
      {"delete a directory", {remove("d")}, {"d:deleted", "d/e.txt:deleted"}},
      {"file in place of a directory", {remove("d"), write("d", "file", t0 + 50)},
       {"d:modified", "d/e.txt:deleted"}},
      {"touch only", {touch("a.txt", t0 + 50)}, {}},
      {"edit undone", {write("a.txt", "changed here", t0 + 50), write("a.txt", "hello", t0 + 60)},
       {}},
      {"edit undone with its time", {write("a.txt", "changed", t0 + 50), write("a.txt", "hello", t0)},
       {}},
      {"creation undone", {write("new.txt", "mine", t0 + 50), remove("new.txt")}, {}},
      {"deletion undone", {remove("d"), write("d/e.txt", "eee", t0 + 70)}, {}},
      {"deleted, then edited back in", {remove("a.txt"), write("a.txt", "other", t0 + 70)},
       {"a.txt:modified"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "ro-folder-" + std::to_string(n);
    const fs::path dir = root / std::to_string(n++);
    // The received state: rows written as a normal scan writes them.
    write("a.txt", "hello", t0)(dir);
    write("d/e.txt", "eee", t0)(dir);
    write("gone.txt", "x", t0)(dir);
    ASSERT_TRUE(scanner->ScanFolder(folder, dir.string()));
    fs::remove(dir / "gone.txt");
    ASSERT_TRUE(scanner->ScanFolder(folder, dir.string()));
    const uint64_t gen = meta->Generation(folder), syncGen = meta->SyncGeneration(folder);
    auto etag = [&] {
      auto e = NewIndexManager(meta.get())->EncodedIndex(folder, "dev");
      EXPECT_TRUE(e) << e.error().Text();
      return e ? e->ETag : "";
    };
    const std::string before = etag();

    ScanResult last;
    for (const auto& step : c.steps) {
      step(dir);
      auto r = scanner->ScanFolder(folder, dir.string(), true);
      ASSERT_TRUE(r) << r.error().Text();
      last = *r;
    }
    auto listed = meta->ListLocalChanges(folder);
    ASSERT_TRUE(listed);
    std::vector<std::string> got;
    for (const auto& lc : *listed) got.push_back(lc.Path + ":" + lc.Kind);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(last.LocalChanges, static_cast<int>(c.want.size()));
    EXPECT_FALSE(last.Changed());
    EXPECT_EQ(last.Pending, 0);
    EXPECT_EQ(meta->Generation(folder), gen);
    EXPECT_EQ(meta->SyncGeneration(folder), syncGen);
    EXPECT_EQ(etag(), before);

    // A second scan of the same disk finds the same, and writes nothing.
    auto again = scanner->ScanFolder(folder, dir.string(), true);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->LocalChanges, static_cast<int>(c.want.size()));
    EXPECT_EQ(meta->ListLocalChanges(folder)->size(), c.want.size());
  }
}

// A path a pass is writing keeps its local change as it was: the scan cannot
// judge it now. The same for a directory the scan cannot read.
TEST_F(ScannerTest, ReadOnlyScanLeavesClaimedAndUnreadablePathsAlone) {
  FakeClaims claims;
  scanner->SetClaimChecker(&claims);
  Write("a.txt", "hello");
  Write("d/e.txt", "eee");
  SetMtime("a.txt", 1'600'000'000);
  SetMtime("d/e.txt", 1'600'000'000);
  Scan();
  fs::remove(root / "a.txt");
  Write("d/new.txt", "n");
  SetMtime("d/new.txt", 1'600'000'100);
  ASSERT_TRUE(scanner->ScanFolder(kFolder, root.Str(), true));
  ASSERT_EQ(*meta->CountLocalChanges(kFolder), 2);

  claims.paths = {"a.txt"};
  ::chmod((root / "d").c_str(), 0);
  auto r = scanner->ScanFolder(kFolder, root.Str(), true);
  ::chmod((root / "d").c_str(), 0755);
  ASSERT_TRUE(r);
  if (::geteuid() != 0) {  // root reads the directory anyway
    EXPECT_EQ(r->LocalChanges, 2);
    EXPECT_EQ(*meta->CountLocalChanges(kFolder), 2);
  }
  claims.paths.clear();
  Write("a.txt", "hello");
  SetMtime("a.txt", 1'600'000'000);
  fs::remove(root / "d/new.txt");
  r = scanner->ScanFolder(kFolder, root.Str(), true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->LocalChanges, 0);
}

TEST_F(ScannerTest, WholeFolderFailures) {
  struct Case {
    const char* name;
    std::string root;
    std::string wantPrefix;
  };
  Write("plain", "x");
  const Case cases[] = {
      {"missing", (root / "missing").string(), "stat folder: stat " + (root / "missing").string()},
      {"a file", (root / "plain").string(), "not a directory: " + (root / "plain").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These failures concern the folder as a whole, so they come back as an error and not as
    // entries in Problems, and no result exists that could be mistaken for an empty folder.
    auto r = scanner->ScanFolder(kFolder, c.root);
    ASSERT_FALSE(r);
    // rfind with position 0 can match only at the start, which makes this a prefix test. The rest
    // of the text, such as the system's reason, is left open.
    EXPECT_EQ(r.error().Text().rfind(c.wantPrefix, 0), 0u) << r.error().Text();
  }
  scanner->SetDirReader([](const std::string&) -> base::Result<std::vector<platform::DirEntry>> {
    return base::Fail(base::Error::FromErrno(EIO, "open x"));
  });
  auto r = scanner->ScanFolder(kFolder, root.Str());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "read folder: open x: input/output error");
  EXPECT_TRUE(Live().empty());
}

TEST(HoldsOnlyUnsynced, Listings) {
  using platform::FileKind;
  struct Case {
    const char* name;
    std::vector<platform::DirEntry> listing;
    bool want;
  };
  // The answer is true when the listing holds at least one unsynced entry that is not junk and
  // nothing that would sync. Junk alone counts like an empty directory, so it gives false, while
  // junk next to a hidden entry gives true.
  const Case cases[] = {
      {"empty", {}, false},
      {"junk only", {{"Thumbs.db", FileKind::Regular}, {".DS_Store", FileKind::Regular}}, false},
      {"hidden", {{".env", FileKind::Regular}}, true},
      {"conflict copy and link",
       {{"a.sync-conflict-20240101-120000-PC", FileKind::Regular}, {"l", FileKind::Symlink}},
       true},
      {"junk and hidden", {{"desktop.ini", FileKind::Regular}, {".x", FileKind::Directory}}, true},
      {"a real file", {{".x", FileKind::Regular}, {"notes.txt", FileKind::Regular}}, false},
      {"a real directory", {{"sub", FileKind::Directory}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HoldsOnlyUnsynced(c.listing), c.want);
  }
}

TEST(FormatDuration, LikeLogLinesShowIt) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // Below a second the largest fitting unit is used and trailing zeros are dropped, so 850200us
  // becomes "850.2ms". From a minute on the parts are joined, 63.5 seconds being 1m3.5s, and whole
  // hours still show their zero minutes and seconds.
  const Case cases[] = {
      {0ns, "0s"},
      {999ns, "999ns"},
      {1500ns, "1.5\xc2\xb5s"},
      {850200us, "850.2ms"},
      {std::chrono::milliseconds(1000), "1s"},
      {63500ms, "1m3.5s"},
      {2h, "2h0m0s"},
      {std::chrono::nanoseconds(1234567891), "1.234567891s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

}  // namespace
}  // namespace velkaris::sync

namespace velkaris::sync {
namespace {

// Everything a scan leaves in the store for a folder, rows in path order with
// their IDs (which follow the order of the writes) and blocks.
std::vector<std::string> Dump(store::MetadataStore& meta) {
  std::vector<std::string> out;
  auto rows = meta.ListFiles(kFolder);
  EXPECT_TRUE(rows);
  auto blocks = meta.FolderBlocks(kFolder);
  EXPECT_TRUE(blocks);
  if (!rows || !blocks) return out;
  for (const auto& r : *rows) {
    // Counters come from the clock, so two scans a second apart differ there.
    std::string keys;
    for (const auto& [key, counter] : r.Vector) keys += key + (counter > 0 ? "+" : "0") + ",";
    std::string line = std::to_string(r.ID) + " " + r.Path + " " + r.Name + " " +
                       std::to_string(r.Size) + " " + std::to_string(r.ModTime) +
                       (r.IsDir ? " dir" : "") + (r.Deleted ? " deleted" : "") + " " + keys +
                       " " + r.ModifiedBy + " " + r.BlockHash;
    if (auto it = blocks->find(r.ID); it != blocks->end())
      for (const auto& b : it->second)
        line += " [" + std::to_string(b.BlockIndex) + " " + std::to_string(b.Offset) + " " +
                std::to_string(b.Size) + " " + b.Hash + "]";
    out.push_back(std::move(line));
  }
  return out;
}

// Files hashed on several threads end up exactly as hashed on one: the same
// rows, hashes and blocks, written in the same order, also on the rescan that
// follows changes, and with more files than the scan lets wait on their hashes.
TEST(ParallelScan, WritesWhatASerialScanWrites) {
  testutil::TempDir root;
  const int64_t sizes[] = {0,           1,           4095,          4096,
                           128 * 1024,  128 * 1024 + 1, 300 * 1024, (1 << 20) - 1,
                           1 << 20,     (1 << 20) + 17, 3 * (1 << 20) + 5, 9 * (1 << 20)};
  uint64_t x = 0x243f6a8885a308d3ull;
  auto content = [&](int64_t n) {
    std::string s(static_cast<size_t>(n), '\0');
    for (auto& c : s) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
    return s;
  };
  for (int d = 0; d < 3; d++)
    for (size_t i = 0; i < std::size(sizes); i++)
      testutil::WriteFile(root.Path() / ("d" + std::to_string(d)) / ("s" + std::to_string(i)),
                          content(sizes[i]));
  // Past the entries a scan lets wait on hashes; small enough to be hashed on
  // the scan's thread between the others.
  for (int i = 0; i < 5000; i++)
    testutil::WriteFile(root.Path() / "many" / ("m" + std::to_string(i / 500)) / std::to_string(i),
                        content(i % 2 ? 1 + i % 700 : 16 * 1024 + i % 300));

  struct Run {
    testutil::TempDir data;
    std::unique_ptr<store::DB> db;
    std::unique_ptr<store::MetadataStore> meta;
    block::Manager blocks{1 << 20};
    std::unique_ptr<Scanner> scanner;
  };
  auto open = [&](int hashers) {
    auto r = std::make_unique<Run>();
    auto d = store::Open(r->data.Str());
    EXPECT_TRUE(d);
    r->db = std::move(*d);
    r->meta = store::NewMetadataStore(*r->db);
    r->scanner = std::make_unique<Scanner>(r->meta.get(), &r->blocks, kDevice);
    r->scanner->SetSettleTime(0s);
    r->scanner->SetHashers(hashers);
    return r;
  };
  auto serial = open(1);
  auto parallel = open(6);
  auto scanBoth = [&] {
    auto a = serial->scanner->ScanFolder(kFolder, root.Str());
    auto b = parallel->scanner->ScanFolder(kFolder, root.Str());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->Pending, 0);
    EXPECT_EQ(b->FilesNew, a->FilesNew);
    EXPECT_EQ(b->FilesUpdated, a->FilesUpdated);
    EXPECT_EQ(b->FilesDeleted, a->FilesDeleted);
    EXPECT_EQ(b->Pending, a->Pending);
    EXPECT_EQ(Dump(*parallel->meta), Dump(*serial->meta));
  };
  scanBoth();
  EXPECT_EQ(Dump(*serial->meta).size(), 3 * std::size(sizes) + 5000 + 3 + 1 + 10);

  testutil::WriteFile(root.Path() / "d1" / "s10", content(2 * (1 << 20)));
  testutil::WriteFile(root.Path() / "d2" / "s3", content(9));
  testutil::WriteFile(root.Path() / "many" / "m4" / "new", content(77));
  fs::remove(root.Path() / "d0" / "s5");
  scanBoth();
}

}  // namespace
}  // namespace velkaris::sync
