// Our DHT between our own hosts on loopback: several requests on one stream,
// refused input counted without harm, modes that follow reachability, and peers
// that stay silent or answer with lies.
#include <gtest/gtest.h>

#include <random>

#include "libp2p/host.h"
#include "libp2p/identify_msg.h"
#include "libp2p/kad/kad.h"
#include "libp2p/varint.h"
#include "testutil/testutil.h"

namespace velkaris::libp2p::kad {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Host> newHost() {
  HostOptions o;
  o.listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  auto h = NewHost(std::move(o));
  EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().Text());
  return std::move(*h);
}

std::unique_ptr<Dht> newDht(Host& h, ModeSetting mode, base::Duration requestTimeout = 10s) {
  DhtOptions o;
  o.mode = mode;
  o.requestTimeout = requestTimeout;
  auto d = NewDht(h, o);
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().Text());
  return std::move(*d);
}

base::Context limit(base::Duration d = 20s) { return base::Context::WithTimeout(base::Context::Background(), d); }

void connect(Host& from, Host& to) {
  auto addrs = to.Addrs();
  ASSERT_TRUE(from.Connect(limit(), to.ID(), addrs));
}

PeerId randomPeer(std::mt19937_64& rng) {
  Bytes mh = {0x12, 0x20};
  for (int i = 0; i < 32; ++i) mh.push_back(static_cast<uint8_t>(rng()));
  return *PeerId::FromBytes(mh);
}

// One answer, or nullopt when the stream ended or was reset.
std::optional<Message> readAnswer(Stream& s) {
  Bytes len;
  for (;;) {
    uint8_t b;
    auto n = s.Read(std::span<uint8_t>(&b, 1));
    if (!n || *n == 0) return std::nullopt;
    len.push_back(b);
    auto d = DecodeUvarint(len);
    if (d.status == VarintStatus::Ok) {
      Bytes body(d.value);
      if (!s.ReadFull(body)) return std::nullopt;
      auto m = DecodeMessage(body);
      if (!m) return std::nullopt;
      return *m;
    }
  }
}

Message request(MessageType t, Bytes key) {
  Message m;
  m.type = t;
  m.key = std::move(key);
  return m;
}

TEST(KadDht, AnswersSeveralRequestsOnOneStream) {
  auto a = newHost(), b = newHost(), c = newHost();
  auto da = newDht(*a, ModeSetting::Server);
  auto dc = newDht(*c, ModeSetting::Server);
  connect(*c, *a);
  ASSERT_TRUE(testutil::WaitFor([&] { return da->RoutingTableSize() == 1; }));
  connect(*b, *a);
  auto s = b->NewStream(limit(), a->ID(), kProtocol);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  const Bytes key = ProviderKey("several");
  Message add = request(MessageType::AddProvider, key);
  add.providerPeers.push_back(WirePeer{b->ID(), b->Addrs(), ConnectionType::Connected});
  add.providerPeers.push_back(WirePeer{c->ID(), c->Addrs(), ConnectionType::Connected});  // not the sender
  Message noAddrs = request(MessageType::AddProvider, ProviderKey("bare"));
  noAddrs.providerPeers.push_back(WirePeer{b->ID(), {}, ConnectionType::Connected});
  // all of it in one write: go reuses one stream for many requests
  Bytes all;
  for (const auto& m : {request(MessageType::Ping, {}), request(MessageType::FindNode, a->ID().ToBytes()),
                        request(MessageType::FindNode, c->ID().ToBytes()), add, noAddrs,
                        request(MessageType::GetProviders, key)})
    Append(all, EncodeMessageFrame(m));
  ASSERT_TRUE((*s)->Write(all));

  auto ping = readAnswer(**s);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->type, MessageType::Ping);
  // its own ID: a server names itself, as go's admission check expects
  auto self = readAnswer(**s);
  ASSERT_TRUE(self);
  ASSERT_EQ(self->closerPeers.size(), 1u);
  EXPECT_EQ(self->closerPeers[0].id, a->ID());
  EXPECT_EQ(self->closerPeers[0].addrs, a->Addrs());
  auto near = readAnswer(**s);
  ASSERT_TRUE(near);
  ASSERT_EQ(near->closerPeers.size(), 1u);
  EXPECT_EQ(near->closerPeers[0].id, c->ID());
  EXPECT_FALSE(near->closerPeers[0].addrs.empty());
  // the two ADD_PROVIDERs get no answer: the next one is GET_PROVIDERS'
  auto prov = readAnswer(**s);
  ASSERT_TRUE(prov);
  EXPECT_EQ(prov->type, MessageType::GetProviders);
  ASSERT_EQ(prov->providerPeers.size(), 1u);
  EXPECT_EQ(prov->providerPeers[0].id, b->ID());
  EXPECT_EQ(prov->providerPeers[0].addrs, b->Addrs());
  ASSERT_TRUE((*s)->CloseWrite());
  EXPECT_FALSE(readAnswer(**s));
  auto st = da->Stats();
  EXPECT_EQ(st.spoofedProviders, 1u);
  EXPECT_EQ(st.providersNoAddrs, 1u);
  EXPECT_TRUE(da->LocalProviders(ProviderKey("bare"), 10).empty());
}

