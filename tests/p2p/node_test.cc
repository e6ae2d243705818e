// The node: identity round trip, the connection events, the full address.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <optional>

#include "base/env.h"
#include "libp2p/quic/quic.h"
#include "p2p/node.h"
#include "testutil/testutil.h"

using namespace velkaris;
using namespace velkaris::p2p;
using libp2p::Multiaddr;
using libp2p::PeerId;
using namespace std::chrono_literals;

namespace {

// Only the exact text "1" counts; with the variable unset or holding anything else, the tests that
// open real sockets skip themselves.
bool inPrivateNetns() {
  const char* v = std::getenv("VELKARIS_IN_NETNS");
  return v && std::string(v) == "1";
}

// Fills the whole 32-byte seed with n, so the same n gives the same ID on each call. Tests can
// therefore name a peer twice, or name one that no node runs as, without keeping the first result.
PeerId somePeer(uint8_t n) {
  std::array<uint8_t, 32> seed{};
  seed.fill(n);
  return PeerId::FromPublicKey(libp2p::KeyPair::FromSeed(seed)->Public());
}

// Each parse result is dereferenced unchecked, so pass only texts that are valid multiaddrs.
std::vector<Multiaddr> addrs(std::initializer_list<const char*> texts) {
  std::vector<Multiaddr> out;
  for (auto t : texts) out.push_back(*Multiaddr::Parse(t));
  return out;
}

// Turns mDNS off and leaves the other options at their defaults. Nodes that share a namespace
// would otherwise find and dial each other, and the tests that count connections or queued events
// would see ones they did not make.
NodeOptions quiet() {
  NodeOptions o;
  o.mdns = false;
  return o;
}

}  // namespace

TEST(FullAddr, SkipsOnlyTheDefaultLoopbackAddress) {
  const PeerId id = somePeer(1);
  const std::string sfx = "/p2p/" + id.ToString();
  struct Case {
    const char* name;
    std::vector<Multiaddr> addrs;
    std::string want;
  };
  const Case cases[] = {
      {"none", {}, ""},
      {"loopback first", addrs({"/ip4/127.0.0.1/tcp/42000", "/ip4/192.168.1.5/tcp/42000"}),
       "/ip4/192.168.1.5/tcp/42000" + sfx},
      {"only loopback", addrs({"/ip4/127.0.0.1/tcp/42000"}), "/ip4/127.0.0.1/tcp/42000" + sfx},
      {"loopback on another port", addrs({"/ip4/127.0.0.1/tcp/42001", "/ip4/10.0.0.2/tcp/42001"}),
       "/ip4/127.0.0.1/tcp/42001" + sfx},
      {"loopback quic", addrs({"/ip4/127.0.0.1/udp/42000/quic-v1"}), "/ip4/127.0.0.1/udp/42000/quic-v1" + sfx},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FullAddrOf(c.addrs, id), c.want);
  }
}

TEST(PeerEventQueue, DropsWhenFullWithoutWaiting) {
  PeerEventQueue q(kPeerEventQueueSize);
  int accepted = 0;
  // TryPush's result adds 1 when the event was taken and 0 when it was dropped. Nothing pops
  // meanwhile, so of 300 pushes 256 fill the queue and the last 44 are dropped; a push that waited
  // for room would hang the test here.
  for (int i = 0; i < 300; i++) accepted += q.TryPush(PeerEvent{PeerEventType::PeerConnected, somePeer(2)});
  EXPECT_EQ(accepted, 256);
  EXPECT_EQ(q.Size(), 256u);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // Taking one event frees one slot, so the push that follows has to succeed: a full queue drops
  // what arrives but does not stay closed.
  ASSERT_TRUE(q.Pop(ctx));
  EXPECT_TRUE(q.TryPush(PeerEvent{PeerEventType::PeerDisconnected, somePeer(2)}));
}

TEST(PeerEventQueue, PopEndsWithItsContext) {
  PeerEventQueue q(4);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // The queue stays empty, so the only thing that can end Pop is the cancel from this thread 50 ms
  // later. The thread uses ctx by reference and is joined before ctx goes out of scope.
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  EXPECT_FALSE(q.Pop(ctx));
  t.join();
}

