/*
 * Runs single-file downloads against peers that live in memory and checks what ends up on disk. A
 * test describes the wanted file with entryOf, wires an assembly to a peer's fetch function and to
 * a temporary root, and calls run; blocks may then come from a partial file, the file in place, a
 * copy source, the cache, a delta or the peer. The peers record what they were asked for, so the
 * tests can tell a spared transfer from a repeated one. Later tests exercise the layers beneath:
 * the fallback from a stream to single blocks, and the rename that puts a finished file in place.
 */
#include "pull/download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <filesystem>

#include "base/log.h"
#include "pathutil/pathutil.h"
#include "pull/partials.h"
#include "testutil/testutil.h"

namespace velkaris::pull {
namespace {

namespace fs = std::filesystem;

// An entry of content cut into blocks of `bs` bytes.
sync::FileIndex entryOf(const std::string& path, const std::string& content, int64_t bs = 4) {
  // The fixed ModTime lets a test compare the time of the finished file exactly. Empty content
  // gives an entry without blocks, since the loop below is not entered.
  sync::FileIndex e;
  e.Path = path;
  e.Name = std::string(pathutil::BaseName(path));
  e.Size = static_cast<int64_t>(content.size());
  e.ModTime = 1700000000;
  e.BlockHash = block::HashBlock(content);
  // substr cuts the last part short, so the block sizes add up to the file size: 10 bytes with bs
  // 4 give sizes 4, 4, 2 at offsets 0, 4, 8.
  for (int64_t off = 0, i = 0; off < e.Size; off += bs, ++i) {
    std::string part = content.substr(static_cast<size_t>(off), static_cast<size_t>(bs));
    e.Blocks.push_back({static_cast<int>(i), off, static_cast<int64_t>(part.size()), block::HashBlock(part)});
  }
  return e;
}

// A peer that holds `content` and serves any block asked for from memory.
struct memPeer {
  std::string content;
  int failAfter = -1;  // blocks delivered before the "stream" breaks; -1 never
  std::vector<int> asked;  // file indexes of the blocks requested
  FetchFn Fetch() {
    // The lambda holds a pointer to this peer, so the peer must outlive the assembly run that uses
    // it and must not move meanwhile.
    return [this](const base::Context&, const std::vector<block::BlockInfo>& bl, const ReceiveFn& rx) -> base::Status {
      for (size_t i = 0; i < bl.size(); ++i) {
        // The limit counts positions within one call, not over the peer's life: with failAfter 3,
        // positions 0, 1 and 2 are delivered and the fourth block breaks the stream.
        if (failAfter >= 0 && static_cast<int>(i) >= failAfter) return base::Fail("stream reset");
        asked.push_back(bl[i].Index);
        // A block is reported by its position in the requested list, not by its index in the file.
        // On a resume that asks for blocks 3 to 9, block 3 arrives as position 0, while asked
        // records 3.
        if (auto s = rx(static_cast<int>(i), content.substr(bl[i].Offset, bl[i].Size)); !s) return s;
      }
      return base::Ok();
    };
  }
};

struct DownloadTest : ::testing::Test {
  testutil::TempDir root;
  // Shared by the assemblies that make builds in one test, so a block fetched by the first can
  // serve the second. A test that must rule this out clears it first.
  block::Cache cache{1 << 20};
  assembly make(const sync::FileIndex& e, memPeer& peer) {
    assembly a;
    a.folderPath = root.Str();
    a.file = e;
    a.cache = &cache;
    // Both the cache pointer and the fetch function refer to objects outside the assembly, which
    // therefore must not outlive the fixture or the peer.
    a.fetch = peer.Fetch();
    return a;
  }
  int64_t mtime(const std::string& rel) {
    struct stat st {};
    // ASSERT_EQ cannot be used in a function that returns a value. If stat fails, the test is
    // marked failed and the zeroed struct gives 0.
    EXPECT_EQ(::stat((root / rel).c_str(), &st), 0);
    return st.st_mtime;
  }
};

TEST_F(DownloadTest, BadBlockListsAreRefusedBeforeAnythingIsTouched) {
  // Ten bytes make blocks of 4, 4 and 2. Each case below spoils a copy of this entry. Moving an
  // offset leaves the sum of sizes at 10, so a check of the total alone would pass it; that is why
  // those cases expect an error that reads "size 10, blocks cover 10".
  auto good = entryOf("d/f.bin", "abcdefghij");
  struct Case {
    const char* name;
    std::function<void(sync::FileIndex&)> mutate;
    const char* error;
  } cases[] = {
      {"zero-size block", [](auto& e) { e.Blocks[1].Size = 0; }, "remote index has invalid block 1 (offset 4, size 0)"},
      {"negative offset", [](auto& e) { e.Blocks[0].Offset = -1; }, "remote index has invalid block 0 (offset -1, size 4)"},
      {"block above 16 MiB",
       [](auto& e) {
         // One byte more than 16 MiB (16777216). The file size is raised with it, so the total
         // agrees and only the limit on a block can refuse the entry.
         e.Blocks = {{0, 0, 16777217, "x"}};
         e.Size = 16777217;
       },
       "remote index has invalid block 0 (offset 0, size 16777217)"},
      {"gap and overlap", [](auto& e) { e.Blocks[1].Offset = 2; }, "remote index is inconsistent (size 10, blocks cover 10)"},
      {"block past the end", [](auto& e) { e.Blocks[2].Offset = 10; }, "remote index is inconsistent (size 10, blocks cover 10)"},
      {"sizes short of the file", [](auto& e) { e.Size = 12; }, "remote index is inconsistent (size 12, blocks cover 10)"},
      {"empty file with a block", [](auto& e) { e.Size = 0; e.Blocks.resize(1); e.Blocks[0].Size = 0; },
       "remote index has invalid block 0 (offset 0, size 0)"},
      {"empty file with a real block", [](auto& e) { e.Size = 0; e.Blocks.resize(1); },
       "remote index is inconsistent (size 0, blocks cover 4)"},
      {"climbing path", [](auto& e) { e.Path = "../x"; }, "refusing path \"../x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = good;
    c.mutate(e);
    memPeer peer{"abcdefghij"};
    auto a = make(e, peer);
    auto s = a.run(base::Context::Background());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.error);
    // The fault lies in the index the peer sent, so the error must not count as one of this
    // device.
    EXPECT_FALSE(s.error().IsLocal());
    EXPECT_TRUE(peer.asked.empty());
    // Neither the parent directory nor the temporary one may exist, which shows that the entry is
    // checked before any directory is made.
    EXPECT_FALSE(fs::exists(root / "d"));
    EXPECT_FALSE(fs::exists(root / std::string(kTempDirName)));
  }
}

TEST_F(DownloadTest, NewAndEmptyFilesGetContentAndTime) {
  memPeer peer{"hello world!"};
  auto e = entryOf("a/b/c.txt", peer.content);
  auto a = make(e, peer);
  ASSERT_TRUE(a.run(base::Context::Background()));
  EXPECT_EQ(testutil::ReadFile(root / "a/b/c.txt"), "hello world!");
  EXPECT_EQ(mtime("a/b/c.txt"), e.ModTime);
  // Twelve bytes in blocks of 4.
  EXPECT_EQ(a.fetched, 3);
  EXPECT_FALSE(fs::exists(root / std::string(kTempDirName)));  // removed once empty

  memPeer none{""};
  // With no blocks to receive, the file still has to be created and given its time.
  auto empty = entryOf("empty", "");
  auto b = make(empty, none);
  ASSERT_TRUE(b.run(base::Context::Background()));
  EXPECT_EQ(fs::file_size(root / "empty"), 0u);
  EXPECT_EQ(mtime("empty"), empty.ModTime);
  EXPECT_TRUE(none.asked.empty());
}

TEST_F(DownloadTest, ReplacingKeepsPermissionBitsAndDropsLongerLeftovers) {
  // The old file is longer than the new one, so bytes left behind by writing over it would show.
  // Mode 0600 is narrower than what a new file commonly gets, so finding it afterwards means it
  // was carried over.
  testutil::WriteFile(root / "x", "old content that is longer");
  ::chmod((root / "x").c_str(), 0600);
  memPeer peer{"new"};
  auto a = make(entryOf("x", "new"), peer);
  ASSERT_TRUE(a.run(base::Context::Background()));
  EXPECT_EQ(testutil::ReadFile(root / "x"), "new");
  EXPECT_EQ(fs::status(root / "x").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DownloadTest, InterruptedDownloadResumesWithOnlyTheRest) {
  const std::string content = "0123456789abcdefghijklmnopqrstuvwxyzABCD";  // 10 blocks
  testutil::WriteFile(root / "f", "the user's old version");
  // The stream breaks after blocks 0, 1 and 2, which stay in the partial file for the second run.
  memPeer peer{content, 3};
  auto e = entryOf("f", content);
  auto a = make(e, peer);
  auto s = a.run(base::Context::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(testutil::ReadFile(root / "f"), "the user's old version");  // untouched
  EXPECT_TRUE(fs::exists(partialPath(root.Str(), e).path));

  // The first run may have left its blocks in the cache. Emptied, it cannot supply them, and the
  // three resumed blocks have to come from the partial file.
  cache.Clear();
  memPeer rest{content};
  testutil::LogCapture log;
  auto b = make(e, rest);
  ASSERT_TRUE(b.run(base::Context::Background()));
  EXPECT_EQ(b.resumed, 3);
  // Only 10 - 3 = 7 blocks go over the wire, in file order.
  EXPECT_EQ(rest.asked, (std::vector<int>{3, 4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(log.Contains("[DOWNLOAD] f: 10 blocks, resumed=3 local=0 to_fetch=7"));
  EXPECT_EQ(testutil::ReadFile(root / "f"), content);
}

TEST_F(DownloadTest, LocalBlocksCopySourcesAndCacheSpareTransfers) {
  // The versions differ in their first block only, so BBBB, CCCC and the short DD can be taken
  // from the file in place: local is 3 and block 0 is the one request.
  const std::string v1 = "AAAABBBBCCCCDD", v2 = "aaaaBBBBCCCCDD";
  testutil::WriteFile(root / "f", v1);
  memPeer peer{v2};
  auto e = entryOf("f", v2);
  auto a = make(e, peer);
  // Describes the content now at the target, so blocks can be matched by hash before anything is
  // requested.
  a.localBlocks = entryOf("f", v1).Blocks;
  ASSERT_TRUE(a.run(base::Context::Background()));
  EXPECT_EQ(peer.asked, std::vector<int>{0});
  EXPECT_EQ(a.local, 3);
  EXPECT_EQ(testutil::ReadFile(root / "f"), v2);

  // A copy of existing content elsewhere costs no transfer.
  memPeer idle{v2};
  auto c = make(entryOf("copy/g", v2), idle);
  // f holds v2 by now, so it contains every block of the copy. The new entry itself has no
  // localBlocks, as nothing exists at its path.
  c.copySources = {(root / "f").string()};
  ASSERT_TRUE(c.run(base::Context::Background()));
  EXPECT_TRUE(idle.asked.empty());
  EXPECT_EQ(testutil::ReadFile(root / "copy/g"), v2);

  // The block fetched for f is in the cache now.
  memPeer idle2{"aaaa"};
  // "aaaa" was block 0 of f, the one that came from the peer. The cache goes by hash, so another
  // path finds it too.
  auto d = make(entryOf("h", "aaaa"), idle2);
  ASSERT_TRUE(d.run(base::Context::Background()));
  EXPECT_EQ(d.cached, 1);
  EXPECT_TRUE(idle2.asked.empty());

  // A block the caller does not expect to want again stays out of the cache.
  memPeer once{"zzzz"};
  auto z = make(entryOf("z", "zzzz"), once);
  // Answers false for the file's only block, which must still be fetched and written, just not
  // kept in memory.
  z.worthCaching = [](const block::BlockInfo& b) { return b.Hash != block::HashBlock("zzzz"); };
  ASSERT_TRUE(z.run(base::Context::Background()));
  EXPECT_EQ(once.asked, std::vector<int>{0});
  EXPECT_FALSE(cache.Get(block::HashBlock("zzzz")));
}

TEST_F(DownloadTest, CorruptBlocksAreNeverWritten) {
  testutil::WriteFile(root / "f", "keep me");
  auto e = entryOf("f", "goodgood");
  assembly a;
  a.folderPath = root.Str();
  a.file = e;
  // Ignores the requested list and answers for both blocks: the first has the right bytes, the
  // second has the right length but the wrong hash.
  a.fetch = [](const base::Context&, const std::vector<block::BlockInfo>&, const ReceiveFn& rx) {
    if (auto s = rx(0, "good"); !s) return s;
    return rx(1, "evil");
  };
  auto s = a.run(base::Context::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "block 1 hash mismatch");
  EXPECT_EQ(testutil::ReadFile(root / "f"), "keep me");
  // Four bytes are the one block that hashed right. The bad block was refused before it reached
  // even the partial file.
  EXPECT_EQ(fs::file_size(partialPath(root.Str(), e).path), 4u);

  // A peer that stops early without an error is not taken for complete.
  a.fetch = [](const base::Context&, const std::vector<block::BlockInfo>&, const ReceiveFn&) { return base::Ok(); };
  // The fetch reports success without delivering anything, so run has to judge completeness by the
  // blocks received, not by the returned status.
  s = a.run(base::Context::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "transfer ended before all blocks arrived");
  EXPECT_EQ(testutil::ReadFile(root / "f"), "keep me");

  // Position 5 lies outside a list of at most two blocks. That is a broken contract of the fetch
  // function on this side, hence the local error.
  a.fetch = [](const base::Context&, const std::vector<block::BlockInfo>&, const ReceiveFn& rx) { return rx(5, "x"); };
  s = a.run(base::Context::Background());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().IsLocal());
  EXPECT_EQ(s.error().Text(), "unexpected block position 5");
}

TEST_F(DownloadTest, OlderPartialOfThePathIsDropped) {
  auto old = entryOf("f", "version one");
  // One block of the older version arrives before the break, so a partial of it is left behind.
  memPeer broken{"version one", 1};
  auto a = make(old, broken);
  ASSERT_FALSE(a.run(base::Context::Background()));
  ASSERT_TRUE(fs::exists(partialPath(root.Str(), old).path));
  // Another path's partial stays.
  memPeer otherBroken{"other", 0};
  auto o = make(entryOf("g", "other"), otherBroken);
  // This stream breaks before its first block, yet the check at the end finds the partial: the
  // file is created before any block arrives.
  ASSERT_FALSE(o.run(base::Context::Background()));

  memPeer peer{"version two"};
  auto b = make(entryOf("f", "version two"), peer);
  // Called when the new content is about to take the target's place, so it doubles as a point to
  // look at the disk: the older partial has to be gone by then, not just after success.
  b.beforeReplace = [&]() -> base::Status {
    EXPECT_FALSE(fs::exists(partialPath(root.Str(), old).path));
    return base::Fail("stop here");
  };
  auto s = b.run(base::Context::Background());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().IsLocal());
  EXPECT_FALSE(fs::exists(root / "f"));  // a refusing beforeReplace leaves the target alone
  EXPECT_TRUE(fs::exists(partialPath(root.Str(), entryOf("g", "other")).path));
}

TEST_F(DownloadTest, NothingIsWrittenThroughALinkedDirectory) {
  testutil::TempDir outside;
  // The link sits inside the root but leads out of it. Following it would put f into the outside
  // directory, which has to stay empty.
  fs::create_symlink(fs::path(outside.Str()), root / "link");
  memPeer peer{"data"};
  auto a = make(entryOf("link/f", "data"), peer);
  auto s = a.run(base::Context::Background());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().IsLocal());
  EXPECT_TRUE(fs::is_empty(fs::path(outside.Str())));
}

// A scripted peer for the fallback rules: a stream that breaks after a number of
// blocks, and single-block answers that fail a number of times first.
struct scriptedPeer {
  std::string content;
  // Far above any block count used here, so by default the stream does not break.
  int streamBlocks = 1 << 30;
  std::map<int64_t, int> transportFailures;  // offset -> failures before success
  bool remoteError = false;
  bool connected = true;
  std::vector<int64_t> singleAsked;  // offsets
  peerBlocks Make() {
    peerBlocks p;
    p.publicID = "pub";
    p.proof = [] { return std::string("proof"); };
    // A short step keeps the tests that go through several retries quick.
    p.retryStep = std::chrono::milliseconds(5);
    p.connected = [this] { return connected; };
    p.transfer = [this](const base::Context&, const wire::FileTransferRequest& r,
                        const std::function<base::Status(int, wire::ReceivedBlock&&)>& cb) -> base::Status {
      for (size_t i = 0; i < r.Blocks.size(); ++i) {
        // The kind Closed marks a failure of the transport, as opposed to the Remote kind used
        // below for an answer in which the peer itself reports an error.
        if (static_cast<int>(i) >= streamBlocks) return base::Fail("stream reset", base::Kind::Closed);
        if (auto s = cb(static_cast<int>(i), content.substr(r.Blocks[i].Offset, r.Blocks[i].Size)); !s) return s;
      }
      return base::Ok();
    };
    p.block = [this](const base::Context&, const wire::BlockRequest& r) -> base::Result<wire::BlockResponse> {
      // Recorded before the outcome is decided, so failed attempts count too and a retried offset
      // appears several times.
      singleAsked.push_back(r.Offset);
      if (remoteError) return base::Fail(base::Error::New("remote error: no such file", base::Kind::Remote));
      // operator[] adds a zero for an offset that was not scripted, so such a block succeeds at
      // once. A scripted count goes down with each failure until the block is served.
      if (auto& n = transportFailures[r.Offset]; n > 0) {
        --n;
        return base::Fail("stream reset", base::Kind::Closed);
      }
      return wire::BlockResponse{content.substr(r.Offset, r.Size), ""};
    };
    return p;
  }
};

TEST_F(DownloadTest, BrokenStreamFallsBackToSingleBlocksForTheRest) {
  const std::string content = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  scriptedPeer sp{content, 3};
  // Offset 20 is block 5. The stream covers offsets 0, 4 and 8, so single requests start at 12,
  // and 20 appears three times: two failures and the success.
  sp.transportFailures[20] = 2;  // two transport failures, then success
  auto pb = sp.Make();
  auto e = entryOf("f", content);
  assembly a;
  a.folderPath = root.Str();
  a.file = e;
  a.fetch = [&](const base::Context& ctx, const std::vector<block::BlockInfo>& bl, const ReceiveFn& rx) {
    return fetchBlocks(pb, ctx, e.Path, bl, rx);
  };
  testutil::LogCapture log;
  ASSERT_TRUE(a.run(base::Context::Background()));
  EXPECT_EQ(testutil::ReadFile(root / "f"), content);
  EXPECT_EQ(sp.singleAsked, (std::vector<int64_t>{12, 16, 20, 20, 20, 24, 28, 32, 36}));
  EXPECT_TRUE(log.Contains("[SYNC] f: streaming stopped after 3/10 blocks (stream reset), requesting the rest per block"));
}

TEST_F(DownloadTest, SingleBlockRequestsGiveUpOnTheRightFailures) {
  const std::string content = "abcdefgh";
  auto e = entryOf("f", content);
  auto ok = [](int, std::string_view) { return base::Ok(); };
  struct Case {
    const char* name;
    std::function<void(scriptedPeer&)> setup;
    // Attempts expected for block 0. None of the cases gets past it, so block 1 is not requested
    // and the count shows the retry rule alone. Five scripted failures outlast the three attempts
    // allowed.
    size_t requests;
  } cases[] = {
      {"peer's own error is final", [](auto& p) { p.remoteError = true; }, 1},
      {"three transport failures", [](auto& p) { p.transportFailures[0] = 5; }, 3},
      {"peer gone", [](auto& p) { p.transportFailures[0] = 5; p.connected = false; }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scriptedPeer sp{content};
    c.setup(sp);
    auto s = fetchBlocksOneByOne(sp.Make(), base::Context::Background(), "f", e.Blocks, ok);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Text().starts_with("request block 0: ")) << s.error().Text();
    EXPECT_EQ(sp.singleAsked.size(), c.requests);
  }
  // A stream that fails while the peer is gone is not retried block by block.
  scriptedPeer gone{content, 0};
  // The stream breaks before its first block. With the connection gone as well, fetchBlocks must
  // return the failure instead of starting single requests.
  gone.connected = false;
  ASSERT_FALSE(fetchBlocks(gone.Make(), base::Context::Background(), "f", e.Blocks, ok));
  EXPECT_TRUE(gone.singleAsked.empty());
}

// Keeps a directory's entries from being replaced, as a program holding them
// does: the rename fails with EACCES or EPERM until released. Permissions do not
// bind root, so for root the directory is marked immutable instead.
class heldDir {
 public:
  explicit heldDir(fs::path p) : path(std::move(p)) {}
  // Restores the directory even when an assertion ends the test early; otherwise the temporary
  // root could not be removed. The object is declared in the test body, so it goes before the
  // fixture's root does.
  ~heldDir() { Release(); }
  heldDir(const heldDir&) = delete;
  heldDir& operator=(const heldDir&) = delete;

  // Fails with the reason when neither way works for this user on this file system.
  base::Status Hold() {
    if (::geteuid() != 0) {
      // A rename needs write permission on the directory that holds the target, not on the target
      // file, so taking it from the directory is enough.
      if (::chmod(path.c_str(), 0555) != 0) return base::Fail(base::Error::FromErrno(errno, "chmod"));
      held = true;
      return base::Ok();
    }
    if (auto s = setImmutable(true); !s) return s;
    // Set only after the flag was really applied, so Release undoes nothing that Hold did not do.
    held = true;
    return base::Ok();
  }
  void Release() {
    // Makes a second call harmless: a test may release early and the destructor calls again.
    if (!held) return;
    held = false;
    if (::geteuid() != 0)
      ::chmod(path.c_str(), 0755);
    else
      (void)setImmutable(false);
  }

 private:
  base::Status setImmutable(bool on) {
#ifdef __linux__
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open"));
    int flags = 0;
    // The current flags are read first and only the immutable bit is changed, so other attributes
    // of the directory survive both setting and clearing.
    int rc = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
    if (rc == 0) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      rc = ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (rc != 0) return base::Fail(base::Error::FromErrno(err, "set immutable flag"));
    return base::Ok();
#else
    (void)on;
    return base::Fail("no immutable flag here");
#endif
  }

  const fs::path path;
  bool held = false;
};

TEST_F(DownloadTest, ReplaceRetriesWhileTheTargetIsHeld) {
  fs::create_directories(root / "ro");
  testutil::WriteFile(root / "ro/t", "old");
  testutil::WriteFile(root / "p", "new");
  heldDir ro(root / "ro");
  if (auto h = ro.Hold(); !h) GTEST_SKIP() << "cannot hold a directory here: " << h.error().Text();
  std::vector<int> waits;
  // The wait is passed in as a callback, so the test records the lengths instead of sleeping, and
  // can change the disk between two tries.
  auto s = replaceFile((root / "p").string(), (root / "ro/t").string(), [&](std::chrono::seconds d) {
    waits.push_back(static_cast<int>(d.count()));
    // Released during the second wait: two tries have failed by then and the third succeeds, which
    // leaves the waits 1 and 2.
    if (waits.size() == 2) ro.Release();
  });
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(waits, (std::vector<int>{1, 2}));
  EXPECT_EQ(testutil::ReadFile(root / "ro/t"), "new");
}

// Held for good: the failure comes back after the last try, and both files keep their bytes.
TEST_F(DownloadTest, ReplaceGivesUpOnATargetHeldForGood) {
  fs::create_directories(root / "ro");
  testutil::WriteFile(root / "ro/t", "old");
  testutil::WriteFile(root / "p", "new");
  heldDir ro(root / "ro");
  if (auto h = ro.Hold(); !h) GTEST_SKIP() << "cannot hold a directory here: " << h.error().Text();
  std::vector<int> waits;
  auto s = replaceFile((root / "p").string(), (root / "ro/t").string(),
                       [&](std::chrono::seconds d) { waits.push_back(static_cast<int>(d.count())); });
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(base::Kind::Permission)) << s.error().Text();
  // Each wait is a second longer than the one before. With the first try made before any wait,
  // four waits mean five tries.
  EXPECT_EQ(waits, (std::vector<int>{1, 2, 3, 4}));
  ro.Release();
  EXPECT_EQ(testutil::ReadFile(root / "ro/t"), "old");
  EXPECT_EQ(testutil::ReadFile(root / "p"), "new");
}

}  // namespace
}  // namespace velkaris::pull

namespace velkaris::pull {
namespace {

// Blocks the current file covers are first asked for as deltas; a rebuilt block
// is written only when it hashes right, anything else leaves the block to the
// whole fetch, and after two failures the rest of the file is not asked for.
TEST_F(DownloadTest, DeltaAnswersAreUsedOnlyWhenTheyHashRight) {
  constexpr int64_t bs = 128 * 1024;
  std::string old(static_cast<size_t>(5 * bs), '\0');
  // i * 7 alone repeats every 256 bytes, which would make the blocks alike. The shifted term
  // changes every 2048 bytes, so neighbouring blocks differ and a base taken from the block next
  // door would be noticed.
  for (size_t i = 0; i < old.size(); i++) old[i] = static_cast<char>(i * 7 + (i >> 11));
  std::string now = old;
  // One changed byte in each block alters its hash, so none of the five can be taken over from the
  // old file as it is.
  for (int b = 0; b < 5; b++) now[static_cast<size_t>(b * bs + 100)] ^= 0x5a;
  testutil::WriteFile(root / "f", old);
  enum answer { right, wrongBytes, refusal };
  // Block 0 is rebuilt rightly, block 1 fails its hash and block 2 is refused. Those are the two
  // failures, so blocks 3 and 4 are not asked for as deltas and calls ends at 3.
  const answer script[] = {right, wrongBytes, refusal, right};
  size_t calls = 0;
  memPeer peer{now};
  auto e = entryOf("f", now, bs);
  auto a = make(e, peer);
  a.delta = [&](const base::Context&, const block::BlockInfo& want, std::string_view base) -> base::Result<std::string> {
    // The base must be the old file's bytes at the same offset and size. Comparing inside
    // EXPECT_TRUE keeps a failure from printing 128 KiB of binary data.
    EXPECT_TRUE(base == std::string_view(old).substr(static_cast<size_t>(want.Offset), static_cast<size_t>(want.Size)));
    // The index stops at the last entry, so an unexpected extra call gets an answer and shows up
    // in the count rather than reading past the script.
    const answer how = script[std::min(calls++, std::size(script) - 1)];
    if (how == refusal) return base::Fail("remote error: busy");
    std::string block = now.substr(static_cast<size_t>(want.Offset), static_cast<size_t>(want.Size));
    if (how == wrongBytes) block[7] ^= 1;
    return block;
  };
  ASSERT_TRUE(a.run(base::Context::Background()));
  EXPECT_TRUE(testutil::ReadFile(root / "f") == now);
  EXPECT_EQ(calls, 3u);
  EXPECT_EQ(a.deltas, 1);
  // Blocks 1 and 2 fall back to the whole fetch and join 3 and 4, which had no delta attempt.
  // Block 0 is not transferred again.
  EXPECT_EQ(peer.asked, (std::vector<int>{1, 2, 3, 4}));

  // Small blocks are never worth a delta.
  const std::string small = "0123456789abcdef", smallNow = "0123456789abcdeF";
  testutil::WriteFile(root / "s", small);
  calls = 0;
  memPeer smallPeer{smallNow};
  auto b = make(entryOf("s", smallNow), smallPeer);
  // The copied lambda still counts into the same calls variable, reset above, so a single delta
  // request for these 4-byte blocks would show.
  b.delta = a.delta;
  ASSERT_TRUE(b.run(base::Context::Background()));
  EXPECT_EQ(calls, 0u);
  EXPECT_EQ(testutil::ReadFile(root / "s"), smallNow);
}

}  // namespace
}  // namespace velkaris::pull
