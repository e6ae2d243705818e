// Meeting over real hosts: shared folders learnt from proofs, names, pulls,
// re-announcement, approval, the health loop and outdated peers.
#include <gtest/gtest.h>

#include "base/names.h"
#include "p2p/transport.h"
#include "transport_fixture.h"

using namespace velkaris;
using namespace velkaris::p2p;
using namespace velkaris::p2p::testing;
using namespace std::chrono_literals;

namespace {
const std::string kShared = "5a1f0c2e9b7d4a6c8e0f1a2b3c4d5e6f";
const std::string kOnlyA = "aaaa0c2e9b7d4a6c8e0f1a2b3c4d5e6f";
const std::string kOnlyB = "bbbb0c2e9b7d4a6c8e0f1a2b3c4d5e6f";
}  // namespace

class MeetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InPrivateNetns()) GTEST_SKIP() << "runs only inside scripts/netns.sh";
  }
};

// Each side learns the one shared folder, logs it once, stores the peer, tells
// the window and starts exactly one pull; folders held alone stay unknown to the
// other side, and only a device that proved a shared folder learns the name.
TEST_F(MeetTest, SharedFoldersNamesAndOnePullEach) {
  testutil::LogCapture logs;
  Device a("laptop"), b("desktop");
  a.AddFolder(kShared);
  a.AddFolder(kOnlyA);
  b.AddFolder(kOnlyB);
  b.AddFolder(kShared);
  a.Start();
  b.Start();
  ASSERT_TRUE(a.ConnectTo(b));

  ASSERT_TRUE(testutil::WaitFor([&] {
    return a.transport->PeerName(b.id) == "desktop" && b.transport->PeerName(a.id) == "laptop" &&
           a.rec.Pulls(b.id, kShared) == 1 && b.rec.Pulls(a.id, kShared) == 1;
  }));
  EXPECT_EQ(a.transport->ConnectedPeerCount(), 1);
  EXPECT_EQ(b.transport->ConnectedPeerCount(), 1);
  EXPECT_EQ(a.transport->folderPeers(kShared), std::vector<std::string>{b.id});
  EXPECT_TRUE(a.transport->folderPeers(kOnlyA).empty());
  EXPECT_FALSE(b.transport->sharesFolder(a.id, kOnlyA));

  // Give any stray second pull or log line the chance to show.
  ASSERT_TRUE(testutil::WaitFor([&] { return logs.Count("[PEER] " + base::shortPeer(b.id) + " (") >= 1; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(a.rec.AllPulls(), 1u);
  EXPECT_EQ(b.rec.AllPulls(), 1u);
  for (const auto& [who, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    SCOPED_TRACE(who->cfg.DeviceName);
    EXPECT_EQ(logs.Count("[PEER] " + base::shortPeer(other->id) + " ("), 1u);
    EXPECT_EQ(logs.Count("shares 1 folder(s) with this device"), 2u);
    EXPECT_EQ(who->rec.Events(PeerEventType::PeerConnected, other->id), 1u);
    auto row = who->engine->PeerStore()->GetPeer(other->id);
    ASSERT_TRUE(row && *row);
    EXPECT_TRUE((*row)->Connected);
    EXPECT_EQ((*row)->Name, other->cfg.DeviceName);
    EXPECT_EQ(*who->engine->PeerStore()->GetPeerFolders(other->id), std::vector<std::string>{kShared});
  }

  // B drops the folder and says so: both sides see that nothing is shared any more.
  b.cfg.RemoveFolder(kShared);
  b.transport->AnnounceFolders();
  ASSERT_TRUE(testutil::WaitFor([&] {
    return a.transport->ConnectedPeerCount() == 0 && b.transport->ConnectedPeerCount() == 0 &&
           a.rec.Events(PeerEventType::PeerDisconnected, b.id) == 1;
  }));
  EXPECT_EQ(logs.Count("[PEER] " + base::shortPeer(b.id) + " no longer shares a folder with this device"), 1u);
  auto row = a.engine->PeerStore()->GetPeer(b.id);
  ASSERT_TRUE(row && *row);
  EXPECT_FALSE((*row)->Connected);
  EXPECT_TRUE(a.engine->PeerStore()->GetPeerFolders(b.id)->empty());
  auto cleared = a.engine->ClearedProblems();
  EXPECT_NE(std::find(cleared.begin(), cleared.end(), std::make_pair(kShared, b.id)), cleared.end());
  // Still met, with nothing in common.
  EXPECT_EQ(a.transport->PeerName(b.id), "desktop");
}

TEST_F(MeetTest, NothingInCommon) {
  testutil::LogCapture logs;
  Device a("a"), b("b");
  a.AddFolder(kOnlyA);
  b.AddFolder(kOnlyB);
  a.Start();
  b.Start();
  ASSERT_TRUE(a.ConnectTo(b));
  // B greets A and reads A's answer: marked greeted, with no name (A gives its
  // name only to devices that share a folder with it).
  ASSERT_TRUE(testutil::WaitFor([&] { return logs.Count("P2P listening") >= 2 && b.node->IsConnected(a.id); }));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(a.transport->ConnectedPeerCount(), 0);
  EXPECT_EQ(b.transport->PeerName(a.id), "");
  EXPECT_EQ(a.rec.AllPulls() + b.rec.AllPulls(), 0u);
  EXPECT_FALSE(logs.Contains("[PEER] "));
  EXPECT_FALSE(*a.engine->PeerStore()->GetPeer(b.id));
}

// Proofs are bound to the ordered pair of devices: a stranger that replays the
// proofs one device sent another, or sends a device its own proofs back, learns
// nothing and is learnt as sharing nothing.
TEST_F(MeetTest, ReplayedProofsProveNothing) {
  Device a("a");
  a.AddFolder(kShared);
  a.Start();
  Bare stranger;
  ASSERT_TRUE(stranger.ConnectTo(a));
  const std::string elsewhere = Bare().id;
  struct Case {
    const char* name;
    std::string proof;
  };
  const Case cases[] = {
      {"for another receiver", folderid::folderProof(kShared, stranger.id, elsewhere)},
      {"from another sender", folderid::folderProof(kShared, elsewhere, a.id)},
      {"the receiver's own", folderid::folderProof(kShared, a.id, stranger.id)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = stranger.protocol->SayHello(Bare::Ctx(), a.id, wire::Hello{{c.proof}, "evil"});
    ASSERT_TRUE(h) << h.error().Text();
    EXPECT_EQ(h->DeviceName, "");  // no name for a device that shares nothing
    ASSERT_EQ(h->Proofs.size(), 1u);
    wire::IndexRequest r{folderid::Public(kShared), c.proof, {}};
    auto idx = stranger.protocol->RequestIndex(Bare::Ctx(), a.id, r);
    ASSERT_TRUE(idx) << idx.error().Text();
    EXPECT_EQ(idx->Status, "unknown");
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(a.transport->ConnectedPeerCount(), 0);
  EXPECT_EQ(a.rec.AllPulls(), 0u);

  // The right proof does prove it.
  auto h = stranger.protocol->SayHello(Bare::Ctx(), a.id, wire::Hello{{stranger.Proof(kShared, a.id)}, ""});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->DeviceName, "a");
  ASSERT_TRUE(testutil::WaitFor([&] { return a.rec.Pulls(stranger.id, kShared) == 1; }));
}

TEST_F(MeetTest, ApprovalRule) {
  testutil::LogCapture logs;
  Device a("a");
  a.AddFolder(kShared, /*autoAccept=*/false);
  a.Start();
  Bare peer;
  ASSERT_TRUE(peer.ConnectTo(a));
  const wire::IndexRequest req{folderid::Public(kShared), peer.Proof(kShared, a.id), {}};
  auto ask = [&] {
    auto r = peer.protocol->RequestIndex(Bare::Ctx(), a.id, req);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->Status : "";
  };

  EXPECT_EQ(ask(), "pending");
  auto first = a.transport->GetPendingPeers(kShared);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].ID, peer.id);
  EXPECT_EQ(first[0].Name, base::shortPeer(peer.id));  // nothing better known
  EXPECT_EQ(ask(), "pending");
  auto second = a.transport->GetPendingPeers(kShared);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].RequestedAt, first[0].RequestedAt);
  EXPECT_EQ(logs.Count("is waiting for approval on folder " + folderid::Tag(kShared)), 1u);

  a.transport->RejectPeer(kShared, peer.id);
  EXPECT_TRUE(a.transport->GetPendingPeers(kShared).empty());
  EXPECT_EQ(ask(), "pending");  // not blocked: pending again, with a new time
  auto again = a.transport->GetPendingPeers(kShared);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_GT(again[0].RequestedAt, first[0].RequestedAt);

  a.transport->ApprovePeer(kShared, peer.id);
  a.transport->ApprovePeer(kShared, peer.id);
  EXPECT_TRUE(a.transport->GetPendingPeers(kShared).empty());
  EXPECT_EQ(a.cfg.GetFolder(kShared)->ApprovedPeers, std::vector<std::string>{peer.id});
  EXPECT_NE(testutil::ReadFile(a.cfg.ConfigPath()).find(peer.id), std::string::npos);
  EXPECT_TRUE(testutil::WaitFor([&] { return a.rec.Pulls(peer.id, kShared) >= 1; }));
  EXPECT_EQ(ask(), "ok");

  // A text that is not a peer ID is recorded but starts nothing.
  a.transport->ApprovePeer(kShared, "not-a-peer");
  EXPECT_EQ(a.cfg.GetFolder(kShared)->ApprovedPeers.back(), "not-a-peer");
}

// Every disconnect event is lost here; the health loop alone notices that the
// peer has gone, and greets a connected peer it has not met.
TEST_F(MeetTest, HealthLoopRepairsLostEvents) {
  testutil::LogCapture logs;
  TransportOptions deaf = Device::Fast();
  deaf.peerEventLoop = false;
  Device a("a", deaf), b("b");
  a.AddFolder(kShared);
  b.AddFolder(kShared);
  a.Start();
  b.Start();
  ASSERT_TRUE(b.ConnectTo(a));
  ASSERT_TRUE(testutil::WaitFor([&] { return a.transport->PeerName(b.id) == "b"; }));
  // B goes away for good; a greeting still under way on A could otherwise dial
  // it again.
  (void)b.node->Stop();
  ASSERT_TRUE(testutil::WaitFor([&] { return a.transport->ConnectedPeerCount() == 0; }));
  EXPECT_TRUE(testutil::WaitFor([&] { return logs.Contains("[PEER] " + base::shortPeer(b.id) + " (b) disconnected"); }));
  EXPECT_EQ(a.rec.Events(PeerEventType::PeerDisconnected, b.id), 1u);
  auto row = a.engine->PeerStore()->GetPeer(b.id);
  ASSERT_TRUE(row && *row);
  EXPECT_FALSE((*row)->Connected);
}

TEST_F(MeetTest, OutdatedPeerCounted) {
  testutil::LogCapture logs;
  Device a("a");
  a.AddFolder(kShared);
  a.Start();
  auto old = NewNode(0, std::nullopt, QuietNode());
  ASSERT_TRUE(old);
  (*old)->Host().SetStreamHandler(std::string(wire::kIndexProtocolV2), [](libp2p::StreamPtr s) { s->Reset(); });
  ASSERT_TRUE((*old)->ConnectToPeer(a.node->GetFullAddr()));
  ASSERT_TRUE(testutil::WaitFor([&] { return a.transport->OutdatedPeerCount() == 1; }));
  std::this_thread::sleep_for(700ms);  // a few health checks look again
  EXPECT_EQ(logs.Count("runs a Velkaris version before v0.19"), 1u);
  (*old)->Host().ClosePeer(a.node->ID());
  EXPECT_TRUE(testutil::WaitFor([&] { return a.transport->OutdatedPeerCount() == 0; }));
  (void)(*old)->Stop();
}

// Three devices: A shares one folder with B and another with C; B and C are
// connected too but share nothing. Each pair learns exactly its own folder.
TEST_F(MeetTest, ThreeDevicesLearnOnlyTheirPairs) {
  const std::string ab = "ab000000000000000000000000000000", ac = "ac000000000000000000000000000000";
  Device a("a"), b("b"), c("c");
  a.AddFolder(ab);
  a.AddFolder(ac);
  b.AddFolder(ab);
  c.AddFolder(ac);
  a.Start();
  b.Start();
  c.Start();
  ASSERT_TRUE(b.ConnectTo(a));
  ASSERT_TRUE(c.ConnectTo(a));
  ASSERT_TRUE(c.ConnectTo(b));
  ASSERT_TRUE(testutil::WaitFor([&] {
    return a.transport->ConnectedPeerCount() == 2 && b.transport->PeerName(a.id) == "a" &&
           c.transport->PeerName(a.id) == "a" && a.rec.AllPulls() == 2;
  }));
  EXPECT_EQ(a.rec.Pulls(b.id, ab), 1u);
  EXPECT_EQ(a.rec.Pulls(c.id, ac), 1u);
  EXPECT_EQ(a.transport->folderPeers(ab), std::vector<std::string>{b.id});
  EXPECT_EQ(a.transport->folderPeers(ac), std::vector<std::string>{c.id});
  EXPECT_EQ(b.transport->ConnectedPeerCount(), 1);
  EXPECT_EQ(c.transport->ConnectedPeerCount(), 1);
  EXPECT_FALSE(b.transport->sharesFolder(c.id, ab));
  EXPECT_EQ(b.transport->PeerName(c.id), "");
}

namespace {
std::string times(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}
}  // namespace

// A peer's name is stored, shown and logged cut to what the page allows, on a
// character boundary, and the cut is logged once however often it is sent; a
// hello answer too large for any real hello is not read at all.
TEST_F(MeetTest, PeerNamesAreCappedWhateverTheySend) {
  struct Case {
    const char* name;
    std::string sent;     // empty: a 100 MiB name written by hand
    std::string stored;   // also what the transport shows
    bool cutLogged;
  };
  const Case cases[] = {
      {"an ordinary name", "bare-pc", "bare-pc", false},
      {"1 KiB of two-byte letters", times("ş", 512), times("ş", 64), true},
      {"200 KiB in one frame", std::string(200 << 10, 'n'), std::string(64, 'n'), true},
      {"100 MiB", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::LogCapture logs;
    Device a("a");
    a.AddFolder(kShared);
    a.Start();
    Bare peer;
    std::atomic<int> answered{0};
    const std::string proof = peer.Proof(kShared, a.id);
    if (!c.sent.empty()) {
      peer.protocol->SetHelloHandler([&](const std::string&, const wire::Hello&) {
        answered++;
        return wire::Hello{{proof}, c.sent};
      });
    } else {
      peer.node->Streams().SetStreamHandler(
          wire::kHelloProtocol, [&](std::unique_ptr<wire::ByteStream> s, const std::string&) {
            answered++;
            const std::string head = R"({"type":"hello","payload":{"proofs":[")" + proof + R"("],"device_name":")";
            const uint32_t n = static_cast<uint32_t>(head.size() + (100u << 20) + 4);
            std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                            static_cast<char>(n)};
            out += head;
            const std::string piece(1 << 20, 'x');
            auto write = [&](std::string_view b) {
              return s->WriteAll(Bare::Ctx(), std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
            };
            if (write(out))
              for (int i = 0; i < 100 && write(piece); ++i) {
              }
            s->Reset();
          });
    }
    ASSERT_TRUE(peer.ConnectTo(a));
    auto h = peer.protocol->SayHello(Bare::Ctx(), a.id, wire::Hello{{proof}, ""});
    ASSERT_TRUE(h) << h.error().Text();
    ASSERT_TRUE(testutil::WaitFor([&] { return a.transport->sharesFolder(peer.id, kShared) && answered >= 1; }));
    if (c.stored.empty()) {
      ASSERT_TRUE(testutil::WaitFor([&] { return logs.Contains("message too large"); }));
    } else {
      ASSERT_TRUE(testutil::WaitFor([&] { return a.transport->PeerName(peer.id) == c.stored; }))
          << a.transport->PeerName(peer.id).size();
      ASSERT_TRUE(testutil::WaitFor([&] {
        auto row = a.engine->PeerStore()->GetPeer(peer.id);
        return row && *row && (*row)->Name == c.stored;
      }));
      // told again: the cut is not logged again
      const int before = answered;
      a.transport->AnnounceFolders();
      ASSERT_TRUE(testutil::WaitFor([&] { return answered > before; }));
    }
    EXPECT_EQ(a.transport->PeerName(peer.id), c.stored);
    EXPECT_EQ(logs.Count("sent a device name of"), c.cutLogged ? 1u : 0u);
    for (const auto& line : logs.Lines()) EXPECT_LT(line.size(), 1024u) << line.substr(0, 200);
  }
}

// Before a peer proved it shares a folder, a request frame may hold no more
// than a hello needs; the same request is read once it has.
TEST_F(MeetTest, StrangersRequestsAreSmallUntilTheyProveMembership) {
  testutil::LogCapture logs;
  Device a("a");
  a.AddFolder(kShared);
  a.Start();
  Bare peer;
  ASSERT_TRUE(peer.ConnectTo(a));
  // a path no device serves: a request that was read is refused with a line, before the reset
  wire::FileTransferRequest big{folderid::Public(kShared), peer.Proof(kShared, a.id), ".hidden/x", {}};
  for (int64_t i = 0; i < 4000; ++i) big.Blocks.push_back({i << 17, 1 << 17, std::string(64, 'f')});
  ASSERT_GT(wire::EncodeMessage(wire::kTypeFileTransferRequest, wire::Encode(big)).size(), wire::kMaxHelloFrameSize);
  const std::string served = "[SERVE] file transfer request from " + base::shortPeer(peer.id);
  auto nothing = [](int, wire::ReceivedBlock&&) { return base::Ok(); };

  EXPECT_FALSE(peer.protocol->RequestFileTransfer(Bare::Ctx(), a.id, big, nothing));
  EXPECT_FALSE(logs.Contains(served));

  // from now on its answers to a's hellos prove the folder too
  peer.protocol->SetHelloHandler([&](const std::string&, const wire::Hello&) { return wire::Hello{{big.Auth}, ""}; });
  ASSERT_TRUE(peer.protocol->SayHello(Bare::Ctx(), a.id, wire::Hello{{big.Auth}, ""}));
  ASSERT_TRUE(testutil::WaitFor([&] { return a.transport->sharesFolder(peer.id, kShared); }));
  EXPECT_FALSE(peer.protocol->RequestFileTransfer(Bare::Ctx(), a.id, big, nothing));
  EXPECT_TRUE(logs.Contains(served + " refused: invalid path"));
}

// A relayed connection is no way to meet: the devices greet, prove and pull only
// once a direct connection exists.
TEST_F(MeetTest, RelayedConnectionCarriesNoFolderTraffic) {
  Device a("a"), b("b");
  a.AddFolder(kShared);
  b.AddFolder(kShared);
  auto r = NewNode(0, std::nullopt, QuietNode());  // every node also relays
  ASSERT_TRUE(r);
  a.Start();
  b.Start();
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 20s);
  auto rsvp = b.node->Host().Reserve(ctx, (*r)->ID(), (*r)->Addrs());
  ASSERT_TRUE(rsvp) << rsvp.error().Text();
  ASSERT_TRUE(a.node->ConnectToPeer((*r)->GetFullAddr() + "/p2p-circuit/p2p/" + b.id));
  ASSERT_TRUE(testutil::WaitFor([&] {
    return !a.node->Host().Peerstore().Protocols(b.node->ID()).empty() &&
           !b.node->Host().Peerstore().Protocols(a.node->ID()).empty();
  }));
  auto direct = [&] {
    for (const auto& c : a.node->Host().ConnsToPeer(b.node->ID()))
      if (!c.limited) return true;
    return false;
  };
  // nothing tries: no greeting, hence no direct dial it would wait for
  EXPECT_FALSE(testutil::WaitFor([&] { return direct() || a.rec.AllPulls() + b.rec.AllPulls() > 0; }, 1500ms));
  EXPECT_EQ(a.transport->ConnectedPeerCount(), 0);
  EXPECT_EQ(b.transport->ConnectedPeerCount(), 0);
  EXPECT_EQ(a.rec.Events(PeerEventType::PeerConnected, b.id), 0u);
  EXPECT_EQ(b.rec.Events(PeerEventType::PeerConnected, a.id), 0u);

  // directly, they meet and pull at once
  ASSERT_TRUE(a.ConnectTo(b));
  ASSERT_TRUE(testutil::WaitFor([&] { return a.rec.Pulls(b.id, kShared) == 1 && b.rec.Pulls(a.id, kShared) == 1; }));
}