TEST(KadDht, RefusesBadInputAndCountsIt) {
  auto a = newHost(), b = newHost();
  auto da = newDht(*a, ModeSetting::Server);
  connect(*b, *a);
  auto frame = [](const Message& m) { return EncodeMessageFrame(m); };
  Bytes tooLong = EncodeUvarint(kMaxMessageSize + 1);
  Bytes notProto = {0x02, 0xff, 0xff};
  struct Case {
    const char* name;
    Bytes data;
    uint64_t Counters::*counter;
  };
  const Case cases[] = {
      {"length over 4 MiB", tooLong, &Counters::oversized},
      {"not protobuf", notProto, &Counters::malformed},
      {"empty key", frame(request(MessageType::FindNode, {})), &Counters::badKeys},
      {"81-byte key", frame(request(MessageType::GetProviders, Bytes(81, 7))), &Counters::badKeys},
      {"put value", frame(request(MessageType::PutValue, {1})), &Counters::unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t before = da->Stats().*c.counter;
    auto s = b->NewStream(limit(), a->ID(), kProtocol);
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE((*s)->Write(c.data));
    EXPECT_FALSE(readAnswer(**s));  // the server ends the stream instead of answering
    EXPECT_EQ(da->Stats().*c.counter, before + 1);
  }
  // and goes on serving
  auto s = b->NewStream(limit(), a->ID(), kProtocol);
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->Write(frame(request(MessageType::FindNode, {1, 2, 3}))));
  auto m = readAnswer(**s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, MessageType::FindNode);
}

TEST(KadDht, ModeFollowsReachabilityAndSettings) {
  auto a = newHost(), b = newHost();
  auto da = newDht(*a, ModeSetting::Auto);
  auto db = newDht(*b, ModeSetting::Client);
  connect(*b, *a);
  auto served = [&] {
    auto p = a->Protocols();
    return std::find(p.begin(), p.end(), kProtocol) != p.end();
  };
  auto bSees = [&](bool listed) {
    return testutil::WaitFor([&] { return b->Peerstore().SupportsProtocol(a->ID(), kProtocol) == listed; });
  };
  // undetermined reachability serves
  EXPECT_EQ(da->CurrentMode(), Mode::Server);
  EXPECT_TRUE(served());
  EXPECT_TRUE(testutil::WaitFor([&] { return db->RoutingTableSize() == 1; }));
  EXPECT_EQ(da->RoutingTableSize(), 0u) << "a client entered the table";

  struct Step {
    const char* name;
    std::optional<ModeSetting> setting;
    std::optional<Reachability> reach;
    Mode want;
  };
  const Step steps[] = {
      {"private asks only", {}, Reachability::Private, Mode::Client},
      {"public serves", {}, Reachability::Public, Mode::Server},
      {"forced client", ModeSetting::Client, {}, Mode::Client},
      {"forced server while private", ModeSetting::Server, Reachability::Private, Mode::Server},
      {"back to auto while private", ModeSetting::Auto, {}, Mode::Client},
      {"undetermined again", {}, Reachability::Unknown, Mode::Server},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.setting) da->SetMode(*s.setting);
    if (s.reach) da->SetReachability(*s.reach);
    EXPECT_EQ(da->CurrentMode(), s.want);
    EXPECT_EQ(served(), s.want == Mode::Server);
    // connected peers learn the switch by identify push
    EXPECT_TRUE(bSees(s.want == Mode::Server));
  }
  da->SetReachability(Reachability::Private);
  auto s = b->NewStream(limit(), a->ID(), kProtocol);
  bool refused = !s.has_value();
  if (s) {
    (void)(*s)->Write(EncodeMessageFrame(request(MessageType::FindNode, {1})));
    refused = !readAnswer(**s);
  }
  EXPECT_TRUE(refused) << "a client answered a request";
}

