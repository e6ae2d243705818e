#include "libp2p/kad/key.h"

#include <algorithm>
#include <bit>

#include "libp2p/crypto.h"
#include "libp2p/multibase.h"

namespace velkaris::libp2p::kad {

KadId KeyOf(ByteView key) { return Sha256(key); }

KadId Distance(const KadId& a, const KadId& b) {
  KadId d;
  for (size_t i = 0; i < d.size(); ++i) d[i] = a[i] ^ b[i];
  return d;
}

int CommonPrefixLen(const KadId& a, const KadId& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    uint8_t x = a[i] ^ b[i];
    if (x != 0) return static_cast<int>(i * 8) + std::countl_zero(x);
  }
  return 256;
}

bool Nearer(const KadId& a, const KadId& b, const KadId& target) {
  for (size_t i = 0; i < target.size(); ++i) {
    uint8_t da = a[i] ^ target[i], db = b[i] ^ target[i];
    if (da != db) return da < db;
  }
  return false;
}

Bytes ProviderKey(std::string_view text) {
  auto digest = Sha256(AsBytes(text));
  Bytes out(2 + digest.size());
  out[0] = 0x12;
  out[1] = 0x20;
  std::copy(digest.begin(), digest.end(), out.begin() + 2);
  return out;
}

Bytes CidV1Raw(std::string_view text) {
  Bytes key = ProviderKey(text);
  Bytes out(2 + key.size());
  out[0] = 0x01;
  out[1] = 0x55;
  std::copy(key.begin(), key.end(), out.begin() + 2);
  return out;
}

std::string CidV1RawText(std::string_view text) { return "b" + Base32Encode(CidV1Raw(text)); }

}  // namespace velkaris::libp2p::kad
