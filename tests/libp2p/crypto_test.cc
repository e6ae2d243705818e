#include "libp2p/crypto.h"

#include <gtest/gtest.h>

#include "libp2p/peer_id.h"

namespace velkaris::libp2p {
namespace {

Bytes hex(const std::string& s) { return *FromHex(s); }

Bytes seed0to31() {
  Bytes s(32);
  for (int i = 0; i < 32; ++i) s[i] = static_cast<uint8_t>(i);
  return s;
}

const std::string kPub0to31 = "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8";

TEST(Ed25519, SeedGivesKnownPublicKey) {
  auto kp = KeyPair::FromSeed(seed0to31());
  ASSERT_TRUE(kp);
  EXPECT_EQ(ToHex(kp->Public().Raw()), kPub0to31);
  EXPECT_EQ(ToHex(kp->Public().Marshal()), "08011220" + kPub0to31);
}

// RFC 8032 section 7.1, test 2: a one-byte message.
TEST(Ed25519, SignsLikeRfc8032) {
  auto kp = KeyPair::FromSeed(hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"));
  ASSERT_TRUE(kp);
  EXPECT_EQ(ToHex(kp->Public().Raw()),
            "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  Bytes msg = hex("72");
  auto sig = kp->Sign(msg);
  EXPECT_EQ(ToHex(sig),
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
            "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  EXPECT_TRUE(kp->Public().Verify(msg, sig));
}

TEST(Ed25519, VerifyRefusesTampering) {
  auto kp = KeyPair::Generate();
  auto other = KeyPair::Generate();
  ASSERT_TRUE(kp && other);
  Bytes msg = hex("00112233");
  auto sig = kp->Sign(msg);
  Bytes badMsg = msg;
  badMsg[0] ^= 1;
  auto badSig = sig;
  badSig[10] ^= 1;
  EXPECT_TRUE(kp->Public().Verify(msg, sig));
  EXPECT_FALSE(kp->Public().Verify(badMsg, sig));
  EXPECT_FALSE(kp->Public().Verify(msg, badSig));
  EXPECT_FALSE(other->Public().Verify(msg, sig));
  EXPECT_FALSE(kp->Public().Verify(msg, ByteView(sig).first(63)));
  EXPECT_FALSE(PublicKey().Verify(msg, sig));
  EXPECT_FALSE(kp->Public() == other->Public());
}

TEST(Ed25519, PrivateKeyRoundTripKeepsPeerId) {
  auto kp = KeyPair::Generate();
  ASSERT_TRUE(kp);
  Bytes stored = kp->MarshalPrivate();
  ASSERT_EQ(stored.size(), 68u);
  EXPECT_EQ(ToHex(ByteView(stored).first(4)), "08011240");
  auto back = KeyPair::UnmarshalPrivate(stored);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(PeerId::FromPublicKey(back->Public()), PeerId::FromPublicKey(kp->Public()));
}

TEST(Ed25519, UnmarshalPrivateForms) {
  std::string seed = ToHex(seed0to31());
  std::string other = "00" + kPub0to31.substr(2);
  struct Case { const char* name; std::string wire; bool ok; };
  const Case cases[] = {
      {"64-byte form", "08011240" + seed + kPub0to31, true},
      {"old 96-byte form", "08011260" + seed + kPub0to31 + kPub0to31, true},
      {"96-byte form with differing copies", "08011260" + seed + kPub0to31 + other, false},
      {"public part not from the seed", "08011240" + seed + other, false},
      {"seed only", "08011220" + seed, false},
      {"rsa key", "08001240" + seed + kPub0to31, false},
      {"secp256k1 key", "08021240" + seed + kPub0to31, false},
      {"missing type", "1240" + seed + kPub0to31, false},
      {"missing data", "0801", false},
      {"truncated", "08011240" + seed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kp = KeyPair::UnmarshalPrivate(hex(c.wire));
    EXPECT_EQ(kp.has_value(), c.ok) << (kp ? "" : kp.error().Text());
    if (kp) {
      EXPECT_EQ(ToHex(kp->Public().Raw()), kPub0to31);
    }
  }
}

TEST(Ed25519, UnmarshalPublicForms) {
  struct Case { const char* name; std::string wire; bool ok; };
  const Case cases[] = {
      {"ed25519", "08011220" + kPub0to31, true},
      {"fields reversed", "1220" + kPub0to31 + "0801", true},
      {"short key", "0801121f" + kPub0to31.substr(2), false},
      {"rsa", "08001220" + kPub0to31, false},
      {"ecdsa", "08031220" + kPub0to31, false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = PublicKey::Unmarshal(hex(c.wire));
    EXPECT_EQ(k.has_value(), c.ok);
    if (k) {
      EXPECT_EQ(ToHex(k->Raw()), kPub0to31);
    }
  }
  auto rsa = PublicKey::Unmarshal(hex("08001220" + kPub0to31));
  EXPECT_NE(rsa.error().Text().find("unsupported key type 0"), std::string::npos);
}

}  // namespace
}  // namespace velkaris::libp2p
