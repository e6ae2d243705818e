// The QUIC transport ("/ip4|ip6/<addr>/udp/<port>/quic-v1"): RFC 9000 version 1
// on ngtcp2, secured by libp2p's TLS handshake (tls/tls.h). QUIC brings its own
// security and streams, so a connection is a MuxedConn as soon as its handshake
// ends: each libp2p stream is one bidirectional QUIC stream, FIN is the
// half-close, RESET_STREAM and STOP_SENDING are the reset.
//
// One UDP socket per listen port carries both the connections it accepts and the
// ones dialled from it, so that a NAT mapping or a punched hole sees one port.
// Without a listener of the right family, dials share one socket of their own.
//
// Everything runs on the executor's thread (the host's network thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "libp2p/crypto.h"
#include "libp2p/io.h"
#include "libp2p/multiaddr.h"
#include "libp2p/muxer.h"
#include "libp2p/peer_id.h"
#include "libp2p/rcmgr.h"

namespace velkaris::libp2p::quic {

inline constexpr std::string_view kSecurity = "/tls/1.0.0";
inline constexpr std::string_view kMuxer = "quic-v1";

// The UDP endpoint of "/ip4|ip6/<addr>/udp/<port>/quic-v1[/p2p/<id>]".
std::optional<IpEndpoint> ToQuicEndpoint(const Multiaddr& addr);
Multiaddr FromQuicEndpoint(const IpEndpoint& ep);
inline bool IsQuicAddr(const Multiaddr& addr) { return ToQuicEndpoint(addr).has_value(); }

struct Options {
  std::chrono::milliseconds handshakeTimeout{15000};
  // No packet for this long ends a connection; keep-alive PINGs go out this
  // often (zero: none) so that an idle connection we want stays up.
  std::chrono::milliseconds idleTimeout{30000};
  std::chrono::milliseconds keepAlive{15000};
  // Bidirectional streams the peer may have open at once.
  uint64_t maxIncomingStreams = 256;
  // Receive windows: they start here and ngtcp2 grows them while the reader
  // keeps up, up to the maxima.
  uint64_t initialStreamWindow = 256 * 1024;
  uint64_t maxStreamWindow = 32 * 1024 * 1024;
  uint64_t initialConnWindow = 4 * 1024 * 1024;
  uint64_t maxConnWindow = 64 * 1024 * 1024;
  // Bytes a stream holds that the peer has not acknowledged yet; writers wait
  // beyond it.
  size_t maxUnackedPerStream = 8 * 1024 * 1024;
  // A writer that sees no acknowledgement and no window for this long resets
  // its stream (Kind::DeadlineExceeded). Zero waits as long as the stream lives.
  std::chrono::milliseconds writeStallTimeout{30000};
  // Inbound handshakes in flight, all listeners together. Past retryAbove a
  // client must first prove its address with a Retry round trip (which costs
  // us no state); past maxPendingHandshakes new Initials are dropped.
  size_t retryAbove = 32;
  size_t maxPendingHandshakes = 128;
  // Admits each inbound handshake before any state is kept for it; a refusal
  // drops the packet. None: nothing is counted.
  std::function<base::Result<ConnReservation>(Dir dir)> admitConn;
  // Admits each stream once the peer is known; a refusal resets an inbound
  // stream and fails an open. Its initial receive window is reserved through it.
  std::function<base::Result<StreamReservation>(const PeerId& peer, Dir dir)> admitStream;
};

// A connection whose handshake proved the peer.
struct Connection {
  std::shared_ptr<MuxedConn> conn;
  PeerId peer;
  Multiaddr local;
  Multiaddr remote;
  ConnReservation res;  // inbound: what admitConn gave
};

struct Stats {
  size_t pendingHandshakes = 0;  // inbound, not finished yet
  size_t connections = 0;        // every connection the transport holds
  uint64_t retriesSent = 0;
  uint64_t initialsDropped = 0;  // over the handshake cap or refused
  uint64_t handshakesFailed = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual bool CanDial(const Multiaddr& addr) const = 0;
  // Binds the UDP port and accepts connections on it; returns the bound address.
  virtual base::Result<Multiaddr> Listen(const Multiaddr& addr, std::function<void(Connection)> onAccept) = 0;
  // Connects and completes the handshake with exactly `expected`; cancelling the
  // awaiting operation abandons the attempt.
  virtual Task<Connection> Dial(const Multiaddr& addr, const PeerId& expected) = 0;
  // Stops listening and closes every connection.
  virtual void Close() = 0;
  virtual Stats GetStats() const = 0;
};

// Fails only when the TLS certificate cannot be made, or in a build without
// QUIC (VELKARIS_QUIC off).
base::Result<std::unique_ptr<Transport>> NewTransport(const Executor& ex, const KeyPair& identity, Options opts);

}  // namespace velkaris::libp2p::quic
