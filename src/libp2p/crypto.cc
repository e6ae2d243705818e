/*
 * Turns key bytes into usable keys and back, and signs and verifies with them through OpenSSL.
 * Public and private key messages share one reader and one writer, which do not look inside the
 * key material. Generate and UnmarshalPrivate both end in FromSeed, where the OpenSSL key is built
 * and the public half derived from it. Malformed key bytes come back as errors and a bad signature
 * as false, while a failure to sign is fatal.
 */
#include "libp2p/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>

#include "base/log.h"
#include "libp2p/protobuf.h"

namespace velkaris::libp2p {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

base::Error keyError(std::string text) { return base::Error::New(std::move(text), base::Kind::Protocol); }

// Reads Type and Data of a key message; both are required. Only Ed25519, and
// RSA where `rsaOk`, pass.
base::Result<std::pair<uint64_t, ByteView>> readKeyMessage(ByteView data, bool rsaOk = false) {
  // Fields may come in any order; a repeated one overwrites the earlier, and one with another
  // number or wire type is skipped. The body returned is a view, not a copy, so the caller must
  // use it while the bytes behind it live.
  ProtoReader r(data);
  ProtoField f;
  std::optional<uint64_t> type;
  std::optional<ByteView> body;
  while (true) {
    auto more = r.Next(f);
    if (!more) return base::Fail(more.error().Wrap("key"));
    if (!*more) break;
    if (f.number == 1 && f.type == WireType::Varint) type = f.value;
    if (f.number == 2 && f.type == WireType::Len) body = f.bytes;
  }
  if (!type || !body) return base::Fail(keyError("key: missing type or data"));
  // UnmarshalPrivate leaves rsaOk false, so type 0 passes only for public keys. Types 2 and 3 fail
  // on both paths, for example with "unsupported key type 2".
  bool rsa = rsaOk && *type == static_cast<uint64_t>(KeyType::RSA);
  if (*type != static_cast<uint64_t>(KeyType::Ed25519) && !rsa) {
    return base::Fail(keyError("unsupported key type " + std::to_string(*type)));
  }
  return std::pair{*type, *body};
}

// An RSA SubjectPublicKeyInfo, or null when it is not one or of a size peers
// may not use.
PkeyPtr rsaKey(ByteView der) {
  const unsigned char* p = der.data();
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  // d2i_PUBKEY moves p past what it parsed, so p short of the end means trailing bytes. Without
  // that test one key could be stored with different `der` bytes, and operator== would tell the
  // copies apart.
  if (!key || p != der.data() + der.size() || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return nullptr;
  int bits = EVP_PKEY_get_bits(key.get());
  if (bits < 2048 || bits > 8192) return nullptr;
  return key;
}

// With a 64-byte private body the output starts 08 01 12 40, which makes 4 + 64 = 68 bytes.
Bytes marshalKey(ByteView body, KeyType type = KeyType::Ed25519) {
  ProtoWriter w;
  w.Varint(1, static_cast<uint64_t>(type));
  w.Bytes(2, body);
  return w.Take();
}

}  // namespace

// Shared by all copies of a KeyPair, so the seed is wiped when the last of them goes. The seed is
// kept beside the OpenSSL key because MarshalPrivate writes it out.
struct KeyPair::Secret {
  std::array<uint8_t, kEd25519KeyLen> seed{};
  PkeyPtr pkey;
  ~Secret() { OPENSSL_cleanse(seed.data(), seed.size()); }
};

// Checks the length only. `set` is what separates the result from a default PublicKey, which
// Verify turns down.
base::Result<PublicKey> PublicKey::FromRaw(ByteView raw) {
  if (raw.size() != kEd25519KeyLen) return base::Fail(keyError("ed25519 public key: wrong length"));
  PublicKey k;
  std::memcpy(k.raw.data(), raw.data(), kEd25519KeyLen);
  k.set = true;
  return k;
}

base::Result<PublicKey> PublicKey::Unmarshal(ByteView data) {
  auto msg = readKeyMessage(data, true);
  if (!msg) return base::Fail(msg.error().Wrap("public key"));
  if (msg->first == static_cast<uint64_t>(KeyType::RSA)) {
    // The parsed key is thrown away, since it only proves the DER usable. The bytes are kept as
    // received, so Marshal gives back the same Data and Verify parses them again.
    if (!rsaKey(msg->second)) return base::Fail(keyError("rsa public key: not a usable key"));
    PublicKey k;
    k.type = KeyType::RSA;
    k.der.assign(msg->second.begin(), msg->second.end());
    k.set = true;
    return k;
  }
  return FromRaw(msg->second);
}

Bytes PublicKey::Marshal() const {
  if (type == KeyType::RSA) return marshalKey(der, KeyType::RSA);
  return marshalKey(raw);
}

bool PublicKey::Verify(ByteView message, ByteView signature) const {
  if (set && type == KeyType::RSA) {
    PkeyPtr key = rsaKey(der);
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!key || !ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
    // EVP_DigestVerify returns 1 for a match, 0 for a mismatch and may return a negative value on
    // error, so a plain truth test would accept errors.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  }
  if (!set || signature.size() != kEd25519SigLen) return false;
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  // The digest must be null here: Ed25519 hashes the message itself, and OpenSSL refuses a
  // separate digest for it.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

base::Result<KeyPair> KeyPair::Generate() {
  std::array<uint8_t, kEd25519KeyLen> seed{};
  if (auto s = RandomBytes(seed); !s) return base::Fail(s.error().Wrap("generate key"));
  auto kp = FromSeed(seed);
  // FromSeed keeps its own copy, so this one is wiped whether or not it succeeded.
  OPENSSL_cleanse(seed.data(), seed.size());
  return kp;
}

base::Result<KeyPair> KeyPair::FromSeed(ByteView seed) {
  if (seed.size() != kEd25519KeyLen) return base::Fail("ed25519 seed: wrong length");
  auto secret = std::make_shared<Secret>();
  std::memcpy(secret->seed.data(), seed.data(), kEd25519KeyLen);
  secret->pkey.reset(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!secret->pkey) return base::Fail("ed25519: openssl refused the key");
  std::array<uint8_t, kEd25519KeyLen> pub{};
  // Goes in as the room in `pub` and comes out as the bytes written, which must again be 32.
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(secret->pkey.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return base::Fail("ed25519: cannot derive the public key");
  }
  KeyPair kp;
  // Dereferenced unchecked because `pub` is exactly 32 bytes long, the only thing FromRaw tests.
  kp.pub = *PublicKey::FromRaw(pub);
  kp.secret = std::move(secret);
  return kp;
}

base::Result<KeyPair> KeyPair::UnmarshalPrivate(ByteView data) {
  auto msg = readKeyMessage(data);
  if (!msg) return base::Fail(msg.error().Wrap("private key"));
  ByteView body = msg->second;
  // The old form holds the seed in bytes 0-31 and the public key in 32-63 and again in 64-95. Once
  // the two agree the last is cut off, and the 64-byte path below serves both forms.
  if (body.size() == 96) {
    if (!std::equal(body.begin() + 32, body.begin() + 64, body.begin() + 64)) {
      return base::Fail(keyError("private key: the two public key copies differ"));
    }
    body = body.first(64);
  }
  if (body.size() != 64) return base::Fail(keyError("private key: wrong length"));
  auto kp = FromSeed(body.first(32));
  if (!kp) return kp;
  // kp->pub was derived from the seed, so without this comparison a damaged seed would load
  // quietly as a different identity.
  if (!std::equal(body.begin() + 32, body.end(), kp->pub.Raw().begin())) {
    return base::Fail(keyError("private key: public key does not match the seed"));
  }
  return kp;
}

Bytes KeyPair::MarshalPrivate() const {
  Bytes body(secret->seed.begin(), secret->seed.end());
  Append(body, pub.Raw());
  Bytes out = marshalKey(body);
  OPENSSL_cleanse(body.data(), body.size());
  return out;
}

// Each call makes its own context, so threads signing at once share only the immutable key.
std::array<uint8_t, kEd25519SigLen> KeyPair::Sign(ByteView message) const {
  std::array<uint8_t, kEd25519SigLen> sig{};
  MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t len = sig.size();
  // Ed25519 signing with a valid key cannot fail short of memory exhaustion
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, secret->pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1) {
    base::Fatalf("[P2P] ed25519 signing failed");
  }
  return sig;
}

std::array<uint8_t, 32> Sha256(ByteView data) {
  std::array<uint8_t, 32> out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

base::Status RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return base::Ok();
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return base::Fail("secure random source unavailable");
  }
  return base::Ok();
}

}  // namespace velkaris::libp2p
