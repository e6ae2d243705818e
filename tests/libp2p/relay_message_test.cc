// Circuit relay v2 messages, the voucher, the relay's ledger of reservations
// and circuits, and the host's address book: pure pieces, tested by table.
#include <gtest/gtest.h>

#include "libp2p/addrbook.h"
#include "libp2p/envelope.h"
#include "libp2p/relay/limits.h"
#include "libp2p/relay/message.h"
#include "libp2p/varint.h"

namespace velkaris::libp2p::relay {
namespace {

using namespace std::chrono_literals;

// Parses an address literal; the literal must be valid, since the parse result is unwrapped
// without a check.
Multiaddr addr(const char* text) { return Multiaddr::Parse(text).value(); }
Bytes hex(const char* h) { return FromHex(h).value(); }

// The seed counts up from first: 7 gives the bytes 7, 8, ... 38. The same number therefore gives
// the same key on every run and different numbers give different keys, so a test can refer to a
// peer by number.
KeyPair keyFromSeed(uint8_t first) {
  Bytes seed(32);
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(first + i);
  return KeyPair::FromSeed(seed).value();
}
PeerId peerFromSeed(uint8_t first) { return PeerId::FromPublicKey(keyFromSeed(first).Public()); }

// Compares against fixed bytes, because a round trip would still pass if encoder and decoder
// drifted from the wire format together.
TEST(RelayMessage, EncodesAsPeersExpect) {
  HopMessage reserve;
  reserve.type = HopType::Reserve;
  // type 0 is still written: js and go read a missing type as none
  EXPECT_EQ(ToHex(EncodeHop(reserve)), "0800");
  // The framed form puts a uvarint length before the same message; the message is two bytes long,
  // hence 02.
  EXPECT_EQ(ToHex(FrameHop(reserve)), "020800");

  HopMessage ok;
  ok.type = HopType::Status;
  ok.status = Status::Ok;
  ok.limit = Limit{120, 128 * 1024};
  //   08 02 (STATUS)  22 06 (limit: 08 78 = 120 s, 10 808008 = 131072)  28 64 (OK)
  EXPECT_EQ(ToHex(EncodeHop(ok)), "08022206087810808008" "2864");

  // Stop messages number things differently from hop messages: STATUS is type 1 here and 2 there,
  // and the status sits in field 4 (tag 20) where hop uses field 5 (tag 28). The value of Ok is
  // 100, hex 64, in both.
  StopMessage stop;
  stop.type = StopType::Status;
  stop.status = Status::Ok;
  EXPECT_EQ(ToHex(EncodeStop(stop)), "08012064");
}

// Fills the optional parts of a hop message together, although no real CONNECT carries a
// reservation and a status. The codec must pass the mix through, because it does not judge which
// fields belong to which type.
TEST(RelayMessage, RoundTripsEveryField) {
  PeerId target = peerFromSeed(7);
  HopMessage m;
  m.type = HopType::Connect;
  m.peer = Peer{target, {addr("/ip4/198.18.0.5/tcp/4001")}};
  Reservation r;
  r.expire = 1700003600;
  r.addrs = {addr("/ip4/198.18.0.1/tcp/4001/p2p/12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeSB")};
  r.voucher = hex("0102");
  m.reservation = r;
  // A zero duration beside a nonzero byte count: the zero must come back as part of a limit that
  // is present, not turn the limit into an absent one.
  m.limit = Limit{0, 1};
  m.status = Status::NoReservation;
  auto back = DecodeHop(EncodeHop(m));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->type, HopType::Connect);
  ASSERT_TRUE(back->peer);
  EXPECT_EQ(back->peer->id, target);
  EXPECT_EQ(back->peer->addrs, m.peer->addrs);
  ASSERT_TRUE(back->reservation);
  EXPECT_EQ(back->reservation->expire, r.expire);
  EXPECT_EQ(back->reservation->addrs, r.addrs);
  EXPECT_EQ(back->reservation->voucher, r.voucher);
  EXPECT_EQ(back->limit, m.limit);
  EXPECT_EQ(back->status, Status::NoReservation);

