/*
 * Writes and reads the protobuf wire format one field at a time, without a schema. The writer
 * appends a key and then the value to its buffer; the reader walks its input with Next, which
 * yields a field, a clean end or an error that sticks.
 */
#include "libp2p/protobuf.h"

#include "libp2p/varint.h"

namespace velkaris::libp2p {

void ProtoWriter::tag(uint32_t field, WireType type) {
  // Field 1 of type Len gives 1 << 3 | 2, the single byte 0x0a.
  AppendUvarint(out, uint64_t{field} << 3 | static_cast<uint8_t>(type));
}

void ProtoWriter::Varint(uint32_t field, uint64_t value) {
  tag(field, WireType::Varint);
  // protobuf's varint goes to 10 bytes; uint64 fields may use the top bit
  while (value >= 0x80) {
    // The cast keeps the low seven bits plus the continuation bit: 300 is written as ac 02.
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

void ProtoWriter::Bytes(uint32_t field, ByteView value) {
  tag(field, WireType::Len);
  AppendUvarint(out, value.size());
  Append(out, value);
}

size_t ReadProtoVarint(ByteView in, uint64_t& value) {
  value = 0;
  for (size_t i = 0; i < 10 && i < in.size(); ++i) {
    uint8_t b = in[i];
    // The tenth byte is shifted by 63, so only its lowest bit fits.
    if (i == 9 && b > 1) return 0;  // bits past 64
    value |= uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) return i + 1;
  }
  // Zero means truncated or overlong, which is unambiguous because a success consumes at least one
  // byte.
  return 0;
}

base::Result<bool> ProtoReader::Next(ProtoField& field) {
  if (failed) return base::Fail("protobuf reader already failed", base::Kind::Protocol);
  if (pos == data.size()) return false;
  auto fail = [this](const char* why) {
    failed = true;
    return base::Fail(std::string("protobuf: ") + why, base::Kind::Protocol);
  };
  ByteView rest = data.subspan(pos);
  uint64_t key = 0;
  size_t n = ReadProtoVarint(rest, key);
  if (n == 0) return fail("bad field key");
  // The upper bound, 2^29 - 1, also keeps the cast to uint32_t below from losing bits.
  if (key >> 3 == 0 || key >> 3 > 0x1fffffff) return fail("bad field number");
  rest = rest.subspan(n);
  size_t used = n;
  // The fixed-width case ORs bytes into `value`, so leftovers from the previous field must be
  // cleared.
  field = ProtoField{};
  field.number = static_cast<uint32_t>(key >> 3);
  switch (key & 7) {
    case 0: {
      size_t m = ReadProtoVarint(rest, field.value);
      if (m == 0) return fail("bad varint");
      field.type = WireType::Varint;
      used += m;
      break;
    }
    case 1:
    case 5: {
      size_t width = (key & 7) == 1 ? 8 : 4;
      if (rest.size() < width) return fail("truncated fixed field");
      for (size_t i = 0; i < width; ++i) field.value |= uint64_t{rest[i]} << (8 * i);
      field.type = width == 8 ? WireType::Fixed64 : WireType::Fixed32;
      used += width;
      break;
    }
    case 2: {
      uint64_t len = 0;
      size_t m = ReadProtoVarint(rest, len);
      if (m == 0) return fail("bad length");
      // Subtracting `m`, which is at most rest.size(), avoids the overflow that adding it to a
      // huge `len` could cause.
      if (len > rest.size() - m) return fail("length past the end");
      field.type = WireType::Len;
      field.bytes = rest.subspan(m, static_cast<size_t>(len));
      used += m + static_cast<size_t>(len);
      break;
    }
    default:
      // groups are long deprecated and no libp2p message uses them
      return fail("unsupported wire type");
  }
  // Advances only once the whole field has been decoded.
  pos += used;
  return true;
}

}  // namespace velkaris::libp2p
