// Two or three real devices (engine, node, transport, puller) inside the private
// namespace converge on one folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/log.h"
#include "base/names.h"
#include "libp2p/quic/quic.h"
#include "net_fixture.h"

using namespace velkaris;
using namespace velkaris::pull;
using namespace velkaris::p2p::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string& kKey = net::kFolderKey;

struct Peer : net::NetPeer {
  explicit Peer(const std::string& name, bool autoAccept = true)
      : NetPeer(name, {.autoAccept = autoAccept, .healthInterval = 300ms}) {}
  void Write(const std::string& rel, const std::string& content, int64_t mtime = 0) {
    testutil::WriteFile(P(rel), content);
    if (mtime) fs::last_write_time(P(rel), fs::file_time_type::clock::now() - std::chrono::seconds(mtime));
  }
  void Scan() { engine->RescanFolder(kKey); }
  base::Status Pull(const Peer& from) { return puller->SyncWithPeer(from.id, kKey); }
  bool Shares(const Peer& other) const { return transport->sharesFolder(other.id, kKey); }
  std::vector<std::string> Problems() {
    auto st = engine->GetFolderStatus(kKey);
    return st ? st->SyncErrors : std::vector<std::string>{};
  }
};

// Every regular file and directory below root except hidden ones (the
// temporary and versions directories, the folder marker: never synced), with
// contents.
std::map<std::string, std::string> Tree(const std::string& root) {
  // Passes run in the background while this reads, so entries may vanish under
  // it: such a round just differs, and the caller's wait tries again.
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    if (it->path().filename().string().starts_with(".")) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory(ec)) {
      out[rel] = "<dir>";
      continue;
    }
    std::ifstream in(it->path(), std::ios::binary);
    out[rel] = in ? std::string(std::istreambuf_iterator<char>(in), {}) : "<gone>";
  }
  if (ec) out["<error>"] = ec.message();
  return out;
}

struct PullNet : ::testing::Test {
  void SetUp() override {
    if (!InPrivateNetns()) GTEST_SKIP() << "runs only inside scripts/netns.sh";
  }
  static void Meet(Peer& a, Peer& b) {
    ASSERT_TRUE(a.node->ConnectToPeer(b.node->GetFullAddr()));
    ASSERT_TRUE(testutil::WaitFor([&] { return a.Shares(b) && b.Shares(a); }));
  }
  // Pulls both ways until both trees match (bounded).
  static bool Converge(Peer& a, Peer& b) {
    return testutil::WaitFor([&] {
      (void)a.Pull(b);
      (void)b.Pull(a);
      return Tree(a.root) == Tree(b.root);
    });
  }
};

TEST_F(PullNet, NewEditedAndDeletedFilesConverge) {
  Peer a("a"), b("b");
  a.Write("top.txt", "top");
  a.Write("x/y/z/deep.bin", std::string(300000, 'q'));
  a.Write("gone.txt", "soon deleted");
  fs::create_directories(a.P("emptydir/inner"));
  a.Start();
  b.Start();
  Meet(a, b);
  ASSERT_TRUE(Converge(a, b));
  EXPECT_EQ(testutil::ReadFile(b.P("x/y/z/deep.bin")), std::string(300000, 'q'));
  EXPECT_TRUE(fs::is_directory(b.P("emptydir/inner")));

  a.Write("top.txt", "top, edited and longer", 100);
  fs::remove(a.P("gone.txt"));
  fs::remove_all(a.P("emptydir"));
  a.Scan();
  ASSERT_TRUE(Converge(a, b));
  EXPECT_EQ(testutil::ReadFile(b.P("top.txt")), "top, edited and longer");
  EXPECT_FALSE(fs::exists(b.P("gone.txt")));
  EXPECT_FALSE(fs::exists(b.P("emptydir")));
}

