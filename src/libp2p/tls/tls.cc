// The GnuTLS side: credentials for our certificate and sessions that accept
// only a peer whose certificate VerifyCertificate passes.
#include "libp2p/tls/tls.h"

#include <gnutls/gnutls.h>

#include <unordered_map>

#include "base/mutex.h"
#include "libp2p/tls/cert.h"

namespace velkaris::libp2p::tls {

namespace {

// TLS 1.3 only, with the ciphers and groups QUIC can use, and without the
// middlebox compatibility mode QUIC forbids.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

base::Error gnutlsError(std::string step, int code) {
  return base::Error::New(step + ": " + gnutls_strerror(code));
}

gnutls_datum_t datum(ByteView b) {
  return {const_cast<unsigned char*>(b.data()), static_cast<unsigned>(b.size())};
}

// The verify callback gets only the session handle; ngtcp2 holds the handle's
// user pointer, so our state is found here instead.
base::Mutex registryMu;
std::unordered_map<gnutls_session_t, Session*> registry GUARDED_BY(registryMu);

Session* findSession(gnutls_session_t s) {
  std::lock_guard lock(registryMu);
  auto it = registry.find(s);
  return it == registry.end() ? nullptr : it->second;
}

}  // namespace

struct Identity::Credentials {
  gnutls_certificate_credentials_t cred = nullptr;
  ~Credentials() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

base::Result<Identity> MakeIdentity(const KeyPair& host, Clock::time_point now) {
  CertificateOptions opts;
  opts.notBefore = now - std::chrono::hours(1);
  opts.notAfter = now + std::chrono::hours(24 * 36525);  // about a hundred years
  auto built = BuildCertificate(host, opts);
  if (!built) return base::Fail(built.error().Wrap("tls certificate"));

  auto creds = std::make_shared<Identity::Credentials>();
  if (int rc = gnutls_certificate_allocate_credentials(&creds->cred); rc < 0) {
    return base::Fail(gnutlsError("tls credentials", rc));
  }
  gnutls_datum_t cert = datum(built->certDer);
  gnutls_datum_t key = datum(built->keyDer);
  int rc = gnutls_certificate_set_x509_key_mem2(creds->cred, &cert, &key, GNUTLS_X509_FMT_DER, nullptr, 0);
  std::fill(built->keyDer.begin(), built->keyDer.end(), 0);
  if (rc < 0) return base::Fail(gnutlsError("tls credentials", rc));

  Identity id;
  id.creds = std::move(creds);
  id.certDer = std::move(built->certDer);
  id.peer = PeerId::FromPublicKey(host.Public());
  return id;
}

base::Result<std::unique_ptr<Session>> Session::New(const Identity& identity, Role role,
                                                    std::optional<PeerId> expected) {
  if (identity.Empty()) return base::Fail("tls session: no identity");
  std::unique_ptr<Session> s(new Session());
  s->identity = identity;
  s->role = role;
  s->expected = std::move(expected);

  unsigned flags = (role == Role::Client ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NO_TICKETS;
  if (int rc = gnutls_init(&s->session, flags); rc < 0) {
    s->session = nullptr;
    return base::Fail(gnutlsError("tls session", rc));
  }
  {
    std::lock_guard lock(registryMu);
    registry[s->session] = s.get();
  }
  if (int rc = gnutls_priority_set_direct(s->session, kPriority, nullptr); rc < 0) {
    return base::Fail(gnutlsError("tls priority", rc));
  }
  if (int rc = gnutls_credentials_set(s->session, GNUTLS_CRD_CERTIFICATE, identity.Creds()->cred); rc < 0) {
    return base::Fail(gnutlsError("tls credentials", rc));
  }
  gnutls_datum_t alpn = datum(AsBytes(kAlpn));
  if (int rc = gnutls_alpn_set_protocols(s->session, &alpn, 1, GNUTLS_ALPN_MANDATORY); rc < 0) {
    return base::Fail(gnutlsError("tls alpn", rc));
  }
  if (role == Role::Server) gnutls_certificate_server_set_request(s->session, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(s->session, &Session::verifyCallback);
  return s;
}

Session::~Session() {
  if (!session) return;
  {
    std::lock_guard lock(registryMu);
    registry.erase(session);
  }
  gnutls_deinit(session);
}

// Runs when the peer's certificate arrives. By then ALPN is settled on both
// sides (the server chose from the ClientHello; the client read the server's
// choice before its certificate), so a peer that sent no ALPN at all, which
// GnuTLS lets through, is refused here too.
int Session::verifyCallback(gnutls_session_t s) {
  Session* self = findSession(s);
  if (!self) return GNUTLS_E_CERTIFICATE_ERROR;
  auto refuse = [&](std::string why) {
    self->failure = std::move(why);
    return GNUTLS_E_CERTIFICATE_ERROR;
  };
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(s, &proto) != 0 ||
      AsText(ByteView(proto.data, proto.size)) != kAlpn) {
    return refuse("peer did not agree on the libp2p protocol");
  }
  if (gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509) {
    return refuse("peer sent no X.509 certificate");
  }
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &count);
  if (!certs || count == 0) return refuse("peer sent no certificate");
  if (count != 1) return refuse("peer sent " + std::to_string(count) + " certificates");
  auto peer = VerifyCertificate(ByteView(certs[0].data, certs[0].size));
  if (!peer) return refuse(peer.error().Text());
  if (self->expected && *self->expected != *peer) {
    return refuse("peer is " + peer->ToString() + ", not the dialled " + self->expected->ToString());
  }
  self->verified = *peer;
  self->failure.clear();
  return 0;
}

PeerId VerifiedPeer(gnutls_session_t session) {
  std::lock_guard lock(registryMu);
  auto it = registry.find(session);
  return it == registry.end() ? PeerId() : it->second->VerifiedPeer();
}

}  // namespace velkaris::libp2p::tls
