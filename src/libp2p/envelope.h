// Signed envelopes and the signed peer record that identify carries:
//   message Envelope { PublicKey public_key = 1; bytes payload_type = 2;
//                      bytes payload = 3; bytes signature = 5; }
//   message PeerRecord { bytes peer_id = 1; uint64 seq = 2;
//                        repeated AddressInfo addresses = 3; }
//   message AddressInfo { bytes multiaddr = 1; }
// The signature covers the domain, the payload type and the payload, each
// preceded by its uvarint length, so an envelope signed for one purpose can never
// pass for another. A peer record's domain is "libp2p-peer-record" and its payload
// type the two raw bytes 03 01 (multicodec 0x0301, big-endian, not a varint).
//
// Everything here is pure: no I/O, no threads; every decoder refuses bad peer
// bytes with Kind::Protocol errors.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "libp2p/bytes.h"
#include "libp2p/crypto.h"
#include "libp2p/multiaddr.h"
#include "libp2p/peer_id.h"

namespace velkaris::libp2p {

inline constexpr std::string_view kPeerRecordDomain = "libp2p-peer-record";
inline constexpr uint8_t kPeerRecordPayloadType[] = {0x03, 0x01};

struct Envelope {
  PublicKey publicKey;
  Bytes payloadType;
  Bytes payload;
  Bytes signature;
};

// The bytes the signature covers.
Bytes EnvelopeSignedBytes(std::string_view domain, ByteView payloadType, ByteView payload);
// Signs and serialises (fields in tag order).
Bytes SealEnvelope(const KeyPair& key, std::string_view domain, ByteView payloadType, ByteView payload);
// Decodes without checking the signature.
base::Result<Envelope> DecodeEnvelope(ByteView data);
// Decodes and checks the signature for `domain`; a signature made for another
// domain, or over other bytes, fails.
base::Result<Envelope> OpenEnvelope(ByteView data, std::string_view domain);

struct PeerRecord {
  PeerId peer;
  uint64_t seq = 0;
  std::vector<Multiaddr> addrs;

  // Addresses that did not parse when decoding (transports we do not know).
  size_t skippedAddrs = 0;
};

Bytes EncodePeerRecord(const PeerRecord& rec);
base::Result<PeerRecord> DecodePeerRecord(ByteView data);

// The record in an envelope signed with `key`; its peer must be the key's.
Bytes SealPeerRecord(const KeyPair& key, const PeerRecord& rec);
// Opens a signed peer record sent by `from`: the signature must hold for the
// peer-record domain, the payload type must be 03 01, and the record's peer must
// be both the signing key's and `from`.
base::Result<PeerRecord> OpenPeerRecord(ByteView envelope, const PeerId& from);

}  // namespace velkaris::libp2p
