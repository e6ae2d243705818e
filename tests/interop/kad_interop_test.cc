// Our DHT against a local "public DHT" of js-libp2p nodes (@libp2p/kad-dht in
// server mode, kad_peers.mjs), all on loopback in the test's own namespace: our
// lookups answered by js servers, js finding the provider record we published
// (from server and from client mode), and js queries answered by our server.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/context.h"
#include "js_peer.h"
#include "libp2p/host.h"
#include "libp2p/kad/kad.h"
#include "testutil/testutil.h"

namespace velkaris::interop {
namespace {

using namespace std::chrono_literals;
using libp2p::Multiaddr;
using libp2p::PeerId;
namespace kad = libp2p::kad;

struct JsNode {
  PeerId id;
  Multiaddr addr;  // with /p2p
};

class KadInterop : public ::testing::Test {
 protected:
  void startCluster(int servers) {
    auto p = JsPeer::StartScript("kad_peers.mjs", {"--servers", std::to_string(servers)}, 180s);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    js = std::move(*p);
    auto n = js->Command("nodes", Json::object());
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    for (const auto& j : n->at("nodes")) nodes.push_back(parse(j));
  }

  static JsNode parse(const Json& j) {
    JsNode n;
    n.id = *PeerId::Parse(j.at("peerId").get<std::string>());
    n.addr = *Multiaddr::Parse(j.at("addrs").at(0).get<std::string>());
    return n;
  }

  void startOurs(kad::ModeSetting mode) {
    libp2p::HostOptions o;
    o.listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
    auto h = libp2p::NewHost(std::move(o));
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    host = std::move(*h);
    kad::DhtOptions d;
    d.mode = mode;
    auto k = kad::NewDht(*host, d);
    ASSERT_TRUE(k.has_value()) << k.error().Text();
    dht = std::move(*k);
  }

  void joinVia(const JsNode& n) {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 20s);
    Multiaddr bare = n.addr.WithoutPeerId();
    ASSERT_TRUE(host->Connect(ctx, n.id, std::span<const Multiaddr>(&bare, 1)));
    ASSERT_TRUE(testutil::WaitFor([&] { return dht->RoutingTableSize() > 0; }, 20s));
    ASSERT_TRUE(dht->Bootstrap(base::Context::WithTimeout(base::Context::Background(), 60s)));
  }

  Json command(const std::string& op, Json fields) {
    auto r = js->Command(op, std::move(fields));
    EXPECT_TRUE(r.has_value()) << op << ": " << (r ? "" : r.error().Text()) << "\n" << js->Log();
    return r ? *r : Json::object();
  }

  bool jsTableHas(int node, const PeerId& id) {
    auto t = command("table", {{"node", node}});
    for (const auto& p : t.value("peers", Json::array()))
      if (p.get<std::string>() == id.ToString()) return true;
    return false;
  }

  void TearDown() override {
    if (dht) dht->Close();
    if (host) (void)host->Close();
  }