// b pulls from a by hand, one pass at a time; a answers index requests the way a
// device does (not_modified when one of the offered ETags is its own) and keeps
// what was offered and answered.
TEST_F(PullNet, ETagsSpareTheIndexOnlyWhileTheLastOutcomeStillHolds) {
  Peer a("a"), b("b");
  a.Write("x.txt", "x");
  a.Start();
  b.Start();
  auto idle = [](const std::string&, const std::string&) -> base::Result<bool> { return false; };
  a.puller->pass = idle;  // nothing pulls but the steps below
  b.puller->pass = idle;
  struct served {
    std::vector<std::string> offered;
    std::string status, etag;
  };
  std::mutex mu;
  std::vector<served> log;
  a.transport->GetProtocol().SetIndexRequestHandler([&](const std::string&, const wire::IndexRequest& r) {
    auto enc = a.view->EncodedIndex(kKey);
    EXPECT_TRUE(enc);
    const bool same = std::find(r.IfNoneMatch.begin(), r.IfNoneMatch.end(), enc->ETag) != r.IfNoneMatch.end();
    wire::IndexResponse resp{std::string(same ? wire::kStatusNotModified : wire::kStatusOK), enc->ETag, same ? "" : *enc->Bytes};
    std::lock_guard lock(mu);
    log.push_back({r.IfNoneMatch, resp.Status, resp.ETag});
    return resp;
  });
  Meet(a, b);

  std::function<void()> release = [] {};
  auto claim = [&](const std::string& rel) {
    auto [fn, ok] = b.engine->Claim(kKey, rel);
    ASSERT_TRUE(ok);
    release = fn;
  };
  struct Step {
    const char* name;
    std::function<void()> before;
    size_t offered;  // 1: only b's own ETag; 2: also a's ETag of the last complete pass
    bool index;      // a sent its index
    bool again;      // the pass asks to run again soon
  };
  const Step steps[] = {
      {"first pass", [] {}, 1, true, false},
      {"identical rows", [&] { b.engine->SetProblems(kKey, a.id, {"an old problem"}); }, 2, false, false},
      {"only local edits since a settled pass", [&] { b.Write("mine.txt", "m"); b.Scan(); }, 2, false, false},
      {"a write from elsewhere moved the sync generation",
       [&] {
         fs::create_directories(b.P("zdir"));
         store::FileMetadata dir;
         dir.FolderID = kKey;
         dir.Path = dir.Name = "zdir";
         dir.IsDir = true;
         ASSERT_TRUE(b.engine->GetMetaStore()->PutRemote(dir, {}, std::nullopt, false));
       },
       1, true, false},
      {"a changed; one of two fetches postponed",
       [&] {
         a.Write("w.txt", "w");
         a.Write("y.txt", "y");
         a.Scan();
         claim("y.txt");
       },
       2, true, true},
      {"progress made but work left", [] {}, 1, true, false},
      {"within 30 s of a pass that applied nothing", [] {}, 2, false, false},
      {"a local change since that pass", [&] { b.Write("mine2.txt", "m2"); b.Scan(); }, 1, true, false},
  };
  std::string pairETag;  // a's ETag as b last recorded it
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    st.before();
    const std::string own = b.view->EncodedIndex(kKey)->ETag;
    const size_t before = log.size();
    auto again = b.puller->syncOnce(a.id, kKey);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(*again, st.again);
    ASSERT_EQ(log.size(), before + 1);
    const served& got = log.back();
    ASSERT_EQ(got.offered.size(), st.offered);
    EXPECT_EQ(got.offered[0], own);
    if (st.offered == 2) {
      EXPECT_EQ(got.offered[1], pairETag);
    }
    EXPECT_EQ(got.status, st.index ? "ok" : "not_modified");
    if (st.index || got.etag == own) pairETag = got.etag;
  }
  release();
  EXPECT_TRUE(b.Problems().empty());  // cleared by the identical-rows answer
  EXPECT_EQ(testutil::ReadFile(b.P("x.txt")), "x");
  EXPECT_EQ(testutil::ReadFile(b.P("w.txt")), "w");
  EXPECT_FALSE(fs::exists(b.P("y.txt")));
}

