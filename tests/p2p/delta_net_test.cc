// Two real devices inside the private namespace: changed blocks travel as
// deltas between devices that both offer them and whole otherwise, a damaged
// delta answer costs only the whole block, and small files travel many to a
// request, a file changed on the serving side meanwhile left for a later pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "block/block.h"
#include "p2p/delta.h"
#include "pull/net_fixture.h"

using namespace velkaris;
using namespace velkaris::pull;
using namespace velkaris::p2p::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Syncs files between two devices and checks from their contents and the receiver's log how the
// data travelled. A Peer is a whole device with shortcuts to write, scan and pull; Meet connects
// two of them, and Reach pulls until the receiver's index row matches the sender's. The tests
// first bring both to a common version where deltas are at stake, then change the file on the
// sender, rescan and look at the download line. Faults are put in by replacing the sender's
// request handlers.
const std::string& kKey = net::kFolderKey;

// A full device with the two transfer features switchable, so that a test can have one side not
// offer them.
struct Peer : net::NetPeer {
  explicit Peer(const std::string& name, bool deltas = true, bool batchFiles = true)
      : NetPeer(name, {.healthInterval = 300ms, .deltas = deltas, .batchFiles = batchFiles}) {}
  // mtimeAgo: seconds in the past, so that every version has a time of its own
  void Write(const std::string& rel, const std::string& content, int mtimeAgo) {
    testutil::WriteFile(P(rel), content);
    // The time is set after the write, which would otherwise leave the file stamped with the
    // present.
    fs::last_write_time(P(rel), fs::file_time_type::clock::now() - std::chrono::seconds(mtimeAgo));
  }
  void Scan() { engine->RescanFolder(kKey); }
  base::Status Pull(const Peer& from) { return puller->SyncWithPeer(from.id, kKey); }
  bool Shares(const Peer& other) const { return transport->sharesFolder(other.id, kKey); }
  // Gives the indexed hash, or an empty string when the lookup fails, the file is unknown or its
  // row marks it deleted. Reach relies on this to treat all three as not there yet.
  std::string Row(const std::string& rel) {
    auto row = engine->GetMetaStore()->GetFile(kKey, rel);
    return row && *row && !(*row)->Deleted ? (*row)->BlockHash : "";
  }
};

// The same seed gives the same bytes, so a failure can be repeated. The cast keeps the low 8 bits
// of each 32-bit number.
std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

struct DeltaNet : ::testing::Test {
  void SetUp() override {
    if (!InPrivateNetns()) GTEST_SKIP() << "runs only inside scripts/netns.sh";
  }
  static void Meet(Peer& a, Peer& b) {
    ASSERT_TRUE(a.node->ConnectToPeer(b.node->GetFullAddr()));
    // One dial serves both directions, but each side learns separately that the other shares the
    // folder, so both are awaited before any pull.
    ASSERT_TRUE(testutil::WaitFor([&] { return a.Shares(b) && b.Shares(a); }));
  }
  // b pulls from a until it holds a's version of rel (bounded).
  static bool Reach(Peer& a, Peer& b, const std::string& rel) {
    return testutil::WaitFor([&] {
      // The wanted hash is read again on each try, since the sender may not have indexed the file
      // yet. A failed pull is not an error here, only a reason to try again.
      const std::string want = a.Row(rel);
      if (want.empty()) return false;
      if (b.Row(rel) == want) return true;
      (void)b.Pull(a);
      return b.Row(rel) == want;
    });
  }
};

constexpr size_t kMiB = 1 << 20;  // files of 3 MiB have blocks of 1 MiB

