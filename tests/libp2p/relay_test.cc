// Circuit relay v2 between our own hosts over loopback: R relays, B reserves on
// R, A reaches B through R. The hop exchanges the tests write by hand are
//   "/libp2p/circuit/relay/0.2.0/hop": <uvarint len><HopMessage>, answered by one
//   HopMessage{type STATUS, status ...}.
#include <gtest/gtest.h>

#include <atomic>

#include "libp2p/host.h"
#include "libp2p/relay/message.h"
#include "libp2p/varint.h"
#include "testutil/testutil.h"

namespace velkaris::libp2p {
namespace {

using namespace std::chrono_literals;
// Stands for an ordinary application protocol, one that is not allowed to run over a limited
// connection.
constexpr char kEcho[] = "/test/echo/1.0.0";

// Port 0 lets the system pick a free port, so hosts in one test never collide; the real port is
// read back through ListenAddrs. The listen argument overrides whatever the options hold. On
// failure the test is marked failed and the result is null.
std::unique_ptr<Host> newHost(HostOptions o = {}, const char* listen = "/ip4/127.0.0.1/tcp/0") {
  o.listenAddrs = {*Multiaddr::Parse(listen)};
  auto h = NewHost(std::move(o));
  EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().Text());
  return h ? std::move(*h) : nullptr;
}

HostOptions relayOpts(relay::Limits l = {}) {
  HostOptions o;
  o.relay.service = true;
  o.relay.limits = l;
  return o;
}

// The deadline starts when the context is made, so tests make a new one for each step or small
// group of steps instead of stretching one over the whole test.
base::Context timeout(base::Duration d = 20s) {
  return base::Context::WithTimeout(base::Context::Background(), d);
}

// Builds <relay address>/p2p/<relay ID>/p2p-circuit from the relay's first listen address, so the
// relay must already be listening.
Multiaddr circuitVia(const Host& r) {
  return r.ListenAddrs().front().WithPeerId(r.ID()).Encapsulate(*Multiaddr::Parse("/p2p-circuit"));
}

// True as soon as one connection to the peer is limited, even if a direct one exists beside it.
bool hasLimited(Host& h, const PeerId& p) {
  for (const auto& c : h.ConnsToPeer(p))
    if (c.limited) return true;
  return false;
}

// Counts a stream before reading from it, so calls tells whether the handler was reached at all,
// even if no data came; it may be null. A read of zero bytes means the other side has finished,
// and closing our write side then lets its ReadAll return.
void serveEcho(Host& h, std::atomic<int>* calls) {
  h.SetStreamHandler(kEcho, [calls](StreamPtr s) {
    if (calls) ++*calls;
    Bytes buf(4096);
    for (;;) {
      auto n = s->Read(buf);
      if (!n || *n == 0) break;
      if (!s->Write(ByteView(buf.data(), *n))) return;
    }
    (void)s->CloseWrite();
  });
}

// R relays, B holds a reservation on it.
class Relayed : public testing::Test {
 protected:
  void SetUp() override { start({}); }
  // A test with its own limits calls this a second time. Assigning to r, b and a replaces the
  // hosts from SetUp, so the new relay starts with no reservations or circuits.
  void start(relay::Limits limits) {
    r = newHost(relayOpts(limits));
    b = newHost();
    a = newHost();
    serveEcho(*b, &echoCalls);
    auto ctx = timeout();
    // Passing the relay's addresses lets B connect to it as part of reserving. That connection has
    // to stay up, since the reservation ends with it.
    auto res = b->Reserve(ctx, r->ID(), r->ListenAddrs());
    ASSERT_TRUE(res) << res.error().Text();
    rsvp = *res;
  }
  // A dials B only through R.
  base::Status dialThrough() {
    auto ctx = timeout();
    const Multiaddr via[] = {circuitVia(*r)};
    return a->Connect(ctx, b->ID(), via);
  }

