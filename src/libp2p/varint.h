// Multiformats unsigned varints: 7 bits per byte, low group first, at most 9 bytes
// (63 bits), and only the shortest form of each value is valid.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libp2p/bytes.h"

namespace velkaris::libp2p {

inline constexpr size_t kMaxUvarintLen = 9;
inline constexpr uint64_t kMaxUvarint = (uint64_t{1} << 63) - 1;

enum class VarintStatus {
  Ok,        // value and length are set
  NeedMore,  // the input ends inside a varint that may still be valid: read more bytes
  Invalid,   // over 9 bytes or not the shortest form; no amount of input fixes it
};

struct VarintDecode {
  VarintStatus status = VarintStatus::NeedMore;
  uint64_t value = 0;
  size_t length = 0;  // bytes consumed when Ok
};

// Reads one varint from the start of `in`; bytes after it are left alone.
VarintDecode DecodeUvarint(ByteView in);

// Values above kMaxUvarint have no valid encoding; they are clamped to it, which
// only matters for callers that already broke their own length limits.
void AppendUvarint(Bytes& out, uint64_t value);
Bytes EncodeUvarint(uint64_t value);
size_t UvarintSize(uint64_t value);

}  // namespace velkaris::libp2p
