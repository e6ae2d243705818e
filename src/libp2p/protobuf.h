// A small protobuf codec for the handful of libp2p messages. The writer emits
// fields in the order it is called, so callers write them in tag order: signed and
// hashed messages need that deterministic form. The reader walks fields one at a
// time, bounds-checks every length and skips the scalar wire types it does not need.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "libp2p/bytes.h"

namespace velkaris::libp2p {

enum class WireType : uint8_t { Varint = 0, Fixed64 = 1, Len = 2, Fixed32 = 5 };

class ProtoWriter {
 public:
  void Varint(uint32_t field, uint64_t value);
  void Bytes(uint32_t field, ByteView value);
  void String(uint32_t field, std::string_view value) { Bytes(field, AsBytes(value)); }

  const libp2p::Bytes& Data() const { return out; }
  libp2p::Bytes Take() { return std::move(out); }

 private:
  void tag(uint32_t field, WireType type);
  libp2p::Bytes out;
};

// One field as read. `bytes` points into the reader's input.
struct ProtoField {
  uint32_t number = 0;
  WireType type = WireType::Varint;
  uint64_t value = 0;  // Varint, Fixed64 and Fixed32 fields
  ByteView bytes;      // Len fields
};

class ProtoReader {
 public:
  explicit ProtoReader(ByteView data) : data(data) {}

  // Reads the next field into `field`. Returns false at the clean end of the input.
  // Fails (Kind::Protocol) on a truncated field, field number 0, a length past the
  // end, or a group or reserved wire type; after a failure the reader stays failed.
  base::Result<bool> Next(ProtoField& field);

 private:
  ByteView data;
  size_t pos = 0;
  bool failed = false;
};

// Protobuf's own varint (up to 10 bytes, non-shortest forms accepted, as every
// protobuf library reads them). Returns the bytes consumed, 0 when invalid or short.
size_t ReadProtoVarint(ByteView in, uint64_t& value);

}  // namespace velkaris::libp2p
