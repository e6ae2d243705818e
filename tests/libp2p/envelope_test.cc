/*
 * Pins the signed envelope and the peer record inside it to bytes made by js-libp2p, then tries
 * edge values and forgeries. Keys come from fixed seeds, so signatures repeat from run to run. The
 * good paths go through SealPeerRecord and OpenPeerRecord. The forgeries are written field by
 * field with ProtoWriter, which lets the key, the payload and the signature disagree. The tests
 * share only the constants and the small builders at the top.
 */
#include "libp2p/envelope.h"

#include <gtest/gtest.h>

#include "libp2p/protobuf.h"

namespace velkaris::libp2p {
namespace {

Multiaddr addr(const char* text) { return Multiaddr::Parse(text).value(); }

// Byte i of the seed is first + i, cut to 8 bits, so 0 gives 00..1f and 100 gives 64..83.
// Different arguments give different keys.
KeyPair keyFromSeed(uint8_t first) {
  Bytes seed(32);
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(first + i);
  return KeyPair::FromSeed(seed).value();
}

// Seed 00..1f, seq 1700000000000000000, /ip4/127.0.0.1/tcp/4001 and
// /ip6/::1/tcp/4002, sealed by js-libp2p's @libp2p/peer-record (Ed25519
// signatures are deterministic, so ours must come out byte for byte the same):
//   0a24 <public key 08011220 03a107bf...>  1202 0301  1a56 <PeerRecord>  2a40 <signature>
constexpr char kJsPayload[] =
    "0a2600240801122003a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8108080a8b1e39f"
    "e7cb171a0a0a08047f000001060fa11a160a142900000000000000000000000000000001060fa2";
constexpr char kJsEnvelope[] =
    "0a240801122003a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8120203011a560a2600"
    "240801122003a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8108080a8b1e39fe7cb17"
    "1a0a0a08047f000001060fa11a160a142900000000000000000000000000000001060fa22a40a2d63daa24c1f0a6a2"
    "f33a7b75a9068bf4d701171fa1b0476195777d4023485925a2f17255da872f6eb471717ae9b3469c88ba00c3d03ad5"
    "588af9852693ac07";

// Must hold exactly the inputs listed above the hex constants. The order of the addresses counts
// too, since both the encoded bytes and the vector comparisons depend on it.
PeerRecord jsRecord() {
  PeerRecord r;
  r.peer = PeerId::FromPublicKey(keyFromSeed(0).Public());
  r.seq = 1700000000000000000ull;
  r.addrs = {addr("/ip4/127.0.0.1/tcp/4001"), addr("/ip6/::1/tcp/4002")};
  return r;
}

TEST(PeerRecord, MatchesJsByteForByte) {
  // The payload is compared on its own first, so a failure here points at the record encoding, and
  // a failure only in the next line at the envelope or the signature.
  EXPECT_EQ(ToHex(EncodePeerRecord(jsRecord())), kJsPayload);
  EXPECT_EQ(ToHex(SealPeerRecord(keyFromSeed(0), jsRecord())), kJsEnvelope);

  auto opened = OpenPeerRecord(*FromHex(kJsEnvelope), jsRecord().peer);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(opened->peer.ToString(), "12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeSB");
  EXPECT_EQ(opened->seq, 1700000000000000000ull);
  EXPECT_EQ(opened->addrs, jsRecord().addrs);
}

TEST(PeerRecord, RoundTripsEdgeValues) {
  struct Case {
    const char* name;
    uint64_t seq;
    std::vector<Multiaddr> addrs;
  } cases[] = {
      {"seq zero is left out and reads back as zero", 0, {addr("/ip4/10.0.0.1/tcp/1")}},
      {"no addresses", 42, {}},
      {"largest seq", UINT64_MAX, {addr("/dns4/example.com/tcp/443"), addr("/ip4/1.2.3.4/udp/1/quic-v1")}},
  };
  KeyPair key = keyFromSeed(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerRecord rec;
    // The record has to name the signing key's own peer, or OpenPeerRecord refuses it.
    rec.peer = PeerId::FromPublicKey(key.Public());
    rec.seq = c.seq;
    rec.addrs = c.addrs;
    auto back = OpenPeerRecord(SealPeerRecord(key, rec), rec.peer);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->seq, c.seq);
    EXPECT_EQ(back->addrs, c.addrs);
  }
}

// An address we cannot parse is skipped and counted; the rest of the record holds.
TEST(PeerRecord, SkipsUnknownAddresses) {
  PeerRecord rec = jsRecord();
  // Written by hand because the record needs an address that a Multiaddr cannot hold. Field 1 is
  // the peer, 2 the seq, and each field 3 a nested message with the address bytes in its field 1.
  ProtoWriter w;
  w.Bytes(1, rec.peer.ToBytes());
  w.Varint(2, 5);
  ProtoWriter unknown;
  unknown.Bytes(1, Bytes{0xff, 0xff, 0x03, 0x00});
  // The unknown address goes before the good one, so a decoder that stopped at the first failure
  // would lose the good one and fail the test.
  w.Bytes(3, unknown.Data());
  ProtoWriter good;
  good.Bytes(1, rec.addrs[0].ToBytes());
  w.Bytes(3, good.Data());
  auto back = DecodePeerRecord(w.Data());
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->addrs, std::vector<Multiaddr>{rec.addrs[0]});
  EXPECT_EQ(back->skippedAddrs, 1u);
}

