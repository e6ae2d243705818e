// The /ipfs/kad/1.0.0 message as go and js exchange it: one protobuf Message per
// uvarint length prefix, in both directions.
//
//   message Record  { bytes key = 1; bytes value = 2; string timeReceived = 5; }
//   message Peer    { bytes id = 1; repeated bytes addrs = 2; ConnectionType connection = 3; }
//   message Message { MessageType type = 1; bytes key = 2; Record record = 3;
//                     repeated Peer closerPeers = 8; repeated Peer providerPeers = 9;
//                     int32 clusterLevelRaw = 10; }
//
// The fields are proto3: a zero type (PUT_VALUE) is simply absent. Decoding keeps
// at most kMaxWirePeers entries of each peer list and kMaxPeerAddrs addresses of
// each entry, and leaves out entries whose ID is not a peer ID and addresses that
// are not multiaddrs we know; the message counts what it left out, so a peer that
// sends thousands costs parsing time and nothing more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "libp2p/bytes.h"
#include "libp2p/multiaddr.h"
#include "libp2p/peer_id.h"

namespace velkaris::libp2p::kad {

inline constexpr char kProtocol[] = "/ipfs/kad/1.0.0";
inline constexpr size_t kMaxMessageSize = 4 << 20;
inline constexpr size_t kMaxWirePeers = 64;
inline constexpr size_t kMaxPeerAddrs = 10;
// Record and provider keys; go refuses longer ones as well.
inline constexpr size_t kMaxKeySize = 80;

enum class MessageType : int32_t {
  PutValue = 0,
  GetValue = 1,
  AddProvider = 2,
  GetProviders = 3,
  FindNode = 4,
  Ping = 5,
};

enum class ConnectionType : int32_t {
  NotConnected = 0,
  Connected = 1,
  CanConnect = 2,
  CannotConnect = 3,
};

struct Record {
  Bytes key;
  Bytes value;
  std::string timeReceived;
  friend bool operator==(const Record&, const Record&) = default;
};

struct WirePeer {
  PeerId id;
  std::vector<Multiaddr> addrs;
  ConnectionType connection = ConnectionType::NotConnected;
  friend bool operator==(const WirePeer&, const WirePeer&) = default;
};

struct Message {
  MessageType type = MessageType::PutValue;
  int32_t clusterLevelRaw = 0;
  Bytes key;
  std::optional<Record> record;
  std::vector<WirePeer> closerPeers;
  std::vector<WirePeer> providerPeers;
  // What decoding left out: peers past the cap or with a bad ID, addresses past
  // the cap or unreadable. Never encoded.
  size_t droppedPeers = 0;
  size_t droppedAddrs = 0;
};

Bytes EncodeMessage(const Message& m);
// With the uvarint length prefix.
Bytes EncodeMessageFrame(const Message& m);
// One message without its prefix. Fails (Kind::Protocol) on a broken encoding or
// a message over kMaxMessageSize; unknown fields are skipped.
base::Result<Message> DecodeMessage(ByteView data);

std::string_view TypeName(MessageType t);

}  // namespace velkaris::libp2p::kad
