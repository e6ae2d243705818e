/*
 * Checks the protobuf writer against exact bytes and the reader against hand-made input. The
 * reader is a cursor: Next fills the field and returns true, returns false at the end of the
 * input, or returns an error, so a loop must test for the error before using the flag.
 */
#include "libp2p/protobuf.h"

#include <gtest/gtest.h>

namespace velkaris::libp2p {
namespace {

Bytes hex(const char* s) { return *FromHex(s); }

TEST(Proto, WriterEmitsFieldsAsCalled) {
  ProtoWriter w;
  w.Varint(1, 1);
  w.Bytes(2, hex("0102"));
  w.String(16, "hi");
  w.Varint(3, ~uint64_t{0});
  // Fields keep call order, 3 after 16, with no sorting. The key of field 16 is 16 * 8 + 2 = 130,
  // which needs the two bytes 8201, and the largest 64-bit value takes ten.
  EXPECT_EQ(ToHex(w.Data()), "0801" "12020102" "82010268" "69" "18ffffffffffffffffff01");
}

TEST(Proto, ReaderWalksAndSkipsScalarTypes) {
  // varint 1, fixed64 (skipped), fixed32 (skipped), bytes, unknown field 99 bytes
  Bytes wire = hex("0896" "01" "110102030405060708" "1d01020304" "22026869" "9a0600");
  ProtoReader r(wire);
  ProtoField f;
  std::vector<std::pair<uint32_t, WireType>> seen;
  while (true) {
    auto more = r.Next(f);
    ASSERT_TRUE(more) << more.error().Text();
    if (!*more) break;
    seen.emplace_back(f.number, f.type);
    if (f.number == 1) {
      EXPECT_EQ(f.value, 150u);
    }
    if (f.number == 2) {
      // Fixed-width values are little-endian, so the first byte on the wire, 01, is the lowest.
      EXPECT_EQ(f.value, 0x0807060504030201u);
    }
    if (f.number == 3) {
      EXPECT_EQ(f.value, 0x04030201u);
    }
    if (f.number == 4) {
      EXPECT_EQ(AsText(f.bytes), "hi");
    }
    if (f.number == 99) {
      // A zero length at the very end of the input is a valid empty field.
      EXPECT_TRUE(f.bytes.empty());
    }
  }
  std::vector<std::pair<uint32_t, WireType>> want = {{1, WireType::Varint},
                                                     {2, WireType::Fixed64},
                                                     {3, WireType::Fixed32},
                                                     {4, WireType::Len},
                                                     {99, WireType::Len}};
  EXPECT_EQ(seen, want);
}

TEST(Proto, ReaderRejectsMalformedInput) {
  struct Case { const char* name; const char* wire; };
  // The tenth varint byte has room for bit 63 alone, so 01 is its largest value and 02 overflows.
  // Groups fail by wire type: 0b is 1 * 8 + 3 and 0c is 1 * 8 + 4.
  const Case cases[] = {
      {"field number 0", "0001"},
      {"key cut short", "80"},
      {"varint cut short", "0880"},
      {"varint over 64 bits", "08ffffffffffffffffff02"},
      {"length past the end", "1205010203"},
      {"huge length", "12ffffffffffffffff7f00"},
      {"fixed64 cut short", "09010203"},
      {"fixed32 cut short", "0d0102"},
      {"start group", "0b"},
      {"end group", "0c"},
      {"wire type 6", "0e"},
      {"wire type 7", "0f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes wire = hex(c.wire);
    ProtoReader r(wire);
    ProtoField f;
    auto more = r.Next(f);
    ASSERT_FALSE(more);
    EXPECT_TRUE(more.error().Is(base::Kind::Protocol));
    EXPECT_FALSE(r.Next(f));  // stays failed
  }
}

}  // namespace
}  // namespace velkaris::libp2p
