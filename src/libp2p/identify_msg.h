// The identify message, sent length-prefixed on the identify and identify/push
// streams:
//   message Identify { optional bytes publicKey = 1; repeated bytes listenAddrs = 2;
//     repeated string protocols = 3; optional bytes observedAddr = 4;
//     optional string protocolVersion = 5; optional string agentVersion = 6;
//     optional bytes signedPeerRecord = 8; }
// A peer may split its answer over several messages (go sends its signed record
// alone in a second one); the reader merges them the protobuf way.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "libp2p/bytes.h"
#include "libp2p/multiaddr.h"

namespace velkaris::libp2p {

inline constexpr char kIdentifyProtocol[] = "/ipfs/id/1.0.0";
inline constexpr char kIdentifyPushProtocol[] = "/ipfs/id/push/1.0.0";
inline constexpr char kPingProtocol[] = "/ipfs/ping/1.0.0";
inline constexpr char kDefaultProtocolVersion[] = "ipfs/0.1.0";

// What one identify stream may carry, as go and js limit it.
inline constexpr size_t kMaxIdentifyMessageSize = 8 * 1024;
inline constexpr size_t kMaxIdentifyMessages = 10;
inline constexpr size_t kMaxIdentifyListenAddrs = 100;

struct IdentifyMessage {
  std::optional<Bytes> publicKey;  // serialised PublicKey, checked by the caller
  std::vector<Multiaddr> listenAddrs;
  std::vector<std::string> protocols;
  std::optional<Multiaddr> observedAddr;
  std::optional<std::string> protocolVersion;
  std::optional<std::string> agentVersion;
  std::optional<Bytes> signedPeerRecord;  // an envelope (envelope.h), opened by the host

  // Addresses we could not parse (newer transports, say) when decoding.
  size_t skippedAddrs = 0;
};

// Deterministic encoding, fields in tag order.
Bytes EncodeIdentify(const IdentifyMessage& msg);
// One message. Unknown fields are skipped; an address that does not parse is
// dropped and counted, so one exotic transport does not hide the rest.
base::Result<IdentifyMessage> DecodeIdentify(ByteView data);

// Protobuf merge of a later message of the same stream into `into`: repeated
// fields append, set scalars overwrite.
void MergeIdentify(IdentifyMessage& into, IdentifyMessage&& next);

// A push updates what we know: every field it carries replaces ours (a non-empty
// repeated field replaces the whole list), the others stay.
void ApplyIdentifyPush(IdentifyMessage& known, IdentifyMessage&& push);

// The whole content of an identify stream: up to kMaxIdentifyMessages messages,
// each a uvarint length and at most kMaxIdentifyMessageSize bytes, merged. Fails
// on a truncated frame, an oversized or extra message, or a malformed one.
base::Result<IdentifyMessage> DecodeIdentifyStream(ByteView data);
// `msg` framed for the stream: a uvarint length, then the message.
Bytes EncodeIdentifyFrame(const IdentifyMessage& msg);

}  // namespace velkaris::libp2p