TEST_F(PullNet, DeletedDirectoryKeepsConflictCopiesAndLosesJunk) {
  Peer a("a"), b("b");
  a.Write("d/keep.txt", "k");
  a.Write("j/file.txt", "j");
  a.Start();
  b.Start();
  Meet(a, b);
  ASSERT_TRUE(Converge(a, b));
  // b holds unsynced things in both directories.
  b.Write("d/keep.sync-conflict-20240101-000000-b.txt", "old bytes");
  b.Write("j/Thumbs.db", "junk");
  fs::remove_all(a.P("d"));
  fs::remove_all(a.P("j"));
  a.Scan();
  ASSERT_TRUE(testutil::WaitFor([&] {
    (void)b.Pull(a);
    return !fs::exists(b.P("d/keep.txt")) && !fs::exists(b.P("j"));
  }));
  EXPECT_EQ(testutil::ReadFile(b.P("d/keep.sync-conflict-20240101-000000-b.txt")), "old bytes");
  auto row = b.engine->GetMetaStore()->GetFile(kKey, "d");
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE((*row)->Deleted);  // its tombstone is recorded although it stays
}

// Met through its QUIC address alone, a device pulls a folder with a file of
// many blocks over QUIC streams, and no TCP connection appears meanwhile.
TEST_F(PullNet, FolderConvergesOverQuicAlone) {
  Peer a("a"), b("b");
  std::string large(20 << 20, 0);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + (i >> 17));
  a.Write("large.bin", large);
  a.Write("small/one.txt", "one");
  a.Start();
  b.Start();
  std::optional<libp2p::IpEndpoint> udp;
  for (const auto& l : a.node->Host().ListenAddrs())
    if (auto ep = libp2p::quic::ToQuicEndpoint(l)) udp = ep;
  ASSERT_TRUE(udp);
  ASSERT_TRUE(b.node->ConnectToPeer("/ip4/127.0.0.1/udp/" + std::to_string(udp->port) + "/quic-v1/p2p/" + a.id));
  ASSERT_TRUE(testutil::WaitFor([&] { return a.Shares(b) && b.Shares(a); }));
  ASSERT_TRUE(testutil::WaitFor([&] {
    (void)b.Pull(a);
    return Tree(a.root) == Tree(b.root);
  }));
  EXPECT_TRUE(testutil::ReadFile(b.P("large.bin")) == large);
  auto conns = b.node->Host().ConnsToPeer(*libp2p::PeerId::Parse(a.id));
  ASSERT_FALSE(conns.empty());
  for (const auto& c : conns) EXPECT_EQ(c.muxer, libp2p::quic::kMuxer) << c.remoteAddr.ToString();
}

TEST_F(PullNet, RenameIsAMoveWithoutTransfer) {
  Peer a("a"), b("b");
  const std::string big(600000, 'r');
  a.Write("old/name.bin", big);
  a.Start();
  b.Start();
  Meet(a, b);
  ASSERT_TRUE(Converge(a, b));
  testutil::LogCapture log;
  fs::create_directories(a.P("new"));
  fs::rename(a.P("old/name.bin"), a.P("new/name.bin"));
  a.Scan();
  ASSERT_TRUE(Converge(a, b));
  EXPECT_TRUE(log.Contains("[SYNC] old/name.bin: renamed on the other device to new/name.bin, moving"));
  EXPECT_TRUE(log.Contains("[DOWNLOAD] new/name.bin: 3 blocks, resumed=3 local=0 to_fetch=0"));
  EXPECT_EQ(testutil::ReadFile(b.P("new/name.bin")), big);
}

TEST_F(PullNet, ConcurrentEditsPickOneWinnerAndKeepTheLoserLocally) {
  Peer a("a"), b("b");
  a.Write("doc.txt", "base");
  a.Start();
  b.Start();
  Meet(a, b);
  ASSERT_TRUE(Converge(a, b));
  a.Write("doc.txt", "edit on a", 100);
  b.Write("doc.txt", "edit on b!", 200);
  a.Scan();
  b.Scan();
  ASSERT_TRUE(testutil::WaitFor([&] {
    (void)a.Pull(b);
    (void)b.Pull(a);
    return testutil::ReadFile(a.P("doc.txt")) == testutil::ReadFile(b.P("doc.txt"));
  }));
  const std::string winner = testutil::ReadFile(a.P("doc.txt"));
  const std::string loser = winner == "edit on a" ? "edit on b!" : "edit on a";
  Peer& losingSide = winner == "edit on a" ? b : a;
  Peer& winningSide = winner == "edit on a" ? a : b;
  auto copies = [](Peer& p) {
    std::vector<std::string> out;
    for (auto& [rel, content] : Tree(p.root))
      if (rel.find(".sync-conflict-") != std::string::npos) out.push_back(content);
    return out;
  };
  EXPECT_EQ(copies(losingSide), std::vector<std::string>{loser});
  EXPECT_TRUE(copies(winningSide).empty());
}

