/*
 * Checks peer IDs as base58 text, as CIDs, as multihash bytes and as container keys, then the
 * base58, base32 and base64url codecs by themselves. The first three constants are one Ed25519 key
 * seen as its serialized form, its ID and its CID, so any of them can be checked against the
 * others. The fourth is an ID that holds only a SHA-256 digest.
 */
#include "libp2p/peer_id.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "libp2p/multibase.h"

namespace velkaris::libp2p {
namespace {

Bytes hex(const std::string& s) { return *FromHex(s); }

// 0801 is field 1 with the key type, 1220 opens field 2 with 32 bytes, and the raw key follows: 36
// bytes in all.
const char* kSpecKey = "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
const char* kSpecId = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
const char* kSpecCid = "bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6";
const char* kSha256Id = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";

TEST(PeerId, KnownVectors) {
  auto key = PublicKey::Unmarshal(hex(kSpecKey));
  ASSERT_TRUE(key);
  PeerId id = PeerId::FromPublicKey(*key);
  EXPECT_EQ(id.ToString(), kSpecId);
  EXPECT_EQ(id.ToCid(), kSpecCid);
  // At 36 bytes the serialized key is within the 42-byte limit for identity hashes, so the ID
  // embeds it whole behind 00 and the length 24.
  EXPECT_EQ(ToHex(id.ToBytes()), std::string("0024") + kSpecKey);

  // A fixed seed of bytes 00 to 1f makes the key, and so the expected ID, the same on every run.
  Bytes seed(32);
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(PeerId::FromPublicKey(KeyPair::FromSeed(seed)->Public()).ToString(),
            "12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeSB");
}

TEST(PeerId, ParsesEveryTextForm) {
  auto want = PeerId::FromPublicKey(*PublicKey::Unmarshal(hex(kSpecKey)));
  // Drops the leading b, which names the base32 encoding and is not part of the data.
  Bytes cid = *Base32Decode(std::string_view(kSpecCid).substr(1));
  struct Case { const char* name; std::string text; };
  const Case cases[] = {
      {"base58", kSpecId},
      {"cid base32", kSpecCid},
      {"cid upper-case base32", "B" + [] {
         std::string s = std::string(kSpecCid).substr(1);
         // The cast keeps toupper defined, since a negative char must not be passed to it.
         for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return s;
       }()},
      {"cid base58", "z" + Base58Encode(cid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = PeerId::Parse(c.text);
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_EQ(*id, want);
    EXPECT_EQ(id->ToString(), kSpecId);
  }
}

TEST(PeerId, Sha256IdsParseButHideTheKey) {
  auto id = PeerId::Parse(kSha256Id);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->ToString(), kSha256Id);
  // Two header bytes, hash code and length, plus the 32-byte digest.
  EXPECT_EQ(id->ToBytes().size(), 34u);
  // A digest cannot be turned back into the key, unlike an identity multihash.
  EXPECT_FALSE(id->ExtractPublicKey());
}

TEST(PeerId, ExtractsInlinedKey) {
  auto kp = KeyPair::Generate();
  PeerId id = PeerId::FromPublicKey(kp->Public());
  auto key = id.ExtractPublicKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, kp->Public());
  EXPECT_TRUE(id.MatchesPublicKey(kp->Public()));
  EXPECT_FALSE(id.MatchesPublicKey(KeyPair::Generate()->Public()));
}

TEST(PeerId, RejectsBadText) {
  // Both CIDs wrap a valid multihash, so only the header can be at fault: 0155 is version 1 with
  // the raw codec, and 0072 has the libp2p-key codec but version 0.
  std::string cidOtherCodec = "b" + Base32Encode(hex(std::string("0155") + "0024" + kSpecKey));
  std::string cidV0 = "b" + Base32Encode(hex(std::string("0072") + "0024" + kSpecKey));
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"not base58 (0 and l)", "12D3KooW0lll"},
      {"base58 of a truncated id", std::string(kSpecId).substr(0, 40)},
      {"cid with the raw codec", cidOtherCodec},
      {"cid version 0", cidV0},
      {"unknown multibase", "kfoo"},
      {"bad base32", "bafz!"},
      {"md5 multihash", "z" + Base58Encode(hex("01" "72" "d50110" "00112233445566778899aabbccddeeff"))},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto id = PeerId::Parse(text);
    ASSERT_FALSE(id);
    EXPECT_TRUE(id.error().Is(base::Kind::Protocol));
  }
}

TEST(PeerId, RejectsBadMultihashBytes) {
  // The key has 36 bytes, hex 24, so 25 and 23 are wrong by one in each direction. 2b is 43, one
  // over the identity limit. The unknown hash has a matching 32-byte length, leaving only its code
  // 13 to object to.
  const std::pair<const char*, std::string> cases[] = {
      {"length longer than data", "0025" + std::string(kSpecKey)},
      {"length shorter than data", "0023" + std::string(kSpecKey)},
      {"identity over 42 bytes", "002b" + std::string(86, 'a')},
      {"empty identity", "0000"},
      {"sha256 with 31 bytes", "121f" + std::string(62, 'a')},
      {"unknown hash", "1320" + std::string(64, 'a')},
      {"empty", ""},
  };
  for (const auto& [name, wire] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(PeerId::FromBytes(hex(wire)));
  }
}

TEST(PeerId, WorksAsKey) {
  auto a = PeerId::Parse(kSpecId).value();
  auto b = PeerId::Parse(kSha256Id).value();
  // The second a must collapse into the first, which needs the hash and equality to agree.
  std::unordered_set<PeerId> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_NE(a, b);
  // For two different IDs exactly one order may hold.
  EXPECT_TRUE((a < b) != (b < a));
  EXPECT_TRUE(PeerId().Empty());
  EXPECT_EQ(PeerId().ToString(), "");
}

TEST(Multibase, Base58KeepsLeadingZeros) {
  // Each leading zero byte becomes one 1, since the number itself would lose them. 255 is 4 * 58 +
  // 23, the digits 5 and Q.
  EXPECT_EQ(Base58Encode(hex("0000ff")), "115Q");
  EXPECT_EQ(ToHex(*Base58Decode("115Q")), "0000ff");
  EXPECT_EQ(Base58Encode({}), "");
}

TEST(Multibase, Base32AndBase64UrlMatchRfc4648) {
  // Output has no = padding. For 66 the bits 01100110 split into 01100 and 110, filled up to
  // 11000, giving m and y.
  const std::pair<const char*, const char*> b32[] = {
      {"", ""}, {"66", "my"}, {"666f", "mzxq"}, {"666f6f", "mzxw6"}, {"666f6f62", "mzxw6yq"},
      {"666f6f6261", "mzxw6ytb"}, {"666f6f626172", "mzxw6ytboi"}};
  for (const auto& [h, want] : b32) {
    EXPECT_EQ(Base32Encode(hex(h)), want);
    EXPECT_EQ(ToHex(*Base32Decode(want)), h);
  }
  EXPECT_EQ(Base64UrlEncode(hex("fbff")), "-_8");
  EXPECT_EQ(ToHex(*Base64UrlDecode("-_8")), "fbff");
  // Three characters hold 15 bits, one byte and 7 left over, though two characters are enough for
  // one byte.
  EXPECT_FALSE(Base32Decode("mzx"));  // impossible length
  // The spare bits of z are 01; only my spells the byte 66.
  EXPECT_FALSE(Base32Decode("mz"));   // non-zero padding bits
  EXPECT_FALSE(Base64UrlDecode("a+"));
}

}  // namespace
}  // namespace velkaris::libp2p
