// The libp2p certificate: building our own and checking a peer's.
#include "libp2p/tls/cert.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "libp2p/protobuf.h"

namespace velkaris::libp2p::tls {

namespace {

// One deleter overloaded for the OpenSSL types held here, so every early return releases what was
// allocated so far. unique_ptr does not call it on null, so the result of a failed allocation can
// be wrapped first and tested afterwards.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
  void operator()(ASN1_OCTET_STRING* p) const { ASN1_OCTET_STRING_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

// Kind::Protocol marks input from the peer that breaks the rules. Failures of our own, such as
// running out of memory in verifySecp256k1, go to base::Fail as plain text instead.
base::Error refused(std::string text) { return base::Error::New(std::move(text), base::Kind::Protocol); }

// i2d_* into a vector; OpenSSL's buffer is wiped, as it may hold a private key.
template <class T, class F>
Bytes toDer(T* obj, F i2d) {
  // A null `out` makes i2d allocate the buffer and leave the pointer at its start; given a buffer
  // of ours, it would move the pointer past the written bytes.
  unsigned char* out = nullptr;
  int n = i2d(obj, &out);
  // Zero or a negative count is a failure. The empty vector is the only sign of it, so callers
  // must test for empty.
  if (n <= 0) return {};
  Bytes der(out, out + n);
  OPENSSL_clear_free(out, static_cast<size_t>(n));
  return der;
}

// Writes the shortest length form, which DER demands and readDer insists on. A length of 300
// (0x012c) fills tmp with 2c, 01 and comes out as 82 01 2c; 127 is the single byte 7f.
void appendDerLength(Bytes& out, size_t len) {
  if (len < 0x80) {
    out.push_back(static_cast<uint8_t>(len));
    return;
  }
  // Holds the length bytes lowest first; the last loop walks it backwards, because DER wants the
  // highest byte first.
  uint8_t tmp[sizeof(size_t)];
  int n = 0;
  for (size_t v = len; v; v >>= 8) tmp[n++] = static_cast<uint8_t>(v);
  out.push_back(static_cast<uint8_t>(0x80 | n));
  while (n) out.push_back(tmp[--n]);
}

void appendDer(Bytes& out, uint8_t tag, ByteView body) {
  out.push_back(tag);
  appendDerLength(out, body.size());
  Append(out, body);
}

// One DER element of `tag` at the front of `in`; moves `in` past it.
std::optional<ByteView> readDer(ByteView& in, uint8_t tag) {
  // The shortest element is a tag byte and a zero length. On a refusal here or below, `in` stays
  // where it was.
  if (in.size() < 2 || in[0] != tag) return std::nullopt;
  size_t len = in[1];
  size_t head = 2;
  if (len & 0x80) {
    // In the long form the low seven bits count the length bytes that follow. For 82 01 2c, n is
    // 2, len becomes 300 and head becomes 4.
    size_t n = len & 0x7f;
    // indefinite (0), longer than we could hold, or a leading zero byte: not DER
    if (n == 0 || n > sizeof(uint32_t) || in.size() < 2 + n || in[2] == 0) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
    if (len < 0x80) return std::nullopt;  // the short form was required
    head += n;
  }
  // By now head is at most in.size(), so the subtraction cannot wrap, whereas head + len could
  // where size_t is 32 bits wide.
  if (len > in.size() - head) return std::nullopt;
  ByteView body = in.subspan(head, len);
  in = in.subspan(head + len);
  return body;
}

time_t toTimeT(Clock::time_point t) { return Clock::to_time_t(t); }

// ASN1_TIME_set picks the encoding by year, UTCTime through 2049 and GeneralizedTime from 2050, so
// an expiry a century away needs no special case.
bool setTime(ASN1_TIME* field, Clock::time_point t) {
  return ASN1_TIME_set(field, toTimeT(t)) != nullptr;
}

// OpenSSL copies the object, the octets and finally the extension itself, so the local owners may
// free theirs on return. The position -1 appends, which keeps extensions in the order of the
// calls.
base::Status addExtension(X509* x, std::string_view oid, bool critical, ByteView value) {
  Ptr<ASN1_OBJECT> obj(OBJ_txt2obj(std::string(oid).c_str(), 1));
  Ptr<ASN1_OCTET_STRING> data(ASN1_OCTET_STRING_new());
  if (!obj || !data || ASN1_OCTET_STRING_set(data.get(), value.data(), static_cast<int>(value.size())) != 1) {
    return base::Fail("certificate extension " + std::string(oid));
  }
  Ptr<X509_EXTENSION> ext(X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), critical ? 1 : 0, data.get()));
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) return base::Fail("certificate extension " + std::string(oid));
  return base::Ok();
}