// Two connections to one peer: the event comes with the first and goes with the
// last full one; a peer left with only relayed connections counts as gone.
TEST(ConnectionTracker, OneEventPerFirstAndLastConnection) {
  PeerEventQueue q(16);
  const PeerId p = somePeer(3);
  // These two variables play the host's part: the first callback tells whether the peer has a full
  // connection, the second how many connections of either kind it has. Set them before each Opened
  // or Closed, as the host's state has already changed when the tracker is told.
  int open = 0;
  bool limitedOnly = false;
  ConnectionTracker t(
      q, [&](const PeerId&) { return open > 0 && !limitedOnly; }, [&](const PeerId&) { return size_t(open); });
  testutil::LogCapture logs;

  open = 1;
  t.Opened(p);
  open = 2;
  t.Opened(p);
  EXPECT_EQ(q.Size(), 1u);
  EXPECT_TRUE(t.Has(p));
  EXPECT_EQ(logs.Count("peer connected: " + p.ToString() + " (conns: 1)"), 1u);

  open = 1;
  t.Closed(p);  // one full connection remains
  EXPECT_EQ(q.Size(), 1u);
  EXPECT_TRUE(t.Has(p));

  // The count stays at 1, but the first callback now says there is no full connection. That answer
  // decides: the peer is dropped and the log says no connections remain, although one relayed
  // connection is still open.
  limitedOnly = true;  // the other one is relayed
  t.Closed(p);
  EXPECT_FALSE(t.Has(p));
  ASSERT_EQ(q.Size(), 2u);
  t.Closed(p);  // a late duplicate changes nothing
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(logs.Count("peer disconnected: " + p.ToString() + " (no remaining conns)"), 1u);

  // This context has no deadline, so Pop would block for good on an empty queue. The size check
  // above guarantees the two events popped here, and they must come out in the order they were
  // queued.
  auto ctx = base::Context::Background();
  EXPECT_EQ(q.Pop(ctx)->Type, PeerEventType::PeerConnected);
  auto second = q.Pop(ctx);
  EXPECT_EQ(second->Type, PeerEventType::PeerDisconnected);
  EXPECT_EQ(second->PeerID, p);
}

TEST(NewNode, KeyHandling) {
  if (!inPrivateNetns()) GTEST_SKIP() << "runs only inside scripts/netns.sh";
  auto fresh = NewNode(0, std::nullopt, quiet());
  ASSERT_TRUE(fresh) << fresh.error().Text();
  auto key = (*fresh)->PrivateKey();
  ASSERT_TRUE(key) << key.error().Text();
  const PeerId first = (*fresh)->ID();
  // Destroys the first node, held by the pointer inside the result, so that two nodes with the
  // same identity do not run at once.
  fresh->reset();

  auto again = NewNode(0, *key, quiet());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ((*again)->ID(), first);

  struct Bad {
    const char* name;
    libp2p::Bytes key;
  };
  // An empty key is not the same as std::nullopt: nullopt asks for a new identity, while an empty
  // key was given and must be refused like a corrupt one, not silently replaced.
  const Bad bad[] = {{"empty", {}}, {"corrupt", {0x08, 0x01, 0x12, 0x03, 1, 2, 3}}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    auto n = NewNode(0, b.key, quiet());
    ASSERT_FALSE(n);
    // rfind with position 0 can match only at the start, so this is a prefix test; the library's
    // own words after the prefix are left free.
    EXPECT_EQ(n.error().Text().rfind("unmarshal private key: ", 0), 0u) << n.error().Text();
  }
}

