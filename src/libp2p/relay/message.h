// Circuit relay v2 messages, each sent as <uvarint length><protobuf> of at most
// 4096 bytes:
//   message HopMessage  { Type type = 1; Peer peer = 2; Reservation reservation = 3;
//                         Limit limit = 4; Status status = 5; }   RESERVE 0, CONNECT 1, STATUS 2
//   message StopMessage { Type type = 1; Peer peer = 2; Limit limit = 3; Status status = 4; }
//                                                                  CONNECT 0, STATUS 1
//   message Peer        { bytes id = 1; repeated bytes addrs = 2; }
//   message Reservation { uint64 expire = 1; repeated bytes addrs = 2; bytes voucher = 3; }
//   message Limit       { uint32 duration = 1; uint64 data = 2; }
// "expire" is Unix seconds; a limit of 0 (or none) means no limit on that side.
// The voucher is a signed envelope (domain "libp2p-relay-rsvp", payload type
// 03 02) of Voucher { bytes relay = 1; bytes peer = 2; uint64 expiration = 3; }.
//
// Pure: no I/O, no threads. Decoders refuse bad peer bytes with Kind::Protocol.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "libp2p/bytes.h"
#include "libp2p/crypto.h"
#include "libp2p/multiaddr.h"
#include "libp2p/peer_id.h"

namespace velkaris::libp2p::relay {

inline constexpr std::string_view kHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view kStopProtocol = "/libp2p/circuit/relay/0.2.0/stop";
inline constexpr size_t kMaxMessageSize = 4096;
inline constexpr std::string_view kVoucherDomain = "libp2p-relay-rsvp";
inline constexpr uint8_t kVoucherPayloadType[] = {0x03, 0x02};
// Addresses kept from one message; the rest are dropped.
inline constexpr size_t kMaxAddrs = 64;

enum class Status : uint32_t {
  Unused = 0,
  Ok = 100,
  ReservationRefused = 200,
  ResourceLimitExceeded = 201,
  PermissionDenied = 202,
  ConnectionFailed = 203,
  NoReservation = 204,
  MalformedMessage = 400,
  UnexpectedMessage = 401,
};
std::string_view StatusName(Status s);

enum class HopType : uint32_t { Reserve = 0, Connect = 1, Status = 2 };
enum class StopType : uint32_t { Connect = 0, Status = 1 };

struct Peer {
  PeerId id;
  std::vector<Multiaddr> addrs;
};

struct Reservation {
  uint64_t expire = 0;
  std::vector<Multiaddr> addrs;
  std::optional<Bytes> voucher;
};

struct Limit {
  uint32_t duration = 0;  // seconds
  uint64_t data = 0;      // bytes in each direction
  friend bool operator==(const Limit&, const Limit&) = default;
};

struct HopMessage {
  HopType type = HopType::Reserve;
  std::optional<Peer> peer;
  std::optional<Reservation> reservation;
  std::optional<Limit> limit;
  std::optional<Status> status;
};

struct StopMessage {
  StopType type = StopType::Connect;
  std::optional<Peer> peer;
  std::optional<Limit> limit;
  std::optional<Status> status;
};

// The protobuf alone, without the length prefix.
Bytes EncodeHop(const HopMessage& m);
Bytes EncodeStop(const StopMessage& m);
// A type outside the enum, a peer whose ID does not parse, or a field of the
// wrong wire type is refused; addresses that do not parse are skipped.
base::Result<HopMessage> DecodeHop(ByteView data);
base::Result<StopMessage> DecodeStop(ByteView data);
// With the uvarint length prefix.
Bytes FrameHop(const HopMessage& m);
Bytes FrameStop(const StopMessage& m);

struct Voucher {
  PeerId relay;
  PeerId peer;
  uint64_t expiration = 0;  // Unix seconds
};
Bytes EncodeVoucher(const Voucher& v);
base::Result<Voucher> DecodeVoucher(ByteView data);
// Signed by the relay's key.
Bytes SealVoucher(const KeyPair& relayKey, const Voucher& v);
// The envelope must be signed for the voucher domain by `relay`, and name it.
base::Result<Voucher> OpenVoucher(ByteView envelope, const PeerId& relay);

}  // namespace velkaris::libp2p::relay
