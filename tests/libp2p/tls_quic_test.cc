// Our TLS sessions driven by ngtcp2's GnuTLS glue, as the QUIC transport drives
// them: two connections exchange packets in memory, on a manual clock, until
// both are through the handshake or one of them gives up.
#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <netinet/in.h>

#include <memory>
#include <optional>
#include <vector>

#include "libp2p/tls/cert.h"
#include "libp2p/tls/tls.h"

namespace velkaris::libp2p::tls {
namespace {

KeyPair seeded(uint8_t n) { return *KeyPair::FromSeed(Bytes(32, n)); }

void randCb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { (void)RandomBytes({dest, len}); }

int newCidCb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
  Bytes b(cidlen);
  (void)RandomBytes(b);
  ngtcp2_cid_init(cid, b.data(), b.size());
  (void)RandomBytes({token, NGTCP2_STATELESS_RESET_TOKENLEN});
  return 0;
}

ngtcp2_cid randomCid() {
  uint8_t b[16];
  (void)RandomBytes(b);
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, b, sizeof b);
  return cid;
}

// A bare GnuTLS session in QUIC's shape that bends a rule: another ALPN, or no
// certificate at all.
struct Bent {
  std::vector<std::string> alpn = {"libp2p"};
  std::optional<BuiltCertificate> cert;
};

struct Endpoint {
  bool client = false;
  ngtcp2_conn* conn = nullptr;
  std::unique_ptr<Session> ours;
  gnutls_session_t raw = nullptr;
  gnutls_certificate_credentials_t rawCred = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_in local{}, remote{};
  int readError = 0;   // what ngtcp2 said when it refused a packet
  bool peerClosed = false;

  ~Endpoint() {
    if (conn) ngtcp2_conn_del(conn);
    if (raw) gnutls_deinit(raw);
    if (rawCred) gnutls_certificate_free_credentials(rawCred);
  }
  gnutls_session_t Tls() const { return ours ? ours->Native() : raw; }
  ngtcp2_path Path() {
    return {{reinterpret_cast<ngtcp2_sockaddr*>(&local), sizeof local},
            {reinterpret_cast<ngtcp2_sockaddr*>(&remote), sizeof remote},
            nullptr};
  }
};

ngtcp2_conn* connOf(ngtcp2_crypto_conn_ref* ref) { return static_cast<Endpoint*>(ref->user_data)->conn; }

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

ngtcp2_callbacks callbacks(bool client) {
  ngtcp2_callbacks cb{};
  if (client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.rand = randCb;
  cb.get_new_connection_id = newCidCb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  return cb;
}

// The TLS half of an endpoint: ours, or a bent bare session.
void attachTls(Endpoint& ep, const Identity* id, std::optional<PeerId> dial, std::optional<Bent> bent) {
  ep.ref.get_conn = connOf;
  ep.ref.user_data = &ep;
  Role role = ep.client ? Role::Client : Role::Server;
  if (!bent) {
    auto s = Session::New(*id, role, std::move(dial));
    ASSERT_TRUE(s);
    ep.ours = std::move(*s);
  } else {
    ASSERT_EQ(gnutls_init(&ep.raw, ep.client ? GNUTLS_CLIENT : GNUTLS_SERVER), 0);
    ASSERT_EQ(gnutls_priority_set_direct(
                  ep.raw, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr),
              0);
    gnutls_certificate_allocate_credentials(&ep.rawCred);
    if (bent->cert) {
      gnutls_datum_t c{bent->cert->certDer.data(), static_cast<unsigned>(bent->cert->certDer.size())};
      gnutls_datum_t k{bent->cert->keyDer.data(), static_cast<unsigned>(bent->cert->keyDer.size())};
      ASSERT_EQ(gnutls_certificate_set_x509_key_mem2(ep.rawCred, &c, &k, GNUTLS_X509_FMT_DER, nullptr, 0), 0);
    }
    gnutls_credentials_set(ep.raw, GNUTLS_CRD_CERTIFICATE, ep.rawCred);
    std::vector<gnutls_datum_t> protos;
    for (const auto& p : bent->alpn) {
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                        static_cast<unsigned>(p.size())});
    }
    if (!protos.empty()) gnutls_alpn_set_protocols(ep.raw, protos.data(), protos.size(), 0);
  }
  gnutls_session_set_ptr(ep.Tls(), &ep.ref);
  int rc = ep.client ? ngtcp2_crypto_gnutls_configure_client_session(ep.Tls())
                     : ngtcp2_crypto_gnutls_configure_server_session(ep.Tls());
  ASSERT_EQ(rc, 0);
}