TEST(NewNode, PortInUse) {
  if (!inPrivateNetns()) GTEST_SKIP() << "runs only inside scripts/netns.sh";
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  // a port number free on both transports
  ip::udp::socket probe(io, {ip::make_address("0.0.0.0"), 0});
  // Binding to port 0 let the system choose a number. It has to be read before the close, because
  // a closed socket has no local endpoint to ask.
  const uint16_t port = probe.local_endpoint().port();
  probe.close();
  struct Case {
    const char* name;
    bool takeTcp, takeUdp;
    int listening;  // 0: no node
  };
  const Case cases[] = {
      {"tcp taken: QUIC alone", true, false, 1},
      {"udp taken: TCP alone", false, true, 1},
      {"both taken", true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sockets hold the port for one round of the loop and release it at the round's end, so
    // each case starts with both transports free again.
    std::optional<ip::tcp::acceptor> tcp;
    std::optional<ip::udp::socket> udp;
    if (c.takeTcp) tcp.emplace(io, ip::tcp::endpoint(ip::make_address("0.0.0.0"), port));
    if (c.takeUdp) udp.emplace(io, ip::udp::endpoint(ip::make_address("0.0.0.0"), port));
    auto n = NewNode(port, std::nullopt, quiet());
    if (c.listening == 0) {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().Text().rfind("create host: ", 0), 0u) << n.error().Text();
      continue;
    }
    ASSERT_TRUE(n) << n.error().Text();
    auto addrs = (*n)->Host().ListenAddrs();
    ASSERT_EQ(addrs.size(), 1u);
    // One comparison covers both cases: with TCP taken the single address must be QUIC, and with
    // UDP taken it must not be.
    EXPECT_EQ(libp2p::quic::IsQuicAddr(addrs[0]), c.takeTcp);
  }
}

TEST(Node, ConnectsAndReportsEvents) {
  if (!inPrivateNetns()) GTEST_SKIP() << "runs only inside scripts/netns.sh";
  testutil::LogCapture logs;
  auto a = NewNode(0, std::nullopt, quiet());
  auto b = NewNode(0, std::nullopt, quiet());
  ASSERT_TRUE(a && b);
  // Only a is started. b is dialled, and its events are read, without a Start, so listening and
  // event reporting have to work from NewNode on.
  ASSERT_TRUE((*a)->Start());
  EXPECT_TRUE(logs.Contains("P2P listening on: "));

  const std::string full = (*b)->GetFullAddr();
  EXPECT_NE(full.find("/p2p/" + (*b)->IDText()), std::string::npos);
  auto s = (*a)->ConnectToPeer(full);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(logs.Contains("manually connected to peer " + (*b)->IDText()));
  // The two sides notice the connection at different moments, hence the wait. It also covers both
  // forms of IsConnected, by PeerId and by text.
  ASSERT_TRUE(testutil::WaitFor([&] { return (*a)->IsConnected((*b)->ID()) && (*b)->IsConnected((*a)->IDText()); }));
  // The 10 seconds cover both Pops on b together, so a lost event fails the test and does not hang
  // it.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 10s);
  auto ev = (*b)->PeerEvents().Pop(ctx);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, PeerEventType::PeerConnected);
  EXPECT_EQ(ev->PeerID, (*a)->ID());

  ConnectionInfo info = (*a)->GetConnectionInfo();
  EXPECT_EQ(info.ConnectedCnt, 1);
  EXPECT_FALSE(info.DHTReady);
  EXPECT_FALSE(info.SignalingOK);
  ASSERT_FALSE(info.ListenAddrs.empty());
  // Unlike GetFullAddr, the listed addresses carry no peer ID; the JSON gives it once, in its own
  // first field.
  EXPECT_EQ(info.ListenAddrs[0].find("/p2p/"), std::string::npos);
  EXPECT_EQ(info.ToJSON().rfind("{\"peer_id\":\"" + (*a)->IDText() + "\",\"listen_addrs\":[", 0), 0u);

  (*a)->Host().ClosePeer((*b)->ID());
  ev = (*b)->PeerEvents().Pop(ctx);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, PeerEventType::PeerDisconnected);
  EXPECT_TRUE(testutil::WaitFor([&] { return (*a)->ConnectedPeers().empty(); }));
  EXPECT_TRUE((*a)->Stop());
  // Stop also ends the node's context, which is what work bound to that context waits on.
  EXPECT_TRUE((*a)->Context().Done());
}

