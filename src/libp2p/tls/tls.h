// libp2p's TLS 1.3 handshake, as QUIC carries it.
//
// Each side presents one self-signed X.509 certificate for a throw-away ECDSA
// P-256 key. The certificate binds that key to the host key through an
// extension (OID 1.3.6.1.4.1.53594.1.1, critical or not):
//   SignedKey ::= SEQUENCE { publicKey OCTET STRING, signature OCTET STRING }
// publicKey is the host's PublicKey protobuf; signature is the host key's
// signature over "libp2p-tls-handshake:" || the certificate key's DER
// SubjectPublicKeyInfo. No certificate authority is involved: a peer is
// accepted when its certificate checks out by itself, and it is who the
// extension says.
//
// The session: TLS 1.3 only, ALPN exactly "libp2p" (no agreement fails the
// handshake), no SNI, no session tickets, the server demands a client
// certificate, and each side's verify callback runs VerifyCertificate (the
// client also compares the result with the peer it dialled).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "libp2p/bytes.h"
#include "libp2p/crypto.h"
#include "libp2p/peer_id.h"

// GnuTLS's session handle, without its headers.
typedef struct gnutls_session_int* gnutls_session_t;

namespace velkaris::libp2p::tls {

inline constexpr std::string_view kAlpn = "libp2p";
inline constexpr std::string_view kExtensionOid = "1.3.6.1.4.1.53594.1.1";
inline constexpr std::string_view kSignaturePrefix = "libp2p-tls-handshake:";

using Clock = std::chrono::system_clock;

// Our certificate and its key, ready for any number of sessions. Copies share one
// immutable set of GnuTLS credentials; any thread may use them.
class Identity {
 public:
  Identity() = default;  // empty: Session::New refuses it
  const Bytes& CertificateDer() const { return certDer; }
  // The host's peer ID that the certificate carries.
  const PeerId& Peer() const { return peer; }
  bool Empty() const { return !creds; }

  struct Credentials;
  const Credentials* Creds() const { return creds.get(); }

 private:
  friend base::Result<Identity> MakeIdentity(const KeyPair& host, Clock::time_point now);
  std::shared_ptr<const Credentials> creds;
  Bytes certDer;
  PeerId peer;
};

// A fresh certificate key and certificate valid from an hour before `now` for
// about a hundred years. Fails only when the crypto libraries do.
base::Result<Identity> MakeIdentity(const KeyPair& host, Clock::time_point now = Clock::now());

// Checks a peer's DER certificate on its own: it parses completely, carries no
// unique identifiers, its self-signature holds, `now` lies in its validity
// window, it has no critical extension we do not understand, and its libp2p
// extension is present with a host key (Ed25519, RSA, secp256k1 or ECDSA) whose
// signature over the certificate key holds. Returns the peer ID of that host
// key; every refusal has Kind::Protocol.
base::Result<PeerId> VerifyCertificate(ByteView der, Clock::time_point now = Clock::now());

enum class Role { Client, Server };

// One TLS session configured for libp2p. It owns the GnuTLS session; the QUIC
// layer hands Native() to ngtcp2_crypto_gnutls_configure_{client,server}_session
// (and sets the session pointer ngtcp2 wants) after New; the Session must then
// outlive that ngtcp2 connection. Not thread-safe: the connection's thread
// drives it.
class Session {
 public:
  // A client passes the peer it dials; a handshake with anyone else fails.
  // A server passes nothing and learns the peer from its certificate.
  static base::Result<std::unique_ptr<Session>> New(const Identity& identity, Role role,
                                                    std::optional<PeerId> expected = std::nullopt);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  gnutls_session_t Native() const { return session; }
  Role GetRole() const { return role; }
  // The peer whose certificate passed verification; empty before that.
  const PeerId& VerifiedPeer() const { return verified; }
  // Why the last verification refused the peer, for the log; empty if none did.
  const std::string& VerifyFailure() const { return failure; }

 private:
  Session() = default;
  static int verifyCallback(gnutls_session_t s);

  gnutls_session_t session = nullptr;
  Identity identity;
  Role role = Role::Client;
  std::optional<PeerId> expected;
  PeerId verified;
  std::string failure;
};

// The verified peer of a session made by Session::New, looked up by its handle
// (for callbacks that only see the handle); empty if there is none yet. Call it
// on the thread that drives the session.
PeerId VerifiedPeer(gnutls_session_t session);

}  // namespace velkaris::libp2p::tls
