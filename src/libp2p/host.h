// The libp2p host: our peer on the libp2p network. It listens on TCP, secures
// each connection with Noise and multiplexes it with Yamux, and on QUIC
// ("/udp/<port>/quic-v1", secured by TLS, its own streams); it answers identify,
// identify/push and ping, and runs the stream handlers that upper layers register.
//
// Threads. The host owns its network thread(s). Every blocking call here
// (Connect, NewStream, Ping, Close and all Stream methods) must be made from
// another thread: worker threads and tasks of base::Go; made on a network thread
// it fails at once instead of deadlocking. Connection notifications and identify
// events run on the network threads and must return quickly (hand real work to
// base::Go). Each incoming stream's handler runs as a base::Go task of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/version.h"
#include "libp2p/bytes.h"
#include "libp2p/addrbook.h"
#include "libp2p/crypto.h"
#include "libp2p/envelope.h"
#include "libp2p/multiaddr.h"
#include "libp2p/peer_id.h"
#include "libp2p/rcmgr.h"
#include "libp2p/relay/limits.h"

namespace velkaris::libp2p {

enum class Direction { Inbound, Outbound };

// Whether a peer is reachable over a connection we hold. Limited: only relayed
// connections remain, which carry little and expire.
enum class Connectedness { NotConnected, Connected, Limited };

struct ConnInfo {
  uint64_t id = 0;  // unique per host, never reused
  PeerId peer;
  Direction direction = Direction::Outbound;
  Multiaddr localAddr;
  Multiaddr remoteAddr;
  bool limited = false;
  std::string security;  // "/noise"
  std::string muxer;     // "/yamux/1.0.0"
};

// One bidirectional byte stream to a peer, negotiated for one protocol. One thread
// may read while another writes. Dropping the last reference closes the stream
// (like Close()).
class Stream {
 public:
  struct Impl;
  explicit Stream(std::shared_ptr<Impl> impl);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Reads what has arrived, up to buf.size() bytes, waiting for at least one.
  // Returns 0 at the end of the stream (the peer closed for writing). Fails with
  // Kind::Closed when the stream was reset or its connection ended, with
  // Kind::DeadlineExceeded when the read deadline passes, with Kind::NotFound when
  // the peer refused a protocol proposed without waiting (see NewStream).
  base::Result<size_t> Read(std::span<uint8_t> buf);
  // Exactly buf.size() bytes; an early end of the stream is a Kind::Closed error.
  base::Status ReadFull(std::span<uint8_t> buf);
  // Everything until the end of the stream, failing past `limit` bytes.
  base::Result<Bytes> ReadAll(size_t limit);
  // Returns once the data is queued for the connection, waiting while the peer's
  // flow-control window is full; a peer that grants none for the host's stall
  // time-out resets the stream (Kind::DeadlineExceeded).
  base::Status Write(ByteView data);
  base::Status Write(std::string_view text) { return Write(AsBytes(text)); }
  // Half-close: the peer reads the end of the stream; reading here goes on.
  base::Status CloseWrite();
  // Closes for writing and stops reading; what the peer still sends is dropped.
  base::Status Close();
  // Abandons the stream at once: both sides' pending and later reads and writes fail.
  void Reset();
  // Applies to reads from now on, including one that is waiting; none clears it.
  void SetReadDeadline(std::optional<base::TimePoint> deadline);
  void SetWriteDeadline(std::optional<base::TimePoint> deadline);
  void SetDeadline(std::optional<base::TimePoint> deadline) {
    SetReadDeadline(deadline);
    SetWriteDeadline(deadline);
  }

  const std::string& Protocol() const;
  const ConnInfo& Conn() const;
  const PeerId& RemotePeer() const { return Conn().peer; }