// The order of the fields matters: idOfMarshalled works on these exact bytes, so writing them
// differently would give the same key another peer ID.
Bytes marshalKey(KeyType type, ByteView data) {
  ProtoWriter w;
  w.Varint(1, static_cast<uint64_t>(type));
  w.Bytes(2, data);
  return w.Take();
}

// The peer ID of a serialised key: inlined when short, hashed otherwise.
base::Result<PeerId> idOfMarshalled(ByteView key) {
  Bytes mh;
  // A compressed secp256k1 key marshals to 2 + 2 + 33 = 37 bytes and is inlined behind a two-byte
  // header. An ECDSA P-256 SPKI of 91 bytes marshals to 95, so it is hashed and the ID is 34 bytes
  // long.
  if (key.size() <= 42) {
    mh = {0x00, static_cast<uint8_t>(key.size())};
    Append(mh, key);
  } else {
    auto digest = Sha256(key);
    mh = {0x12, 0x20};
    Append(mh, digest);
  }
  return PeerId::FromBytes(mh);
}

// ECDSA-family signature over SHA-256 of `msg`, DER-encoded.
bool verifySha256(EVP_PKEY* key, ByteView msg, ByteView sig) {
  Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
  // Takes the message itself, since the hashing happens inside. OpenSSL returns 0 for a bad
  // signature and may return a negative value for other errors, so only exactly 1 counts as
  // success.
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

// secp256k1: Data is the curve point, compressed (33 bytes) or not (65). The ID
// comes from the compressed form, whichever the peer sent.
base::Result<PeerId> verifySecp256k1(ByteView point, ByteView msg, ByteView sig) {
  if (point.size() != 33 && point.size() != 65) return base::Fail(refused("secp256k1 key: wrong length"));
  Ptr<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_secp256k1));
  Ptr<BN_CTX> bn(BN_CTX_new());
  if (!group || !bn) return base::Fail("secp256k1: out of memory");
  Ptr<EC_POINT> p(EC_POINT_new(group.get()));
  // The order matters: the allocation is tested before the point is used, and the curve and
  // infinity checks look at a point only once it has been decoded.
  if (!p || EC_POINT_oct2point(group.get(), p.get(), point.data(), point.size(), bn.get()) != 1 ||
      EC_POINT_is_on_curve(group.get(), p.get(), bn.get()) != 1 || EC_POINT_is_at_infinity(group.get(), p.get())) {
    return base::Fail(refused("secp256k1 key: not a curve point"));
  }
  // Encoding the point again gives the same 33 bytes whether the peer sent 33 or 65, so one key
  // cannot appear under two peer IDs.
  uint8_t compressed[33];
  if (EC_POINT_point2oct(group.get(), p.get(), POINT_CONVERSION_COMPRESSED, compressed, sizeof compressed,
                         bn.get()) != sizeof compressed) {
    return base::Fail(refused("secp256k1 key: not a curve point"));
  }
  // an SPKI for OpenSSL's verifier: id-ecPublicKey with the secp256k1 curve
  static const uint8_t kPrefix[] = {0x30, 0x36, 0x30, 0x10, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02,
                                    0x01, 0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x0a, 0x03, 0x22, 0x00};
  // The DER lengths inside the prefix are fixed, so it fits only a 33-byte compressed point. A
  // point of another size would make the structure unparsable.
  Bytes spki(kPrefix, kPrefix + sizeof kPrefix);
  spki.insert(spki.end(), compressed, compressed + sizeof compressed);
  // d2i moves the pointer it is given, so it gets a copy.
  const unsigned char* q = spki.data();
  Ptr<EVP_PKEY> key(d2i_PUBKEY(nullptr, &q, static_cast<long>(spki.size())));
  if (!key) return base::Fail(refused("secp256k1 key: not usable"));
  if (!verifySha256(key.get(), msg, sig)) return base::Fail(refused("secp256k1 signature does not verify"));
  return idOfMarshalled(marshalKey(KeyType::Secp256k1, ByteView(compressed, sizeof compressed)));
}

