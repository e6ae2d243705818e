// Inside the tls directory: the certificate builder and the SignedKey codec.
// The builder's knobs exist so that tests can make the broken certificates a
// stranger might send; MakeIdentity uses the defaults.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "libp2p/tls/tls.h"

namespace velkaris::libp2p::tls {

struct SignedKey {
  ByteView publicKey;  // the host's PublicKey protobuf
  ByteView signature;
};

// DER SEQUENCE { OCTET STRING publicKey, OCTET STRING signature }.
Bytes EncodeSignedKey(ByteView publicKey, ByteView signature);
// Strict DER: definite minimal lengths, nothing after the sequence or inside it
// beyond the two strings. The views point into `der`.
base::Result<SignedKey> DecodeSignedKey(ByteView der);

// The bytes the host key signs: the prefix, then the certificate key's DER
// SubjectPublicKeyInfo.
Bytes SignedKeyMessage(ByteView spki);

struct CertificateOptions {
  Clock::time_point notBefore;
  Clock::time_point notAfter;
  bool libp2pExtension = true;
  bool libp2pCritical = false;
  // The extension's value given the certificate key's SPKI; empty means the
  // host key's honest SignedKey.
  std::function<Bytes(ByteView spki)> extensionValue;
  // Further extensions: dotted OID, critical, DER value.
  struct Extra {
    std::string oid;
    bool critical = false;
    Bytes value;
  };
  std::vector<Extra> extra;
  // Sign the certificate with a key other than its own (a broken self-signature).
  bool foreignSigner = false;
};

struct BuiltCertificate {
  Bytes certDer;
  Bytes keyDer;  // the certificate key, PKCS#8 DER; holds the secret
  Bytes spki;
};

// A self-signed certificate for a fresh ECDSA P-256 key.
base::Result<BuiltCertificate> BuildCertificate(const KeyPair& host, const CertificateOptions& opts);

}  // namespace velkaris::libp2p::tls
