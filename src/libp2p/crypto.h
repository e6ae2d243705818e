// Ed25519 identities and the libp2p key serialisation:
//   message PublicKey  { required KeyType Type = 1; required bytes Data = 2; }
//   message PrivateKey { required KeyType Type = 1; required bytes Data = 2; }
// Our own keys are Ed25519. A peer's public key may also be RSA (Data: the DER
// SubjectPublicKeyInfo, 2048 to 8192 bits; signatures PKCS#1 v1.5 over SHA-256),
// which older peers use, the public DHT's bootstrap peers among them. Any other
// key type is refused with an error, which ends the connection that carried it.
#pragma once

#include <array>
#include <memory>

#include "base/error.h"
#include "libp2p/bytes.h"

namespace velkaris::libp2p {

enum class KeyType : uint8_t { RSA = 0, Ed25519 = 1, Secp256k1 = 2, ECDSA = 3 };

inline constexpr size_t kEd25519KeyLen = 32;
inline constexpr size_t kEd25519SigLen = 64;

class PublicKey {
 public:
  PublicKey() = default;  // empty; Verify always fails
  static base::Result<PublicKey> FromRaw(ByteView raw);
  // Parses the protobuf form; refuses other key types and wrong lengths.
  static base::Result<PublicKey> Unmarshal(ByteView data);

  // The protobuf form; for Ed25519 the 36 bytes 08 01 12 20 <key>.
  Bytes Marshal() const;
  KeyType Type() const { return type; }
  // The Ed25519 key bytes (zero for an RSA key).
  const std::array<uint8_t, kEd25519KeyLen>& Raw() const { return raw; }
  bool Empty() const { return !set; }
  // Ed25519: plain RFC 8032 verification over the message itself. RSA:
  // PKCS#1 v1.5 over its SHA-256.
  bool Verify(ByteView message, ByteView signature) const;

  friend bool operator==(const PublicKey& a, const PublicKey& b) {
    return a.set == b.set && a.type == b.type && a.raw == b.raw && a.der == b.der;
  }

 private:
  KeyType type = KeyType::Ed25519;
  std::array<uint8_t, kEd25519KeyLen> raw{};
  Bytes der;  // RSA only
  bool set = false;
};

// A key pair; copies share one immutable OpenSSL key and may sign from any thread.
class KeyPair {
 public:
  // From the operating system's secure random source.
  static base::Result<KeyPair> Generate();
  static base::Result<KeyPair> FromSeed(ByteView seed);
  // Parses the protobuf form: Data is seed||public (64 bytes) or the old
  // seed||public||public (96 bytes). The public part must match the seed.
  static base::Result<KeyPair> UnmarshalPrivate(ByteView data);

  // The 68-byte protobuf form with 64-byte Data. Holds the secret: store only.
  Bytes MarshalPrivate() const;
  const PublicKey& Public() const { return pub; }
  std::array<uint8_t, kEd25519SigLen> Sign(ByteView message) const;

 private:
  KeyPair() = default;
  struct Secret;
  std::shared_ptr<const Secret> secret;
  PublicKey pub;
};

std::array<uint8_t, 32> Sha256(ByteView data);
// Fills `out` from the secure random source; fails only if OpenSSL cannot seed.
base::Status RandomBytes(std::span<uint8_t> out);

}  // namespace velkaris::libp2p