// ECDSA: Data is a DER SubjectPublicKeyInfo on P-256, P-384 or P-521, in the
// canonical uncompressed encoding other peers produce.
base::Result<PeerId> verifyEcdsa(ByteView spki, ByteView msg, ByteView sig) {
  const unsigned char* q = spki.data();
  Ptr<EVP_PKEY> key(d2i_PUBKEY(nullptr, &q, static_cast<long>(spki.size())));
  // q ends just past the parsed key, so comparing it with the end of the input refuses trailing
  // bytes. The type check then keeps other kinds of key out of the curve lookup below.
  if (!key || q != spki.data() + spki.size() || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) {
    return base::Fail(refused("ecdsa key: not an EC public key"));
  }
  char curve[32] = {};
  size_t curveLen = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), "group", curve, sizeof curve, &curveLen) != 1) {
    return base::Fail(refused("ecdsa key: no named curve"));
  }
  std::string_view name(curve, curveLen);
  if (name != "prime256v1" && name != "secp384r1" && name != "secp521r1") {
    return base::Fail(refused("ecdsa key: unsupported curve " + std::string(name)));
  }
  // The peer ID is derived from the bytes as sent. Without this comparison one key in two
  // encodings, say with a compressed and an uncompressed point, would have two IDs. A failed
  // encoding gives an empty vector, which differs from the input and is refused too.
  if (toDer(key.get(), i2d_PUBKEY) != Bytes(spki.begin(), spki.end())) {
    return base::Fail(refused("ecdsa key: not in canonical form"));
  }
  if (!verifySha256(key.get(), msg, sig)) return base::Fail(refused("ecdsa signature does not verify"));
  return idOfMarshalled(marshalKey(KeyType::ECDSA, spki));
}

// Verifies the host key's signature over `msg` and returns its peer ID.
base::Result<PeerId> verifyHostKey(ByteView marshalled, ByteView msg, ByteView sig) {
  ProtoReader r(marshalled);
  ProtoField f;
  // Kept as a raw number, so that a type we do not know reaches the default case and can be named
  // in the error.
  std::optional<uint64_t> type;
  std::optional<ByteView> data;
  while (true) {
    auto more = r.Next(f);
    if (!more) return base::Fail(more.error().Wrap("host key"));
    if (!*more) break;
    // Fields with another number or wire type are skipped, and the last of a repeated field wins.
    if (f.number == 1 && f.type == WireType::Varint) type = f.value;
    if (f.number == 2 && f.type == WireType::Len) data = f.bytes;
  }
  if (!type || !data) return base::Fail(refused("host key: missing type or data"));
  switch (*type) {
    case static_cast<uint64_t>(KeyType::Ed25519):
    case static_cast<uint64_t>(KeyType::RSA): {
      // These two types are parsed again from the whole message by PublicKey, which also verifies.
      // The two below need only the data field and go through OpenSSL.
      auto key = PublicKey::Unmarshal(marshalled);
      if (!key) return base::Fail(key.error().Wrap("host key"));
      if (!key->Verify(msg, sig)) return base::Fail(refused("host key signature does not verify"));
      return PeerId::FromPublicKey(*key);
    }
    case static_cast<uint64_t>(KeyType::Secp256k1):
      return verifySecp256k1(*data, msg, sig);
    case static_cast<uint64_t>(KeyType::ECDSA):
      return verifyEcdsa(*data, msg, sig);
    default:
      return base::Fail(refused("host key: unsupported type " + std::to_string(*type)));
  }
}

// Critical extensions whose meaning we know and which ask nothing of a
// self-signed certificate that we would have to enforce beyond GnuTLS's own
// key-usage checks.
bool understoodCritical(int nid) {
  switch (nid) {
    case NID_basic_constraints:
    case NID_key_usage:
    case NID_ext_key_usage:
    case NID_subject_key_identifier:
    case NID_authority_key_identifier:
    case NID_subject_alt_name:
      return true;
    // An OID that OpenSSL does not know maps to NID_undef and ends here, so it counts as not
    // understood.
    default:
      return false;
  }
}

}  // namespace

// The body is built first because the sequence's length precedes it. A 36-byte key and a 64-byte
// signature give 38 + 66 = 104 bytes of body, and 106 with the outer header.
Bytes EncodeSignedKey(ByteView publicKey, ByteView signature) {
  Bytes body;
  appendDer(body, 0x04, publicKey);
  appendDer(body, 0x04, signature);
  Bytes out;
  appendDer(out, 0x30, body);
  return out;
}