  std::unique_ptr<JsPeer> js;
  std::vector<JsNode> nodes;
  std::unique_ptr<libp2p::Host> host;
  std::unique_ptr<kad::Dht> dht;
};

TEST_F(KadInterop, JsServersAnswerOurLookups) {
  // a cluster that did not start leaves no node to use
  ASSERT_NO_FATAL_FAILURE(startCluster(20));
  ASSERT_NO_FATAL_FAILURE(startOurs(kad::ModeSetting::Client));
  // we know only node 0; the chain of js tables leads to the rest
  ASSERT_NO_FATAL_FAILURE(joinVia(nodes[0]));
  auto ctx = [] { return base::Context::WithTimeout(base::Context::Background(), 60s); };

  // FIND_NODE: the k nearest of a 20-node network are all of them
  auto closest = dht->GetClosestPeers(ctx(), nodes[13].id.ToBytes());
  ASSERT_TRUE(closest.has_value()) << closest.error().Text();
  std::set<PeerId> got, want;
  for (const auto& p : *closest) {
    got.insert(p.id);
    EXPECT_FALSE(p.addrs.empty()) << p.id.ToString();
  }
  for (const auto& n : nodes) want.insert(n.id);
  EXPECT_EQ(got, want);

  auto far = dht->FindPeer(ctx(), nodes[19].id);
  ASSERT_TRUE(far.has_value()) << far.error().Text();
  EXPECT_NE(std::find(far->addrs.begin(), far->addrs.end(), nodes[19].addr.WithoutPeerId()), far->addrs.end());

  // GET_PROVIDERS: a record that js node 7 published
  auto provided = command("provide", {{"node", 7}, {"ns", "velkaris-kad-interop"}});
  EXPECT_GT(provided.value("sent", 0), 0) << provided.dump();
  std::vector<kad::AddrInfo> providers;
  auto s = dht->FindProviders(ctx(), kad::ProviderKey("velkaris-kad-interop"), 5, [&](const kad::AddrInfo& p) {
    providers.push_back(p);
    return p.id != nodes[7].id;
  });
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  ASSERT_FALSE(providers.empty());
  EXPECT_EQ(providers.back().id, nodes[7].id);
  EXPECT_FALSE(providers.back().addrs.empty());
  EXPECT_EQ(dht->Stats().malformed, 0u);
}

class KadInteropModes : public KadInterop, public ::testing::WithParamInterface<kad::ModeSetting> {};

TEST_P(KadInteropModes, JsFindsTheRecordWePublished) {
  // a cluster that did not start leaves no node to use
  ASSERT_NO_FATAL_FAILURE(startCluster(20));
  ASSERT_NO_FATAL_FAILURE(startOurs(GetParam()));
  ASSERT_NO_FATAL_FAILURE(joinVia(nodes[0]));
  const std::string ns = "velkaris-kad-provide";
  ASSERT_TRUE(dht->Provide(base::Context::WithTimeout(base::Context::Background(), 60s),
                           kad::ProviderKey(ns)));
  // a node far along the chain looks it up
  auto found = command("findProviders", {{"node", 15}, {"ns", ns}, {"want", host->ID().ToString()}});
  bool seen = false;
  for (const auto& p : found.value("providers", Json::array())) {
    if (p.at("peerId").get<std::string>() != host->ID().ToString()) continue;
    seen = true;
    std::vector<std::string> addrs = p.at("addrs").get<std::vector<std::string>>();
    EXPECT_FALSE(addrs.empty());
    for (const auto& a : host->Addrs())
      EXPECT_NE(std::find(addrs.begin(), addrs.end(), a.ToString()), addrs.end()) << a.ToString();
  }
  EXPECT_TRUE(seen) << found.dump() << "\n" << js->Log();

  // only a server is taken into js routing tables
  if (GetParam() == kad::ModeSetting::Server) {
    EXPECT_TRUE(testutil::WaitFor([&] { return jsTableHas(0, host->ID()); }, 20s));
  } else {
    // (js's peer store does list the protocol for us: it notes what a peer opens
    // to it, and we asked node 0; its routing table goes by identify instead)
    EXPECT_FALSE(jsTableHas(0, host->ID()));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, KadInteropModes,
                         ::testing::Values(kad::ModeSetting::Server, kad::ModeSetting::Client),
                         [](const auto& info) {
                           return info.param == kad::ModeSetting::Server ? "Server" : "Client";
                         });

TEST_F(KadInterop, OurServerAnswersJsQueries) {
  // two js servers behind us, and two js nodes that know nobody but us: a server
  // that provides, and a client that asks
  // a cluster that did not start leaves no node to use
  ASSERT_NO_FATAL_FAILURE(startCluster(2));
  ASSERT_NO_FATAL_FAILURE(startOurs(kad::ModeSetting::Server));
  ASSERT_NO_FATAL_FAILURE(joinVia(nodes[1]));
  auto provider = parse(command("spawn", {{"server", true}}));
  auto asker = parse(command("spawn", {{"server", false}}));
  int providerNode = 2, askerNode = 3;
  Multiaddr ours = host->Addrs().at(0).WithPeerId(host->ID());
  command("dial", {{"node", providerNode}, {"addr", ours.ToString()}});
  command("dial", {{"node", askerNode}, {"addr", ours.ToString()}});
  ASSERT_TRUE(testutil::WaitFor([&] { return jsTableHas(askerNode, host->ID()); }, 20s));
  ASSERT_TRUE(testutil::WaitFor([&] {
    auto peers = dht->RoutingTablePeers();
    return std::find(peers.begin(), peers.end(), provider.id) != peers.end();
  }, 20s));
  auto peers = dht->RoutingTablePeers();
  EXPECT_EQ(std::find(peers.begin(), peers.end(), asker.id), peers.end()) << "a js client entered our table";

  // FIND_NODE: the asker can reach node 0 only through our answer
  auto fp = command("findPeer", {{"node", askerNode}, {"peer", nodes[0].id.ToString()}});
  EXPECT_EQ(fp.value("peerId", ""), nodes[0].id.ToString()) << fp.dump();
  auto closest = command("closest", {{"node", askerNode}, {"peer", nodes[0].id.ToString()}});
  std::set<std::string> ids;
  for (const auto& p : closest.value("peers", Json::array())) ids.insert(p.at("peerId").get<std::string>());
  EXPECT_TRUE(ids.count(host->ID().ToString())) << closest.dump();
  EXPECT_TRUE(ids.count(nodes[0].id.ToString())) << closest.dump();

  // ADD_PROVIDER from js reaches our store
  const std::string ns = "velkaris-kad-served";
  auto key = kad::ProviderKey(ns);
  command("provide", {{"node", providerNode}, {"ns", ns}});
  ASSERT_TRUE(testutil::WaitFor([&] {
    for (const auto& p : dht->LocalProviders(key, 10))
      if (p.id == provider.id && !p.addrs.empty()) return true;
    return false;
  }, 20s));

  // GET_PROVIDERS: with the provider and the other js servers gone, only our
  // store can still name it
  for (int n : {0, 1, providerNode}) command("stop", {{"node", n}});
  auto found = command("findProviders", {{"node", askerNode}, {"ns", ns}, {"want", provider.id.ToString()}});
  bool seen = false;
  for (const auto& p : found.value("providers", Json::array()))
    if (p.at("peerId").get<std::string>() == provider.id.ToString()) seen = !p.at("addrs").empty();
  EXPECT_TRUE(seen) << found.dump();
  auto st = dht->Stats();
  EXPECT_EQ(st.malformed + st.badKeys + st.unsupported + st.spoofedProviders, 0u);
}

}  // namespace
}  // namespace velkaris::interop
