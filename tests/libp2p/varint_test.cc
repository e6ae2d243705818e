/*
 * Checks unsigned varints that must be in shortest form and at most nine bytes long, which caps
 * values at 63 bits. Decoding tells apart a finished number, input that may still become one, and
 * input that no further byte can repair.
 */
#include "libp2p/varint.h"

#include <gtest/gtest.h>

namespace velkaris::libp2p {
namespace {

Bytes hex(const char* s) { return *FromHex(s); }

TEST(Uvarint, KnownEncodings) {
  struct Case { uint64_t value; const char* wire; };
  // 300 is 2 * 128 + 44, so the low group 44 comes first with its top bit set, ac, and then 02.
  const Case cases[] = {
      {0, "00"},          {1, "01"},       {127, "7f"},
      {128, "8001"},      {300, "ac02"},   {16384, "808001"},
      {kMaxUvarint, "ffffffffffffffff7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(ToHex(EncodeUvarint(c.value)), c.wire);
    EXPECT_EQ(UvarintSize(c.value), std::string(c.wire).size() / 2);
    Bytes wire = hex(c.wire);
    wire.push_back(0xaa);  // a following byte is not part of the varint
    auto d = DecodeUvarint(wire);
    ASSERT_EQ(d.status, VarintStatus::Ok);
    EXPECT_EQ(d.value, c.value);
    EXPECT_EQ(d.length, wire.size() - 1);
  }
}

// A reader fed a varint in pieces must wait, never fail, until the last byte.
TEST(Uvarint, EveryPrefixNeedsMore) {
  for (const char* wire : {"8001", "ac02", "808001", "ffffffffffffffff7f"}) {
    SCOPED_TRACE(wire);
    Bytes b = hex(wire);
    // Starting at 0 covers empty input, which also means wait.
    for (size_t cut = 0; cut < b.size(); ++cut) {
      EXPECT_EQ(DecodeUvarint(ByteView(b).first(cut)).status, VarintStatus::NeedMore) << cut;
    }
    EXPECT_EQ(DecodeUvarint(b).status, VarintStatus::Ok);
  }
}

TEST(Uvarint, RejectsInvalidForms) {
  struct Case { const char* name; const char* wire; };
  // A final zero byte adds nothing to the value, so 8100 is a longer spelling of 1. Nine
  // continuation bytes are invalid rather than unfinished, because a tenth byte is never allowed.
  const Case cases[] = {
      {"1 with a padding byte", "8100"},
      {"0 in two bytes", "8000"},
      {"128 in three bytes", "808100"},
      {"ten bytes", "ffffffffffffffffff01"},
      {"nine continuation bytes", "ffffffffffffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeUvarint(hex(c.wire)).status, VarintStatus::Invalid);
  }
}

}  // namespace
}  // namespace velkaris::libp2p