  StopMessage s;
  s.type = StopType::Connect;
  // A peer with an ID and no addresses is valid, and the limit below has its zero on the data side
  // this time.
  s.peer = Peer{target, {}};
  s.limit = Limit{120, 0};
  auto sb = DecodeStop(EncodeStop(s));
  ASSERT_TRUE(sb) << sb.error().Text();
  EXPECT_EQ(sb->type, StopType::Connect);
  EXPECT_EQ(sb->peer->id, target);
  EXPECT_EQ(sb->limit, s.limit);
  // The status was never set, so it has to decode as absent and not as some default value.
  EXPECT_FALSE(sb->status);
}

// Runs the same bytes through both decoders, because the type numbers mean different things: 0801
// is CONNECT for hop and STATUS for stop, while 0802 is STATUS for hop and unknown to stop.
TEST(RelayMessage, RefusesBadPeerBytes) {
  // Field 1 of a peer (tag 0a), its length and the ID, kept as hex text. Two digits make a byte,
  // which is why the cases below divide size() by 2. The garbage address case adds 3 to the length
  // for 12 01 ff, an address field holding one byte.
  const std::string idField = "0a" + ToHex(EncodeUvarint(peerFromSeed(1).ToBytes().size())) +
                              ToHex(peerFromSeed(1).ToBytes());
  struct Case {
    const char* name;
    std::string hex;
    bool hopOk, stopOk;
  };
  // Some of the bytes, decoded: 28 e707 is status 999, since 0x67 + 7 * 128 = 999. 1205 0a
  // announces five bytes and holds one. f801 is the tag 248, which is field 31 as a varint, so the
  // decoder has to read a two-byte tag to step over it.
  const Case cases[] = {
      {"no type", "2864", false, false},
      {"type 3 is neither", "0803", false, false},
      {"unknown stop type", "0802", true, false},
      {"type as bytes", "0a00", false, false},
      {"unknown status", "0802" "28e707", false, false},
      {"peer without id", "0801" "1200", false, false},
      {"peer id that is no multihash", "0801" "1203" "0a01ff", false, false},
      {"peer with an id", "0801" "12" + ToHex(EncodeUvarint(idField.size() / 2)) + idField, true, true},
      {"truncated field", "0801" "1205" "0a", false, false},
      {"unknown fields are skipped", "0801" "f80101", true, true},
      {"garbage address skipped", "0801" "12" + ToHex(EncodeUvarint(idField.size() / 2 + 3)) + idField + "1201ff",
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = FromHex(c.hex).value();
    EXPECT_EQ(DecodeHop(b).has_value(), c.hopOk);
    EXPECT_EQ(DecodeStop(b).has_value(), c.stopOk);
    // The kind of the error matters as well: malformed input has to be reported as a protocol
    // error.
    if (auto h = DecodeHop(b); !h) {
      EXPECT_TRUE(h.error().Is(base::Kind::Protocol));
    }
  }
  // a message over 4 KiB is refused whatever it holds
  Bytes big = hex("0801");
  // Apart from its size this message is well-formed: a type, then an unknown field whose length
  // matches its body, which the table above shows is skipped. The body alone is as long as the
  // cap, so the type, tag and length push the total past it.
  big.push_back(0xfa);  // field 31, length-delimited
  big.push_back(0x01);
  AppendUvarint(big, kMaxMessageSize);
  big.resize(big.size() + kMaxMessageSize, 0);
  EXPECT_FALSE(DecodeHop(big));
  EXPECT_FALSE(DecodeStop(big));
}

// Offers 200 addresses and expects exactly kMaxAddrs back, so a long list is cut and not refused.
// The encoded message must also fit the size cap, or the decoder would turn it away.
TEST(RelayMessage, CapsAddressLists) {
  HopMessage m;
  m.type = HopType::Status;
  Reservation r;
  // The ports run from 1000 to 1199, so no two addresses are equal and dropping duplicates could
  // not explain a shorter list.
  for (int i = 0; i < 200; ++i) r.addrs.push_back(Multiaddr::FromTcpEndpoint(IpEndpoint{{198, 18, 0, 1}, false, uint16_t(1000 + i)}));
  m.reservation = r;
  Bytes enc = EncodeHop(m);
  ASSERT_LE(enc.size(), kMaxMessageSize);
  auto back = DecodeHop(enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->reservation->addrs.size(), kMaxAddrs);
}

// A voucher says that a relay granted a peer a slot until a given time. It is sealed in an
// envelope signed with the relay's key, and whoever opens it names the relay expected to have
// signed.
TEST(Voucher, SealsAndOpensOnlyForItsRelay) {
  KeyPair relayKey = keyFromSeed(10);
  PeerId relay = PeerId::FromPublicKey(relayKey.Public());
  Voucher v{relay, peerFromSeed(20), 1700003600};
  Bytes env = SealVoucher(relayKey, v);
  auto opened = OpenVoucher(env, relay);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(opened->peer, v.peer);
  EXPECT_EQ(opened->expiration, v.expiration);

  // the payload is canonical: relay, peer, expiration in tag order
  Bytes want;
  // Builds the payload by hand: 0a and 12 are fields 1 and 2 with a length, 18 is field 3 as a
  // varint. The comparison is byte for byte because the envelope's signature covers these bytes.
  want.push_back(0x0a);
  AppendUvarint(want, relay.ToBytes().size());
  Append(want, relay.ToBytes());
  want.push_back(0x12);
  AppendUvarint(want, v.peer.ToBytes().size());
  Append(want, v.peer.ToBytes());
  want.push_back(0x18);
  AppendUvarint(want, v.expiration);
  EXPECT_EQ(EncodeVoucher(v), want);

  struct Case {
    const char* name;
    Bytes env;
    PeerId relay;
  };
  KeyPair other = keyFromSeed(30);
  // The contents equal the honest voucher's, so the signing key is the one thing wrong in the case
  // that uses it.
  Voucher forged{relay, v.peer, v.expiration};
  // Each row spoils one thing and leaves the rest honest. The domain and payload type rows are
  // signed by the right relay over a correct voucher, so a check of the signature against the
  // envelope's own fields would not be enough to refuse them.
  const Case bad[] = {
      {"another relay asked", env, peerFromSeed(30)},
      {"signed by someone else", SealVoucher(other, forged), relay},
      {"a peer record, not a voucher", SealEnvelope(relayKey, "libp2p-peer-record", ByteView(kVoucherPayloadType, 2),
                                                    EncodeVoucher(v)),
       relay},
      {"another payload type", SealEnvelope(relayKey, kVoucherDomain, hex("0301"), EncodeVoucher(v)), relay},
      {"flipped signature", [&] {
         Bytes e = env;
         e.back() ^= 1;
         return e;
       }(),
       relay},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(OpenVoucher(c.env, c.relay));
  }
}

// Reserve returns an empty result when it grants and the refusing status otherwise, so
// EXPECT_FALSE means success here. It takes two times: t decides whether a reservation is still
// live, and w yields the wall clock expiry handed to the peer.
TEST(Ledger, ReservationsFollowTheLimits) {
  Limits l;  // 128 in all, 1 per peer, 8 per IP, 1 h
  Ledger led(l);
  const auto t0 = base::Clock::now();
  const auto w0 = std::chrono::system_clock::now();
  const Bytes ipA = {198, 18, 0, 1}, ipB = {198, 18, 0, 2};
  Ledger::Granted g;
  // eight peers from one IP get a slot, the ninth does not
  for (uint8_t i = 0; i < 8; ++i) EXPECT_FALSE(led.Reserve(peerFromSeed(i), ipA, t0, w0, &g)) << int(i);
  // Eight reservations are far below the relay-wide 128, so this refusal can come from the limit
  // per IP alone.
  EXPECT_EQ(led.Reserve(peerFromSeed(8), ipA, t0, w0, &g), Status::ReservationRefused);
  // a peer renewing its own reservation is no new one, even from a full IP
  EXPECT_FALSE(led.Reserve(peerFromSeed(3), ipA, t0 + 10s, w0 + 10s, &g));
  // The hour counts from the renewal and not from the first grant.
  EXPECT_EQ(g.expire, w0 + 10s + 1h);
  // the same peer flooding reserves keeps one slot
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(led.Reserve(peerFromSeed(100), ipB, t0, w0, &g));
  // Eight peers on ipA and peer 100 on ipB. The renewal by peer 3 and the 49 repeats by peer 100
  // added nothing.
  EXPECT_EQ(led.Reservations(t0), 9u);
  EXPECT_TRUE(led.HasReservation(peerFromSeed(0), t0 + 59min));
  // expired: gone, and its IP has room again
  EXPECT_FALSE(led.HasReservation(peerFromSeed(0), t0 + 1h));
  // Peer 3 renewed ten seconds late and is still live at this moment, but the other seven slots on
  // ipA end exactly at t0 + 1h. The end instant itself no longer counts as reserved, so peer 8
  // fits.
  EXPECT_FALSE(led.Reserve(peerFromSeed(8), ipA, t0 + 1h, w0 + 1h, &g));
  // a dropped connection ends the reservation at once
  led.Drop(peerFromSeed(100));
  EXPECT_FALSE(led.HasReservation(peerFromSeed(100), t0 + 1h));
}

// Every peer has an IP of its own, so the limit per IP never comes into play and the refusal is
// due to the total. Passing nullptr shows that a caller may do without the grant's details.
TEST(Ledger, RefusesPastTheRelayWideCap) {
  Limits l;
  l.maxReservations = 3;
  Ledger led(l);
  const auto t0 = base::Clock::now();
  const auto w0 = std::chrono::system_clock::now();
  for (uint8_t i = 0; i < 3; ++i) EXPECT_FALSE(led.Reserve(peerFromSeed(i), Bytes{10, 0, 0, i}, t0, w0, nullptr));
  EXPECT_EQ(led.Reserve(peerFromSeed(9), Bytes{10, 0, 1, 9}, t0, w0, nullptr), Status::ReservationRefused);
  EXPECT_FALSE(led.Reserve(peerFromSeed(1), Bytes{10, 0, 0, 1}, t0, w0, nullptr));  // renewal still passes
}

// OpenCircuit returns true on success, the reverse of how Reserve reads. A circuit counts against
// its source and its target alike, up to 16 for a peer by default.
TEST(Ledger, CountsCircuitsOnBothEnds) {
  Ledger led(Limits{});
  PeerId a = peerFromSeed(1), b = peerFromSeed(2), c = peerFromSeed(3);
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(led.OpenCircuit(a, b)) << i;
  EXPECT_FALSE(led.OpenCircuit(a, c));  // a is full as a source
  EXPECT_FALSE(led.OpenCircuit(c, b));  // b is full as a target
  // Both refusals above involved c. Neither may leave a count behind on it, or failed attempts
  // would use up its allowance.
  EXPECT_EQ(led.CircuitsOf(c), 0u);
  led.CloseCircuit(a, b);
  EXPECT_TRUE(led.OpenCircuit(c, b));
  // Closing one circuit took b from 16 to 15, and the one from c brought it back to 16.
  EXPECT_EQ(led.CircuitsOf(b), 16u);
  EXPECT_EQ(led.WireLimit(), (Limit{120, 128 * 1024}));
}

}  // namespace
}  // namespace velkaris::libp2p::relay