// Works on copies of the view, which readDer shortens as it goes; whatever is left over at either
// level is a refusal. The result borrows from `der`, so the caller must keep those bytes alive.
base::Result<SignedKey> DecodeSignedKey(ByteView der) {
  ByteView in = der;
  auto seq = readDer(in, 0x30);
  if (!seq || !in.empty()) return base::Fail(refused("signed key: not one DER sequence"));
  ByteView body = *seq;
  auto pub = readDer(body, 0x04);
  auto sig = pub ? readDer(body, 0x04) : std::nullopt;
  if (!pub || !sig || !body.empty()) return base::Fail(refused("signed key: not two octet strings"));
  return SignedKey{*pub, *sig};
}

// Builder and verifier both call this, so the signed and the checked bytes cannot drift apart.
Bytes SignedKeyMessage(ByteView spki) {
  Bytes msg(AsBytes(kSignaturePrefix).begin(), AsBytes(kSignaturePrefix).end());
  Append(msg, spki);
  return msg;
}

base::Result<BuiltCertificate> BuildCertificate(const KeyPair& host, const CertificateOptions& opts) {
  Ptr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  // Replaces only the key that signs. The certificate still carries `key`, so its self-signature
  // fails to verify.
  Ptr<EVP_PKEY> signer(opts.foreignSigner ? EVP_EC_gen("P-256") : nullptr);
  Ptr<X509> x(X509_new());
  if (!key || !x || (opts.foreignSigner && !signer)) return base::Fail("certificate key: openssl failed");

  BuiltCertificate out;
  // Needed before the extensions, since the host key signs these bytes.
  out.spki = toDer(key.get(), i2d_PUBKEY);
  uint8_t serial[16];
  if (auto s = RandomBytes(serial); !s) return base::Fail(s.error().Wrap("certificate serial"));
  // The two masks leave the first byte between 0x01 and 0x7f: 0x80 becomes 0x01 and 0xff becomes
  // 0x7f. The serial is thus never zero and encodes in exactly 16 bytes.
  serial[0] &= 0x7f;  // positive
  serial[0] |= 0x01;  // and with no leading zero byte to encode
  Ptr<BIGNUM> sn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (out.spki.empty() || !sn || X509_set_version(x.get(), X509_VERSION_3) != 1 ||
      !BN_to_ASN1_INTEGER(sn.get(), X509_get_serialNumber(x.get())) ||
      !setTime(X509_getm_notBefore(x.get()), opts.notBefore) ||
      !setTime(X509_getm_notAfter(x.get()), opts.notAfter) || X509_set_pubkey(x.get(), key.get()) != 1) {
    return base::Fail("certificate: openssl failed");
  }
  // subject and issuer stay empty names: nothing reads them
  if (opts.libp2pExtension) {
    Bytes value;
    if (opts.extensionValue) {
      value = opts.extensionValue(out.spki);
    } else {
      auto sig = host.Sign(SignedKeyMessage(out.spki));
      value = EncodeSignedKey(host.Public().Marshal(), sig);
    }
    if (auto s = addExtension(x.get(), kExtensionOid, opts.libp2pCritical, value); !s) return base::Fail(s.error());
  }
  for (const auto& e : opts.extra) {
    if (auto s = addExtension(x.get(), e.oid, e.critical, e.value); !s) return base::Fail(s.error());
  }
  // Signing comes after every field and extension is set, because the signature covers them all; a
  // later change would invalidate it. X509_sign returns the signature's size, or 0 on failure.
  if (X509_sign(x.get(), opts.foreignSigner ? signer.get() : key.get(), EVP_sha256()) <= 0) {
    return base::Fail("certificate: signing failed");
  }
  out.certDer = toDer(x.get(), i2d_X509);
  Ptr<PKCS8_PRIV_KEY_INFO> p8(EVP_PKEY2PKCS8(key.get()));
  // This is the private key in unencrypted form. toDer wipes OpenSSL's buffer, but wiping keyDer
  // is left to the caller, as MakeIdentity does once it has loaded the key.
  if (p8) out.keyDer = toDer(p8.get(), i2d_PKCS8_PRIV_KEY_INFO);
  if (out.certDer.empty() || out.keyDer.empty()) return base::Fail("certificate: encoding failed");
  return out;
}