TEST_F(PullNet, PeerThatDisconnectsMidPassStopsItSilently) {
  Peer a("a"), b("b");
  for (int i = 0; i < 200; ++i) a.Write("f" + std::to_string(i), std::string(100, static_cast<char>('a' + i % 26)));
  a.Start();
  b.Start();
  testutil::LogCapture log;
  // Meeting starts the pass; cut the connection once the first file is in.
  ASSERT_TRUE(a.node->ConnectToPeer(b.node->GetFullAddr()));
  ASSERT_TRUE(testutil::WaitFor([&] { return fs::exists(b.P("f0")); }));
  (void)a.node->Stop();
  ASSERT_TRUE(testutil::WaitFor([&] { return log.Contains(", stopped: "); }));
  size_t present = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string rel = "f" + std::to_string(i);
    if (!fs::exists(b.P(rel))) continue;
    ++present;
    auto row = b.engine->GetMetaStore()->GetFile(kKey, rel);
    ASSERT_TRUE(row && *row) << rel;  // what was done stays recorded
  }
  EXPECT_LT(present, 200u);
  // The pass's error is not logged: the peer is gone.
  EXPECT_FALSE(log.Contains("sync stopped after"));
}


TEST_F(PullNet, RequestsDuringAPassLeadToExactlyOneMore) {
  Peer a("a");
  struct Case {
    const char* name;
    base::Result<bool> first;  // what the held pass answers
    int passes;                // passes in all
  };
  const Case cases[] = {
      {"settled pass, three requests meanwhile", false, 2},
      {"failed pass is not repeated", base::Result<bool>(std::unexpected(base::Error::New("boom"))), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    std::atomic<bool> release{false};
    a.puller->pass = [&](const std::string&, const std::string&) -> base::Result<bool> {
      if (++calls == 1) {
        (void)testutil::WaitFor([&] { return release.load(); }, 10s);
        return c.first;
      }
      return false;
    };
    std::thread held([&] { (void)a.puller->SyncWithPeer("peer", kKey); });
    ASSERT_TRUE(testutil::WaitFor([&] { return calls == 1; }));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(a.puller->SyncWithPeer("peer", kKey));  // returns at once
    release = true;
    held.join();
    EXPECT_TRUE(testutil::WaitFor([&] { return calls == c.passes; }));
    EXPECT_FALSE(testutil::WaitFor([&] { return calls > c.passes; }, 400ms));
  }
  // A pass that made progress but left work asks again by itself.
  std::atomic<int> calls{0};
  a.puller->pass = [&](const std::string&, const std::string&) -> base::Result<bool> { return ++calls < 3; };
  EXPECT_TRUE(a.puller->SyncWithPeer("peer", kKey));
  EXPECT_TRUE(testutil::WaitFor([&] { return calls == 3; }));
  EXPECT_FALSE(testutil::WaitFor([&] { return calls > 3; }, 400ms));
}

TEST_F(PullNet, PendingPeerIsNotAskedAgainUntilItAnnounces) {
  Peer a("a", /*autoAccept=*/false), b("b");
  a.Write("x.txt", "x");
  a.Start();
  b.Start();
  testutil::LogCapture log;
  Meet(a, b);
  const std::string answered = base::shortPeer(a.id) + " answered \"pending\"";
  ASSERT_TRUE(testutil::WaitFor([&] { return log.Contains(answered); }));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(b.Pull(a));
  EXPECT_EQ(log.Count(answered), 1u);
  EXPECT_FALSE(fs::exists(b.P("x.txt")));
  // the only peer that answered keeps b waiting for approval
  EXPECT_GT(b.puller->AwaitingApprovalSince(kKey), 0);
  EXPECT_EQ(a.puller->AwaitingApprovalSince(kKey), 0);
  // Approval on a announces its index, which lifts b's pause at once.
  a.transport->ApprovePeer(kKey, b.id);
  EXPECT_TRUE(testutil::WaitFor([&] {
    (void)b.Pull(a);
    return fs::exists(b.P("x.txt"));
  }));
  EXPECT_EQ(b.puller->AwaitingApprovalSince(kKey), 0);
}

// Removing a folder forgets what its pairs learnt: the folder added again is
// not held back by an answer given to the removed one.
TEST_F(PullNet, CancelledFolderIsNotHeldBack) {
  Peer a("a", /*autoAccept=*/false), b("b");
  a.Start();
  b.Start();
  testutil::LogCapture log;
  Meet(a, b);
  const std::string answered = base::shortPeer(a.id) + " answered \"pending\"";
  ASSERT_TRUE(testutil::WaitFor([&] { return log.Contains(answered); }));
  EXPECT_TRUE(b.Pull(a));
  EXPECT_EQ(log.Count(answered), 1u);
  EXPECT_GT(b.puller->AwaitingApprovalSince(kKey), 0);
  b.transport->CancelFolder(kKey);
  EXPECT_EQ(b.puller->AwaitingApprovalSince(kKey), 0);
  EXPECT_TRUE(b.Pull(a));
  EXPECT_GE(log.Count(answered), 2u);
}

TEST_F(PullNet, ThreeDevicesConvergeOnOneWinner) {
  Peer a("a"), b("b"), c("c");
  a.Write("doc.txt", "base");
  a.Start();
  b.Start();
  c.Start();
  Meet(a, b);
  Meet(b, c);
  Meet(a, c);
  auto all = [&] {
    for (Peer* x : {&a, &b, &c})
      for (Peer* y : {&a, &b, &c})
        if (x != y) (void)x->Pull(*y);
    return Tree(a.root) == Tree(b.root) && Tree(b.root) == Tree(c.root);
  };
  ASSERT_TRUE(testutil::WaitFor(all));
  a.Write("doc.txt", "from a", 100);
  c.Write("doc.txt", "from c, longer", 200);
  a.Scan();
  c.Scan();
  ASSERT_TRUE(testutil::WaitFor([&] {
    (void)all();
    const std::string x = testutil::ReadFile(a.P("doc.txt"));
    return x == testutil::ReadFile(b.P("doc.txt")) && x == testutil::ReadFile(c.P("doc.txt"));
  }));
  // b never held a version of its own, so it has no conflict copy.
  for (auto& [rel, content] : Tree(b.root)) EXPECT_EQ(rel.find(".sync-conflict-"), std::string::npos) << rel;
}

}  // namespace

