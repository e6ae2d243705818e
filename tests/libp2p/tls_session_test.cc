// Real TLS 1.3 handshakes over a socketpair: our sessions against each other and
// against bare GnuTLS peers that leave out or bend one rule.
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "libp2p/tls/cert.h"
#include "libp2p/tls/tls.h"

namespace velkaris::libp2p::tls {
namespace {

using namespace std::chrono_literals;

// Runs TLS handshakes between two threads over a Unix socket pair and checks what each side
// accepts, refuses and remembers. A Side holds either one of our sessions or a RawPeer, a plain
// GnuTLS endpoint shaped by a RawSpec, and handshake() needs only the native handle of either. The
// first test pairs two of our sessions; the second walks a table in which at most one side is raw,
// so one of our sessions is always under test. Result codes, failure texts and peer IDs are
// compared only after both handshakes have ended.
KeyPair seeded(uint8_t n) { return *KeyPair::FromSeed(Bytes(32, n)); }

// Makes a view, not a copy: the bytes must outlive the datum. The const_cast is there because
// gnutls_datum_t has no const form.
gnutls_datum_t datum(ByteView b) { return {const_cast<unsigned char*>(b.data()), static_cast<unsigned>(b.size())}; }

// A bare GnuTLS peer: TLS 1.3, whatever ALPN and certificates the case gives it,
// and no checks of its own.
struct RawSpec {
  // When empty, no protocol list is set and the peer offers no ALPN at all.
  std::vector<std::string> alpn = {"libp2p"};
  std::vector<Bytes> chain;  // certificate DERs; empty: none
  // Private key for the first certificate in chain; read only when chain is not empty.
  Bytes keyDer;
  const char* serverName = nullptr;
  // Drops all protocol versions and adds back one, so a case changes the version by swapping the
  // last item.
  const char* priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
};

// Owns its session, credentials, certificates and key. The session keeps a pointer to this object
// for retrieve(), so a RawPeer must stay at one address; Side holds it through a unique_ptr.
class RawPeer {
 public:
  RawPeer(Role role, const RawSpec& spec) {
    EXPECT_EQ(gnutls_init(&session, (role == Role::Client ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NO_TICKETS), 0);
    EXPECT_EQ(gnutls_priority_set_direct(session, spec.priority, nullptr), 0);
    EXPECT_EQ(gnutls_certificate_allocate_credentials(&cred), 0);
    // handed over by a callback, so that the chain goes out as given (loaded
    // credentials would be cut down to the first self-signed certificate)
    for (const auto& der : spec.chain) {
      gnutls_datum_t d = datum(der);
      EXPECT_EQ(gnutls_pcert_import_x509_raw(&pcerts.emplace_back(), &d, GNUTLS_X509_FMT_DER, 0), 0);
    }
    // Without a chain there is no callback and key stays null, but the empty credentials are still
    // set below. Such a client answers a certificate request with no certificate.
    if (!spec.chain.empty()) {
      gnutls_privkey_init(&key);
      gnutls_datum_t k = datum(spec.keyDer);
      EXPECT_EQ(gnutls_privkey_import_x509_raw(key, &k, GNUTLS_X509_FMT_DER, nullptr, 0), 0);
      // retrieve() is a static callback and finds its RawPeer through this pointer.
      gnutls_session_set_ptr(session, this);
      gnutls_certificate_set_retrieve_function2(cred, &RawPeer::retrieve);
    }
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred);
    std::vector<gnutls_datum_t> protos;
    for (const auto& p : spec.alpn) protos.push_back(datum(AsBytes(p)));
    // The flags are 0, so ALPN is not mandatory for the raw side and a missing agreement is left
    // for our session to refuse.
    if (!protos.empty()) gnutls_alpn_set_protocols(session, protos.data(), protos.size(), 0);
    // REQUEST asks the client for a certificate without insisting on one, in keeping with a peer
    // that makes no checks.
    if (role == Role::Server) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUEST);
    if (spec.serverName) gnutls_server_name_set(session, GNUTLS_NAME_DNS, spec.serverName, strlen(spec.serverName));
  }
  ~RawPeer() {
    // The session goes first because it still refers to the credentials, and its callback to the
    // certificates and key.
    gnutls_deinit(session);
    gnutls_certificate_free_credentials(cred);
    for (auto& p : pcerts) gnutls_pcert_deinit(&p);
    if (key) gnutls_privkey_deinit(key);
  }
  // Lends the stored certificates and key to GnuTLS whatever the other side asked for; the
  // destructor still frees them.
  static int retrieve(gnutls_session_t s, const gnutls_datum_t*, int, const gnutls_pk_algorithm_t*, int,
                      gnutls_pcert_st** certs, unsigned* count, gnutls_privkey_t* pkey) {
    auto* self = static_cast<RawPeer*>(gnutls_session_get_ptr(s));
    *certs = self->pcerts.data();
    *count = static_cast<unsigned>(self->pcerts.size());
    *pkey = self->key;
    return 0;
  }
  gnutls_session_t session = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  std::vector<gnutls_pcert_st> pcerts;
  gnutls_privkey_t key = nullptr;
};

// Either kind of peer, as the handshake sees it.
struct Side {
  // Exactly one of the two pointers is set. Handle() falls through to raw when ours is null, so a
  // Side with neither must not reach handshake().
  std::unique_ptr<Session> ours;
  std::unique_ptr<RawPeer> raw;
  gnutls_session_t Handle() const { return ours ? ours->Native() : raw->session; }
};

// Runs both handshakes to their end. A side that fails shuts its socket, so the
// other never waits for bytes that will not come; the receive time-out bounds
// the rest.
std::pair<int, int> handshake(Side& client, Side& server) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // A read that gets nothing for 30 s comes back as a non-fatal GNUTLS_E_AGAIN. The loop below
  // then tries again until its own 60 s deadline has passed, so a silent peer costs about two
  // time-outs.
  timeval tv{30, 0};
  for (int fd : fds) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  gnutls_transport_set_int(client.Handle(), fds[0]);
  gnutls_transport_set_int(server.Handle(), fds[1]);
  auto run = [](gnutls_session_t s, int fd) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int rc;
    do {
      rc = gnutls_handshake(s);
    } while (rc < 0 && !gnutls_error_is_fatal(rc) && std::chrono::steady_clock::now() < deadline);
    // This also covers a handshake given up at the deadline. shutdown() wakes the other side but
    // keeps the descriptor number taken, so it cannot be reused while the other thread is still
    // running.
    if (rc < 0) shutdown(fd, SHUT_RDWR);
    return rc;
  };
  int serverRc = 0;
  // The sockets block, so each side needs a thread of its own. serverRc is written there and may
  // be read only after join().
  std::thread t([&] { serverRc = run(server.Handle(), fds[1]); });
  int clientRc = run(client.Handle(), fds[0]);
  t.join();
  // A TLS 1.3 client is done before the server has read its certificate, so it
  // learns of a refusal only when it reads. One record from the server settles
  // it, and makes the client take in anything sent after the handshake (where a
  // session ticket would come) before the checks.
  if (serverRc == 0) {
    EXPECT_EQ(gnutls_record_send(server.Handle(), "x", 1), 1);
  }
  if (clientRc == 0) {
    char c = 0;
    ssize_t n;
    do {
      n = gnutls_record_recv(client.Handle(), &c, 1);
    } while (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED);
    // A result of 0 means the server closed without sending its record, which counts as a failure
    // here. A negative result, such as an alert refusing the client's certificate, replaces the
    // earlier success.
    if (n != 1) clientRc = n < 0 ? static_cast<int>(n) : GNUTLS_E_PREMATURE_TERMINATION;
  }
  // The sessions outlive their sockets, so after this callers may only read state the sessions
  // already hold.
  close(fds[0]);
  close(fds[1]);
  return {clientRc, serverRc};
}

