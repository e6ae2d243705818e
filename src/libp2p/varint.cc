/*
 * Encodes, decodes and measures varints, with the encoder and the size function clamping alike so
 * their lengths agree.
 */
#include "libp2p/varint.h"

namespace velkaris::libp2p {

VarintDecode DecodeUvarint(ByteView in) {
  uint64_t value = 0;
  for (size_t i = 0; i < kMaxUvarintLen; ++i) {
    if (i == in.size()) return {VarintStatus::NeedMore, 0, 0};
    uint8_t b = in[i];
    // Bytes AC 02 give 0x2c + (2 << 7) = 300, length 2.
    value |= uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) {
      // a zero final group after the first byte means a shorter form existed
      if (b == 0 && i > 0) return {VarintStatus::Invalid, 0, 0};
      return {VarintStatus::Ok, value, i + 1};
    }
  }
  // Nine continuation bytes end here, before a shift could pass bit 62.
  return {VarintStatus::Invalid, 0, 0};
}

void AppendUvarint(Bytes& out, uint64_t value) {
  if (value > kMaxUvarint) value = kMaxUvarint;
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

Bytes EncodeUvarint(uint64_t value) {
  Bytes out;
  AppendUvarint(out, value);
  return out;
}

// Matches AppendUvarint's length: 127 takes 1 byte, 128 takes 2.
size_t UvarintSize(uint64_t value) {
  if (value > kMaxUvarint) value = kMaxUvarint;
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

}  // namespace velkaris::libp2p
