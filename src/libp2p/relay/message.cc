/*
 * Turns hop, stop and voucher messages into protobuf bytes and back. The encoders write nested
 * messages through small helpers; the decoders loop over the fields, check the wire type of the
 * numbers they know, skip the others and refuse a message that lacks a required field. FrameHop
 * and FrameStop put a length prefix in front, which DecodeHop and DecodeStop expect to be gone
 * already. Vouchers add a layer: SealVoucher wraps the encoded bytes in an envelope signed by the
 * relay, and OpenVoucher checks that envelope before it decodes the payload.
 */
#include "libp2p/relay/message.h"

#include "libp2p/envelope.h"
#include "libp2p/protobuf.h"
#include "libp2p/varint.h"

namespace velkaris::libp2p::relay {

namespace {

base::Error malformed(std::string what) {
  return base::Error::New("relay message: " + std::move(what), base::Kind::Protocol);
}

Bytes encodePeer(const Peer& p) {
  ProtoWriter w;
  w.Bytes(1, p.id.ToBytes());
  for (const auto& a : p.addrs) w.Bytes(2, a.ToBytes());
  return w.Take();
}

Bytes encodeLimit(const Limit& l) {
  ProtoWriter w;
  // 0 stands for "no limit", so it is left out; a limit with both at 0 encodes to an empty body,
  // which decodeLimit accepts.
  if (l.duration) w.Varint(1, l.duration);
  if (l.data) w.Varint(2, l.data);
  return w.Take();
}

Bytes encodeReservation(const Reservation& r) {
  ProtoWriter w;
  w.Varint(1, r.expire);
  for (const auto& a : r.addrs) w.Bytes(2, a.ToBytes());
  if (r.voucher) w.Bytes(3, *r.voucher);
  return w.Take();
}

// Checks that a field has the wire type its number needs.
base::Status want(const ProtoField& f, WireType t) {
  // A known number with the wrong wire type fails the whole message; only unknown numbers are
  // skipped.
  if (f.type != t) return base::Fail(malformed("field " + std::to_string(f.number) + " has the wrong type"));
  return base::Ok();
}

void addAddr(std::vector<Multiaddr>& out, ByteView b) {
  // The cap counts the addresses kept, so one that does not parse takes no place. Neither case is
  // an error: a peer with an address format unknown to us stays usable through its other
  // addresses.
  if (out.size() >= kMaxAddrs) return;
  if (auto a = Multiaddr::FromBytes(b)) out.push_back(std::move(*a));
}

base::Result<Peer> decodePeer(ByteView data) {
  Peer p;
  bool haveId = false;
  ProtoReader r(data);
  ProtoField f;
  for (;;) {
    auto more = r.Next(f);
    if (!more) return base::Fail(more.error().Wrap("relay peer"));
    if (!*more) break;
    if (f.number == 1) {
      if (auto s = want(f, WireType::Len); !s) return base::Fail(s.error());
      auto id = PeerId::FromBytes(f.bytes);
      if (!id) return base::Fail(malformed("peer id: " + id.error().Text()));
      p.id = std::move(*id);
      // A flag of its own, because p.id exists from the start and does not show whether the field
      // came. If the field is repeated, the last id stays.
      haveId = true;
    } else if (f.number == 2) {
      if (auto s = want(f, WireType::Len); !s) return base::Fail(s.error());
      addAddr(p.addrs, f.bytes);
    }
  }
  if (!haveId) return base::Fail(malformed("peer without id"));
  return p;
}

base::Result<Limit> decodeLimit(ByteView data) {
  Limit l;
  ProtoReader r(data);
  ProtoField f;
  for (;;) {
    auto more = r.Next(f);
    if (!more) return base::Fail(more.error().Wrap("relay limit"));
    if (!*more) break;
    // Example: a varint of 4294967416 (2^32 + 120) ends as a duration of 120 s.
    if (f.number == 1) {
      if (auto s = want(f, WireType::Varint); !s) return base::Fail(s.error());
      // a uint32 field: protobuf keeps the low 32 bits of a longer varint
      l.duration = static_cast<uint32_t>(f.value);
    } else if (f.number == 2) {
      if (auto s = want(f, WireType::Varint); !s) return base::Fail(s.error());
      l.data = f.value;
    }
  }
  return l;
}

// No field is required: an empty body decodes to a Reservation as constructed, so the caller has
// to judge whether expire and the addresses are usable.
base::Result<Reservation> decodeReservation(ByteView data) {
  Reservation res;
  ProtoReader r(data);
  ProtoField f;
  for (;;) {
    auto more = r.Next(f);
    if (!more) return base::Fail(more.error().Wrap("relay reservation"));
    if (!*more) break;
    if (f.number == 1) {
      if (auto s = want(f, WireType::Varint); !s) return base::Fail(s.error());
      res.expire = f.value;
    } else if (f.number == 2) {
      if (auto s = want(f, WireType::Len); !s) return base::Fail(s.error());
      addAddr(res.addrs, f.bytes);
    } else if (f.number == 3) {
      if (auto s = want(f, WireType::Len); !s) return base::Fail(s.error());
      // Copied as raw bytes, with neither signature nor content looked at; that takes OpenVoucher
      // and the id of the relay.
      res.voucher = Bytes(f.bytes.begin(), f.bytes.end());
    }
  }
  return res;
}

std::optional<Status> statusOf(uint64_t v) {
  // Only the listed numbers become a Status; 205, for one, gives nullopt and the decoders then
  // refuse the message. A new status has to be added here as well as in StatusName.
  switch (v) {
    case 0: case 100: case 200: case 201: case 202: case 203: case 204: case 400: case 401:
      return static_cast<Status>(v);
    default:
      return std::nullopt;
  }
}

Bytes frame(Bytes body) {
  // The prefix counts the body alone: a body of 300 bytes gets the two bytes AC 02 in front and
  // goes out as 302.
  Bytes out = EncodeUvarint(body.size());
  Append(out, body);
  return out;
}

}  // namespace

std::string_view StatusName(Status s) {
  switch (s) {
    case Status::Unused: return "UNUSED";
    case Status::Ok: return "OK";
    case Status::ReservationRefused: return "RESERVATION_REFUSED";
    case Status::ResourceLimitExceeded: return "RESOURCE_LIMIT_EXCEEDED";
    case Status::PermissionDenied: return "PERMISSION_DENIED";
    case Status::ConnectionFailed: return "CONNECTION_FAILED";
    case Status::NoReservation: return "NO_RESERVATION";
    case Status::MalformedMessage: return "MALFORMED_MESSAGE";
    case Status::UnexpectedMessage: return "UNEXPECTED_MESSAGE";
  }
  // Reached only by a value that is no enumerator. The switch has no default, so a compiler can
  // warn when a new enumerator lacks a name.
  return "UNKNOWN";
}

Bytes EncodeHop(const HopMessage& m) {
  ProtoWriter w;
  // written even when 0: peers read a missing type as "none"
  w.Varint(1, static_cast<uint32_t>(m.type));
  if (m.peer) w.Bytes(2, encodePeer(*m.peer));
  if (m.reservation) w.Bytes(3, encodeReservation(*m.reservation));
  if (m.limit) w.Bytes(4, encodeLimit(*m.limit));
  // Presence decides, not the value: a status that is set is written even if its number is 0.
  if (m.status) w.Varint(5, static_cast<uint32_t>(*m.status));
  return w.Take();
}

Bytes EncodeStop(const StopMessage& m) {
  ProtoWriter w;
  // A stop message carries no reservation, so limit and status have the numbers 3 and 4 here,
  // against 4 and 5 in a hop message.
  w.Varint(1, static_cast<uint32_t>(m.type));
  if (m.peer) w.Bytes(2, encodePeer(*m.peer));
  if (m.limit) w.Bytes(3, encodeLimit(*m.limit));
  if (m.status) w.Varint(4, static_cast<uint32_t>(*m.status));
  return w.Take();
}

Bytes FrameHop(const HopMessage& m) { return frame(EncodeHop(m)); }
Bytes FrameStop(const StopMessage& m) { return frame(EncodeStop(m)); }

base::Result<HopMessage> DecodeHop(ByteView data) {
  // Tested before any parsing, which bounds the work on nested messages too; a body of exactly
  // kMaxMessageSize bytes still passes.
  if (data.size() > kMaxMessageSize) return base::Fail(malformed("over 4096 bytes"));
  HopMessage m;
  bool typed = false;
  ProtoReader r(data);
  ProtoField f;
  for (;;) {
    auto more = r.Next(f);
    if (!more) return base::Fail(more.error().Wrap("hop message"));
    if (!*more) break;
    switch (f.number) {
      case 1:
        if (auto s = want(f, WireType::Varint); !s) return base::Fail(s.error());
        // Compared at full width before the cast: 2^32 + 1 is refused here, where a narrowed value
        // would pass as type 1.
        if (f.value > 2) return base::Fail(malformed("unknown hop type " + std::to_string(f.value)));
        m.type = static_cast<HopType>(f.value);
        typed = true;
        break;
      case 2: {
        if (auto s = want(f, WireType::Len); !s) return base::Fail(s.error());
        auto p = decodePeer(f.bytes);
        if (!p) return base::Fail(p.error());
        // A repeated field replaces the earlier peer as a whole; the two address lists are not
        // joined.
        m.peer = std::move(*p);
        break;
      }
      case 3: {
        if (auto s = want(f, WireType::Len); !s) return base::Fail(s.error());
        auto res = decodeReservation(f.bytes);
        if (!res) return base::Fail(res.error());
        m.reservation = std::move(*res);
        break;
      }
      case 4: {
        if (auto s = want(f, WireType::Len); !s) return base::Fail(s.error());
        auto l = decodeLimit(f.bytes);
        if (!l) return base::Fail(l.error());
        m.limit = *l;
        break;
      }
      case 5:
        if (auto s = want(f, WireType::Varint); !s) return base::Fail(s.error());
        m.status = statusOf(f.value);
        // An unknown number fails the message, so an empty status in the result means that none
        // was sent.
        if (!m.status) return base::Fail(malformed("unknown status " + std::to_string(f.value)));
        break;
      // Unknown fields are passed over, so a peer that sends additional ones is still understood.
      default:
        break;
    }
  }
  // 0 is a valid type, so only the flag can tell a sent 0 from a missing field. Which of the
  // optional parts a given type needs is left to the caller.
  if (!typed) return base::Fail(malformed("hop message without a type"));
  return m;
}

base::Result<StopMessage> DecodeStop(ByteView data) {
  if (data.size() > kMaxMessageSize) return base::Fail(malformed("over 4096 bytes"));
  StopMessage m;
  bool typed = false;
  ProtoReader r(data);
  ProtoField f;
  for (;;) {
    auto more = r.Next(f);
    if (!more) return base::Fail(more.error().Wrap("stop message"));
    if (!*more) break;
    switch (f.number) {
      case 1:
        if (auto s = want(f, WireType::Varint); !s) return base::Fail(s.error());
        // Stop messages know only the types 0 and 1, one fewer than hop messages.
        if (f.value > 1) return base::Fail(malformed("unknown stop type " + std::to_string(f.value)));
        m.type = static_cast<StopType>(f.value);
        typed = true;
        break;
      case 2: {
        if (auto s = want(f, WireType::Len); !s) return base::Fail(s.error());
        auto p = decodePeer(f.bytes);
        if (!p) return base::Fail(p.error());
        m.peer = std::move(*p);
        break;
      }
      case 3: {
        if (auto s = want(f, WireType::Len); !s) return base::Fail(s.error());
        auto l = decodeLimit(f.bytes);
        if (!l) return base::Fail(l.error());
        m.limit = *l;
        break;
      }
      case 4:
        if (auto s = want(f, WireType::Varint); !s) return base::Fail(s.error());
        // Uses the same status numbers as the hop message, under field 4.
        m.status = statusOf(f.value);
        if (!m.status) return base::Fail(malformed("unknown status " + std::to_string(f.value)));
        break;
      default:
        break;
    }
  }
  if (!typed) return base::Fail(malformed("stop message without a type"));
  return m;
}

Bytes EncodeVoucher(const Voucher& v) {
  ProtoWriter w;
  w.Bytes(1, v.relay.ToBytes());
  w.Bytes(2, v.peer.ToBytes());
  w.Varint(3, v.expiration);
  return w.Take();
}

base::Result<Voucher> DecodeVoucher(ByteView data) {
  Voucher v;
  // Both ids are required and tracked apart, so that one sent twice cannot stand in for the other.
  // A missing expiration is let through and leaves the field as constructed.
  bool relay = false, peer = false;
  ProtoReader r(data);
  ProtoField f;
  for (;;) {
    auto more = r.Next(f);
    if (!more) return base::Fail(more.error().Wrap("voucher"));
    if (!*more) break;
    if (f.number == 1 || f.number == 2) {
      if (auto s = want(f, WireType::Len); !s) return base::Fail(s.error());
      auto id = PeerId::FromBytes(f.bytes);
      if (!id) return base::Fail(malformed("voucher peer id: " + id.error().Text()));
      (f.number == 1 ? v.relay : v.peer) = std::move(*id);
      (f.number == 1 ? relay : peer) = true;
    } else if (f.number == 3) {
      if (auto s = want(f, WireType::Varint); !s) return base::Fail(s.error());
      v.expiration = f.value;
    }
  }
  if (!relay || !peer) return base::Fail(malformed("voucher without relay or peer"));
  return v;
}

Bytes SealVoucher(const KeyPair& relayKey, const Voucher& v) {
  // The domain and the two-byte payload type must be the ones OpenVoucher checks. v.relay must be
  // the id that belongs to relayKey; otherwise the result is sealed but OpenVoucher refuses it.
  return SealEnvelope(relayKey, kVoucherDomain, ByteView(kVoucherPayloadType, 2), EncodeVoucher(v));
}

base::Result<Voucher> OpenVoucher(ByteView envelope, const PeerId& relay) {
  auto env = OpenEnvelope(envelope, kVoucherDomain);
  if (!env) return base::Fail(env.error().Wrap("voucher"));
  if (env->payloadType != Bytes(kVoucherPayloadType, kVoucherPayloadType + 2))
    return base::Fail(malformed("voucher of another payload type"));
  // The envelope brings its own public key, so a valid signature shows only that the holder of
  // this key signed. This match ties the key to the relay the caller expects.
  if (!relay.MatchesPublicKey(env->publicKey)) return base::Fail(malformed("voucher not signed by the relay"));
  auto v = DecodeVoucher(env->payload);
  if (!v) return base::Fail(v.error());
  // The signature does not tie the id inside the payload to the signing key, so it is compared as
  // well. Peer and expiration are returned unjudged: the function is given neither a holder nor a
  // time to compare them with.
  if (v->relay != relay) return base::Fail(malformed("voucher names another relay"));
  return v;
}

}  // namespace velkaris::libp2p::relay