// Every file byte of a pull goes through the sender's upload and the receiver's
// download limits (so it took at least bytes / rate), unless the peer counts as
// on the LAN, as loopback does.
TEST_F(PullNet, BandwidthLimitsCountEveryFileByteUnlessThePeerIsOnTheLan) {
  for (const bool lanExempt : {true, false}) {
    SCOPED_TRACE(lanExempt ? "LAN exempt" : "held to the limits");
    Peer a("a"), b("b");
    const std::string big(1500000, 'b'), small = "small file";
    a.Write("big.bin", big);
    a.Write("d/small.txt", small);
    const int64_t bytes = static_cast<int64_t>(big.size() + small.size());
    constexpr int64_t kRate = 2 << 20;  // the pull takes about half a second
    a.transport->Limits()->SetRates(kRate, 0);
    b.transport->Limits()->SetRates(0, kRate);
    if (!lanExempt) {
      a.transport->Limits()->SetLanTest({});
      b.transport->Limits()->SetLanTest({});
    }
    a.Start();
    b.Start();
    Meet(a, b);
    ASSERT_TRUE(testutil::WaitFor([&] {
      (void)b.Pull(a);
      return Tree(a.root) == Tree(b.root);
    }));
    auto& up = a.transport->Limits()->UploadBucket();
    auto& down = b.transport->Limits()->DownloadBucket();
    if (lanExempt) {
      EXPECT_EQ(up.Reserved(), 0);
      EXPECT_EQ(down.Reserved(), 0);
    } else {
      EXPECT_GE(up.Reserved(), bytes);
      EXPECT_GE(down.Reserved(), bytes);
      EXPECT_EQ(b.transport->Limits()->UploadBucket().Reserved(), 0);  // b sent no file bytes
    }
  }
}
