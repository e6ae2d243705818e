/*
 * Checks the certificates with which hosts prove who they are in TLS: self-signed, with an
 * extension holding the host's public key and that key's signature over the certificate key.
 * VerifyCertificate gets fixed certificates, some from MakeIdentity and some that BuildCertificate
 * bends through its options, and must yield the peer ID or a protocol error. Helpers make what the
 * options cannot, such as an RSA host key or an extra certificate field. The extension's own
 * encoding is tested separately at the end.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>

#include "libp2p/protobuf.h"
#include "libp2p/tls/cert.h"
#include "libp2p/tls/tls.h"

namespace velkaris::libp2p::tls {
namespace {

using namespace std::chrono_literals;

Bytes hex(const std::string& s) { return *FromHex(s); }

// Published interoperability certificates: one host key of each type, all valid
// from 1975 to 4096 and signed by the same P-256 certificate key. The last
// carries an ECDSA host key whose signature is over some other certificate key.
TEST(TlsCertificate, KnownVectors) {
  struct Case {
    const char* name;
    const char* der;
    // The expected ID in text form. Short keys are embedded whole in their ID, while the longer
    // ECDSA key is hashed, which is why that one looks different and starts with Qm.
    const char* peer;  // nullptr: refused
  };
  const Case cases[] = {
      {"ed25519",
       "308201ae30820156a0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f"
       "310a300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a30203112301006"
       "0355040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200"
       "040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a65169"
       "1606d8173e55bd37e381569ea37c307a3078060a2b0601040183a25a0101046a3068042408011220a77f1d92fedb59dddaea5a1c4a"
       "bd1ac2fbde7d7b879ed364501809923d7c11b90440d90d2769db992d5e6195dbb08e706b6651e024fda6cfb8846694a435519941ca"
       "c215a8207792e42849cccc6cd8136c6e4bde92a58c5e08cfd4206eb5fe0bf909300a06082a8648ce3d0403020346003043021f50f6"
       "b6c52711a881778718238f650c9fb48943ae6ee6d28427dc6071ae55e702203625f116a7a454db9c56986c82a25682f7248ea1cb76"
       "4d322ea983ed36a31b77",
       "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv"},
      {"ecdsa",
       "308201f63082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f"
       "310a300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a30203112301006"
       "0355040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200"
       "040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a65169"
       "1606d8173e55bd37e381569ea381c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b3059301306072a86"
       "48ce3d020106082a8648ce3d03010703420004bf30511f909414ebdd3242178fd290f093a551cf75c973155de0bb5a96fedf6cb5d5"
       "2da7563e794b512f66e60c7f55ba8a3acf3dd72a801980d205e8a1ad29f2044730450220064ea8124774caf8f50e57f436aa62350c"
       "e652418c019df5d98a3ac666c9386a022100aa59d704a931b5f72fb9222cb6cc51f954d04a4e2e5450f8805fe8918f71eaae300a06"
       "082a8648ce3d04030203470030440220799395b0b6c1e940a7e4484705f610ab51ed376f19ff9d7c16757cfbf61b8d4302206205c0"
       "3fbb0f95205c779be86581d3e31c01871ad5d1f3435bcf375cb0e5088a",
       "QmfXbAwNjJLXfesgztEHe8HwgVDCMMpZ9Eax1HYq6hn9uE"},
      {"secp256k1",
       "308201ba3082015fa0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f"
       "310a300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a30203112301006"
       "0355040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200"
       "040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a65169"
       "1606d8173e55bd37e381569ea38184308181307f060a2b0601040183a25a01010471306f0425080212210206dc6968726765b820f0"
       "50263ececf7f71e4955892776c0970542efd689d2382044630440220145e15a991961f0d08cd15425bb95ec93f6ffa03c5a385eedc"
       "34ecf464c7a8ab022026b3109b8a3f40ef833169777eb2aa337cfb6282f188de0666d1bcec2a4690dd300a06082a8648ce3d040302"
       "0349003046022100e1a217eeef9ec9204b3f774a08b70849646b6a1e6b8b27f93dc00ed58545d9fe022100b00dafa549d0f0354787"
       "8338c7b15e7502888f6d45db387e5ae6b5d46899cef0",
       "16Uiu2HAkutTMoTzDw1tCvSRtu6YoixJwS46S1ZFxW8hSx9fWHiPs"},
      {"host key signed another certificate key",
       "308201f73082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f"
       "310a300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a30203112301006"
       "0355040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200"
       "040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a65169"
       "1606d8173e55bd37e381569ea381c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b3059301306072a86"
       "48ce3d020106082a8648ce3d03010703420004bf30511f909414ebdd3242178fd290f093a551cf75c973155de0bb5a96fedf6cb5d5"
       "2da7563e794b512f66e60c7f55ba8a3acf3dd72a801980d205e8a1ad29f204473045022100bb6e03577b7cc7a3cd1558df0da2b117"
       "dfdcc0399bc2504ebe7de6f65cade72802206de96e2a5be9b6202adba24ee0362e490641ac45c240db71fe955f2c5cf8df6e300a06"
       "082a8648ce3d0403020348003045022100e847f267f43717358f850355bdcabbefb2cfbf8a3c043b203a14788a092fe8db022027c1"
       "d04a2d41fd6b57a7e8b3989e470325de4406e52e084e34a3fd56eef0d0df",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No time is passed, so the certificate is judged by the present clock; the very wide validity
    // of these certificates keeps the test from aging.
    auto peer = VerifyCertificate(hex(c.der));
    if (c.peer) {
      ASSERT_TRUE(peer) << peer.error().Text();
      EXPECT_EQ(peer->ToString(), c.peer);
    } else {
      ASSERT_FALSE(peer);
      EXPECT_TRUE(peer.error().Is(base::Kind::Protocol));
    }
  }
}

// The seed is the byte n repeated 32 times, so a number names the same host key on every run.
KeyPair seeded(uint8_t n) { return *KeyPair::FromSeed(Bytes(32, n)); }

// Makes one certificate and verifies it at several moments. The results place the start of its
// validity between 50 minutes and 2 hours before the making, and its end roughly a century after.
TEST(TlsCertificate, OwnIdentityVerifiesOnlyInsideItsWindow) {
  KeyPair host = seeded(1);
  const auto now = Clock::now();
  auto id = MakeIdentity(host, now);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->Peer(), PeerId::FromPublicKey(host.Public()));

  struct Case {
    const char* name;
    // Moves the verifier's clock, not the certificate's dates; a negative value is a peer whose
    // clock runs behind ours.
    Clock::duration at;  // relative to the making
    bool ok;
  };
  // The years here are 365 days without leap days, so 99 of them are 36135 days, about 98.9
  // calendar years, and 101 are about 100.9. Both stay clear of the hundred year mark, so its
  // exact day does not matter.
  const Case cases[] = {
      {"at once", 0s, true},
      {"peer's clock 50 minutes slow", -50min, true},
      {"peer's clock 2 hours slow", -2h, false},
      {"in 99 years", 24h * 365 * 99, true},
      {"in 101 years", 24h * 365 * 101, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = VerifyCertificate(id->CertificateDer(), now + c.at);
    EXPECT_EQ(bool(peer), c.ok) << (peer ? "" : peer.error().Text());
    if (peer) {
      EXPECT_EQ(*peer, id->Peer());
    }
  }

  // the certificate key is P-256, which every peer's TLS stack signs and checks
  const unsigned char* p = id->CertificateDer().data();
  // d2i_X509 moves the pointer it is given past what it has read, so it works on the local p and
  // the identity's own bytes are untouched.
  std::unique_ptr<X509, decltype(&X509_free)> x(
      d2i_X509(nullptr, &p, static_cast<long>(id->CertificateDer().size())), X509_free);
  ASSERT_TRUE(x);
  char group[32] = {};
  size_t groupLen = 0;
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(X509_get0_pubkey(x.get()), "group", group, sizeof group, &groupLen), 1);
  // OpenSSL's name for P-256.
  EXPECT_STREQ(group, "prime256v1");

  // a fresh certificate key each time: two identities of one host share nothing
  auto again = MakeIdentity(host, now);
  ASSERT_TRUE(again);
  // Host key and time are the same in both calls, so neither can account for the difference.
  EXPECT_NE(again->CertificateDer(), id->CertificateDer());
}

// An RSA host key as older peers hold them: the extension carries its SPKI and a
// PKCS#1 v1.5 signature over SHA-256.
Bytes rsaSignedKey(ByteView spki) {
  // A new key on every call. The caller never sees it, so a test cannot know the resulting peer ID
  // beforehand.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_PUBKEY allocates the output itself, so the bytes are copied and the
  // buffer is handed back to OPENSSL_free.
  int n = i2d_PUBKEY(key.get(), &der);
  Bytes pub(der, der + n);
  OPENSSL_free(der);
  // The signature does not cover the bare SPKI: SignedKeyMessage puts a fixed prefix in front, so
  // that a signature made for some other purpose cannot serve here.
  Bytes msg = SignedKeyMessage(spki);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get());
  // With no output buffer this call just reports the largest size a signature can have. The second
  // call signs and sets len to the size used, to which the buffer is then cut.
  EVP_DigestSign(ctx.get(), nullptr, &len, msg.data(), msg.size());
  Bytes sig(len);
  EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size());
  sig.resize(len);
  ProtoWriter w;
  // The marshalled public key: field 1 is the key type, 0 for RSA, and field 2 is the key itself.
  w.Varint(1, 0);
  w.Bytes(2, pub);
  return EncodeSignedKey(w.Data(), sig);
}

// DER element lengths as the surgery below needs them.
size_t derHeader(ByteView b, size_t& len) {
  if (b[1] < 0x80) {
    len = b[1];
    return 2;
  }
  size_t n = b[1] & 0x7f;
  len = 0;
  for (size_t i = 0; i < n; ++i) len = (len << 8) | b[2 + i];
  return 2 + n;
}
// Wraps body in a tag and a length. Below 128 bytes the length is a single byte; from there on it
// is written as 82 and two bytes, so 300 becomes 82 01 2c. The body must be shorter than 65536
// bytes.
Bytes derElement(uint8_t tag, ByteView body) {
  Bytes out = {tag};
  if (body.size() < 0x80) {
    out.push_back(static_cast<uint8_t>(body.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(body.size() >> 8));
    out.push_back(static_cast<uint8_t>(body.size()));
  }
  Append(out, body);
  return out;
}

// The certificate with an issuerUniqueID inserted before its extensions, signed
// again by its own key so that only the identifier is wrong with it. OpenSSL
// has no setter for the field; it does re-encode what it parsed when signing.
Bytes withIssuerUniqueId(const BuiltCertificate& c) {
  ByteView cert = c.certDer;
  size_t certLen, tbsLen;
  size_t certHead = derHeader(cert, certLen);
  ByteView tbs = cert.subspan(certHead);
  size_t tbsHead = derHeader(tbs, tbsLen);
  ByteView fields = tbs.subspan(tbsHead, tbsLen);
  Bytes newFields;
  // Walks the fields one element at a time; head + len is the full size of the current one, so off
  // always stands on a tag.
  for (size_t off = 0; off < fields.size();) {
    size_t len;
    size_t head = derHeader(fields.subspan(off), len);
    // Tag a3 is [3], the extensions, and [1] has to come before it. The inserted element is 81,
    // length 2, then 00 for no unused bits and one byte of identifier.
    if (fields[off] == 0xa3) Append(newFields, Bytes{0x81, 0x02, 0x00, 0x5a});  // [1] BIT STRING
    Append(newFields, fields.subspan(off, head + len));
    off += head + len;
  }
  // What follows the signed part is kept so that the outer structure is complete and can be
  // parsed. The signature in it no longer matches the changed fields until X509_sign replaces it.
  Bytes rest(tbs.begin() + tbsHead + tbsLen, cert.begin() + certHead + certLen);  // algorithm, signature
  Bytes newTbs = derElement(0x30, newFields);
  Append(newTbs, rest);
  Bytes spliced = derElement(0x30, newTbs);
  const unsigned char* p = spliced.data();
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(spliced.size())), X509_free);
  const unsigned char* k = c.keyDer.data();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(c.keyDer.size())), EVP_PKEY_free);
  EXPECT_TRUE(x && key);
  // An empty result does not pass unnoticed even if signing fails: the verifier refuses empty
  // input as "not one DER", which is not the reason the calling case expects.
  if (!x || !key || X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return {};
  unsigned char* der = nullptr;
  int n = i2d_X509(x.get(), &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// Writes the type as given without comparing it to the data, so a case can claim a key type that
// is unknown or does not fit.
Bytes marshalled(uint64_t type, ByteView data) {
  ProtoWriter w;
  w.Varint(1, type);
  w.Bytes(2, data);
  return w.Take();
}

// What a stranger might present. Each case changes an honest certificate in one
// way; the refusals name the reason, so a certificate refused for the wrong one
// shows up too.
TEST(TlsCertificate, RefusesForgedAndBrokenCertificates) {
  const KeyPair host = seeded(2);
  const KeyPair other = seeded(3);
  const auto now = Clock::now();
  // Makes a certificate that is valid from an hour ago until a year from now. The change runs
  // after the dates are set, so a case can override them as well as the rest. A failed build marks
  // the test failed and gives empty bytes.
  auto build = [&](const std::function<void(CertificateOptions&)>& change) {
    CertificateOptions o;
    o.notBefore = now - 1h;
    o.notAfter = now + 24h * 365;
    if (change) change(o);
    auto built = BuildCertificate(host, o);
    EXPECT_TRUE(built);
    return built ? built->certDer : Bytes{};
  };
  // Makes an extension builder that claims owner's key but signs with signer's. With the same key
  // for both it is honest. The returned function holds references, so both keys must outlive the
  // build.
  auto signedBy = [](const KeyPair& owner, const KeyPair& signer) {
    return [&owner, &signer](ByteView spki) {
      return EncodeSignedKey(owner.Public().Marshal(), signer.Sign(SignedKeyMessage(spki)));
    };
  };

  struct Case {
    const char* name;
    // A function and not ready bytes, so the certificate is made inside the loop, where a failed
    // build is reported under the name of its case.
    std::function<Bytes()> cert;
    const char* refusal;  // nullptr: accepted; otherwise a part of the refusal's text
    const KeyPair* as = nullptr;  // accepted as this host; nullptr: as a key made in the case
  };
  // Accepted rows come first and show what a verifier must tolerate, such as an unknown extension
  // that is not critical. Near the end, the garbage row announces 256 bytes and holds two. The
  // last row flips a bit five bytes from the end, inside the signature that closes a certificate,
  // so its structure stays intact and the signature check has to catch it.
  const Case cases[] = {
      {"honest", [&] { return build(nullptr); }, nullptr, &host},
      {"extension marked critical", [&] { return build([](auto& o) { o.libp2pCritical = true; }); }, nullptr, &host},
      {"unknown extension, not critical",
       [&] { return build([](auto& o) { o.extra.push_back({"1.2.3.4.5", false, {0x05, 0x00}}); }); }, nullptr, &host},
      {"critical basic constraints",
       [&] { return build([](auto& o) { o.extra.push_back({"2.5.29.19", true, {0x30, 0x00}}); }); }, nullptr, &host},
      {"rsa host key", [&] { return build([](auto& o) { o.extensionValue = rsaSignedKey; }); }, nullptr},
      {"extension missing", [&] { return build([](auto& o) { o.libp2pExtension = false; }); },
       "no libp2p extension"},
      {"unknown critical extension",
       [&] { return build([](auto& o) { o.extra.push_back({"1.2.3.4.5", true, {0x05, 0x00}}); }); },
       "unknown critical extension 1.2.3.4.5"},
      {"host key claimed, another key signed",
       [&] { return build([&](auto& o) { o.extensionValue = signedBy(host, other); }); },
       "signature does not verify"},
      {"signature over another certificate key",
       [&] {
         return build([&](auto& o) {
           // The host really signs here, and correctly, but over a certificate key that differs in
           // one bit from the one in this certificate. This is what a host's signature copied from
           // another certificate would look like.
           o.extensionValue = [&](ByteView spki) {
             Bytes forged(spki.begin(), spki.end());
             forged.back() ^= 1;
             return EncodeSignedKey(host.Public().Marshal(), host.Sign(SignedKeyMessage(forged)));
           };
         });
       },
       "signature does not verify"},
      {"signature without the prefix",
       [&] {
         return build([&](auto& o) {
           // Signs the certificate key directly. Key and signer are right, so what is wrong is the
           // missing prefix.
           o.extensionValue = [&](ByteView spki) {
             return EncodeSignedKey(host.Public().Marshal(), host.Sign(spki));
           };
         });
       },
       "signature does not verify"},
      {"unsupported host key type",
       [&] {
         return build([&](auto& o) {
           // Type 9 wraps a sound key and the signature is honest, so the type number is the
           // reason to refuse.
           o.extensionValue = [&](ByteView spki) {
             return EncodeSignedKey(marshalled(9, host.Public().Raw()), host.Sign(SignedKeyMessage(spki)));
           };
         });
       },
       "unsupported"},
      {"secp256k1 key that is no curve point",
       [&] {
         return build([&](auto& o) {
           o.extensionValue = [&](ByteView) {
             // A compressed point is a 02 or 03 byte and a 32-byte x. The signature is filler: the
             // expected refusal names the point, so the key has to be examined before the
             // signature is.
             Bytes x(33, 0xff);  // x beyond the field prime
             x[0] = 0x02;
             return EncodeSignedKey(marshalled(2, x), Bytes(70, 1));
           };
         });
       },
       "not a curve point"},
      {"extension value not a sequence",
       [&] { return build([](auto& o) { o.extensionValue = [](ByteView) { return Bytes{0x04, 0x00}; }; }); },
       "signed key"},
      {"extension sequence with trailing bytes",
       [&] {
         return build([&](auto& o) {
           o.extensionValue = [&](ByteView spki) {
             // Starts from an honest value and adds one byte after the sequence, which a lenient
             // parser would ignore.
             Bytes v = signedBy(host, host)(spki);
             v.push_back(0);
             return v;
           };
         });
       },
       "signed key"},
      {"extension twice",
       [&] {
         return build([&](auto& o) {
           // Goes in beside the regular extension under the same identifier, but with another
           // host's key and an empty signature. Accepting it would leave open which of the two
           // keys counts.
           o.extra.push_back({std::string(kExtensionOid), false, EncodeSignedKey(other.Public().Marshal(), {})});
         });
       },
       ""},  // refused, whether OpenSSL or we notice the repeat
      {"expired",
       [&] { return build([&](auto& o) { o.notBefore = now - 48h;
         o.notAfter = now - 1h; }); }, "expired"},
      {"not yet valid",
       [&] { return build([&](auto& o) { o.notBefore = now + 1h; }); }, "not yet valid"},
      {"self-signature by another key", [&] { return build([](auto& o) { o.foreignSigner = true; }); },
       "self-signature"},
      {"issuer unique identifier",
       [&] {
         // Does not go through build, which returns the certificate alone; signing it again needs
         // the private key that BuildCertificate returns with it.
         CertificateOptions o;
         o.notBefore = now - 1h;
         o.notAfter = now + 24h;
         return withIssuerUniqueId(*BuildCertificate(host, o));
       },
       "unique identifiers"},
      {"empty", [] { return Bytes{}; }, "not one DER"},
      {"garbage", [] { return Bytes{0x30, 0x82, 0x01, 0x00, 0x01, 0x02}; }, "not one DER"},
      {"honest, truncated", [&] { Bytes b = build(nullptr); b.pop_back(); return b; }, "not one DER"},
      {"honest, trailing byte", [&] { Bytes b = build(nullptr); b.push_back(0); return b; }, "not one DER"},
      {"honest, one signature bit flipped",
       [&] { Bytes b = build(nullptr); b[b.size() - 5] ^= 0x10; return b; }, "self-signature"},
  };
  const PeerId hostId = PeerId::FromPublicKey(host.Public());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Verifies at the same now from which the dates were set, so the time the test takes to run
    // plays no part.
    auto peer = VerifyCertificate(c.cert(), now);
    if (!c.refusal) {
      ASSERT_TRUE(peer) << peer.error().Text();
      if (c.as) {
        EXPECT_EQ(*peer, PeerId::FromPublicKey(c.as->Public()));
      } else {
        // The RSA key was made inside the case, so its exact ID is unknown here. What can be
        // checked is that it is not the usual host and has the form of a hashed ID.
        EXPECT_NE(*peer, hostId);
        EXPECT_TRUE(peer->ToString().starts_with("Qm"));  // a long key's hashed ID
      }
    } else {
      ASSERT_FALSE(peer) << "accepted as " << peer->ToString();
      EXPECT_TRUE(peer.error().Is(base::Kind::Protocol)) << peer.error().Text();
      // An empty expected text is found in any string, so for the repeated extension this line
      // passes and the two checks above do the work.
      EXPECT_NE(peer.error().Text().find(c.refusal), std::string::npos) << peer.error().Text();
    }
  }
}

// The extension value is a sequence of two octet strings, the public key and the signature. Each
// value should have one accepted encoding, so forms that DER forbids are refused even where their
// meaning is clear.
TEST(TlsCertificate, SignedKeyCodecIsStrictDer) {
  // 300 bytes need the long length form, 82 01 2c, while the 64-byte signature uses the short
  // form, so both are covered by one round trip.
  Bytes longKey(300, 0xab);
  Bytes sig(64, 0xcd);
  Bytes enc = EncodeSignedKey(longKey, sig);
  auto dec = DecodeSignedKey(enc);
  ASSERT_TRUE(dec);
  // With both ends given, std::equal compares the lengths too, so a key cut short would not pass.
  EXPECT_TRUE(std::equal(dec->publicKey.begin(), dec->publicKey.end(), longKey.begin(), longKey.end()));
  EXPECT_TRUE(std::equal(dec->signature.begin(), dec->signature.end(), sig.begin(), sig.end()));

  struct Case {
    const char* name;
    const char* hex;
  };
  // These are variations on the valid 3006 040100 040100, two strings of one zero byte. 8106
  // spends an extra byte on a length that fits in one, 3007 claims a byte more than there is, 02
  // is the tag of an integer, and 24 is the octet string tag with the constructed bit set.
  const Case refused[] = {
      {"indefinite length", "3080040100040100000000"},
      {"long form for a short length", "308106040100040100"},
      {"length past the end", "3007040100040100"},
      {"three strings", "3009040100040100040100"},
      {"one string", "3003040100"},
      {"integer instead of string", "3006020100040100"},
      {"constructed string", "30052400040100"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DecodeSignedKey(hex(c.hex)));
  }
}

}  // namespace
}  // namespace velkaris::libp2p::tls
