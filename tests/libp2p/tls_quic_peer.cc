/*
 * Builds one end of a QUIC handshake and moves it by plain calls, with no socket or clock of its
 * own. Client and Accept first set up TLS in attachTls, then create the ngtcp2 connection, then
 * hand it the TLS session. After that the caller feeds packets to Incoming, runs HandleExpiry when
 * Expiry has passed, and sends what Outgoing returns. The first failure is kept in `readError`,
 * which stops further reading and turns the next Outgoing into a single close.
 */
#include "tls_quic_peer.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace velkaris::libp2p::tls {

namespace {

void randCb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { (void)RandomBytes({dest, len}); }

// Supplies further connection ids at the length ngtcp2 asks for, each with its stateless reset
// token. ngtcp2_cid_init copies the bytes, so the local buffer may go.
int newCidCb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
  Bytes b(cidlen);
  (void)RandomBytes(b);
  ngtcp2_cid_init(cid, b.data(), b.size());
  (void)RandomBytes({token, NGTCP2_STATELESS_RESET_TOKENLEN});
  return 0;
}

ngtcp2_cid randomCid() {
  // QUIC v1 allows ids up to 20 bytes and wants at least 8 for a client's first destination id; 16
  // suits both uses.
  uint8_t b[16];
  (void)RandomBytes(b);
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, b, sizeof b);
  return cid;
}

// The two roles differ only in how they handle the first packets. No stream callbacks are set, as
// only the handshake runs.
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

void defaults(ngtcp2_settings& settings, ngtcp2_transport_params& params, ngtcp2_tstamp now) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now;
  ngtcp2_transport_params_default(&params);
  // What we let the peer send: four bidirectional streams of 262144 bytes each add up to 1048576,
  // exactly the connection limit below.
  params.initial_max_streams_bidi = 4;
  params.initial_max_stream_data_bidi_local = 1 << 18;
  params.initial_max_stream_data_bidi_remote = 1 << 18;
  params.initial_max_data = 1 << 20;
  params.max_idle_timeout = 30 * NGTCP2_SECONDS;
}

}  // namespace

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Looks `conn` up at call time, because `ref` is filled in before the connection exists.
ngtcp2_conn* QuicPeer::connOf(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicPeer*>(ref->user_data)->conn; }

ngtcp2_path QuicPeer::path() {
  // The path points into this object's own addresses, so the peer must not move; the factories
  // keep it on the heap.
  return {{reinterpret_cast<ngtcp2_sockaddr*>(&local), sizeof local},
          {reinterpret_cast<ngtcp2_sockaddr*>(&remote), sizeof remote},
          nullptr};
}

QuicPeer::~QuicPeer() {
  // The connection goes first because it uses the TLS session, and a raw session goes before the
  // credentials it refers to. Each may still be null if a factory gave up halfway.
  if (conn) ngtcp2_conn_del(conn);
  if (raw) gnutls_deinit(raw);
  if (rawCred) gnutls_certificate_free_credentials(rawCred);
}

// Leaves the TLS session in either `ours` or `raw`, never both. On false the caller drops the
// half-built peer, and its destructor frees what was made.
bool QuicPeer::attachTls(bool client, const Identity* id, std::optional<PeerId> dial, std::optional<Bent> bent) {
  ref.get_conn = connOf;
  ref.user_data = this;
  gnutls_session_t s = nullptr;
  if (!bent) {
    auto made = Session::New(*id, client ? Role::Client : Role::Server, std::move(dial));
    if (!made) return false;
    ours = std::move(*made);
    s = ours->Native();
  } else {
    if (gnutls_init(&raw, client ? GNUTLS_CLIENT : GNUTLS_SERVER) != 0) return false;
    s = raw;
    // QUIC needs TLS 1.3 and forbids its middlebox compatibility mode, so both are fixed here.
    if (gnutls_priority_set_direct(s, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr) != 0 ||
        gnutls_certificate_allocate_credentials(&rawCred) != 0) {
      return false;
    }
    if (bent->cert) {
      gnutls_datum_t c{bent->cert->certDer.data(), static_cast<unsigned>(bent->cert->certDer.size())};
      gnutls_datum_t k{bent->cert->keyDer.data(), static_cast<unsigned>(bent->cert->keyDer.size())};
      if (gnutls_certificate_set_x509_key_mem2(rawCred, &c, &k, GNUTLS_X509_FMT_DER, nullptr, 0) != 0) return false;
    }
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, rawCred);
    // These entries only point into the strings of `bent`, which live until the call below has
    // copied them. With an empty list no ALPN is set at all.
    std::vector<gnutls_datum_t> protos;
    for (const auto& p : bent->alpn) {
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                        static_cast<unsigned>(p.size())});
    }
    if (!protos.empty()) gnutls_alpn_set_protocols(s, protos.data(), protos.size(), 0);
  }
  // ngtcp2's GnuTLS helpers read the session pointer as a conn_ref, so nothing else may be stored
  // there.
  gnutls_session_set_ptr(s, &ref);
  return (client ? ngtcp2_crypto_gnutls_configure_client_session(s)
                 : ngtcp2_crypto_gnutls_configure_server_session(s)) == 0;
}

