/*
 * Converts Kademlia messages between the Message struct and protobuf bytes, field by field.
 * Encoding leaves out a zero type or level and an empty key, and nests each record and peer as a
 * block of its own; EncodeMessageFrame adds the length prefix, which DecodeMessage expects to be
 * gone already. Decoding takes fields in whatever order they arrive. Bytes the protobuf reader
 * rejects fail the whole message, while a peer or address that reads well but can't be used is
 * left out and counted.
 */
#include "libp2p/kad/message.h"

#include "libp2p/protobuf.h"
#include "libp2p/varint.h"

namespace velkaris::libp2p::kad {
namespace {

// No cap applies here, although decodePeer keeps only kMaxPeerAddrs: of 12 valid addresses all are
// written, and decoding them again would drop the last 2.
void encodePeer(ProtoWriter& w, uint32_t field, const WirePeer& p) {
  ProtoWriter inner;
  inner.Bytes(1, p.id.ToBytes());
  for (const auto& a : p.addrs) inner.Bytes(2, a.ToBytes());
  if (p.connection != ConnectionType::NotConnected)
    inner.Varint(3, static_cast<uint64_t>(static_cast<uint32_t>(p.connection)));
  w.Bytes(field, inner.Data());
}

base::Status fail(std::string what) {
  return base::Fail("kad message: " + what, base::Kind::Protocol);
}

// Returns false (and counts) for entries we leave out; an error only for bytes
// that are not protobuf at all.
base::Result<bool> decodePeer(ByteView data, WirePeer& out, size_t& droppedAddrs) {
  ProtoReader r(data);
  ProtoField f;
  // Kept as raw bytes until the entry has been read to its end; a repeated ID field overwrites the
  // earlier one, so only the last is checked.
  std::optional<Bytes> id;
  for (;;) {
    auto more = r.Next(f);
    if (!more) return base::Fail(more.error().Wrap("kad peer"));
    if (!*more) break;
    if (f.number == 1 && f.type == WireType::Len) {
      id = Bytes(f.bytes.begin(), f.bytes.end());
    } else if (f.number == 2 && f.type == WireType::Len) {
      // Tested before parsing, so surplus addresses cost no Multiaddr work. Unreadable ones take
      // no slot: 3 bad addresses followed by 10 good ones leave 10 kept and 3 counted.
      if (out.addrs.size() >= kMaxPeerAddrs) {
        droppedAddrs++;
        continue;
      }
      auto a = Multiaddr::FromBytes(f.bytes);
      if (!a) {
        droppedAddrs++;
        continue;
      }
      out.addrs.push_back(std::move(*a));
    } else if (f.number == 3 && f.type == WireType::Varint) {
      // The number isn't checked against the enum, so code that switches on it must cope with
      // values that have no enumerator.
      out.connection = static_cast<ConnectionType>(static_cast<int32_t>(f.value));
    }
  }
  // A missing or invalid ID drops just this entry, not the message. Addresses already counted as
  // dropped stay counted.
  if (!id) return false;
  auto pid = PeerId::FromBytes(*id);
  if (!pid) return false;
  out.id = std::move(*pid);
  return true;
}

base::Status decodeRecord(ByteView data, Record& out) {
  ProtoReader r(data);
  ProtoField f;
  for (;;) {
    auto more = r.Next(f);
    if (!more) return base::Fail(more.error().Wrap("kad record"));
    if (!*more) return base::Ok();
    if (f.type != WireType::Len) continue;
    if (f.number == 1) out.key.assign(f.bytes.begin(), f.bytes.end());
    if (f.number == 2) out.value.assign(f.bytes.begin(), f.bytes.end());
    if (f.number == 5) out.timeReceived = std::string(AsText(f.bytes));
  }
}

}  // namespace

Bytes EncodeMessage(const Message& m) {
  ProtoWriter w;
  if (m.type != MessageType::PutValue)
    w.Varint(1, static_cast<uint64_t>(static_cast<uint32_t>(m.type)));
  if (!m.key.empty()) w.Bytes(2, m.key);
  // A record that is present but empty is still written as a zero-length field, so the receiver
  // can tell it from no record at all.
  if (m.record) {
    ProtoWriter rec;
    if (!m.record->key.empty()) rec.Bytes(1, m.record->key);
    if (!m.record->value.empty()) rec.Bytes(2, m.record->value);
    if (!m.record->timeReceived.empty()) rec.String(5, m.record->timeReceived);
    w.Bytes(3, rec.Data());
  }
  for (const auto& p : m.closerPeers) encodePeer(w, 8, p);
  for (const auto& p : m.providerPeers) encodePeer(w, 9, p);
  // int32 is sign-extended to 64 bits on the wire
  if (m.clusterLevelRaw != 0) w.Varint(10, static_cast<uint64_t>(static_cast<int64_t>(m.clusterLevelRaw)));
  return w.Take();
}

Bytes EncodeMessageFrame(const Message& m) {
  Bytes body = EncodeMessage(m);
  Bytes out = EncodeUvarint(body.size());
  Append(out, body);
  return out;
}

base::Result<Message> DecodeMessage(ByteView data) {
  if (data.size() > kMaxMessageSize) return base::Fail(fail("over 4 MiB").error());
  Message m;
  ProtoReader r(data);
  ProtoField f;
  for (;;) {
    auto more = r.Next(f);
    if (!more) return base::Fail(more.error().Wrap("kad message"));
    if (!*more) break;
    switch (f.number) {
      case 1:
        // An unlisted number is kept as it came and TypeName gives "UNKNOWN" for it. Without this
        // field the type stays PutValue, matching what EncodeMessage leaves out.
        if (f.type == WireType::Varint) m.type = static_cast<MessageType>(static_cast<int32_t>(f.value));
        break;
      case 2:
        if (f.type == WireType::Len) m.key.assign(f.bytes.begin(), f.bytes.end());
        break;
      case 3:
        if (f.type == WireType::Len) {
          Record rec;
          if (auto s = decodeRecord(f.bytes, rec); !s) return base::Fail(s.error());
          m.record = std::move(rec);
        }
        break;
      case 8:
      case 9: {
        if (f.type != WireType::Len) break;
        auto& list = f.number == 8 ? m.closerPeers : m.providerPeers;
        // Entries past the cap are counted without being parsed: of 70 closer peers with valid
        // IDs, 64 are kept and 6 counted, and malformed bytes inside those 6 don't fail the
        // message.
        if (list.size() >= kMaxWirePeers) {
          m.droppedPeers++;
          break;
        }
        WirePeer p;
        auto ok = decodePeer(f.bytes, p, m.droppedAddrs);
        if (!ok) return base::Fail(ok.error());
        if (*ok) {
          list.push_back(std::move(p));
        } else {
          m.droppedPeers++;
        }
        break;
      }
      case 10:
        // Keeping the low 32 bits undoes the sign extension: -1 arrives as 64 one bits and becomes
        // -1 again.
        if (f.type == WireType::Varint) m.clusterLevelRaw = static_cast<int32_t>(f.value);
        break;
      default:
        break;
    }
  }
  return m;
}

std::string_view TypeName(MessageType t) {
  switch (t) {
    case MessageType::PutValue: return "PUT_VALUE";
    case MessageType::GetValue: return "GET_VALUE";
    case MessageType::AddProvider: return "ADD_PROVIDER";
    case MessageType::GetProviders: return "GET_PROVIDERS";
    case MessageType::FindNode: return "FIND_NODE";
    case MessageType::Ping: return "PING";
  }
  return "UNKNOWN";
}

}  // namespace velkaris::libp2p::kad
