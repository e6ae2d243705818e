// Peer IDs: the multihash of a peer's serialised public key. Keys of up to 42
// bytes (every Ed25519 key) are inlined with the identity hash, longer ones are
// hashed with SHA-256. The printed form is base58btc of the multihash.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "libp2p/bytes.h"
#include "libp2p/crypto.h"

namespace velkaris::libp2p {

class PeerId {
 public:
  PeerId() = default;  // empty: equal only to other empty IDs, prints ""
  static PeerId FromPublicKey(const PublicKey& key);
  // From multihash bytes: identity (up to 42 bytes) or sha2-256.
  static base::Result<PeerId> FromBytes(ByteView multihash);
  // Bare base58btc ("12D3KooW...", "Qm...") or a CIDv1 with the libp2p-key codec in
  // any supported multibase ("bafzaa..."). Fails with Kind::Protocol otherwise.
  static base::Result<PeerId> Parse(std::string_view text);

  std::string ToString() const;  // base58btc
  std::string ToCid() const;     // CIDv1, libp2p-key, base32 with prefix 'b'
  const Bytes& ToBytes() const { return mh; }
  bool Empty() const { return mh.empty(); }

  // The key inlined in an identity ID; fails for sha256 IDs, which hide it.
  base::Result<PublicKey> ExtractPublicKey() const;
  bool MatchesPublicKey(const PublicKey& key) const { return *this == FromPublicKey(key); }

  friend bool operator==(const PeerId&, const PeerId&) = default;
  friend std::strong_ordering operator<=>(const PeerId& a, const PeerId& b) {
    return a.mh <=> b.mh;
  }

 private:
  Bytes mh;
};

}  // namespace velkaris::libp2p

template <>
struct std::hash<velkaris::libp2p::PeerId> {
  size_t operator()(const velkaris::libp2p::PeerId& id) const noexcept {
    // the tail is the key or digest; the head is the same for every Ed25519 ID
    const auto& b = id.ToBytes();
    size_t h = 0;
    for (size_t i = b.size() > 16 ? b.size() - 16 : 0; i < b.size(); ++i) h = h * 131 + b[i];
    return h;
  }
};