TEST(PeerRecord, RefusesWhatItMustNotTrust) {
  KeyPair owner = keyFromSeed(0);
  KeyPair other = keyFromSeed(100);
  const PeerId ownerId = PeerId::FromPublicKey(owner.Public());
  const PeerId otherId = PeerId::FromPublicKey(other.Public());
  const Bytes payload = EncodePeerRecord(jsRecord());
  const Bytes type(std::begin(kPeerRecordPayloadType), std::end(kPeerRecordPayloadType));

  // An envelope by hand: key, type, payload and a signature made over `signed`.
  auto build = [](const KeyPair& key, ByteView type, ByteView payload, ByteView signedPayload,
                  std::string_view domain) {
    // Signing signedPayload while field 3 carries payload is what lets the tampered case pair a
    // valid signature with other bytes.
    auto sig = key.Sign(EnvelopeSignedBytes(domain, type, signedPayload));
    ProtoWriter w;
    w.Bytes(1, key.Public().Marshal());
    w.Bytes(2, type);
    w.Bytes(3, payload);
    // The signature is field 5, not 4, matching the 2a tag in the js-libp2p bytes.
    w.Bytes(5, ByteView(sig.data(), sig.size()));
    return w.Take();
  };
  Bytes tampered = payload;
  // Port 4002 is 0f a2, so flipping the low bit gives 0f a3, or 4003. The record still parses,
  // which leaves the signature as the only thing that can give the change away.
  tampered.back() ^= 0x01;  // the last address's port
  PeerRecord otherRecord = jsRecord();
  otherRecord.peer = otherId;

  // A record opens only if the envelope's key, the peer named in the record and the sender all
  // agree. Each bad case breaks one link and keeps the rest valid. The payload type is the raw
  // bytes 03 01; 81 06 is the same number as a varint (1 + 6 * 128 = 769 = 0x0301) and must not
  // match.
  struct Case {
    const char* name;
    Bytes envelope;
    PeerId from;
    bool ok;
  } cases[] = {
      {"good", build(owner, type, payload, payload, kPeerRecordDomain), ownerId, true},
      {"wrong domain", build(owner, type, payload, payload, "libp2p-routing-state"), ownerId, false},
      {"wrong payload type", build(owner, Bytes{0x03, 0x02}, payload, payload, kPeerRecordDomain), ownerId, false},
      {"type as a varint", build(owner, Bytes{0x81, 0x06}, payload, payload, kPeerRecordDomain), ownerId, false},
      {"signed by another key", build(other, type, payload, payload, kPeerRecordDomain), ownerId, false},
      {"signed by another key, claimed by it", build(other, type, payload, payload, kPeerRecordDomain), otherId,
       false},
      {"tampered payload", build(owner, type, tampered, payload, kPeerRecordDomain), ownerId, false},
      {"record of another peer", build(owner, type, EncodePeerRecord(otherRecord), EncodePeerRecord(otherRecord),
                                       kPeerRecordDomain),
       ownerId, false},
      {"good record from a peer that is not the sender", build(owner, type, payload, payload, kPeerRecordDomain),
       otherId, false},
      {"no signature", [&] {
         ProtoWriter w;
         w.Bytes(1, owner.Public().Marshal());
         w.Bytes(2, type);
         w.Bytes(3, payload);
         return w.Take();
       }(),
       ownerId, false},
      {"no key", [&] {
         ProtoWriter w;
         w.Bytes(2, type);
         w.Bytes(3, payload);
         return w.Take();
       }(),
       ownerId, false},
      {"truncated", [&] {
         Bytes b = build(owner, type, payload, payload, kPeerRecordDomain);
         // The signature is the last field, so this leaves 54 of its 64 bytes while the length in
         // front still says 64.
         b.resize(b.size() - 10);
         return b;
       }(),
       ownerId, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = OpenPeerRecord(c.envelope, c.from);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Text());
    if (!r) {
      // A refusal must be reported as the peer's protocol error, not as some other kind of
      // failure.
      EXPECT_TRUE(r.error().Is(base::Kind::Protocol)) << r.error().Text();
    }
  }
}

TEST(Envelope, SignatureCoversDomainTypeAndPayload) {
  KeyPair key = keyFromSeed(3);
  Bytes env = SealEnvelope(key, "some-domain", Bytes{0x01}, AsBytes("hello"));
  auto opened = OpenEnvelope(env, "some-domain");
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(opened->publicKey, key.Public());
  EXPECT_EQ(AsText(opened->payload), "hello");
  EXPECT_EQ(opened->payloadType, Bytes{0x01});
  // One letter differs and the length is the same, so the domain's bytes must be covered and not
  // just its length. The empty domain below must not act as a wildcard.
  EXPECT_FALSE(OpenEnvelope(env, "some-domaim"));
  EXPECT_FALSE(OpenEnvelope(env, ""));
  // the lengths are part of what is signed: moving a byte across fields breaks it
  EXPECT_NE(EnvelopeSignedBytes("ab", Bytes{'c'}, Bytes{}), EnvelopeSignedBytes("a", Bytes{'b', 'c'}, Bytes{}));
}

}  // namespace
}  // namespace velkaris::libp2p