namespace velkaris::libp2p {
namespace {

Multiaddr ma(const std::string& t) { return Multiaddr::Parse(t).value(); }

// An address book that needs three agreeing observers. The listen address is set before the
// callback is installed and the counter is zeroed afterwards, so a test counts just the changes it
// causes. The callback holds a pointer to the fixture, which therefore must stay where it was
// built.
struct BookFixture {
  BookFixture() : book(AddrBook::Options{3, nullptr}) {
    book.SetListen({ma("/ip4/192.168.1.10/tcp/4001")});
    book.SetOnChange([this] { ++changes; });
    changes = 0;
  }
  // an observation over an inbound connection to our listen port
  void observe(uint64_t conn, const std::string& fromIp, const std::string& seen) {
    // The arguments are the connection's number, our end, the observer's end and the address the
    // observer saw us at. Our end must be a listen address for the observation to count.
    book.AddObserved(conn, ma("/ip4/192.168.1.10/tcp/4001"), ma("/ip4/" + fromIp + "/tcp/5555"), ma(seen));
  }
  AddrBook book;
  int changes = 0;
};

TEST(AddrBook, TrustsAnObservedAddressOnlyWhenDistinctNetworksAgree) {
  const std::string pub = "/ip4/203.0.113.7/tcp/4001";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> obs;  // observer IP, observed address
    bool trusted;
  };
  const Case cases[] = {
      {"one peer says it on many connections",
       {{"198.51.100.1", pub}, {"198.51.100.1", pub}, {"198.51.100.1", pub}, {"198.51.100.1", pub}}, false},
      {"two networks are not enough", {{"198.51.100.1", pub}, {"198.51.100.2", pub}}, false},
      {"three networks agree", {{"198.51.100.1", pub}, {"198.51.100.2", pub}, {"198.51.100.3", pub}}, true},
      {"three networks, three stories",
       {{"198.51.100.1", pub}, {"198.51.100.2", "/ip4/203.0.113.8/tcp/4001"}, {"198.51.100.3", "/ip4/203.0.113.9/tcp/4001"}},
       false},
      {"loopback observed", {{"198.51.100.1", "/ip4/127.0.0.1/tcp/4001"}, {"198.51.100.2", "/ip4/127.0.0.1/tcp/4001"},
                             {"198.51.100.3", "/ip4/127.0.0.1/tcp/4001"}}, false},
      {"unspecified observed", {{"198.51.100.1", "/ip4/0.0.0.0/tcp/4001"}, {"198.51.100.2", "/ip4/0.0.0.0/tcp/4001"},
                                {"198.51.100.3", "/ip4/0.0.0.0/tcp/4001"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BookFixture f;
    uint64_t id = 1;
    // Every observation gets a new connection number. Repeats from one peer thus stand side by
    // side instead of replacing each other, and must still count as one voice.
    for (const auto& [ip, seen] : c.obs) f.observe(id++, ip, seen);
    auto addrs = f.book.Addrs();
    bool has = std::find(addrs.begin(), addrs.end(), ma(pub)) != addrs.end();
    EXPECT_EQ(has, c.trusted);
    // The loopback and unspecified rows never mention pub, so the check above says little about
    // them. A change count of zero is what shows that their addresses were not taken up.
    EXPECT_EQ(f.changes, c.trusted ? 1 : 0);
  }
}

TEST(AddrBook, ObservationsLeaveWithTheirConnections) {
  BookFixture f;
  const std::string pub = "/ip4/203.0.113.7/tcp/4001";
  f.observe(1, "198.51.100.1", pub);
  f.observe(2, "198.51.100.2", pub);
  f.observe(3, "198.51.100.3", pub);
  ASSERT_EQ(f.book.Observed().size(), 1u);
  // a later observation on the same connection replaces the earlier one
  f.observe(3, "198.51.100.3", "/ip4/203.0.113.99/tcp/4001");
  EXPECT_TRUE(f.book.Observed().empty());
  f.observe(3, "198.51.100.3", pub);
  // Without connection 2 the observers left are 1 and 3, again one too few.
  f.book.RemoveConn(2);
  EXPECT_TRUE(f.book.Observed().empty());
  EXPECT_EQ(f.changes, 4);  // appeared, left, came back, left again
}

TEST(AddrBook, IgnoresObservationsItCannotUse) {
  BookFixture f;
  const auto pub = ma("/ip4/203.0.113.7/tcp/4001");
  // Five observers agree, more than the three needed, so a lack of votes cannot be why nothing is
  // taken up. The relayed observations use numbers from 101 so that they do not replace the direct
  // ones.
  for (uint64_t i = 1; i <= 5; ++i) {
    std::string ip = "198.51.100." + std::to_string(i);
    // our end was an ephemeral dial port: the NAT's mapping of it helps nobody
    f.book.AddObserved(i, ma("/ip4/192.168.1.10/tcp/51000"), ma("/ip4/" + ip + "/tcp/1"), pub);
    // over a relay: the observer's address says nothing about ours
    f.book.AddObserved(100 + i, ma("/p2p-circuit"),
                       ma("/ip4/" + ip + "/tcp/1/p2p/12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeSB/p2p-circuit"), pub);
  }
  EXPECT_TRUE(f.book.Observed().empty());
  EXPECT_EQ(f.changes, 0);
}

TEST(AddrBook, OrdersAndGatesTheSources) {
  BookFixture f;
  const auto mapped = ma("/ip4/203.0.113.1/tcp/4001");
  const auto circuit = ma("/ip4/198.18.0.1/tcp/4001/p2p/12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeSB/p2p-circuit");
  f.book.AddMapped(mapped);
  f.book.AddMapped(mapped);  // twice is once
  EXPECT_EQ(f.changes, 1);
  f.book.SetRelay({circuit});
  // The order is part of the result: listen addresses first, then mapped ones, then circuits.
  EXPECT_EQ(f.book.Addrs(), (std::vector<Multiaddr>{ma("/ip4/192.168.1.10/tcp/4001"), mapped, circuit}));
  // reachable from outside: no reason to send peers through a relay
  f.book.SetReachability(Reachability::Public);
  EXPECT_EQ(f.book.Addrs(), (std::vector<Multiaddr>{ma("/ip4/192.168.1.10/tcp/4001"), mapped}));
  // Going private brings the circuit address back without another SetRelay, so the book withholds
  // it while public and does not forget it.
  f.book.SetReachability(Reachability::Private);
  f.book.RemoveMapped(mapped);
  f.book.RemoveMapped(mapped);  // unknown now: no change
  EXPECT_EQ(f.book.Addrs(), (std::vector<Multiaddr>{ma("/ip4/192.168.1.10/tcp/4001"), circuit}));
  // One change each for the mapping, the relay, public, private and the removal; the repeated add
  // and the repeated remove count for nothing.
  EXPECT_EQ(f.changes, 5);
}

}  // namespace
}  // namespace velkaris::libp2p
