// The DHT's pieces without a network: the message codec, keyspace arithmetic,
// the routing table, the provider store on a manual clock, and the lookup's
// stopping rule on a simulated network held in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "libp2p/kad/key.h"
#include "libp2p/kad/message.h"
#include "libp2p/kad/provider_store.h"
#include "libp2p/kad/query.h"
#include "libp2p/kad/routing_table.h"
#include "libp2p/varint.h"

namespace velkaris::libp2p::kad {
namespace {

using namespace std::chrono_literals;

Bytes hex(std::string_view s) { return *FromHex(s); }

// The spec key's Ed25519 ID (12D3KooWBtg3...R3pq) as multihash bytes.
const char kPeerHex[] = "0024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";

PeerId peerFrom(uint64_t n) {
  Bytes mh = {0x12, 0x20};
  std::mt19937_64 rng(n * 7919 + 1);
  for (int i = 0; i < 4; ++i) {
    uint64_t r = rng();
    for (int j = 0; j < 8; ++j) mh.push_back(static_cast<uint8_t>(r >> (8 * j)));
  }
  return *PeerId::FromBytes(mh);
}

Multiaddr ma(const char* text) { return *Multiaddr::Parse(text); }

// ---- codec ----

TEST(KadMessage, EncodesTheWireBytes) {
  PeerId p = *PeerId::FromBytes(hex(kPeerHex));
  struct Case {
    const char* name;
    Message m;
    std::string want;
  };
  Message find;
  find.type = MessageType::FindNode;
  find.key = {1, 2};
  Message put;  // type 0 is proto3's default: absent
  put.key = {9};
  Message withPeer;
  withPeer.type = MessageType::GetProviders;
  withPeer.providerPeers.push_back(WirePeer{p, {ma("/ip4/127.0.0.1/tcp/4001")}, ConnectionType::Connected});
  Message neg;
  neg.type = MessageType::Ping;
  neg.clusterLevelRaw = -1;
  const Case cases[] = {
      {"find node", find, "080412020102"},
      {"put value omits type", put, "120109"},
      // 4a: field 9, then Peer{id=1, addrs=2, connection=3}
      {"provider peer", withPeer,
       std::string("08034a340a26") + kPeerHex + "1208047f000001060fa11801"},
      // int32 -1 goes out as ten bytes
      {"negative cluster level", neg, "080550ffffffffffffffffff01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToHex(EncodeMessage(c.m)), c.want);
    auto back = DecodeMessage(hex(c.want));
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(back->type, c.m.type);
    EXPECT_EQ(back->key, c.m.key);
    EXPECT_EQ(back->clusterLevelRaw, c.m.clusterLevelRaw);
    EXPECT_EQ(back->providerPeers, c.m.providerPeers);
  }
}

TEST(KadMessage, RoundTripsEveryField) {
  Message m;
  m.type = MessageType::GetValue;
  m.key = {0xaa, 0xbb};
  m.record = Record{{1}, {2, 3}, "2024-01-01T00:00:00Z"};
  for (int i = 0; i < 3; ++i)
    m.closerPeers.push_back(WirePeer{peerFrom(i), {ma("/ip4/10.0.0.1/tcp/1"), ma("/ip6/::1/udp/2/quic-v1")},
                                     ConnectionType::CanConnect});
  m.providerPeers.push_back(WirePeer{peerFrom(9), {}, ConnectionType::NotConnected});
  Bytes frame = EncodeMessageFrame(m);
  auto len = DecodeUvarint(frame);
  ASSERT_EQ(len.status, VarintStatus::Ok);
  EXPECT_EQ(len.value + len.length, frame.size());
  auto back = DecodeMessage(ByteView(frame).subspan(len.length));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->record, m.record);
  EXPECT_EQ(back->closerPeers, m.closerPeers);
  EXPECT_EQ(back->providerPeers, m.providerPeers);
  EXPECT_EQ(back->droppedPeers + back->droppedAddrs, 0u);
}

TEST(KadMessage, CapsAndDropsWhatItCannotUse) {
  // one peer with a bad ID, one with 40 addresses of which one is unreadable, then
  // thousands of peers: the message keeps at most its caps and counts the rest
  std::string body = "0804";
  auto peerField = [](const Bytes& id, const std::vector<Bytes>& addrs) {
    Bytes inner = {0x0a};
    AppendUvarint(inner, id.size());
    Append(inner, id);
    for (const auto& a : addrs) {
      inner.push_back(0x12);
      AppendUvarint(inner, a.size());
      Append(inner, a);
    }
    Bytes out = {0x42};
    AppendUvarint(out, inner.size());
    Append(out, inner);
    return ToHex(out);
  };
  body += peerField({0x99, 0x01, 0x00}, {});
  std::vector<Bytes> addrs(39, ma("/ip4/1.2.3.4/tcp/5").ToBytes());
  addrs.insert(addrs.begin(), Bytes{0xff, 0xff, 0x03});
  body += peerField(peerFrom(1).ToBytes(), addrs);
  for (int i = 0; i < 3000; ++i) body += peerField(peerFrom(100 + i).ToBytes(), {});
  auto m = DecodeMessage(hex(body));
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->closerPeers.size(), kMaxWirePeers);
  EXPECT_EQ(m->closerPeers[0].id, peerFrom(1));
  EXPECT_EQ(m->closerPeers[0].addrs.size(), kMaxPeerAddrs);
  EXPECT_EQ(m->droppedPeers, 1u + 3001u - kMaxWirePeers);
  EXPECT_EQ(m->droppedAddrs, 1u + 39u - kMaxPeerAddrs);
}

TEST(KadMessage, RefusesBrokenInput) {
  struct Case {
    const char* name;
    Bytes data;
  };
  Bytes huge(kMaxMessageSize + 1, 0);
  const Case cases[] = {
      {"truncated key", hex("1205aa")},
      {"field zero", hex("0001")},
      {"group wire type", hex("0b")},
      {"peer list entry that is not protobuf", hex("4203ffffff")},
      {"over 4 MiB", huge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DecodeMessage(c.data).has_value());
  }
}

// ---- keyspace ----

TEST(KadKey, DistanceAndPrefix) {
  KadId zero{}, one{}, top{};
  one[31] = 1;
  top[0] = 0x80;
  EXPECT_EQ(CommonPrefixLen(zero, zero), 256);
  EXPECT_EQ(CommonPrefixLen(zero, one), 255);
  EXPECT_EQ(CommonPrefixLen(zero, top), 0);
  KadId mid{};
  mid[1] = 0x10;  // bit 11
  EXPECT_EQ(CommonPrefixLen(zero, mid), 11);
  EXPECT_TRUE(Nearer(one, top, zero));
  EXPECT_FALSE(Nearer(top, one, zero));
  EXPECT_FALSE(Nearer(one, one, zero));
  EXPECT_EQ(Distance(top, one)[0], 0x80);
  EXPECT_EQ(Distance(top, one)[31], 1);
  // positions are SHA-256 of the key bytes
  EXPECT_EQ(ToHex(KeyOf(AsBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(KadKey, ProviderKeyOfAString) {
  EXPECT_EQ(ToHex(ProviderKey("example-namespace")),
            "122062bf0df458acf2d71be55525a989746fd01f66b897154b4edc0d3fcb0a73f168");
  EXPECT_EQ(CidV1RawText("example-namespace"), "bafkreidcx4g7iwfm6llrxzkvewuys5dp2apwnoexcvfu5xanh7fqu47rna");
  EXPECT_EQ(ToHex(CidV1Raw("example-namespace")).substr(0, 8), "01551220");
}

// ---- routing table ----

TEST(KadRoutingTable, AdmitsRefreshesAndKeepsFullBuckets) {
  PeerId self = peerFrom(0);
  RoutingTable t(self, 20, 1h);
  auto now = base::Clock::now();
  EXPECT_EQ(t.Add(self, now), RoutingTable::AddResult::Self);
  // bucket 0 holds the peers whose first bit differs from ours: about half
  std::vector<PeerId> far;
  for (uint64_t i = 1; far.size() < 22; ++i) {
    PeerId p = peerFrom(i);
    if (CommonPrefixLen(KeyOf(p), KeyOf(self)) == 0) far.push_back(p);
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(t.Add(far[i], now), RoutingTable::AddResult::Added);
  EXPECT_EQ(t.Add(far[3], now + 1s), RoutingTable::AddResult::Refreshed);
  EXPECT_EQ(t.Add(far[20], now + 1s), RoutingTable::AddResult::Full);
  EXPECT_FALSE(t.Contains(far[20]));
  // a place freed by a peer that failed goes to the next newcomer
  EXPECT_TRUE(t.Remove(far[5]));
  EXPECT_EQ(t.Add(far[20], now + 2s), RoutingTable::AddResult::Added);
  // a peer silent for longer than staleAfter gives way; the refreshed one stays
  EXPECT_EQ(t.Add(far[21], now + 2h), RoutingTable::AddResult::Added);
  EXPECT_TRUE(t.Contains(far[3]));
  EXPECT_EQ(t.Size(), 20u);
  EXPECT_EQ(t.MaxCommonPrefix(), 0);
}

TEST(KadRoutingTable, NearestIsSortedByXor) {
  PeerId self = peerFrom(0);
  RoutingTable t(self, 20, 1h);
  std::vector<PeerId> all;
  for (uint64_t i = 1; i <= 300; ++i) {
    if (t.Add(peerFrom(i), base::Clock::now()) == RoutingTable::AddResult::Added) all.push_back(peerFrom(i));
  }
  KadId target = KeyOf(peerFrom(5000));
  std::sort(all.begin(), all.end(),
            [&](const PeerId& a, const PeerId& b) { return Nearer(KeyOf(a), KeyOf(b), target); });
  all.resize(20);
  EXPECT_EQ(t.Nearest(target, 20), all);
}

// ---- provider store ----

struct ManualClock {
  base::TimePoint now = base::TimePoint{} + 1000h;
  ProviderStore::Clock fn() {
    return [this] { return now; };
  }
};

TEST(KadProviderStore, RecordsAndAddressesExpire) {
  ManualClock clock;
  ProviderStore s({}, clock.fn());
  Bytes key = ProviderKey("k");
  std::vector<Multiaddr> addrs = {ma("/ip4/1.2.3.4/tcp/1")};
  EXPECT_EQ(s.Add(key, peerFrom(1), addrs), ProviderStore::AddResult::Added);
  clock.now += 23h;
  EXPECT_EQ(s.Add(key, peerFrom(2), addrs), ProviderStore::AddResult::Added);
  clock.now += 2h;  // peer 1: 25 h, past its addresses' day; peer 2: 2 h
  auto got = s.Get(key, 10);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, peerFrom(2));  // most recently announced first
  EXPECT_EQ(got[0].addrs, addrs);
  EXPECT_EQ(got[1].id, peerFrom(1));
  EXPECT_TRUE(got[1].addrs.empty());
  clock.now += 23h;  // peer 1 at 48 h: gone
  got = s.Get(key, 10);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, peerFrom(2));
  // announcing again renews the record
  EXPECT_EQ(s.Add(key, peerFrom(2), addrs), ProviderStore::AddResult::Refreshed);
  clock.now += 47h;
  EXPECT_EQ(s.Get(key, 10).size(), 1u);
  clock.now += 1h;
  s.Sweep();
  EXPECT_EQ(s.Keys(), 0u);
  EXPECT_EQ(s.Records(), 0u);
}

TEST(KadProviderStore, StaysWithinItsCaps) {
  ManualClock clock;
  ProviderStoreOptions o;
  o.maxProvidersPerKey = 3;
  o.maxKeysPerProvider = 2;
  o.maxKeys = 4;
  o.maxAddrsPerProvider = 2;
  ProviderStore s(o, clock.fn());
  std::vector<Multiaddr> many(5, ma("/ip4/1.2.3.4/tcp/1"));
  // a full key: the least recently announced provider gives way
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(s.Add(ProviderKey("a"), peerFrom(i), many), ProviderStore::AddResult::Added);
    clock.now += 1s;
  }
  auto got = s.Get(ProviderKey("a"), 10);
  ASSERT_EQ(got.size(), 3u);
  for (const auto& g : got) {
    EXPECT_NE(g.id, peerFrom(1));
    EXPECT_EQ(g.addrs.size(), 2u);
  }
  // one provider cannot take more than its share of keys
  EXPECT_EQ(s.Add(ProviderKey("b"), peerFrom(2), many), ProviderStore::AddResult::Added);
  EXPECT_EQ(s.Add(ProviderKey("c"), peerFrom(2), many), ProviderStore::AddResult::ProviderFull);
  // nor can new keys grow the store past its size; expired ones make room
  EXPECT_EQ(s.Add(ProviderKey("c"), peerFrom(5), many), ProviderStore::AddResult::Added);
  EXPECT_EQ(s.Add(ProviderKey("d"), peerFrom(6), many), ProviderStore::AddResult::Added);
  EXPECT_EQ(s.Add(ProviderKey("e"), peerFrom(7), many), ProviderStore::AddResult::KeysFull);
  clock.now += 49h;
  EXPECT_EQ(s.Add(ProviderKey("e"), peerFrom(7), many), ProviderStore::AddResult::Added);
  EXPECT_EQ(s.Keys(), 1u);
}

// ---- the lookup on a simulated network ----

// A network of peers with Kademlia-like tables: each knows its own nearest peers
// and a few random ones, and answers with its k nearest to the key.
class SimNet : public QueryNet {
 public:
  SimNet(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    for (size_t i = 0; i < n; ++i) peers.push_back(peerFrom(seed * 100000 + i));
    for (const auto& p : peers) keys[p] = KeyOf(p);
    for (const auto& p : peers) {
      std::vector<PeerId> others;
      for (const auto& q : peers)
        if (q != p) others.push_back(q);
      auto self = keys[p];
      std::sort(others.begin(), others.end(),
                [&](const PeerId& a, const PeerId& b) { return Nearer(keys[a], keys[b], self); });
      std::vector<PeerId> t(others.begin(), others.begin() + 8);
      for (int j = 0; j < 8; ++j) t.push_back(others[rng() % others.size()]);
      tables[p] = t;
    }
  }

  base::Result<Message> Request(const base::Context& ctx, const AddrInfo& peer,
                                const Message& req) override {
    {
      std::lock_guard lock(mu);
      asked[peer.id]++;
    }
    if (silent.count(peer.id)) return base::Fail("no answer", base::Kind::DeadlineExceeded);
    if (hanging.count(peer.id)) {
      ctx.Wait();
      return base::Fail(ctx.Err());
    }
    auto found = tables.find(peer.id);
    if (found == tables.end()) return base::Fail("unreachable", base::Kind::Closed);
    Message resp;
    resp.type = req.type;
    auto target = KeyOf(req.key);
    auto t = found->second;
    std::sort(t.begin(), t.end(),
              [&](const PeerId& a, const PeerId& b) { return Nearer(keys.at(a), keys.at(b), target); });
    for (size_t i = 0; i < t.size() && i < 20; ++i) resp.closerPeers.push_back(WirePeer{t[i], {}, {}});
    if (flooders.count(peer.id))
      for (int i = 0; i < 5000; ++i) resp.closerPeers.push_back(WirePeer{peerFrom(900000 + i), {}, {}});
    if (liars.count(peer.id)) resp.closerPeers.push_back(WirePeer{me, {}, {}});
    return resp;
  }

  std::vector<PeerId> trueNearest(const KadId& target, size_t k, const std::set<PeerId>& except = {}) {
    std::vector<PeerId> all;
    for (const auto& p : peers)
      if (!except.count(p)) all.push_back(p);
    std::sort(all.begin(), all.end(),
              [&](const PeerId& a, const PeerId& b) { return Nearer(KeyOf(a), KeyOf(b), target); });
    all.resize(k);
    return all;
  }

  std::vector<AddrInfo> seedsFrom(size_t first, size_t n) {
    std::vector<AddrInfo> out;
    for (size_t i = first; i < first + n; ++i) out.push_back(AddrInfo{peers[i], {}});
    return out;
  }

  PeerId me = peerFrom(424242);
  std::vector<PeerId> peers;
  std::map<PeerId, KadId> keys;  // written only before the lookup runs
  std::map<PeerId, std::vector<PeerId>> tables;
  std::set<PeerId> silent, hanging, flooders, liars;
  std::mutex mu;
  std::map<PeerId, int> asked;
};

std::vector<PeerId> ids(const std::vector<AddrInfo>& v) {
  std::vector<PeerId> out;
  for (const auto& a : v) out.push_back(a.id);
  return out;
}

TEST(KadQuery, EndsOnTheNearestAnsweredPeers) {
  struct Case {
    const char* name;
    int silent;    // of the 20 true nearest, how many never answer
    bool flood;    // some peers answer with 5000 closer peers
    bool liars;    // some peers name us among their closer peers
  };
  const Case cases[] = {
      {"every peer answers", 0, false, false},
      {"some of the nearest are silent", 5, false, false},
      {"floods and answers naming us", 0, true, true},
  };
  uint64_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimNet net(300, seed++);
    Message req;
    req.type = MessageType::FindNode;
    req.key = peerFrom(777).ToBytes();
    auto target = KeyOf(req.key);
    auto nearest = net.trueNearest(target, 20);
    for (int i = 0; i < c.silent; ++i) net.silent.insert(nearest[i * 3]);
    if (c.flood || c.liars) {
      for (size_t i = 0; i < net.peers.size(); i += 3) {
        if (c.flood) net.flooders.insert(net.peers[i]);
        if (c.liars) net.liars.insert(net.peers[i]);
      }
    }
    std::atomic<int> answers{0};
    auto r = RunQuery(base::Context::Background(), net, net.me, req, net.seedsFrom(0, 20), {},
                      [&](const AddrInfo&, const Message&) {
                        answers++;
                        return true;
                      });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(ids(r->closest), net.trueNearest(target, 20, net.silent));
    // the flood's unknown peers cannot be reached; only its k nearest were tried
    if (!c.flood) {
      EXPECT_EQ(r->failed, static_cast<size_t>(c.silent));
    }
    // answers that land after the end are not handed to the caller
    EXPECT_LE(answers.load(), static_cast<int>(r->asked - r->failed));
    EXPECT_GE(answers.load(), static_cast<int>(r->closest.size()));
    // a lookup is a walk, not a flood: far from all 300, and nobody twice
    EXPECT_LT(r->asked, 150u);
    for (const auto& [p, n] : net.asked) EXPECT_EQ(n, 1) << p.ToString();
    EXPECT_FALSE(net.asked.count(net.me));
  }
}

TEST(KadQuery, StopsWhenTheCallerHasEnoughAndCancelsTheRest) {
  SimNet net(100, 42);
  // half the network hangs until cancelled: the query must not wait for them
  for (size_t i = 0; i < net.peers.size(); i += 2) net.hanging.insert(net.peers[i]);
  Message req;
  req.type = MessageType::GetProviders;
  req.key = ProviderKey("x");
  int calls = 0;
  auto r = RunQuery(base::Context::Background(), net, net.me, req, net.seedsFrom(0, 20), {},
                    [&](const AddrInfo&, const Message&) { return ++calls < 3; });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(calls, 3);
}

TEST(KadQuery, EmptyAndCancelled) {
  SimNet net(50, 7);
  Message req;
  req.type = MessageType::FindNode;
  req.key = {1};
  auto none = RunQuery(base::Context::Background(), net, net.me, req, {}, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->closest.empty());
  for (const auto& p : net.peers) net.hanging.insert(p);
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 100ms);
  auto r = RunQuery(ctx, net, net.me, req, net.seedsFrom(0, 10), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::Kind::DeadlineExceeded));
}

}  // namespace
}  // namespace velkaris::libp2p::kad