 private:
  std::shared_ptr<Impl> impl;
};
using StreamPtr = std::shared_ptr<Stream>;
using StreamHandler = std::function<void(StreamPtr stream)>;

// What a peer told us about itself when identification of a connection completed,
// and again whenever a later push changed its protocols or addresses.
struct IdentifyInfo {
  PeerId peer;
  ConnInfo conn;
  PublicKey publicKey;
  std::vector<std::string> protocols;
  // From the peer's signed record when it sent a valid one (certifiedAddrs),
  // otherwise the addresses it listed.
  std::vector<Multiaddr> listenAddrs;
  bool certifiedAddrs = false;
  std::optional<Multiaddr> observedAddr;  // how the peer sees us
  std::string protocolVersion;
  std::string agentVersion;
  // False for the event that completes a connection's identification, true for
  // the ones that follow a push.
  bool update = false;
};

// A peer's signed record as it arrived, and what it says.
struct SignedPeerRecord {
  Bytes envelope;
  PeerRecord record;
};

struct IdentifyCounters {
  uint64_t pushesReceived = 0;  // push streams read whole and applied
  uint64_t pushesRefused = 0;   // push streams reset: too many at once on one connection
  uint64_t badPeerRecords = 0;  // signed records that failed verification, ignored
};

// What the host knows about peers, connected or not. Safe from any thread.
class PeerStore {
 public:
  PeerStore();
  ~PeerStore();
  void AddAddrs(const PeerId& peer, std::span<const Multiaddr> addrs);
  // Replaces the peer's addresses (as its identify lists them).
  void SetAddrs(const PeerId& peer, std::span<const Multiaddr> addrs);
  std::vector<Multiaddr> Addrs(const PeerId& peer) const;
  void SetProtocols(const PeerId& peer, std::vector<std::string> protocols);
  std::vector<std::string> Protocols(const PeerId& peer) const;
  bool SupportsProtocol(const PeerId& peer, std::string_view protocol) const;
  void AddPubKey(const PeerId& peer, const PublicKey& key);
  std::optional<PublicKey> PubKey(const PeerId& peer) const;
  void AddPrivKey(const PeerId& peer, const KeyPair& key);
  // Only the host's own ID has one.
  std::optional<KeyPair> PrivKey(const PeerId& peer) const;
  void SetAgentVersion(const PeerId& peer, std::string agent);
  std::string AgentVersion(const PeerId& peer) const;
  // Keeps the record with the highest seq: returns false (and keeps the stored
  // one) when `rec` is older. The envelope must have been verified.
  bool ConsumePeerRecord(const PeerId& peer, SignedPeerRecord rec);
  std::optional<SignedPeerRecord> PeerRecordOf(const PeerId& peer) const;
  std::vector<PeerId> Peers() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

// Circuit relay v2: serving as a relay, and reserving on static relays so that
// peers can reach us through them while we are not reachable directly.
struct RelayOptions {
  bool service = false;
  relay::Limits limits;
  // "<addr>/p2p/<id>" each; the only relays we reserve on.
  std::vector<Multiaddr> staticRelays;
  // A relay must show the hop protocol in its identify within this.
  std::chrono::milliseconds identifyWait{20000};
  // Reservations that expire within refreshSlack are renewed; checked this often.
  std::chrono::milliseconds refreshInterval{60000};
  std::chrono::milliseconds refreshSlack{120000};
  // A relay that refused or failed a reservation is left alone this long.
  std::chrono::milliseconds backoff{3600000};
  // Turns a relay address that names no IP ("/dnsaddr/<name>/p2p/<id>") into
  // the addresses it stands for, before every attempt on that relay; none:
  // such addresses cannot be dialled.
  std::function<base::Result<std::vector<Multiaddr>>(const base::Context& ctx, const Multiaddr& addr)> resolve;
};

// Hole punching through relayed connections (see relay/dcutr.h).
struct PunchAddrPolicy {
  // Loopback and private addresses count as reachable too: tests on one machine.
  bool allowPrivate = false;
  // 198.18.0.0/15 counts as public: test networks built in namespaces.
  bool allowTestRange = false;
};

struct HolePunchOptions {
  bool enabled = true;
  PunchAddrPolicy addrs;
  int attempts = 3;
  // One exchange of messages, and one attempt's dials, each end within these.
  std::chrono::milliseconds exchangeTimeout{10000};
  std::chrono::milliseconds dialTimeout{5000};
  // After a direct connection took over, the relayed one is closed this much
  // later (its identify and hole-punch streams are done by then).
  std::chrono::milliseconds relayedGrace{2000};
};

struct HolePunchStats {
  uint64_t attempts = 0;   // exchanges started as the side that received the relayed connection
  uint64_t succeeded = 0;  // punches (either role) that ended on a direct connection
  uint64_t failed = 0;     // punches given up
  uint64_t refused = 0;    // hole-punch streams closed for bad messages or timing out
};

// Protocols that may run on a limited (relayed) connection; every other stream
// waits for a direct connection to the peer.
inline constexpr std::string_view kDcutrProtocol = "/libp2p/dcutr";
bool AllowedOnLimited(std::string_view protocol);

// One reservation held on a relay.
struct RelayReservation {
  PeerId relay;
  std::chrono::system_clock::time_point expire;
  uint32_t limitDuration = 0;  // seconds; 0: none
  uint64_t limitData = 0;      // bytes each way; 0: none
  // Where peers reach us through it: "<relay addr>/p2p/<relay>/p2p-circuit".
  std::vector<Multiaddr> addrs;
};

struct RelayStats {
  size_t reservations = 0;  // held by others on us as a relay
  size_t circuits = 0;      // relayed through us now
};

struct HostOptions {
  // None: a new Ed25519 identity from the secure random source.
  std::optional<KeyPair> identity;
  std::vector<Multiaddr> listenAddrs;
  std::string agentVersion = std::string("velkaris/") + base::Version;
  std::string protocolVersion = "ipfs/0.1.0";
  // Applies when the caller's context has no earlier deadline.
  std::chrono::milliseconds dialTimeout{30000};
  // An inbound connection must finish its handshake within this.
  std::chrono::milliseconds handshakeTimeout{15000};
  std::chrono::milliseconds identifyTimeout{15000};
  // A pushed identify must arrive whole within this, or its stream is reset.
  std::chrono::milliseconds identifyPushTimeout{5000};
  // Yamux keep-alive: a ping this often; a connection whose ping goes unanswered
  // for pingTimeout is closed. Zero turns it off.
  std::chrono::milliseconds keepAliveInterval{30000};
  std::chrono::milliseconds keepAliveTimeout{20000};
  // QUIC: a keep-alive PING this often; a connection that hears nothing for
  // the idle time-out ends. Zero turns the keep-alive off.
  std::chrono::milliseconds quicKeepAlive{15000};
  std::chrono::milliseconds quicIdleTimeout{30000};
  // Upper bound of a Yamux stream's receive window (it starts at 256 KiB and
  // grows while the reader keeps up). Two 16 MiB blocks: with one, the sender of
  // a large file waited for each block to be taken before sending the next.
  uint32_t maxStreamWindow = 32 * 1024 * 1024;
  uint32_t maxStreamsPerConn = 1000;
  // A write the peer grants no flow-control window for this long fails and
  // resets its stream, so a peer that stops reading cannot hold a writer, its
  // thread and what it has read ahead. Zero: writes wait as long as the stream lives.
  std::chrono::milliseconds writeStallTimeout{30000};
  // Connections, streams and buffer memory the host admits (see rcmgr.h).
  ResourceLimits limits = ResourceLimits::Defaults();
  // False: the host counts and limits nothing, only to measure what counting costs.
  bool resourceAccounting = true;
  // We take ourselves as not reachable from outside from the start, instead of
  // waiting for someone to tell.
  bool forcePrivateReachability = false;
  // Distinct observer networks that must agree on an observed address.
  size_t observedAddrThreshold = 4;
  RelayOptions relay;
  HolePunchOptions holePunch;
};

// Connection notifications, each called once per connection opened and once per
// connection closed, on a network thread. In disconnected, the closed connection
// no longer counts for Connectedness.
struct Notifiee {
  std::function<void(const ConnInfo& conn)> connected;
  std::function<void(const ConnInfo& conn)> disconnected;
};

class Host {
 public:
  struct Core;
  explicit Host(std::shared_ptr<Core> core);
  // Closes the host if Close() was not called.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  PeerId ID() const;
  const KeyPair& Identity() const;
  // The bound listen addresses (port 0 replaced by the real port).
  std::vector<Multiaddr> ListenAddrs() const;
  // The addresses others can dial: listen addresses on 0.0.0.0 or :: expanded to
  // this machine's interface addresses (loopback included), then mapped,
  // observed and relay addresses (see AddrBook).
  std::vector<Multiaddr> Addrs() const;
  // Our own address book; a port mapper adds its external addresses here, and
  // peers hear of every change by identify push. Lives as long as the host:
  // whoever calls it from a thread of its own stops before the host goes.
  AddrBook& Addresses();
  Reachability GetReachability() const;
  PeerStore& Peerstore();

