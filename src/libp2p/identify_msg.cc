/*
 * Turns identify messages into protobuf bytes and back, and folds several of them into one.
 * Reading a stream peels off one length-prefixed message at a time, decodes it and merges it into
 * a running result. A push goes through the same merge, after its lists have taken the place of
 * the known ones. The cap on listen addresses is applied after each decode and each merge, so no
 * result exceeds it.
 */
#include "libp2p/identify_msg.h"

#include "libp2p/protobuf.h"
#include "libp2p/varint.h"

namespace velkaris::libp2p {

namespace {

// Keeps the first entries in arrival order; the ones cut off are not added to skippedAddrs.
void capAddrs(std::vector<Multiaddr>& addrs) {
  if (addrs.size() > kMaxIdentifyListenAddrs) addrs.resize(kMaxIdentifyListenAddrs);
}

}  // namespace

// What counts is whether an optional is set, not whether it holds anything. skippedAddrs is local
// bookkeeping and is not sent.
Bytes EncodeIdentify(const IdentifyMessage& msg) {
  ProtoWriter w;
  if (msg.publicKey) w.Bytes(1, *msg.publicKey);
  for (const auto& a : msg.listenAddrs) w.Bytes(2, a.ToBytes());
  for (const auto& p : msg.protocols) w.String(3, p);
  if (msg.observedAddr) w.Bytes(4, msg.observedAddr->ToBytes());
  if (msg.protocolVersion) w.String(5, *msg.protocolVersion);
  if (msg.agentVersion) w.String(6, *msg.agentVersion);
  if (msg.signedPeerRecord) w.Bytes(8, *msg.signedPeerRecord);
  return w.Take();
}

base::Result<IdentifyMessage> DecodeIdentify(ByteView data) {
  IdentifyMessage msg;
  ProtoReader r(data);
  ProtoField f;
  while (true) {
    auto more = r.Next(f);
    if (!more) return base::Fail(more.error().Wrap("identify"));
    if (!*more) break;
    if (f.type != WireType::Len) continue;  // every known field is length-delimited
    auto bytes = [&f] { return Bytes(f.bytes.begin(), f.bytes.end()); };
    switch (f.number) {
      case 1:
        msg.publicKey = bytes();
        break;
      case 2:
        if (auto a = Multiaddr::FromBytes(f.bytes)) {
          msg.listenAddrs.push_back(std::move(*a));
        } else {
          ++msg.skippedAddrs;
        }
        break;
      case 3:
        msg.protocols.emplace_back(AsText(f.bytes));
        break;
      case 4:
        if (auto a = Multiaddr::FromBytes(f.bytes)) {
          msg.observedAddr = std::move(*a);
        } else {
          // The last field 4 decides, as with the other single fields, so a later one that does
          // not parse also clears an earlier good one.
          msg.observedAddr.reset();
          ++msg.skippedAddrs;
        }
        break;
      case 5:
        msg.protocolVersion = std::string(AsText(f.bytes));
        break;
      case 6:
        msg.agentVersion = std::string(AsText(f.bytes));
        break;
      case 8:
        msg.signedPeerRecord = bytes();
        break;
      default:
        break;
    }
  }
  capAddrs(msg.listenAddrs);
  return msg;
}

void MergeIdentify(IdentifyMessage& into, IdentifyMessage&& next) {
  if (next.publicKey) into.publicKey = std::move(next.publicKey);
  for (auto& a : next.listenAddrs) into.listenAddrs.push_back(std::move(a));
  // Entries already in `into` win: 60 known and 50 new addresses make 110, and the cap of 100
  // drops the last 10 new ones.
  capAddrs(into.listenAddrs);
  for (auto& p : next.protocols) into.protocols.push_back(std::move(p));
  if (next.observedAddr) into.observedAddr = std::move(next.observedAddr);
  if (next.protocolVersion) into.protocolVersion = std::move(next.protocolVersion);
  if (next.agentVersion) into.agentVersion = std::move(next.agentVersion);
  if (next.signedPeerRecord) into.signedPeerRecord = std::move(next.signedPeerRecord);
  into.skippedAddrs += next.skippedAddrs;
}

void ApplyIdentifyPush(IdentifyMessage& known, IdentifyMessage&& push) {
  if (!push.listenAddrs.empty()) known.listenAddrs = std::move(push.listenAddrs);
  if (!push.protocols.empty()) known.protocols = std::move(push.protocols);
  // A moved-from vector has an unspecified content, and MergeIdentify appends whatever it finds,
  // so both lists must be emptied first.
  push.listenAddrs.clear();
  push.protocols.clear();
  // Set aside so that the push's count replaces the known one instead of being added to it.
  size_t skipped = push.skippedAddrs;
  push.skippedAddrs = 0;
  MergeIdentify(known, std::move(push));
  known.skippedAddrs = skipped;
}

base::Result<IdentifyMessage> DecodeIdentifyStream(ByteView data) {
  IdentifyMessage merged;
  size_t count = 0;
  while (!data.empty()) {
    // Checked only while bytes remain: ten messages pass, and an eleventh fails before its length
    // is read.
    if (count == kMaxIdentifyMessages) return base::Fail("identify: too many messages", base::Kind::Protocol);
    auto len = DecodeUvarint(data);
    if (len.status != VarintStatus::Ok) {
      return base::Fail("identify: bad message length", base::Kind::Protocol);
    }
    if (len.value > kMaxIdentifyMessageSize) {
      return base::Fail("identify: message too large", base::Kind::Protocol);
    }
    // The prefix was read from `data`, so the subtraction cannot wrap, whereas adding to a peer's
    // 64-bit length could.
    if (len.value > data.size() - len.length) {
      return base::Fail("identify: truncated message", base::Kind::Protocol);
    }
    auto msg = DecodeIdentify(data.subspan(len.length, static_cast<size_t>(len.value)));
    if (!msg) return base::Fail(msg.error());
    MergeIdentify(merged, std::move(*msg));
    data = data.subspan(len.length + static_cast<size_t>(len.value));
    ++count;
  }
  if (count == 0) return base::Fail("identify: no message", base::Kind::Protocol);
  return merged;
}

Bytes EncodeIdentifyFrame(const IdentifyMessage& msg) {
  Bytes body = EncodeIdentify(msg);
  Bytes out;
  // Room for the longest possible prefix, so the appends below need no reallocation.
  out.reserve(body.size() + kMaxUvarintLen);
  AppendUvarint(out, body.size());
  Append(out, body);
  return out;
}

}  // namespace velkaris::libp2p