std::unique_ptr<QuicPeer> QuicPeer::Client(const Identity* id, std::optional<PeerId> dial, std::optional<Bent> bent,
                                           sockaddr_in local, sockaddr_in remote, ngtcp2_tstamp now) {
  std::unique_ptr<QuicPeer> p(new QuicPeer());
  p->local = local;
  p->remote = remote;
  if (!p->attachTls(true, id, std::move(dial), std::move(bent))) return nullptr;
  // A client makes up the first destination id itself; the Initial keys are derived from it, and
  // the server later supplies its own id.
  ngtcp2_cid dcid = randomCid(), scid = randomCid();
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  defaults(settings, params, now);
  ngtcp2_callbacks cb = callbacks(true);
  ngtcp2_path path = p->path();
  if (ngtcp2_conn_client_new(&p->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                             p.get()) != 0) {
    return nullptr;
  }
  ngtcp2_conn_set_tls_native_handle(p->conn, p->raw ? p->raw : p->ours->Native());
  return p;
}

std::unique_ptr<QuicPeer> QuicPeer::Accept(const Identity* id, ByteView first, sockaddr_in local,
                                           sockaddr_in remote, ngtcp2_tstamp now) {
  ngtcp2_pkt_hd hd;
  // Only checks that this can open a connection and parses its header; nothing is decrypted here.
  if (ngtcp2_accept(&hd, first.data(), first.size()) != 0) return nullptr;
  std::unique_ptr<QuicPeer> p(new QuicPeer());
  p->local = local;
  p->remote = remote;
  if (!p->attachTls(false, id, std::nullopt, std::nullopt)) return nullptr;
  ngtcp2_cid scid = randomCid();
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  defaults(settings, params, now);
  // The client compares this with the destination id it first sent, and the handshake fails if
  // they differ.
  params.original_dcid = hd.dcid;
  ngtcp2_callbacks cb = callbacks(false);
  ngtcp2_path path = p->path();
  // Ids swap sides: the client's source id becomes our destination, and `scid` is the new one we
  // choose.
  if (ngtcp2_conn_server_new(&p->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                             p.get()) != 0) {
    return nullptr;
  }
  ngtcp2_conn_set_tls_native_handle(p->conn, p->ours->Native());
  return p;
}

std::vector<Bytes> QuicPeer::Outgoing(ngtcp2_tstamp now) {
  std::vector<Bytes> pkts;
  uint8_t buf[1500];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  if (peerClosed || closeSent) return pkts;
  if (readError) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, readError, nullptr, 0);
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, nullptr, buf, sizeof buf, &ccerr, now);
    if (n > 0) pkts.emplace_back(buf, buf + n);
    // Set even when nothing could be written, so the close is tried only once.
    closeSent = true;
    return pkts;
  }
  // Zero means nothing more to send for now. The cap of 64 packets bounds one call; anything left
  // goes out with the next.
  for (int i = 0; i < 64; ++i) {
    ngtcp2_ssize n = ngtcp2_conn_write_pkt(conn, &ps.path, nullptr, buf, sizeof buf, now);
    if (n <= 0) break;
    pkts.emplace_back(buf, buf + n);
  }
  return pkts;
}

void QuicPeer::Incoming(ByteView pkt, ngtcp2_tstamp now) {
  if (readError || peerClosed) return;
  ngtcp2_path p = path();
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &p, &pi, pkt.data(), pkt.size(), now);
  // The peer has closed the connection. That is kept apart from `readError`, so ReadError stays 0
  // and Outgoing sends no close in reply.
  if (rv == NGTCP2_ERR_DRAINING) {
    peerClosed = true;
  } else if (rv != 0) {
    readError = rv;
  }
}

ngtcp2_tstamp QuicPeer::Expiry() const { return ngtcp2_conn_get_expiry(conn); }

void QuicPeer::HandleExpiry(ngtcp2_tstamp now) {
  if (readError || peerClosed) return;
  // Timer failures such as an idle timeout land in `readError` too, not only failed reads.
  if (int rv = ngtcp2_conn_handle_expiry(conn, now); rv != 0) readError = rv;
}

bool QuicPeer::Completed() const {
  // Can turn false again if an error or a close arrives after the handshake, so it describes the
  // present state.
  return conn && !readError && !peerClosed && ngtcp2_conn_get_handshake_completed(conn);
}

}  // namespace velkaris::libp2p::tls
