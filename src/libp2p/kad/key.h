// Positions in the DHT's keyspace. Every key, a peer ID's multihash or a record
// key, sits at the SHA-256 of its bytes; closeness is the XOR of two positions
// read as a 256-bit big-endian number.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "libp2p/bytes.h"
#include "libp2p/peer_id.h"

namespace velkaris::libp2p::kad {

using KadId = std::array<uint8_t, 32>;

KadId KeyOf(ByteView key);
inline KadId KeyOf(const PeerId& peer) { return KeyOf(peer.ToBytes()); }

KadId Distance(const KadId& a, const KadId& b);
// Leading bits a and b share, 0..256; the bucket a peer falls in seen from `a`.
int CommonPrefixLen(const KadId& a, const KadId& b);
// Whether a is nearer to target than b (ties are not nearer).
bool Nearer(const KadId& a, const KadId& b, const KadId& target);

// Providers of a string are kept under the multihash of its CIDv1 (codec raw):
// sha2-256 of the string's UTF-8 bytes, as the bytes 12 20 <digest>.
Bytes ProviderKey(std::string_view text);
// The whole CIDv1 (01 55 12 20 <digest>) and its base32 text ("bafkrei...").
Bytes CidV1Raw(std::string_view text);
std::string CidV1RawText(std::string_view text);

}  // namespace velkaris::libp2p::kad