  // Registration returns an ID for the matching removal.
  uint64_t Notify(Notifiee n);
  void StopNotify(uint64_t id);
  // Called once per connection when the peer's identify answer has been read.
  uint64_t SubscribeIdentify(std::function<void(const IdentifyInfo&)> fn);
  void UnsubscribeIdentify(uint64_t id);

  // Returns once a connection to the peer exists: at once when there already is
  // one, otherwise after dialling `addrs` (or the peer store's addresses when it is
  // empty) in turn until one connects and its handshake proves the peer's ID.
  // Circuit addresses ("<relay>/p2p/<relay-id>/p2p-circuit") are tried after the
  // direct ones and give a limited connection; with only a limited connection,
  // known direct addresses are still dialled.
  base::Status Connect(const base::Context& ctx, const PeerId& peer, std::span<const Multiaddr> addrs);
  // Opens a stream, connecting first if needed, and negotiates exactly `protocol`.
  // A protocol that AllowedOnLimited refuses never runs on a relayed connection:
  // it waits, up to the deadline, for a direct one.
  // Fails with Kind::NotFound when the peer does not support it. A protocol the
  // peer listed in its identify is proposed without waiting for the answer: then
  // the first read fails with Kind::NotFound if the peer refuses it after all.
  base::Result<StreamPtr> NewStream(const base::Context& ctx, const PeerId& peer,
                                    std::string_view protocol);
  // Replaces any handler of the same protocol; peers learn the new list by push.
  void SetStreamHandler(std::string protocol, StreamHandler handler);
  void RemoveStreamHandler(std::string_view protocol);
  // The protocols peers may open to us, built-ins included.
  std::vector<std::string> Protocols() const;
  // Sends our current identify (protocols, addresses, signed record) to every
  // connected peer. Handler changes do this by themselves; call it when the
  // addresses change. Pushes to one connection never overlap: one asked for
  // while another is under way follows it with the state of that moment.
  void PushIdentify();
  IdentifyCounters IdentifyStats() const;
  // Every connection and stream is admitted here; other parts reserve the
  // memory they hold for peers through it too. Lives as long as the host.
  ResourceManager& Resources();