TEST(Node, ConnectToPeerErrors) {
  if (!inPrivateNetns()) GTEST_SKIP() << "runs only inside scripts/netns.sh";
  auto a = NewNode(0, std::nullopt, quiet());
  ASSERT_TRUE(a);
  // A well-formed ID that no node here has. It lets the last case pass both parsing steps and fail
  // only at the dial, so each of the three cases stops at a different stage with its own prefix.
  const std::string other = somePeer(9).ToString();
  struct Case {
    const char* name;
    std::string addr;
    std::string prefix;
  };
  const Case cases[] = {
      {"not a multiaddr", "hello world", "parse multiaddr: "},
      {"no peer id", "/ip4/127.0.0.1/tcp/1", "parse peer info: "},
      // Nothing listens on port 1 of the namespace's loopback.
      {"unreachable", "/ip4/127.0.0.1/tcp/1/p2p/" + other, "connect to peer: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = (*a)->ConnectToPeer(c.addr);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text().rfind(c.prefix, 0), 0u) << s.error().Text();
  }
}

// mDNS on the namespace's loopback: two started nodes find and connect to each
// other, and neither dials itself.
TEST(Node, FindsPeersByMdns) {
  if (!inPrivateNetns()) GTEST_SKIP() << "multicast runs only inside scripts/netns.sh";
  testutil::LogCapture logs;
  NodeOptions o;
  o.rendezvous = "velkaris-node-test.local";
  // Queries repeat every 300 ms, so a query sent before the other node was up costs little: more
  // than 60 rounds fit into the 20 second wait below.
  o.mdnsQueryInterval = 300ms;
  auto a = NewNode(0, std::nullopt, o);
  auto b = NewNode(0, std::nullopt, o);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->Start());
  ASSERT_TRUE((*b)->Start());
  EXPECT_TRUE(logs.Contains("mDNS discovery started with tag: velkaris-node-test.local"));
  // Whichever finds the other first dials; the other may still be about to.
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        return (*a)->IsConnected((*b)->ID()) && (*b)->IsConnected((*a)->ID()) &&
               (logs.Contains("mDNS: connected to peer " + (*b)->IDText()) ||
                logs.Contains("mDNS: connected to peer " + (*a)->IDText()));
      },
      20s));
}

TEST(StaticRelays, ComeFromTheEnvironmentWhenSet) {
  const char* old = std::getenv("VELKARIS_BOOTSTRAP");
  // The value is copied at once because changing the environment may invalidate the pointer getenv
  // returned. After that, old serves only to tell whether the variable was set.
  std::string saved = old ? old : "";
  const std::string id = somePeer(1).ToString();
  // separators: spaces and commas; entries that do not parse or name no peer are skipped
  const std::string list = "/ip4/198.18.0.1/tcp/4001/p2p/" + id + ", not-an-address /ip4/198.18.0.2/tcp/4001 " +
                           "/ip4/198.18.0.3/tcp/4001/p2p/" + id;
  // Of the four entries, the second does not parse and the third has no /p2p/ part, so the first
  // and the last remain, in the order of the list.
  base::SetEnv("VELKARIS_BOOTSTRAP", list);
  auto got = StaticRelayAddrs();
  // The c_str pointers belong to temporary strings that live until the end of this full
  // expression. addrs parses them within it, so do not move the pointers into a variable.
  EXPECT_EQ(got, addrs({("/ip4/198.18.0.1/tcp/4001/p2p/" + id).c_str(), ("/ip4/198.18.0.3/tcp/4001/p2p/" + id).c_str()}));
  // Without the variable the built-in list is used, and each of its entries must name its peer.
  base::UnsetEnv("VELKARIS_BOOTSTRAP");
  auto defaults = StaticRelayAddrs();
  EXPECT_EQ(defaults.size(), 4u);
  for (const auto& a : defaults) EXPECT_TRUE(a.GetPeerId());
  // If the variable was not set before, it is already unset again and nothing needs restoring.
  if (old) base::SetEnv("VELKARIS_BOOTSTRAP", saved);
}