TEST(TlsSession, OursAgreeAndLearnEachOther) {
  auto clientId = MakeIdentity(seeded(1));
  auto serverId = MakeIdentity(seeded(2));
  ASSERT_TRUE(clientId && serverId);
  Side client{*Session::New(*clientId, Role::Client, serverId->Peer()), nullptr};
  Side server{*Session::New(*serverId, Role::Server), nullptr};
  auto [crc, src] = handshake(client, server);
  ASSERT_EQ(crc, 0) << gnutls_strerror(crc) << " " << client.ours->VerifyFailure();
  ASSERT_EQ(src, 0) << gnutls_strerror(src) << " " << server.ours->VerifyFailure();

  EXPECT_EQ(client.ours->VerifiedPeer(), serverId->Peer());
  EXPECT_EQ(server.ours->VerifiedPeer(), clientId->Peer());
  // The free function must find the same peer from the native handle alone, without the Session
  // object.
  EXPECT_EQ(VerifiedPeer(server.ours->Native()), clientId->Peer());
  for (auto* s : {client.ours.get(), server.ours.get()}) {
    EXPECT_EQ(gnutls_protocol_get_version(s->Native()), GNUTLS_TLS1_3);
    gnutls_datum_t alpn{};
    ASSERT_EQ(gnutls_alpn_get_selected_protocol(s->Native(), &alpn), 0);
    EXPECT_EQ(AsText(ByteView(alpn.data, alpn.size)), kAlpn);
    EXPECT_FALSE(gnutls_session_get_flags(s->Native()) & GNUTLS_SFLAGS_SESSION_TICKET);
  }
  // the client named no server
  char name[256];
  size_t len = sizeof name;
  unsigned type = 0;
  EXPECT_EQ(gnutls_server_name_get(server.ours->Native(), name, &len, &type, 0),
            GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE);
  // each side sent exactly its one certificate
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(client.ours->Native(), &count);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(Bytes(certs[0].data, certs[0].data + certs[0].size), serverId->CertificateDer());
}