  Connectedness ConnectednessTo(const PeerId& peer) const;
  std::vector<ConnInfo> ConnsToPeer(const PeerId& peer) const;
  std::vector<PeerId> ConnectedPeers() const;
  // Closes every connection to the peer.
  void ClosePeer(const PeerId& peer);

  // Reserves a slot on a relay (connecting first over `addrs`, or the peer
  // store's) so that peers can dial us through it. Refusals carry Kind::Remote.
  // The reservation ends with our direct connection to the relay.
  base::Result<RelayReservation> Reserve(const base::Context& ctx, const PeerId& relay,
                                         std::span<const Multiaddr> addrs);
  // What the relay service holds; zeros when it is off.
  RelayStats GetRelayStats() const;
  // The reservations the static relays granted us, as they stand.
  std::vector<RelayReservation> StaticReservations() const;
  HolePunchStats GetHolePunchStats() const;
  // Round trip of one ping on the ping protocol.
  base::Result<std::chrono::nanoseconds> Ping(const base::Context& ctx, const PeerId& peer);

  // Stops listening and closes every connection (disconnected notifications fire).
  // Later calls fail with Kind::Closed. Idempotent.
  base::Status Close();

 private:
  std::shared_ptr<Core> core;
};

// Binds every listen address; fails when none can be bound or the identity is
// unusable. Addresses that fail while others bind are logged and left out.
base::Result<std::unique_ptr<Host>> NewHost(HostOptions opts);

}  // namespace velkaris::libp2p