class Pair {
 public:
  Pair(const Identity* clientId, std::optional<PeerId> dial, std::optional<Bent> bentClient,
       const Identity* serverId)
      : serverId(serverId) {
    client.client = true;
    client.local = loopback(40001);
    client.remote = loopback(40002);
    server.local = client.remote;
    server.remote = client.local;
    attachTls(client, clientId, std::move(dial), bentClient);
    if (::testing::Test::HasFatalFailure() || !client.Tls()) return;

    ngtcp2_cid dcid = randomCid(), scid = randomCid();
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = 4;
    params.initial_max_data = 1 << 20;
    ngtcp2_callbacks cb = callbacks(true);
    ngtcp2_path path = client.Path();
    EXPECT_EQ(ngtcp2_conn_client_new(&client.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                     &params, nullptr, &client),
              0);
    if (client.conn) ngtcp2_conn_set_tls_native_handle(client.conn, client.Tls());
  }

  // Moves packets both ways until neither side has more to say.
  void Run() {
    for (int round = 0; round < 100; ++round) {
      now += 5 * NGTCP2_MILLISECONDS;
      bool moved = deliver(client, server, true);
      moved = deliver(server, client, false) || moved;
      if (!moved && Done(client) && (!server.conn || Done(server))) return;
      if (!moved && round > 10) return;
    }
  }
  static bool Done(Endpoint& ep) {
    return ep.readError || ep.peerClosed || ngtcp2_conn_get_handshake_completed(ep.conn);
  }
  static bool Completed(Endpoint& ep) {
    return ep.conn && !ep.readError && !ep.peerClosed && ngtcp2_conn_get_handshake_completed(ep.conn);
  }

  Endpoint client, server;

 private:
  // Writes what `from` has to send and feeds it to `to`; makes the server on
  // the client's first packet.
  bool deliver(Endpoint& from, Endpoint& to, bool toServer) {
    if (!from.conn) return false;
    std::vector<Bytes> pkts;
    uint8_t buf[1500];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    if (from.readError && !closeSent(from)) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, from.readError, nullptr, 0);
      ngtcp2_ssize n = ngtcp2_conn_write_connection_close(from.conn, &ps.path, nullptr, buf, sizeof buf, &ccerr, now);
      if (n > 0) pkts.emplace_back(buf, buf + n);
      closed.push_back(&from);
    } else if (!from.readError) {
      for (int i = 0; i < 64; ++i) {
        ngtcp2_ssize n = ngtcp2_conn_write_pkt(from.conn, &ps.path, nullptr, buf, sizeof buf, now);
        if (n <= 0) break;
        pkts.emplace_back(buf, buf + n);
      }
    }
    for (const auto& p : pkts) {
      if (toServer && !to.conn && !acceptFirst(p)) return !pkts.empty();
      if (to.readError || to.peerClosed) continue;
      ngtcp2_path path = to.Path();
      ngtcp2_pkt_info pi{};
      int rv = ngtcp2_conn_read_pkt(to.conn, &path, &pi, p.data(), p.size(), now);
      if (rv == NGTCP2_ERR_DRAINING) {
        to.peerClosed = true;
      } else if (rv != 0) {
        to.readError = rv;
      }
    }
    return !pkts.empty();
  }

  bool acceptFirst(const Bytes& pkt) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return false;
    attachTls(server, serverId, std::nullopt, std::nullopt);
    ngtcp2_cid scid = randomCid();
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = 4;
    params.initial_max_data = 1 << 20;
    params.original_dcid = hd.dcid;
    ngtcp2_callbacks cb = callbacks(false);
    ngtcp2_path path = server.Path();
    if (ngtcp2_conn_server_new(&server.conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params,
                               nullptr, &server) != 0) {
      return false;
    }
    ngtcp2_conn_set_tls_native_handle(server.conn, server.Tls());
    return true;
  }

  bool closeSent(Endpoint& ep) const {
    for (auto* e : closed) {
      if (e == &ep) return true;
    }
    return false;
  }

  const Identity* serverId;
  ngtcp2_tstamp now = 1000 * NGTCP2_SECONDS;
  std::vector<Endpoint*> closed;
};