TEST(Node, RelayedConnectionIsNoConnection) {
  if (!inPrivateNetns()) GTEST_SKIP() << "runs only inside scripts/netns.sh";
  // every node serves as a relay; b reserves on r, its one static relay
  auto r = NewNode(0, std::nullopt, quiet());
  ASSERT_TRUE(r);
  const std::string rAddr = (*r)->GetFullAddr();
  const char* old = std::getenv("VELKARIS_BOOTSTRAP");
  std::string saved = old ? old : "";
  // The variable points at r only while b is created, so b takes r as its static relay and a,
  // created after the restore, does not.
  base::SetEnv("VELKARIS_BOOTSTRAP", rAddr);
  auto b = NewNode(0, std::nullopt, quiet());
  // A variable that was unset has to be removed; writing back saved would leave it set to an empty
  // text.
  if (old) {
    base::SetEnv("VELKARIS_BOOTSTRAP", saved);
  } else {
    base::UnsetEnv("VELKARIS_BOOTSTRAP");
  }
  auto a = NewNode(0, std::nullopt, quiet());
  ASSERT_TRUE(b && a);
  // The reservation is made in the background, and a can reach b through the relay only once it
  // exists.
  ASSERT_TRUE(testutil::WaitFor([&] { return !(*b)->Host().StaticReservations().empty(); }, 30s));
  EXPECT_EQ((*b)->Host().GetReachability(), libp2p::Reachability::Private);

  // the relay itself is a full connection of b's
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 10s);
  // Takes r's event off b's queue, so that the later check for size 0 speaks about a alone.
  auto ev = (*b)->PeerEvents().Pop(ctx);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->PeerID, (*r)->ID());

  const std::string viaRelay = rAddr + "/p2p-circuit/p2p/" + (*b)->IDText();
  auto s = (*a)->ConnectToPeer(viaRelay);
  ASSERT_TRUE(s) << s.error().Text();
  // The check for an empty list is needed: all_of is true for an empty range, so a peer with no
  // connection would otherwise pass as relayed.
  auto limitedTo = [](Node& n, const PeerId& p) {
    auto conns = n.Host().ConnsToPeer(p);
    return !conns.empty() && std::all_of(conns.begin(), conns.end(), [](const auto& c) { return c.limited; });
  };
  ASSERT_TRUE(testutil::WaitFor([&] { return limitedTo(**b, (*a)->ID()) && limitedTo(**a, (*b)->ID()); }, 20s));
  // identify ran over the circuit and still nobody counts as connected
  ASSERT_TRUE(testutil::WaitFor([&] { return !(*a)->Host().Peerstore().Protocols((*b)->ID()).empty(); }, 20s));
  EXPECT_FALSE((*a)->IsConnected((*b)->ID()));
  EXPECT_FALSE((*b)->IsConnected((*a)->ID()));
  EXPECT_EQ((*b)->PeerEvents().Size(), 0u);
  EXPECT_EQ((*a)->PeerEvents().Size(), 1u);  // r, dialled for the circuit
  EXPECT_EQ((*b)->GetConnectionInfo().ConnectedCnt, 1);

  // a direct connection is one
  auto d = (*a)->ConnectToPeer((*b)->Addrs().front().ToString() + "/p2p/" + (*b)->IDText());
  ASSERT_TRUE(d) << d.error().Text();
  ev = (*b)->PeerEvents().Pop(ctx);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, PeerEventType::PeerConnected);
  EXPECT_EQ(ev->PeerID, (*a)->ID());
  // and when it closes, the circuit left over does not keep the peer connected
  for (const auto& c : (*a)->Host().ConnsToPeer((*b)->ID()))
    if (!c.limited) (*a)->Host().ClosePeer((*b)->ID());
  ev = (*b)->PeerEvents().Pop(ctx);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, PeerEventType::PeerDisconnected);
}

