// Our nodes on a local "public DHT": 24 js-libp2p kad-dht servers in three Node
// processes (kad_peers.mjs, each a chain of eight, the chains joined), given to
// the nodes as their bootstrap peers. Two nodes without mDNS, one serving and one
// asking only, meet through the rendezvous, and a js node finds the provider
// record each of them published for the rendezvous string.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "js_peer.h"
#include "libp2p/kad/kad.h"
#include "p2p/node.h"
#include "testutil/testutil.h"

namespace velkaris::interop {
namespace {

using namespace std::chrono_literals;
using libp2p::Multiaddr;
using libp2p::PeerId;
namespace kad = libp2p::kad;

constexpr int kProcesses = 3;
constexpr int kPerProcess = 8;

class RendezvousInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < kProcesses; ++i) {
      auto p = JsPeer::StartScript("kad_peers.mjs", {"--servers", std::to_string(kPerProcess)}, 180s);
      ASSERT_TRUE(p.has_value()) << p.error().Text();
      auto n = (*p)->Command("nodes", Json::object());
      ASSERT_TRUE(n.has_value()) << n.error().Text();
      std::vector<std::string> addrs;
      for (const auto& j : n->at("nodes")) {
        auto ma = *Multiaddr::Parse(j.at("addrs").at(0).get<std::string>());
        addrs.push_back(ma.WithoutPeerId().WithPeerId(*PeerId::Parse(j.at("peerId").get<std::string>())).ToString());
      }
      // each chain's first node joins the previous chain's last
      if (i > 0) {
        auto d = (*p)->Command("dial", {{"node", 0}, {"addr", full.back()}});
        ASSERT_TRUE(d.has_value()) << d.error().Text();
      }
      full.insert(full.end(), addrs.begin(), addrs.end());
      js.push_back(std::move(*p));
    }
  }

  std::unique_ptr<p2p::Node> startNode(const std::vector<std::string>& bootstrap, bool asksOnly = false) {
    p2p::NodeOptions o;
    o.privateReachability = asksOnly;
    o.mdns = false;
    o.bootstrapPeers = bootstrap;
    o.dhtLoop.firstCycle = 500ms;
    o.dhtLoop.interval = 2s;
    // js refuses a burst of connections from one address: a node of the second
    // case may find its bootstrap peers busy at first
    o.bootstrapRetry = 2s;
    auto n = p2p::NewNode(0, std::nullopt, o);
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    if (!n) return nullptr;
    EXPECT_TRUE((*n)->Start());
    return std::move(*n);
  }

  // Whether js node `node` of process `proc` finds `who` among the providers of
  // the rendezvous string.
  bool jsFinds(int proc, int node, const PeerId& who) {
    auto r = js[proc]->Command("findProviders",
                               {{"node", node}, {"ns", std::string(p2p::kRendezvous)}, {"want", who.ToString()}});
    if (!r) return false;
    for (const auto& p : r->value("providers", Json::array()))
      if (p.at("peerId").get<std::string>() == who.ToString() && !p.at("addrs").empty()) return true;
    return false;
  }

  std::vector<std::unique_ptr<JsPeer>> js;
  std::vector<std::string> full;  // every js node's full address
};