// The checks on the certificate itself come first and the host key's signature last, and the peer
// ID comes only from that last step. No ID is returned for a certificate that failed an earlier
// check.
base::Result<PeerId> VerifyCertificate(ByteView der, Clock::time_point now) {
  const unsigned char* p = der.data();
  Ptr<X509> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i stops after one certificate, so p short of the end means trailing bytes.
  if (!x || p != der.data() + der.size()) return base::Fail(refused("certificate: not one DER X.509 certificate"));
  // caches the extensions and flags any that do not parse or repeat
  uint32_t flags = X509_get_extension_flags(x.get());
  if (flags & EXFLAG_INVALID) return base::Fail(refused("certificate: malformed extensions"));
  if (X509_get_version(x.get()) != X509_VERSION_3) return base::Fail(refused("certificate: not version 3"));
  const ASN1_BIT_STRING* issuerUid = nullptr;
  const ASN1_BIT_STRING* subjectUid = nullptr;
  X509_get0_uids(x.get(), &issuerUid, &subjectUid);
  if (issuerUid || subjectUid) return base::Fail(refused("certificate: carries unique identifiers"));

  // Borrowed from x and not to be freed. Verifying with the certificate's own key shows that
  // whoever made it holds the matching private key.
  EVP_PKEY* certKey = X509_get0_pubkey(x.get());
  if (!certKey || X509_verify(x.get(), certKey) != 1) {
    return base::Fail(refused("certificate: self-signature does not verify"));
  }
  time_t t = toTimeT(now);
  // X509_cmp_time: -1 when the field is before t, 1 when after, 0 when unreadable
  int nb = X509_cmp_time(X509_get0_notBefore(x.get()), &t);
  int na = X509_cmp_time(X509_get0_notAfter(x.get()), &t);
  if (nb == 0 || na == 0) return base::Fail(refused("certificate: unreadable validity"));
  if (nb > 0) return base::Fail(refused("certificate: not yet valid"));
  // X509_cmp_time also gives -1 for equal times, so a certificate is valid in the very second of
  // notBefore but already expired in that of notAfter.
  if (na < 0) return base::Fail(refused("certificate: expired"));

  Ptr<ASN1_OBJECT> ourOid(OBJ_txt2obj(std::string(kExtensionOid).c_str(), 1));
  if (!ourOid) return base::Fail("certificate: openssl failed");
  const ASN1_OCTET_STRING* value = nullptr;
  // Runs through all extensions even after ours is found, so that a second copy or a later unknown
  // critical one is still refused.
  for (int i = 0; i < X509_get_ext_count(x.get()); ++i) {
    X509_EXTENSION* ext = X509_get_ext(x.get(), i);
    const ASN1_OBJECT* obj = X509_EXTENSION_get_object(ext);
    if (OBJ_cmp(obj, ourOid.get()) == 0) {
      if (value) return base::Fail(refused("certificate: libp2p extension twice"));
      // Points into x, as do the views that DecodeSignedKey makes from it, so x must live until
      // the host key is verified.
      value = X509_EXTENSION_get_data(ext);
      // Skips the critical check, which is why our extension is accepted whether marked critical
      // or not.
      continue;
    }
    if (X509_EXTENSION_get_critical(ext) && !understoodCritical(OBJ_obj2nid(obj))) {
      char text[80] = {};
      OBJ_obj2txt(text, sizeof text, obj, 1);
      return base::Fail(refused(std::string("certificate: unknown critical extension ") + text));
    }
  }
  if (!value) return base::Fail(refused("certificate: no libp2p extension"));
  auto signedKey = DecodeSignedKey(ByteView(ASN1_STRING_get0_data(value), ASN1_STRING_length(value)));
  if (!signedKey) return base::Fail(signedKey.error().Wrap("certificate"));

  // Taken from the certificate just checked, not from anything the extension claims. An extension
  // copied from another certificate therefore fails, as its signature covers a different key.
  Bytes spki = toDer(X509_get_X509_PUBKEY(x.get()), i2d_X509_PUBKEY);
  if (spki.empty()) return base::Fail(refused("certificate: unreadable public key"));
  auto peer = verifyHostKey(signedKey->publicKey, SignedKeyMessage(spki), signedKey->signature);
  if (!peer) return base::Fail(peer.error().Wrap("certificate"));
  return peer;
}

}  // namespace velkaris::libp2p::tls
