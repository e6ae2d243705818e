// One end of a QUIC handshake for the TLS tests: an ngtcp2 connection whose TLS
// is our Session (or a bare GnuTLS session that bends a rule), driven by packets
// the test moves, in memory or over a UDP socket. Handshake only: no streams.
#pragma once

#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libp2p/tls/cert.h"
#include "libp2p/tls/tls.h"

namespace velkaris::libp2p::tls {

// A bare session in QUIC's shape: whatever ALPN it is given, and a certificate
// only if it has one.
struct Bent {
  std::vector<std::string> alpn = {"libp2p"};
  std::optional<BuiltCertificate> cert;
};

class QuicPeer {
 public:
  static std::unique_ptr<QuicPeer> Client(const Identity* id, std::optional<PeerId> dial,
                                          std::optional<Bent> bent, sockaddr_in local, sockaddr_in remote,
                                          ngtcp2_tstamp now);
  // A server for the client whose first Initial packet this is (not yet read:
  // pass it to Incoming next); nullptr when it is not one.
  static std::unique_ptr<QuicPeer> Accept(const Identity* id, ByteView first, sockaddr_in local,
                                          sockaddr_in remote, ngtcp2_tstamp now);
  ~QuicPeer();

  // What to send now; after a refused packet, one CONNECTION_CLOSE and then nothing.
  std::vector<Bytes> Outgoing(ngtcp2_tstamp now);
  void Incoming(ByteView pkt, ngtcp2_tstamp now);
  // Retransmission and idle timers: the next deadline, and running it.
  ngtcp2_tstamp Expiry() const;
  void HandleExpiry(ngtcp2_tstamp now);

  bool Completed() const;
  // Through the handshake, refused, or closed by the peer.
  bool Done() const { return readError || peerClosed || Completed(); }
  int ReadError() const { return readError; }
  bool PeerClosed() const { return peerClosed; }
  Session* Ours() const { return ours.get(); }

 private:
  QuicPeer() = default;
  bool attachTls(bool client, const Identity* id, std::optional<PeerId> dial, std::optional<Bent> bent);
  static ngtcp2_conn* connOf(ngtcp2_crypto_conn_ref* ref);
  ngtcp2_path path();

  ngtcp2_conn* conn = nullptr;
  std::unique_ptr<Session> ours;
  gnutls_session_t raw = nullptr;
  gnutls_certificate_credentials_t rawCred = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_in local{}, remote{};
  int readError = 0;
  bool peerClosed = false;
  bool closeSent = false;
};

sockaddr_in Loopback(uint16_t port);

}  // namespace velkaris::libp2p::tls