TEST_F(RendezvousInterop, TwoNodesMeetThroughTheDht) {
  struct Case {
    const char* name;
    bool aAsksOnly, bAsksOnly;
  };
  // A serving node is in js tables, so the other's lookups may reach it before
  // the rendezvous does; two asking nodes can meet through the records only.
  const Case cases[] = {
      {"serving and asking", false, true},
      {"both asking", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::LogCapture logs;
    // each node knows three js nodes, none the same
    auto a = startNode({full[0], full[9], full[18]}, c.aAsksOnly);
    auto b = startNode({full[5], full[14], full[23]}, c.bAsksOnly);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->DHT()->CurrentMode(), c.aAsksOnly ? kad::Mode::Client : kad::Mode::Server);
    EXPECT_EQ(b->DHT()->CurrentMode(), kad::Mode::Client);
    EXPECT_TRUE(logs.Contains("DHT started for internet-wide discovery"));

    for (auto* n : {a.get(), b.get()})
      EXPECT_TRUE(testutil::WaitFor([&] { return n->GetConnectionInfo().DHTReady; }, 30s)) << n->IDText();
    EXPECT_TRUE(logs.Contains("DHT: connected to bootstrap peer "));
    ASSERT_TRUE(testutil::WaitFor([&] { return a->IsConnected(b->ID()) && b->IsConnected(a->ID()); }, 60s))
        << "a and b never met";
    if (c.aAsksOnly) {
      // the dialling task logs once its connect returned, a moment after the
      // connection shows; when both found each other at once, one dial may lose
      // the race to the other's connection and say so instead
      EXPECT_TRUE(testutil::WaitFor([&] {
        return logs.Contains("discovered peer " + b->IDText()) || logs.Contains("discovered peer " + a->IDText());
      }, 30s));
    }
    EXPECT_NE(a->GetConnectionInfo().ToJSON().find("\"dht_ready\":true"), std::string::npos);

    // a js node at the far end of a chain finds both records
    for (const auto* n : {a.get(), b.get()}) {
      EXPECT_TRUE(testutil::WaitFor([&] { return jsFinds(1, 3, n->ID()); }, 60s)) << n->IDText() << "\n"
                                                                                   << js[1]->Log();
    }
    for (auto* n : {a.get(), b.get()}) {
      auto st = n->DHT()->Stats();
      EXPECT_EQ(st.malformed + st.badKeys + st.unsupported, 0u);
    }
    (void)a->Stop();
    (void)b->Stop();
  }
}

TEST_F(RendezvousInterop, UnreachableBootstrapPeersAreLoggedAndLeaveTheDhtEmpty) {
  testutil::LogCapture logs;
  // a peer that does not listen, and one whose address does not name it
  const std::string silent = "/ip4/127.0.0.1/tcp/1/p2p/" + js[0]->Id().ToString();
  auto n = startNode({silent});
  ASSERT_TRUE(n);
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return logs.Contains("DHT: failed to connect bootstrap peer " + js[0]->Id().ToString() + ": "); },
      30s));
  EXPECT_FALSE(n->GetConnectionInfo().DHTReady);
  EXPECT_TRUE(testutil::WaitFor([&] { return logs.Contains("DHT: advertise error: "); }, 30s));
  (void)n->Stop();
}

// The public DHT's bootstrap peers have RSA identities ("Qm..." IDs): a js server
// with one is reached as a bootstrap peer and fills the routing table.
TEST_F(RendezvousInterop, JoinsThroughAnRsaBootstrapPeer) {
  testutil::LogCapture logs;
  auto spawned = js[2]->Command("spawn", {{"server", true}, {"rsa", true}});
  ASSERT_TRUE(spawned.has_value()) << spawned.error().Text() << "\n" << js[2]->Log();
  const std::string id = spawned->at("peerId").get<std::string>();
  ASSERT_TRUE(id.starts_with("Qm")) << id;
  int node = spawned->at("node").get<int>();
  ASSERT_TRUE(js[2]->Command("dial", {{"node", node}, {"addr", full.back()}}).has_value());
  auto ma = *Multiaddr::Parse(spawned->at("addrs").at(0).get<std::string>());
  auto n = startNode({ma.WithoutPeerId().WithPeerId(*PeerId::Parse(id)).ToString()});
  ASSERT_TRUE(n);
  EXPECT_TRUE(testutil::WaitFor([&] { return logs.Contains("DHT: connected to bootstrap peer " + id); }, 30s));
  EXPECT_TRUE(testutil::WaitFor([&] { return n->DHT()->RoutingTableSize() > 1; }, 30s));
  (void)n->Stop();
}

}  // namespace
}  // namespace velkaris::interop