TEST_F(DeltaNet, ChangesInsideBlocksTravelAsDeltas) {
  Peer a("a"), b("b");
  std::string content = randomBytes(3 * kMiB, 1);
  a.Write("big.bin", content, 1000);
  a.Start();
  b.Start();
  Meet(a, b);
  ASSERT_TRUE(Reach(a, b, "big.bin"));
  const std::string piece = randomBytes(5000, 2);
  // apply edits the content left by the case before, so the order of the table matters.
  struct change {
    const char* name;
    std::function<void(std::string&)> apply;
    const char* line;  // the receiver's download line
  };
  // With 1 MiB blocks, offset 1 MiB + 4096 touches only the second block, leaving two local. The
  // insertion makes 3145728 + 5000 bytes, so a fourth block of 5000 bytes starts where the old
  // file ended and has no base for a delta. Cutting 300000 bytes shortens only the third block.
  const change cases[] = {
      {"overwrite inside the second block", [&](std::string& c) { c.replace(kMiB + 4096, piece.size(), piece); },
       "3 blocks, resumed=0 local=2 to_fetch=0 deltas=1"},
      // every block after the insertion shifts; the new last one lies beyond the old file
      {"insert near the start", [&](std::string& c) { c.insert(100, piece); },
       "4 blocks, resumed=0 local=0 to_fetch=1 deltas=3"},
      {"delete it again", [&](std::string& c) { c.erase(100, piece.size()); },
       "3 blocks, resumed=0 local=0 to_fetch=0 deltas=3"},
      {"cut the end", [&](std::string& c) { c.resize(c.size() - 300000); },
       "3 blocks, resumed=0 local=2 to_fetch=0 deltas=1"},
  };
  // Versions are written 800, 700, 600 and 500 seconds back, after the first at 1000, so each one
  // is newer than the last.
  int ago = 900;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.apply(content);
    testutil::LogCapture log;
    a.Write("big.bin", content, ago -= 100);
    a.Scan();
    ASSERT_TRUE(Reach(a, b, "big.bin"));
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(testutil::ReadFile(b.P("big.bin")) == content);
    EXPECT_TRUE(log.Contains(std::string("[DOWNLOAD] big.bin: ") + c.line));
  }
}

TEST_F(DeltaNet, APeerThatDoesNotListDeltasGetsWholeBlocks) {
  struct side {
    const char* name;
    bool serverDeltas, askerDeltas;
  };
  // Either side lacking the feature must be enough to switch deltas off, so each is tried in turn.
  for (const side s : {side{"the serving device has none", false, true}, side{"the asking device has none", true, false}}) {
    SCOPED_TRACE(s.name);
    Peer a("a", s.serverDeltas), b("b", s.askerDeltas);
    std::string content = randomBytes(3 * kMiB, 3);
    a.Write("big.bin", content, 1000);
    a.Start();
    b.Start();
    Meet(a, b);
    ASSERT_TRUE(Reach(a, b, "big.bin"));
    content.replace(kMiB + 10, 1000, randomBytes(1000, 4));
    testutil::LogCapture log;
    a.Write("big.bin", content, 500);
    a.Scan();
    ASSERT_TRUE(Reach(a, b, "big.bin"));
    EXPECT_TRUE(testutil::ReadFile(b.P("big.bin")) == content);
    // The edit lies wholly in the second block: two blocks are reused and the third is fetched
    // whole, where a delta would have given to_fetch=0 deltas=1.
    EXPECT_TRUE(log.Contains("[DOWNLOAD] big.bin: 3 blocks, resumed=0 local=2 to_fetch=1"));
    EXPECT_FALSE(log.Contains("deltas="));
  }
}

TEST_F(DeltaNet, ADamagedDeltaAnswerCostsOnlyTheWholeBlock) {
  struct damage {
    const char* name;
    // Takes the correct instructions and returns what is sent instead, or an error to refuse.
    std::function<base::Result<std::string>(std::string ops)> apply;
  };
  const damage cases[] = {
      {"a byte of the instructions flipped",
       [](std::string ops) -> base::Result<std::string> {
         ops[ops.size() / 2] ^= 0x40;
         return ops;
       }},
      {"instructions cut short", [](std::string ops) -> base::Result<std::string> { return ops.substr(0, ops.size() - 3); }},
      {"a copy outside the block",
       [](std::string) -> base::Result<std::string> { return std::string("\0\0\0\xff\xff\0\0\0\1", 9); }},
      {"a refusal", [](std::string) -> base::Result<std::string> { return base::Fail("busy"); }},
  };
  for (const auto& d : cases) {
    SCOPED_TRACE(d.name);
    Peer a("a"), b("b");
    std::string content = randomBytes(3 * kMiB, 5);
    a.Write("big.bin", content, 1000);
    a.Start();
    b.Start();
    Meet(a, b);
    // The receiver needs this first version as the base for a delta, so the handler is replaced
    // only after it has arrived.
    ASSERT_TRUE(Reach(a, b, "big.bin"));
    // a answers with the right instructions, damaged on the way out
    a.transport->GetProtocol().SetDeltaRequestHandler(
        [&a, &d](const std::string&, const wire::DeltaRequest& r, std::string_view sigs) -> base::Result<std::string> {
          // Reads the requested range from the sender's current file, so the instructions are
          // right for the new version until apply damages them.
          const std::string now = testutil::ReadFile(a.P("big.bin")).substr(static_cast<size_t>(r.Offset),
                                                                          static_cast<size_t>(r.Size));
          auto ops = p2p::delta::Diff(sigs, static_cast<uint32_t>(r.Window), r.BaseSize, now);
          if (!ops) return ops;
          return d.apply(std::move(*ops));
        });
    content.replace(kMiB + 10, 1000, randomBytes(1000, 6));
    testutil::LogCapture log;
    a.Write("big.bin", content, 500);
    a.Scan();
    ASSERT_TRUE(Reach(a, b, "big.bin"));
    EXPECT_TRUE(testutil::ReadFile(b.P("big.bin")) == content);
    // Blocks count from 0, so the edit at 1 MiB + 10 falls in block 1. The failed delta must show
    // up as one whole block fetched, with the two others still reused.
    EXPECT_TRUE(log.Contains("big.bin: delta of block 1 unusable"));
    EXPECT_TRUE(log.Contains("[DOWNLOAD] big.bin: 3 blocks, resumed=0 local=2 to_fetch=1"));
  }
}