  std::unique_ptr<Host> r, b, a;
  RelayReservation rsvp;
  std::atomic<int> echoCalls{0};
};

TEST_F(Relayed, ReservationCarriesTheRelaysTermsAndAddresses) {
  auto now = std::chrono::system_clock::now();
  // The reservation was made a moment before now was read, so its expiry lies slightly under an
  // hour ahead; a minute of slack on either side absorbs that.
  EXPECT_GT(rsvp.expire, now + 59min);
  EXPECT_LE(rsvp.expire, now + 61min);
  EXPECT_EQ(rsvp.limitDuration, 120u);
  EXPECT_EQ(rsvp.limitData, 128u * 1024);
  ASSERT_FALSE(rsvp.addrs.empty());
  EXPECT_EQ(rsvp.addrs.front(), circuitVia(*r));
  EXPECT_EQ(r->GetRelayStats().reservations, 1u);
  // a peer reserving again and again renews its one slot
  for (int i = 0; i < 20; ++i) {
    auto ctx = timeout();
    // No addresses are needed this time because B is still connected to the relay.
    ASSERT_TRUE(b->Reserve(ctx, r->ID(), {}));
  }
  EXPECT_EQ(r->GetRelayStats().reservations, 1u);
  // the reservation ends with B's connection to the relay
  r->ClosePeer(b->ID());
  // The relay notices the closed connection in its own time, so the count is polled and not read
  // once.
  ASSERT_TRUE(testutil::WaitFor([&] { return r->GetRelayStats().reservations == 0; }, 20s));
}

TEST_F(Relayed, CircuitIsLimitedToIdentifyAndPing) {
  ASSERT_TRUE(dialThrough());
  ASSERT_TRUE(hasLimited(*a, b->ID()));
  EXPECT_EQ(a->ConnectednessTo(b->ID()), Connectedness::Limited);
  // B learns of the circuit separately from A, so its view may lag behind A's successful dial.
  ASSERT_TRUE(testutil::WaitFor([&] { return hasLimited(*b, a->ID()); }, 20s));
  EXPECT_EQ(b->ConnectednessTo(a->ID()), Connectedness::Limited);
  // identify ran over it: A knows B's protocols
  ASSERT_TRUE(testutil::WaitFor([&] { return a->Peerstore().SupportsProtocol(b->ID(), kEcho); }, 20s));
  auto ctx = timeout();
  auto rtt = a->Ping(ctx, b->ID());
  ASSERT_TRUE(rtt) << rtt.error().Text();
  EXPECT_EQ(r->GetRelayStats().circuits, 1u);

  // our own protocols wait for a direct connection; there is none to be had
  a->Peerstore().SetAddrs(b->ID(), {});
  // NewStream is expected to wait until its context runs out, so a short deadline keeps the test
  // quick.
  auto shortCtx = timeout(1500ms);
  auto s = a->NewStream(shortCtx, b->ID(), kEcho);
  EXPECT_FALSE(s);
  // The failure on A's side is not enough: B's handler must not have seen a stream over the
  // circuit either.
  EXPECT_EQ(echoCalls.load(), 0);
  // once B's direct address is known, the stream opens on a new direct connection
  a->Peerstore().AddAddrs(b->ID(), b->ListenAddrs());
  auto ctx2 = timeout();
  auto s2 = a->NewStream(ctx2, b->ID(), kEcho);
  ASSERT_TRUE(s2) << s2.error().Text();
  EXPECT_FALSE((*s2)->Conn().limited);
  ASSERT_TRUE((*s2)->Write("hi"));
  ASSERT_TRUE((*s2)->CloseWrite());
  auto back = (*s2)->ReadAll(100);
  ASSERT_TRUE(back);
  EXPECT_EQ(AsText(*back), "hi");
  // A direct connection outweighs a limited one, so the state changes from Limited to Connected.
  EXPECT_EQ(a->ConnectednessTo(b->ID()), Connectedness::Connected);
}

// Rebuilds the hosts with a one second limit on circuits. Nobody closes the circuit, so its
// disappearance at both ends and from the relay's count is the relay's doing.
TEST_F(Relayed, CircuitLastsNoLongerThanItsDuration) {
  relay::Limits l;
  l.duration = 1s;
  TearDown();
  start(l);
  ASSERT_TRUE(dialThrough());
  ASSERT_TRUE(hasLimited(*a, b->ID()));
  ASSERT_TRUE(testutil::WaitFor([&] { return a->ConnsToPeer(b->ID()).empty() && b->ConnsToPeer(a->ID()).empty(); }, 30s));
  ASSERT_TRUE(testutil::WaitFor([&] { return r->GetRelayStats().circuits == 0; }, 20s));
}

TEST_F(Relayed, CircuitPastItsDataLimitIsResetOnBothEnds) {
  relay::Limits l;
  l.data = 16 * 1024;
  TearDown();
  start(l);
  ASSERT_TRUE(dialThrough());
  bool failed = false;
  // each ping is a new stream: some hundred bytes each way
  for (int i = 0; i < 2000 && !failed; ++i) {
    auto ctx = timeout();
    failed = !a->Ping(ctx, b->ID());
  }
  EXPECT_TRUE(failed);
  ASSERT_TRUE(testutil::WaitFor([&] { return a->ConnsToPeer(b->ID()).empty() && b->ConnsToPeer(a->ID()).empty(); }, 30s));
  ASSERT_TRUE(testutil::WaitFor([&] { return r->GetRelayStats().circuits == 0; }, 20s));
  // the relay itself goes on serving
  ASSERT_TRUE(dialThrough());
}

// One exchange written by hand on `protocol`: the status the other side
// answers, or none when it resets the stream.
std::optional<relay::Status> exchange(Host& from, const PeerId& to, std::string_view protocol,
                                      const Bytes& frame) {
  auto ctx = timeout();
  auto s = from.NewStream(ctx, to, protocol);
  if (!s) return std::nullopt;
  (*s)->SetReadDeadline(base::Clock::now() + 20s);
  if (!(*s)->Write(frame)) return std::nullopt;
  uint8_t b;
  Bytes len;
  uint64_t n = 0;
  // Reads the length one byte at a time so that nothing of the body is consumed with it. A reply
  // of 150 bytes starts 96 01: the first byte says that more follows, the second completes 0x16 +
  // 128 = 150.
  for (;;) {
    if (!(*s)->ReadFull(std::span<uint8_t>(&b, 1))) return std::nullopt;
    len.push_back(b);
    auto d = DecodeUvarint(len);
    if (d.status == VarintStatus::Ok) {
      n = d.value;
      break;
    }
    if (d.status == VarintStatus::Invalid) return std::nullopt;
  }
  Bytes body(n);
  if (!(*s)->ReadFull(body)) return std::nullopt;
  // Hop and stop replies keep the status in different fields, so the decoder has to match the
  // protocol.
  if (protocol == relay::kStopProtocol) {
    auto m = relay::DecodeStop(body);
    if (!m || !m->status) return std::nullopt;
    return *m->status;
  }
  auto m = relay::DecodeHop(body);
  if (!m || !m->status) return std::nullopt;
  return *m->status;
}

std::optional<relay::Status> hopExchange(Host& from, const PeerId& relay, const Bytes& frame) {
  return exchange(from, relay, relay::kHopProtocol, frame);
}

TEST_F(Relayed, RelayAnswersBadRequestsAndGoesOnServing) {
  auto c = timeout();
  ASSERT_TRUE(a->Connect(c, r->ID(), r->ListenAddrs()));
  // Builds a framed CONNECT naming the given peer and no addresses; the relay looks the peer up by
  // ID among its reservations.
  auto connectTo = [](const PeerId& p) {
    relay::HopMessage m;
    m.type = relay::HopType::Connect;
    m.peer = relay::Peer{p, {}};
    return relay::FrameHop(m);
  };
  // The body really is 5000 bytes long, as the prefix says, so the refusal is about size and not
  // about a message cut short.
  Bytes huge = EncodeUvarint(5000);
  huge.resize(huge.size() + 5000, 0x08);
  // A three-byte message whose one field claims five bytes and has a single byte left.
  Bytes garbage = {0x03, 0x0a, 0x05, 0x00};
  relay::HopMessage noPeer;
  noPeer.type = relay::HopType::Connect;
  relay::HopMessage status;
  status.type = relay::HopType::Status;
  struct Case {
    const char* name;
    Bytes frame;
    std::optional<relay::Status> want;
  };
  // A freshly made key, so the relay cannot have met this peer.
  const PeerId stranger = PeerId::FromPublicKey(KeyPair::Generate()->Public());
  const Case cases[] = {
      {"connect to a peer without a reservation", connectTo(stranger), relay::Status::NoReservation},
      {"connect to the relay itself", connectTo(r->ID()), relay::Status::NoReservation},
      {"connect to ourselves", connectTo(a->ID()), relay::Status::PermissionDenied},
      {"connect without a peer", relay::FrameHop(noPeer), relay::Status::UnexpectedMessage},
      {"a status where a request belongs", relay::FrameHop(status), relay::Status::UnexpectedMessage},
      {"bytes that are no message", garbage, relay::Status::MalformedMessage},
      {"a message over 4 KiB", huge, relay::Status::MalformedMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each request opens a new stream on the same connection. A relay that dropped the connection
    // over one bad request would therefore fail a later row too.
    EXPECT_EQ(hopExchange(*a, r->ID(), c.frame), c.want);
  }
  // and the circuit to B still works
  ASSERT_TRUE(dialThrough());
  auto ctx = timeout();
  EXPECT_TRUE(a->Ping(ctx, b->ID()));
}

TEST_F(Relayed, StopHandlerAnswersBadRequestsAndGoesOnAccepting) {
  // anyone connected may open stop to us; only a well-formed CONNECT gets further
  auto c = timeout();
  // Connects to B directly, not through the relay, because a stop request comes from whoever is at
  // the other end of the connection.
  ASSERT_TRUE(a->Connect(c, b->ID(), b->ListenAddrs()));
  Bytes huge = EncodeUvarint(5000);
  huge.resize(huge.size() + 5000, 0x08);
  relay::StopMessage status;
  status.type = relay::StopType::Status;
  relay::StopMessage self;
  self.type = relay::StopType::Connect;
  // Names B as the source of a circuit to B. The message is well-formed, so the refusal is
  // UnexpectedMessage and not MalformedMessage.
  self.peer = relay::Peer{b->ID(), {}};
  struct Case {
    const char* name;
    Bytes frame;
    relay::Status want;
  };
  const Case cases[] = {
      {"a message over 4 KiB", huge, relay::Status::MalformedMessage},
      {"bytes that are no message", Bytes{0x02, 0x0a, 0x00}, relay::Status::MalformedMessage},
      {"a status where a request belongs", relay::FrameStop(status), relay::Status::UnexpectedMessage},
      {"a circuit from ourselves", relay::FrameStop(self), relay::Status::UnexpectedMessage},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(exchange(*a, b->ID(), relay::kStopProtocol, k.frame), k.want);
  }
  // The refused requests must not have created a circuit: the direct connection is still the
  // single one.
  EXPECT_TRUE(b->ConnsToPeer(a->ID()).size() == 1 && !b->ConnsToPeer(a->ID()).front().limited);
  // the relayed path still works
  a->ClosePeer(b->ID());
  ASSERT_TRUE(testutil::WaitFor([&] { return a->ConnsToPeer(b->ID()).empty(); }, 20s));
  ASSERT_TRUE(dialThrough());
  auto ctx = timeout();
  EXPECT_TRUE(a->Ping(ctx, b->ID()));
}

TEST(RelayService, CapsReservationsPerAddress) {
  relay::Limits l;
  l.maxReservationsPerIp = 2;
  auto r = newHost(relayOpts(l));
  std::vector<std::unique_ptr<Host>> clients;
  int granted = 0, refused = 0;
  for (int i = 0; i < 4; ++i) {
    // The vector keeps the clients alive. A destroyed host would lose its connection to the relay,
    // which frees its slot for the next one.
    clients.push_back(newHost());
    auto ctx = timeout();
    auto res = clients.back()->Reserve(ctx, r->ID(), r->ListenAddrs());
    if (res) {
      ++granted;
    } else {
      // The error must be of the remote kind, meaning the relay answered with a refusal; a failed
      // dial would not count as one.
      EXPECT_TRUE(res.error().Is(base::Kind::Remote)) << res.error().Text();
      ++refused;
    }
  }
  EXPECT_EQ(granted, 2);
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(r->GetRelayStats().reservations, 2u);
}

TEST(RelayService, HostWithoutTheServiceRefusesHop) {
  auto plain = newHost();
  auto b = newHost();
  auto ctx = timeout();
  auto res = b->Reserve(ctx, plain->ID(), plain->ListenAddrs());
  EXPECT_FALSE(res);
  auto protocols = plain->Protocols();
  // The protocol must also be missing from the host's own list, so that peers are not told of a
  // service it does not offer.
  EXPECT_EQ(std::count(protocols.begin(), protocols.end(), std::string(relay::kHopProtocol)), 0);
}

TEST(AutoRelay, ReservesAdvertisesAndReservesAgainAfterTheRelayIsLost) {
  auto key = KeyPair::Generate().value();
  HostOptions ro = relayOpts();
  // A fixed identity, because the static relay address below names the relay's ID; under a new key
  // the returning relay would be a stranger to B.
  ro.identity = key;
  auto r = newHost(ro);
  // Both addresses are copied now, since r is gone by the time they are needed again.
  const Multiaddr rAddr = r->ListenAddrs().front();
  const Multiaddr circuit = circuitVia(*r);
  auto peer = newHost();

  HostOptions bo;
  // Circuit addresses are advertised while a host is not publicly reachable, so the state is
  // forced instead of waiting for it to be detected.
  bo.forcePrivateReachability = true;
  bo.relay.staticRelays = {rAddr.WithPeerId(r->ID())};
  // A short pause between attempts lets B find the returning relay well within the waits below.
  bo.relay.backoff = 200ms;
  auto b = newHost(bo);
  EXPECT_EQ(b->GetReachability(), Reachability::Private);
  // a peer connected to B hears of the circuit address by identify push
  auto ctx = timeout();
  ASSERT_TRUE(peer->Connect(ctx, b->ID(), b->ListenAddrs()));
  auto advertised = [&](Host& h) {
    auto addrs = h.Addrs();
    return std::find(addrs.begin(), addrs.end(), circuit) != addrs.end();
  };
  auto peerKnows = [&] {
    auto addrs = peer->Peerstore().Addrs(b->ID());
    return std::find(addrs.begin(), addrs.end(), circuit) != addrs.end();
  };
  ASSERT_TRUE(testutil::WaitFor([&] { return !b->StaticReservations().empty(); }, 30s));
  EXPECT_TRUE(advertised(*b));
  ASSERT_TRUE(testutil::WaitFor(peerKnows, 20s));

  // the relay goes away: the reservation and the address go with it
  ASSERT_TRUE(r->Close());
  r.reset();
  // Waits for both conditions in one check, since the reservation and the advertised address need
  // not vanish at the same instant.
  ASSERT_TRUE(testutil::WaitFor([&] { return b->StaticReservations().empty() && !advertised(*b); }, 30s));
  // and come back with the relay
  auto r2 = newHost(ro, rAddr.ToString().c_str());
  ASSERT_TRUE(r2);
  ASSERT_TRUE(testutil::WaitFor([&] { return !b->StaticReservations().empty() && advertised(*b); }, 30s));
  EXPECT_EQ(r2->GetRelayStats().reservations, 1u);
}

}  // namespace
}  // namespace velkaris::libp2p