// The DHT steps of Start and Stop: a started node joins the DHT through the
// bootstrap peer it is given, reports "dht_ready" once its table holds a peer,
// and a stop during the wait before the first cycle runs no cycle.
TEST(Node, JoinsTheDhtThroughItsBootstrapPeer) {
  if (!inPrivateNetns()) GTEST_SKIP() << "runs only inside scripts/netns.sh";
  testutil::LogCapture logs;
  NodeOptions o = quiet();
  // The first node of this small network has nobody to join, so it gets an empty list. Its table
  // can fill only once a connects to it.
  o.bootstrapPeers = std::vector<std::string>{};
  // An hour is far longer than the test, so an advertise or find line in the log could only come
  // from a cycle that Stop let through.
  o.dhtLoop.firstCycle = std::chrono::hours(1);
  o.privateReachability = false;  // the bootstrap node must serve the DHT
  auto boot = NewNode(0, std::nullopt, o);
  ASSERT_TRUE(boot);
  ASSERT_TRUE((*boot)->Start());
  // a peer that does not exist, and one that does
  o.bootstrapPeers = {{"/ip4/127.0.0.1/tcp/1/p2p/" + somePeer(7).ToString(), (*boot)->GetFullAddr()}};
  // The options are reused, so a has the same one-hour wait and serves the DHT too, which lets
  // boot take it into its table. The peer that does not exist comes first in the list and must not
  // keep a from reaching boot.
  auto a = NewNode(0, std::nullopt, o);
  ASSERT_TRUE(a);
  // The DHT is made by Start, not by NewNode, so callers get a null pointer until then.
  EXPECT_FALSE((*a)->GetConnectionInfo().DHTReady);
  EXPECT_EQ((*a)->DHT(), nullptr);
  ASSERT_TRUE((*a)->Start());
  ASSERT_NE((*a)->DHT(), nullptr);
  EXPECT_TRUE(logs.Contains("DHT started for internet-wide discovery"));
  EXPECT_TRUE(testutil::WaitFor([&] { return logs.Contains("DHT: connected to bootstrap peer " + (*boot)->IDText()); }));
  EXPECT_TRUE(testutil::WaitFor(
      [&] { return logs.Contains("DHT: failed to connect bootstrap peer " + somePeer(7).ToString() + ": "); }));
  for (auto* n : {a->get(), boot->get()})
    EXPECT_TRUE(testutil::WaitFor([&] { return n->GetConnectionInfo().DHTReady; })) << n->IDText();
  EXPECT_NE((*a)->GetConnectionInfo().ToJSON().find("\"dht_ready\":true"), std::string::npos);

  // Both nodes are still in their one-hour wait, so Stop has to interrupt it and not sit it out.
  EXPECT_TRUE((*a)->Stop());
  EXPECT_TRUE((*boot)->Stop());
  EXPECT_FALSE(logs.Contains("DHT: advertise error")) << "a cycle ran during the first wait";
  EXPECT_FALSE(logs.Contains("DHT: find peers error"));
  // the closed DHT no longer serves
  auto p = (*a)->Host().Protocols();
  // The host can still be asked after Stop, and the Kademlia protocol must be gone from its
  // handlers.
  EXPECT_EQ(std::find(p.begin(), p.end(), std::string("/ipfs/kad/1.0.0")), p.end());
}

// A DHT that cannot start leaves the node running without it.
TEST(Node, StartsWithoutADhtThatCannotStart) {
  if (!inPrivateNetns()) GTEST_SKIP() << "runs only inside scripts/netns.sh";
  testutil::LogCapture logs;
  NodeOptions o = quiet();
  // A bucket size of 0 makes creating the DHT fail, which gives the error without any network
  // trouble.
  o.dhtBucketSize = 0;
  auto n = NewNode(0, std::nullopt, o);
  ASSERT_TRUE(n);
  // Start still succeeds: the failure is only logged as a warning. DHT() then stays null, and the
  // status and Stop below have to cope with that.
  EXPECT_TRUE((*n)->Start());
  EXPECT_TRUE(logs.Contains("warning: DHT start failed: create DHT: "));
  EXPECT_FALSE(logs.Contains("DHT started for internet-wide discovery"));
  EXPECT_EQ((*n)->DHT(), nullptr);
  EXPECT_FALSE((*n)->GetConnectionInfo().DHTReady);
  EXPECT_TRUE((*n)->Stop());
}