// 300 files: more than one request's worth. One of them changes on the serving
// side after its scan: the batch leaves it out, its own request is refused,
// and it arrives once the serving side has scanned it again. Batches refused or
// answered with wrong bytes cost only a request per file.
TEST_F(DeltaNet, SmallFilesManyToARequest) {
  // noBatches turns the feature off on the sender; refused and wrongBytes leave it offered and
  // replace the handler, so the receiver tries a batch and has to recover.
  enum serving { batches, noBatches, refused, wrongBytes };
  struct mode {
    const char* name;
    serving how;
  };
  for (const mode m : {mode{"batched", batches}, mode{"the serving device takes a request per file", noBatches},
                       mode{"every batch refused", refused}, mode{"every batch answered with wrong bytes", wrongBytes}}) {
    SCOPED_TRACE(m.name);
    Peer a("a", true, m.how != noBatches), b("b");
    std::map<std::string, std::string> files;
    for (int i = 0; i < 300; ++i) {
      const std::string rel = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
      // Sizes run from 500 to 2593 bytes and each file has its own seed, so contents that get
      // mixed up would be noticed.
      files[rel] = randomBytes(500 + static_cast<size_t>(i) * 7, static_cast<uint32_t>(i));
      a.Write(rel, files[rel], 1000);
    }
    if (m.how == refused)
      a.transport->GetProtocol().SetFilesRequestHandler(
          [](const std::string&, const wire::FilesRequest&, std::unique_ptr<wire::ByteStream> s) { s->Reset(); });
    if (m.how == wrongBytes)
      a.transport->GetProtocol().SetFilesRequestHandler(
          [](const std::string&, const wire::FilesRequest& r, std::unique_ptr<wire::ByteStream> s) {
            std::string out;
            // The answers have the requested sizes, so only a check of the content can tell that
            // they are wrong.
            for (const auto& f : r.Files) wire::AppendFileAnswer(out, std::string(static_cast<size_t>(f.Size), 'x'));
            (void)s->WriteAll(base::Context::Background(),
                              std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
            (void)s->Close();
          });
    a.Start();
    const std::string changed = "d3/f10";
    files[changed] = "changed after the scan";
    // Written after the sender has started and before the receiver does, so the sender still lists
    // the earlier version. The name is in the table because 10 % 7 is 3.
    a.Write(changed, files[changed], 500);
    testutil::LogCapture log;
    b.Start();
    Meet(a, b);
    ASSERT_TRUE(testutil::WaitFor([&] {
      (void)b.Pull(a);
      // The changed file is passed over, since it cannot arrive before the sender's next scan; the
      // other 299 must match byte for byte.
      for (const auto& [rel, c] : files)
        if (rel != changed && (!fs::exists(b.P(rel)) || testutil::ReadFile(b.P(rel)) != c)) return false;
      return true;
    }));
    // Holds in all four modes: neither a batch nor a single request may deliver content that
    // differs from what was listed.
    EXPECT_FALSE(fs::exists(b.P(changed)));
    // Both sides are booleans: the line must appear in the batched mode and be absent in the other
    // three.
    EXPECT_EQ(log.Contains("files not sent (changed or unreadable)"), m.how == batches);
    if (m.how == batches) {
      EXPECT_TRUE(log.Contains(": 1 of "));
    }
    // The new scan lists the changed content, after which an ordinary pull can fetch it.
    a.Scan();
    ASSERT_TRUE(Reach(a, b, changed));
    EXPECT_EQ(testutil::ReadFile(b.P(changed)), files[changed]);
  }
}

}  // namespace
