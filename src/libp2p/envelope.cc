/*
 * Packs a payload with its signer's key and signature, and unpacks it again, with peer records as
 * the payload used here. Sealing encodes the record, signs it and writes the envelope; opening
 * runs the other way and adds the identity checks at the end. Both directions get the signed bytes
 * from EnvelopeSignedBytes, so a change there alters what is signed and what is accepted together.
 * The signature covers field values rather than the encoded message, so field order in the
 * envelope does not affect it.
 */
#include "libp2p/envelope.h"

#include <algorithm>

#include "libp2p/protobuf.h"
#include "libp2p/varint.h"

namespace velkaris::libp2p {

namespace {

base::Error bad(std::string what) { return base::Error::New(std::move(what), base::Kind::Protocol); }

// The length keeps neighbouring parts from running together: "ab","c" becomes 02 61 62 01 63 and
// "a","bc" becomes 01 61 02 62 63, where bare joining would give 61 62 63 for both.
void appendSized(Bytes& out, ByteView b) {
  AppendUvarint(out, b.size());
  Append(out, b);
}

}  // namespace

Bytes EnvelopeSignedBytes(std::string_view domain, ByteView payloadType, ByteView payload) {
  Bytes out;
  // An upper bound, with room for three length prefixes, so the appends below do not reallocate.
  out.reserve(domain.size() + payloadType.size() + payload.size() + 3 * kMaxUvarintLen);
  appendSized(out, AsBytes(domain));
  appendSized(out, payloadType);
  appendSized(out, payload);
  return out;
}

Bytes SealEnvelope(const KeyPair& key, std::string_view domain, ByteView payloadType, ByteView payload) {
  auto sig = key.Sign(EnvelopeSignedBytes(domain, payloadType, payload));
  ProtoWriter w;
  w.Bytes(1, key.Public().Marshal());
  w.Bytes(2, payloadType);
  w.Bytes(3, payload);
  w.Bytes(5, ByteView(sig.data(), sig.size()));
  return w.Take();
}

// Only the key is required. Other absent fields stay empty, so an envelope without a signature
// decodes here and fails later in Verify. When a field repeats, the last one counts.
base::Result<Envelope> DecodeEnvelope(ByteView data) {
  Envelope env;
  bool haveKey = false;
  ProtoReader r(data);
  ProtoField f;
  while (true) {
    auto more = r.Next(f);
    if (!more) return base::Fail(more.error().Wrap("envelope"));
    if (!*more) break;
    if (f.type != WireType::Len) continue;
    switch (f.number) {
      case 1: {
        auto key = PublicKey::Unmarshal(f.bytes);
        if (!key) return base::Fail(key.error().Wrap("envelope key"));
        env.publicKey = *key;
        haveKey = true;
        break;
      }
      case 2:
        env.payloadType.assign(f.bytes.begin(), f.bytes.end());
        break;
      case 3:
        env.payload.assign(f.bytes.begin(), f.bytes.end());
        break;
      case 5:
        env.signature.assign(f.bytes.begin(), f.bytes.end());
        break;
      default:
        break;
    }
  }
  if (!haveKey) return base::Fail(bad("envelope: no public key"));
  return env;
}

base::Result<Envelope> OpenEnvelope(ByteView data, std::string_view domain) {
  auto env = DecodeEnvelope(data);
  if (!env) return env;
  // The key comes from the envelope itself, so success proves only that its holder signed these
  // bytes. Callers must still tie that key to the peer they expect, as OpenPeerRecord does.
  if (!env->publicKey.Verify(EnvelopeSignedBytes(domain, env->payloadType, env->payload), env->signature))
    return base::Fail(bad("envelope: bad signature"));
  return env;
}

Bytes EncodePeerRecord(const PeerRecord& rec) {
  ProtoWriter w;
  w.Bytes(1, rec.peer.ToBytes());
  if (rec.seq != 0) w.Varint(2, rec.seq);  // proto3 leaves a zero out
  for (const auto& a : rec.addrs) {
    ProtoWriter info;
    info.Bytes(1, a.ToBytes());
    w.Bytes(3, info.Data());
  }
  return w.Take();
}

base::Result<PeerRecord> DecodePeerRecord(ByteView data) {
  PeerRecord rec;
  ProtoReader r(data);
  ProtoField f;
  while (true) {
    auto more = r.Next(f);
    if (!more) return base::Fail(more.error().Wrap("peer record"));
    if (!*more) break;
    if (f.number == 2 && f.type == WireType::Varint) {
      rec.seq = f.value;
      continue;
    }
    if (f.type != WireType::Len) continue;
    if (f.number == 1) {
      auto id = PeerId::FromBytes(f.bytes);
      if (!id) return base::Fail(id.error().Wrap("peer record"));
      rec.peer = std::move(*id);
    } else if (f.number == 3) {
      ProtoReader ir(f.bytes);
      ProtoField inner;
      std::optional<Multiaddr> addr;
      // Tells an address that failed to parse from an entry that carried none: only the former is
      // counted in skippedAddrs. Broken protobuf framing, by contrast, fails the whole record.
      bool parsed = true;
      while (true) {
        auto m = ir.Next(inner);
        if (!m) return base::Fail(m.error().Wrap("peer record address"));
        if (!*m) break;
        if (inner.number != 1 || inner.type != WireType::Len) continue;
        auto a = Multiaddr::FromBytes(inner.bytes);
        parsed = a.has_value();
        addr = a ? std::optional<Multiaddr>(std::move(*a)) : std::nullopt;
      }
      if (addr && !addr->Empty()) {
        rec.addrs.push_back(std::move(*addr));
      } else if (!parsed) {
        ++rec.skippedAddrs;
      }
    }
  }
  if (rec.peer.Empty()) return base::Fail(bad("peer record: no peer id"));
  return rec;
}

// Does not compare rec.peer with `key`; a mismatch surfaces only when OpenPeerRecord refuses the
// result.
Bytes SealPeerRecord(const KeyPair& key, const PeerRecord& rec) {
  return SealEnvelope(key, kPeerRecordDomain, kPeerRecordPayloadType, EncodePeerRecord(rec));
}

base::Result<PeerRecord> OpenPeerRecord(ByteView envelope, const PeerId& from) {
  auto env = OpenEnvelope(envelope, kPeerRecordDomain);
  if (!env) return base::Fail(env.error());
  // This form of std::equal compares lengths too, so an empty or longer type fails as well. The
  // check comes before the payload is decoded as a record.
  if (!std::equal(env->payloadType.begin(), env->payloadType.end(), std::begin(kPeerRecordPayloadType),
                  std::end(kPeerRecordPayloadType)))
    return base::Fail(bad("peer record: wrong payload type " + ToHex(env->payloadType)));
  auto rec = DecodePeerRecord(env->payload);
  if (!rec) return rec;
  if (!rec->peer.MatchesPublicKey(env->publicKey))
    return base::Fail(bad("peer record: peer id is not the signing key's"));
  // A record that another peer validly signed for itself passes the key check above; this stops
  // the sender from presenting it as its own.
  if (rec->peer != from) return base::Fail(bad("peer record: signed by " + rec->peer.ToString() + ", not the sender"));
  return rec;
}

}  // namespace velkaris::libp2p
