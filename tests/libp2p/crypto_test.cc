/*
 * Checks key handling against fixed vectors and fresh keys: Ed25519 derivation, signing and the
 * protobuf forms of both key halves, then RSA public keys. The Ed25519 decoding tables build their
 * wire strings by hand around one seed and its public key, so those two constants have to stay a
 * matching pair. Keys that decode are compared by raw bytes or peer ID, not merely by success. The
 * RSA test creates its keys and signature with OpenSSL directly, so the library is checked against
 * an independent signer.
 */
#include "libp2p/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "libp2p/peer_id.h"
#include "libp2p/protobuf.h"

namespace velkaris::libp2p {
namespace {

// Dereferences the parse result unchecked, so it is meant for well-formed literals only.
Bytes hex(const std::string& s) { return *FromHex(s); }

Bytes seed0to31() {
  Bytes s(32);
  for (int i = 0; i < 32; ++i) s[i] = static_cast<uint8_t>(i);
  return s;
}

// Ed25519 public key of the seed 00 01 .. 1f that seed0to31() returns; changing one means changing
// the other.
const std::string kPub0to31 = "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8";

TEST(Ed25519, SeedGivesKnownPublicKey) {
  auto kp = KeyPair::FromSeed(seed0to31());
  ASSERT_TRUE(kp);
  EXPECT_EQ(ToHex(kp->Public().Raw()), kPub0to31);
  // 08 01 is field 1 (type) = 1 for Ed25519, 12 20 is field 2 with 0x20 = 32 bytes of key
  // following.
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

// Each refusal departs from the accepted call in one respect only: message, signature, signer,
// signature length, or a key that was never set.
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
  // 4 header bytes plus 64 of data, the 32-byte seed followed by the 32-byte public key; the 0x40
  // in the header is that 64.
  ASSERT_EQ(stored.size(), 68u);
  EXPECT_EQ(ToHex(ByteView(stored).first(4)), "08011240");
  auto back = KeyPair::UnmarshalPrivate(stored);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(PeerId::FromPublicKey(back->Public()), PeerId::FromPublicKey(kp->Public()));
}

TEST(Ed25519, UnmarshalPrivateForms) {
  std::string seed = ToHex(seed0to31());
  // Same length as the real key with the first byte 03 turned into 00, so only a comparison of
  // contents can reject it.
  std::string other = "00" + kPub0to31.substr(2);
  struct Case { const char* name; std::string wire; bool ok; };
  // The length byte follows the form: 0x40 = 64 for seed and key, 0x60 = 96 when the key is
  // repeated. "truncated" announces 64 bytes but carries 32.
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
  // Protobuf fields may come in any order, so the reversed form must decode too. The short key is
  // consistent in itself, 0x1f = 31 bytes announced and present, and fails on key size alone.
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
  auto ecdsa = PublicKey::Unmarshal(hex("08031220" + kPub0to31));
  EXPECT_NE(ecdsa.error().Text().find("unsupported key type 3"), std::string::npos);
}

// RSA keys, as older peers and the public DHT's bootstrap peers have them: the
// DER key in the protobuf, a sha2-256 peer ID ("Qm..."), PKCS#1 v1.5 signatures.
TEST(PublicKey, ReadsAndVerifiesRsaKeys) {
  // The caller owns the returned key and must free it. i2d_PUBKEY allocates the DER buffer because
  // der starts out null, hence the OPENSSL_free after copying.
  auto rsaPair = [](unsigned bits) {
    EVP_PKEY* k = EVP_RSA_gen(bits);
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(k, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return std::pair{k, out};
  };
  auto [key, der] = rsaPair(2048);
  ProtoWriter w;
  w.Varint(1, 0);
  w.Bytes(2, der);
  const Bytes wire = w.Take();
  auto pub = PublicKey::Unmarshal(wire);
  ASSERT_TRUE(pub.has_value()) << pub.error().Text();
  EXPECT_EQ(pub->Type(), KeyType::RSA);
  EXPECT_EQ(pub->Marshal(), wire);
  EXPECT_TRUE(PeerId::FromPublicKey(*pub).ToString().starts_with("Qm"));

  const std::string msg = "noise-libp2p-static-key:0123";
  // On input len is the room in sig, 256 bytes for a 2048-bit key; EVP_DigestSign replaces it with
  // the length written.
  Bytes sig(EVP_PKEY_get_size(key));
  size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key), 1);
  ASSERT_EQ(EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), 1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  ByteView m(reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
  EXPECT_TRUE(pub->Verify(m, sig));
  Bytes bad = sig;
  bad[10] ^= 1;
  EXPECT_FALSE(pub->Verify(m, bad));
  EXPECT_FALSE(pub->Verify(m, ByteView(sig).first(64)));

  // too small a key, and data that is no key at all
  auto [small, smallDer] = rsaPair(1024);
  EVP_PKEY_free(small);
  // The second entry is the good 2048-bit DER short of its last byte.
  for (const Bytes& data : {smallDer, Bytes(der.begin(), der.end() - 1)}) {
    ProtoWriter b;
    b.Varint(1, 0);
    b.Bytes(2, data);
    EXPECT_FALSE(PublicKey::Unmarshal(b.Take()).has_value());
  }
}

}  // namespace
}  // namespace velkaris::libp2p