TEST(TlsOverQuic, HandshakeNamesBothPeers) {
  auto clientId = MakeIdentity(seeded(1));
  auto serverId = MakeIdentity(seeded(2));
  ASSERT_TRUE(clientId && serverId);
  Pair pair(&*clientId, serverId->Peer(), std::nullopt, &*serverId);
  ASSERT_TRUE(pair.client.conn);
  pair.Run();
  ASSERT_TRUE(Pair::Completed(pair.client)) << ngtcp2_strerror(pair.client.readError) << " "
                                            << pair.client.ours->VerifyFailure();
  ASSERT_TRUE(Pair::Completed(pair.server)) << ngtcp2_strerror(pair.server.readError) << " "
                                            << pair.server.ours->VerifyFailure();
  EXPECT_EQ(pair.client.ours->VerifiedPeer(), serverId->Peer());
  EXPECT_EQ(pair.server.ours->VerifiedPeer(), clientId->Peer());
  EXPECT_EQ(VerifiedPeer(pair.server.ours->Native()), clientId->Peer());
}

TEST(TlsOverQuic, RefusalsEndTheHandshake) {
  const KeyPair clientHost = seeded(3);
  auto clientId = MakeIdentity(clientHost);
  auto serverId = MakeIdentity(seeded(4));
  ASSERT_TRUE(clientId && serverId);
  CertificateOptions o;
  o.notBefore = Clock::now() - std::chrono::hours(1);
  o.notAfter = Clock::now() + std::chrono::hours(24);
  auto honest = BuildCertificate(clientHost, o);
  o.libp2pExtension = false;
  auto bare = BuildCertificate(clientHost, o);
  ASSERT_TRUE(honest && bare);
  struct Case {
    const char* name;
    std::optional<PeerId> dial;  // nullopt: the server's own ID
    std::optional<Bent> bentClient;
    bool clientRefuses;          // our client's verify callback said no
    const char* serverRefusal;   // part of our server's verify failure; "" none
  };
  const Case cases[] = {
      {"client dials another peer", PeerId::FromPublicKey(seeded(5).Public()), std::nullopt, true, ""},
      {"client sends no certificate", std::nullopt, Bent{}, false, ""},
      {"client offers only another protocol", std::nullopt, Bent{{"h3"}, *honest}, false, ""},
      {"client offers no protocol", std::nullopt, Bent{{}, *honest}, false, "libp2p protocol"},
      {"client's certificate lacks the extension", std::nullopt, Bent{{"libp2p"}, *bare}, false,
       "no libp2p extension"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair(&*clientId, c.dial ? *c.dial : serverId->Peer(), c.bentClient, &*serverId);
    ASSERT_TRUE(pair.client.conn);
    pair.Run();
    EXPECT_FALSE(Pair::Completed(pair.client));
    ASSERT_TRUE(pair.server.conn);
    EXPECT_FALSE(Pair::Completed(pair.server));
    EXPECT_TRUE(pair.server.ours->VerifiedPeer().Empty());
    if (c.clientRefuses) {
      EXPECT_EQ(pair.client.readError, NGTCP2_ERR_CRYPTO);
      EXPECT_NE(pair.client.ours->VerifyFailure().find("not the dialled"), std::string::npos);
      EXPECT_TRUE(pair.client.ours->VerifiedPeer().Empty());
    } else {
      EXPECT_EQ(pair.server.readError, NGTCP2_ERR_CRYPTO) << ngtcp2_strerror(pair.server.readError);
    }
    EXPECT_NE(pair.server.ours->VerifyFailure().find(c.serverRefusal), std::string::npos)
        << pair.server.ours->VerifyFailure();
  }
}

}  // namespace
}  // namespace velkaris::libp2p::tls