TEST(TlsSession, RefusesPeersThatBreakTheRules) {
  const KeyPair clientHost = seeded(3);
  const KeyPair serverHost = seeded(4);
  const KeyPair stranger = seeded(5);
  auto clientId = MakeIdentity(clientHost);
  auto serverId = MakeIdentity(serverHost);
  ASSERT_TRUE(clientId && serverId);
  // The defaults give a certificate valid from an hour ago for another 24 hours. change runs after
  // them, so a case can override the dates as well as the extension.
  auto certFor = [](const KeyPair& host, const std::function<void(CertificateOptions&)>& change = nullptr) {
    CertificateOptions o;
    o.notBefore = Clock::now() - 1h;
    o.notAfter = Clock::now() + 24h;
    if (change) change(o);
    return *BuildCertificate(host, o);
  };
  auto rawWith = [](const BuiltCertificate& c, std::vector<std::string> alpn = {"libp2p"}) {
    RawSpec s;
    s.chain = {c.certDer};
    s.keyDer = c.keyDer;
    s.alpn = std::move(alpn);
    return s;
  };
  // The extension names the claimed host's public key, but the signature over the certificate's
  // key is made by the stranger. The certificate is otherwise well formed, so only checking that
  // signature exposes it.
  auto forged = [&](const KeyPair& claimed) {
    return certFor(claimed, [&](CertificateOptions& o) {
      o.extensionValue = [&](ByteView spki) {
        return EncodeSignedKey(claimed.Public().Marshal(), stranger.Sign(SignedKeyMessage(spki)));
      };
    });
  };

  struct Case {
    const char* name;
    std::optional<RawSpec> rawClient;  // nullopt: ours
    std::optional<RawSpec> rawServer;
    std::optional<PeerId> dial;        // what our client expects; default the server's host
    // Expected outcome after handshake() has settled the client's result, so a client refused late
    // by the server counts as failed.
    bool clientOk, serverOk;
    // Matched as a part of the failure text. With nullptr the text must be empty, even if the
    // handshake fails for another reason, such as a TLS version mismatch.
    const char* clientRefusal;  // our client's verify failure, nullptr: none
    const char* serverRefusal;
  };
  const BuiltCertificate honestClient = certFor(clientHost);
  const BuiltCertificate honestServer = certFor(serverHost);
  RawSpec named = rawWith(honestClient);
  named.serverName = "example.org";
  RawSpec oldClient = rawWith(honestClient);
  oldClient.priority = "NORMAL:-VERS-ALL:+VERS-TLS1.2";
  RawSpec oldServer = rawWith(honestServer);
  oldServer.priority = "NORMAL:-VERS-ALL:+VERS-TLS1.2";
  RawSpec chainOfTwo = rawWith(honestServer);
  // The key still belongs to the first certificate, so the number of certificates is the only rule
  // broken.
  chainOfTwo.chain.push_back(certFor(stranger).certDer);
  // A side can fail without a refusal of its own. When our client dials another peer, it records
  // the mismatch, while the server merely sees the handshake break off and keeps an empty failure
  // text.
  const Case cases[] = {
      {"client names a server, which is ignored", named, {}, {}, true, true, nullptr, nullptr},
      {"client dials another peer", {}, {}, PeerId::FromPublicKey(stranger.Public()), false, false,
       "not the dialled", nullptr},
      {"client sends no certificate", RawSpec{}, {}, {}, false, false, nullptr, nullptr},
      {"client speaks only TLS 1.2", oldClient, {}, {}, false, false, nullptr, nullptr},
      {"server speaks only TLS 1.2", {}, oldServer, {}, false, false, nullptr, nullptr},
      {"client offers only another protocol", rawWith(honestClient, {"h3"}), {}, {}, false, false, nullptr, nullptr},
      {"client offers no protocol", rawWith(honestClient, {}), {}, {}, false, false, nullptr,
       "libp2p protocol"},
      {"client's host key did not sign its certificate", rawWith(forged(clientHost)), {}, {}, false, false,
       nullptr, "signature does not verify"},
      {"client's certificate lacks the extension",
       rawWith(certFor(clientHost, [](auto& o) { o.libp2pExtension = false; })), {}, {}, false, false, nullptr,
       "no libp2p extension"},
      {"server agrees on no protocol", {}, rawWith(honestServer, {}), {}, false, false, "libp2p protocol", nullptr},
      {"server's certificate is forged", {}, rawWith(forged(serverHost)), {}, false, false,
       "signature does not verify", nullptr},
      {"server's certificate expired", {},
       rawWith(certFor(serverHost, [](auto& o) { o.notBefore = Clock::now() - 48h; o.notAfter = Clock::now() - 1h; })),
       {}, false, false, "expired", nullptr},
      {"server sends two certificates", {}, chainOfTwo, {}, false, false, "2 certificates", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Side client, server;
    if (c.rawClient) {
      client.raw = std::make_unique<RawPeer>(Role::Client, *c.rawClient);
    } else {
      auto s = Session::New(*clientId, Role::Client, c.dial ? *c.dial : serverId->Peer());
      ASSERT_TRUE(s);
      client.ours = std::move(*s);
    }
    if (c.rawServer) {
      server.raw = std::make_unique<RawPeer>(Role::Server, *c.rawServer);
    } else {
      auto s = Session::New(*serverId, Role::Server);
      ASSERT_TRUE(s);
      server.ours = std::move(*s);
    }
    auto [crc, src] = handshake(client, server);
    // Only success or failure is compared, because the exact error depends on which side gives up
    // first and how the other notices.
    EXPECT_EQ(crc == 0, c.clientOk) << gnutls_strerror(crc);
    EXPECT_EQ(src == 0, c.serverOk) << gnutls_strerror(src);
    auto check = [](const Session* s, const char* refusal, bool ok) {
      // A raw side has no Session and so nothing to check.
      if (!s) return;
      if (refusal) {
        EXPECT_NE(s->VerifyFailure().find(refusal), std::string::npos) << s->VerifyFailure();
      } else {
        EXPECT_EQ(s->VerifyFailure(), "");
      }
      // a side whose handshake failed never reports a verified peer
      if (!ok) {
        EXPECT_TRUE(s->VerifiedPeer().Empty());
      }
    };
    check(client.ours.get(), c.clientRefusal, c.clientOk);
    check(server.ours.get(), c.serverRefusal, c.serverOk);
  }
}

}  // namespace
}  // namespace velkaris::libp2p::tls