TEST(KadDht, SurvivesSilentAndLyingPeers) {
  auto a = newHost(), silent = newHost(), liar = newHost();
  auto da = newDht(*a, ModeSetting::Client, 1s);
  // a peer that reads requests and never answers
  silent->SetStreamHandler(kProtocol, [](StreamPtr s) {
    Bytes buf(4096);
    while (true) {
      auto n = s->Read(buf);
      if (!n || *n == 0) return;
    }
  });
  // a peer that answers with us, unroutable addresses and thousands of peers
  const PeerId self = a->ID();
  liar->SetStreamHandler(kProtocol, [self](StreamPtr s) {
    while (auto req = readAnswer(*s)) {
      Message m;
      m.type = req->type;
      m.key = req->key;
      std::mt19937_64 rng(5);
      m.closerPeers.push_back(WirePeer{self, {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/1")}, {}});
      m.closerPeers.push_back(WirePeer{randomPeer(rng),
                                       {*Multiaddr::Parse("/ip4/0.0.0.0/tcp/1"),
                                        *Multiaddr::Parse("/ip4/224.0.0.251/tcp/1"),
                                        *Multiaddr::Parse("/ip6/::/tcp/1")},
                                       {}});
      for (int i = 0; i < 3000; ++i) m.closerPeers.push_back(WirePeer{randomPeer(rng), {}, {}});
      if (!s->Write(EncodeMessageFrame(m))) return;
    }
  });
  connect(*a, *silent);
  connect(*a, *liar);
  ASSERT_TRUE(testutil::WaitFor([&] { return da->RoutingTableSize() == 2; }));
  auto r = da->GetClosestPeers(limit(60s), ProviderKey("lies"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].id, liar->ID());
  auto st = da->Stats();
  EXPECT_GE(st.timeouts, 1u);
  EXPECT_GE(st.selfPointers, 1u);
  EXPECT_GE(st.unroutableAddrs, 3u);
  EXPECT_GE(st.droppedPeers, 3002u - kMaxWirePeers);
  // the silent peer lost its place; the liar answered, so it keeps it
  auto peers = da->RoutingTablePeers();
  EXPECT_EQ(std::find(peers.begin(), peers.end(), silent->ID()), peers.end());
  EXPECT_NE(std::find(peers.begin(), peers.end(), liar->ID()), peers.end());
}

}  // namespace
}  // namespace velkaris::libp2p::kad

namespace velkaris::libp2p::kad {
namespace {

TEST(KadDht, RepublishesOwnRecordsBeforeTheyLapse) {
  // one clock for both sides' records, moved by hand past the records' 48 hours
  auto now = std::make_shared<std::atomic<base::Duration::rep>>(0);
  auto clock = [now] { return base::TimePoint(base::Duration(now->load())); };
  auto a = newHost(), b = newHost();
  DhtOptions o;
  o.mode = ModeSetting::Server;
  o.clock = clock;
  o.refreshInterval = 100ms;
  auto da = NewDht(*a, o);
  auto db = NewDht(*b, o);
  ASSERT_TRUE(da && db);
  (*da)->Start();
  connect(*a, *b);
  ASSERT_TRUE(testutil::WaitFor([&] { return (*da)->RoutingTableSize() == 1; }));
  const Bytes key = ProviderKey("republished");
  ASSERT_TRUE((*da)->Provide(limit(), key));
  auto holds = [&](Dht& d) {
    for (const auto& p : d.LocalProviders(key, 10))
      if (p.id == a->ID()) return true;
    return false;
  };
  // one-way: b stores it after our write returned
  ASSERT_TRUE(testutil::WaitFor([&] { return holds(**db); }));
  *now += std::chrono::duration_cast<base::Duration>(std::chrono::hours(49)).count();
  // lapsed at 48 hours unless announced again: both copies come back
  EXPECT_TRUE(testutil::WaitFor([&] { return holds(**db) && holds(**da); }));
  (*da)->Close();
  (*db)->Close();
}

// Connections our lookups dialled close after the grace period unless something
// else holds them; the table keeps the peers, and a connection we already had
// (a bootstrap peer's) or one an application stream uses stays.
TEST(KadDht, ClosesIdleConnectionsItDialled) {
  auto boot = newHost(), far = newHost(), app = newHost(), kept = newHost(), asker = newHost();
  auto dboot = newDht(*boot, ModeSetting::Server);
  auto dfar = newDht(*far, ModeSetting::Server);
  auto dapp = newDht(*app, ModeSetting::Server);
  auto dkept = newDht(*kept, ModeSetting::Server);
  for (auto* h : {far.get(), app.get(), kept.get()}) connect(*h, *boot);
  ASSERT_TRUE(testutil::WaitFor([&] { return dboot->RoutingTableSize() == 3; }));
  // an application stream that stays open on app's connection
  std::atomic<bool> appOpen{false};
  app->SetStreamHandler("/velkaris-test/app/1", [&](StreamPtr s) {
    appOpen = true;
    uint8_t b;
    while (true) {
      auto n = s->Read(std::span<uint8_t>(&b, 1));
      if (!n || *n == 0) break;
    }
    (void)s->Close();
  });
  DhtOptions o;
  o.mode = ModeSetting::Client;
  // long enough that a busy machine opens the app stream well inside it
  o.idleConnGrace = 2s;
  o.keepConn = [id = kept->ID()](const PeerId& p) { return p == id; };
  auto d = NewDht(*asker, o);
  ASSERT_TRUE(d.has_value());
  connect(*asker, *boot);
  // its first peer starts a bootstrap run, which may find the others first
  ASSERT_TRUE(testutil::WaitFor([&] { return (*d)->RoutingTableSize() >= 1; }));
  std::mt19937_64 rng(3);
  ASSERT_TRUE((*d)->GetClosestPeers(limit(), randomPeer(rng).ToBytes()));
  for (auto* h : {far.get(), app.get(), kept.get()})
    ASSERT_EQ(asker->ConnectednessTo(h->ID()), Connectedness::Connected);
  auto s = asker->NewStream(limit(), app->ID(), "/velkaris-test/app/1");
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  ASSERT_TRUE((*s)->Write(Bytes{1}));
  ASSERT_TRUE(testutil::WaitFor([&] { return appOpen.load(); }));

  // a ping in flight is the host's own business, not a use of the connection
  auto ping = asker->NewStream(limit(), far->ID(), kPingProtocol);
  ASSERT_TRUE(ping.has_value()) << ping.error().Text();

  // far, app and kept were dialled in the same lookup: the pass that closes far
  // has looked at the other two as well. Generous: under Wine on a loaded
  // machine that pass came after more than 20 s.
  ASSERT_TRUE(testutil::WaitFor([&] { return asker->ConnectednessTo(far->ID()) != Connectedness::Connected; }, 60s));
  EXPECT_EQ(asker->ConnectednessTo(app->ID()), Connectedness::Connected);
  EXPECT_EQ(asker->ConnectednessTo(kept->ID()), Connectedness::Connected);
  EXPECT_EQ(asker->ConnectednessTo(boot->ID()), Connectedness::Connected);
  auto peers = (*d)->RoutingTablePeers();
  EXPECT_NE(std::find(peers.begin(), peers.end(), far->ID()), peers.end());
  // the next lookup dials it again
  ASSERT_TRUE((*d)->GetClosestPeers(limit(), randomPeer(rng).ToBytes()));
  EXPECT_EQ(asker->ConnectednessTo(far->ID()), Connectedness::Connected);
  (void)(*s)->Close();
  (*d)->Close();
}

}  // namespace
}  // namespace velkaris::libp2p::kad
