// The host's resource manager: counts connections, streams and the memory that
// buffers hold, in scopes, and refuses what would pass a scope's limit. Nothing
// here ever waits: a reservation is granted at once or refused at once, and a
// refusal is counted (and logged once a minute per peer), so a stranger can make
// us do no more than the limits allow and cannot make anyone wait for it.
//
// Scopes, each with its own limits (Limit):
//  - system: everything the host holds;
//  - transient: connections still in their handshake and streams still
//    negotiating their protocol, with a smaller part of it per peer;
//  - unauthenticated: a small share for protocols served for anyone before
//    they proved anything (the DHT, relays, the hello that has yet to prove
//    membership), again with a part per peer, so that one identity cannot
//    take the whole share and strangers together cannot take the host;
//  - peer: each remote peer, for all its connections and streams; while other
//    peers hold memory too, a peer's memory share shrinks (peerMemoryFloor), so
//    that a few peers that take all they may and give nothing back still leave
//    room for one more;
//  - protocol: each protocol (or group of protocols sharing a name), all peers
//    together, and the same again per peer within it.
// A connection counts in system and transient until its handshake names the
// peer, then in system and peer. An inbound stream counts in system, peer and
// transient until its protocol is known (an outbound one skips transient), then in system, peer, the protocol's two scopes
// and, for an unauthenticated protocol, unauthenticated. Memory follows its
// stream or connection through these moves.
//
// Threads: every call is safe from any thread. Reservations are movable RAII
// handles; destroying one gives back all it holds. They keep the manager's state
// alive, so they may outlive the manager object itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "libp2p/peer_id.h"

namespace velkaris::libp2p {

inline constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();

struct Limit {
  int64_t connsInbound = kUnlimited;
  int64_t connsOutbound = kUnlimited;
  int64_t streamsInbound = kUnlimited;
  int64_t streamsOutbound = kUnlimited;
  int64_t memory = kUnlimited;  // bytes
};

// What a scope holds now.
struct Usage {
  int64_t connsInbound = 0;
  int64_t connsOutbound = 0;
  int64_t streamsInbound = 0;
  int64_t streamsOutbound = 0;
  int64_t memory = 0;
  bool operator==(const Usage&) const = default;
};

struct ProtocolLimits {
  Limit total;    // all peers together
  Limit perPeer;  // each peer
  // Served for anyone before they have proved anything: counts in the
  // unauthenticated share as well.
  bool unauthenticated = false;
  // Protocols with the same group share one scope (and these limits); empty:
  // the protocol ID is the scope's name.
  std::string group;
  // Handlers of this protocol ID (not its group) that run at once, each on a
  // thread of its own, over all peers and per peer; a stream past either waits
  // for its turn, without a thread, for at most handlerWait and is then reset.
  // Waiting streams are taken up peer by peer, the peer running the fewest
  // first, so one peer's backlog does not keep another's stream waiting.
  int64_t handlers = kUnlimited;
  int64_t handlersPerPeer = kUnlimited;
  std::chrono::milliseconds handlerWait{30000};
};

struct ResourceLimits {
  Limit system;
  Limit transient;
  Limit transientPerPeer;
  Limit unauthenticated;
  Limit unauthenticatedPerPeer;
  Limit peer;
  // A peer's memory while others hold some (more than a few streams' windows):
  // system.memory / (active peers + 2), the asker among them, never below this
  // floor nor above peer.memory. Zero: every peer may hold peer.memory.
  int64_t peerMemoryFloor = 0;
  // For protocols with no limits of their own.
  ProtocolLimits protocol;

  // A desktop device that anyone on the network may reach: a few hundred MiB at
  // most whatever strangers do, with room for the devices it syncs with.
  static ResourceLimits Defaults();
  // Nothing limited (benchmarks' baseline, tests).
  static ResourceLimits Unlimited();
};

enum class ScopeKind {
  System,
  Transient,
  TransientPeer,
  Unauthenticated,
  UnauthenticatedPeer,
  Peer,
  Protocol,
  ProtocolPeer
};
std::string_view ScopeName(ScopeKind k);

// Refusals since the manager started, by the scope whose limit was reached.
struct RefusalCounts {
  uint64_t conns = 0;
  uint64_t streams = 0;
  uint64_t memory = 0;
  uint64_t byScope[8] = {};  // indexed by ScopeKind
  uint64_t Total() const { return conns + streams + memory; }
};

enum class Dir { In, Out };

class ResourceManager;
struct ReservationSpan;

// A connection's memory for the layers that buffer bytes for it (Noise's read
// ahead, Yamux's send queue). Copies share the connection's reservation and
// follow it from the transient scope to its peer's. A refusal is backpressure,
// not a failure: it is neither counted nor logged, and the caller waits for
// what it already holds to drain. Safe from any thread.
class ConnMemory {
 public:
  ConnMemory() = default;
  explicit operator bool() const { return span != nullptr; }
  bool Reserve(int64_t bytes);
  void Release(int64_t bytes);

 private:
  friend class ConnReservation;
  std::shared_ptr<ReservationSpan> span;
};

// One connection's share. Empty (false) after a move or a refusal.
class ConnReservation {
 public:
  ConnReservation() = default;
  ConnReservation(ConnReservation&&) noexcept;
  ConnReservation& operator=(ConnReservation&&) noexcept;
  ~ConnReservation();
  explicit operator bool() const { return span != nullptr; }

  // The handshake named the peer: moves the connection (and its memory) from
  // the transient scope to the peer's. A refusal leaves it as it was.
  base::Status SetPeer(const PeerId& peer);
  base::Status ReserveMemory(int64_t bytes);
  void ReleaseMemory(int64_t bytes);
  // For the layers below the connection; empty when this is.
  ConnMemory Memory() const;
  void Release();

 private:
  friend class ResourceManager;
  std::shared_ptr<ReservationSpan> span;
};

// One stream's share.
class StreamReservation {
 public:
  StreamReservation() = default;
  StreamReservation(StreamReservation&&) noexcept;
  StreamReservation& operator=(StreamReservation&&) noexcept;
  ~StreamReservation();
  explicit operator bool() const { return span != nullptr; }

  // The protocol is known: moves the stream out of the transient scope into the
  // protocol's (and the unauthenticated share when the protocol is marked so).
  base::Status SetProtocol(std::string_view protocol);
  base::Status ReserveMemory(int64_t bytes);
  void ReleaseMemory(int64_t bytes);
  int64_t Memory() const;
  void Release();

 private:
  friend class ResourceManager;
  std::shared_ptr<ReservationSpan> span;
};

// Memory held on behalf of a peer and/or a protocol, outside any stream (a
// block read ahead for a transfer, a DHT answer being built).
class MemoryReservation {
 public:
  MemoryReservation() = default;
  MemoryReservation(MemoryReservation&&) noexcept;
  MemoryReservation& operator=(MemoryReservation&&) noexcept;
  ~MemoryReservation();
  explicit operator bool() const { return span != nullptr; }
  int64_t Bytes() const;
  void Release();

 private:
  friend class ResourceManager;
  std::shared_ptr<ReservationSpan> span;
};

struct ResourceManagerOptions {
  ResourceLimits limits = ResourceLimits::Defaults();
  // Refusals are logged at most once a minute per peer; the clock is for tests.
  std::function<base::TimePoint()> now;
};

class ResourceManager {
 public:
  explicit ResourceManager(ResourceManagerOptions opts = {});
  ~ResourceManager();
  ResourceManager(const ResourceManager&) = delete;
  ResourceManager& operator=(const ResourceManager&) = delete;

  // Refusals fail with Kind::Busy, naming the scope and the resource.
  base::Result<ConnReservation> OpenConnection(Dir dir);
  base::Result<StreamReservation> OpenStream(const PeerId& peer, Dir dir);
  // Either scope may be left out (an empty peer ID, an empty protocol). A
  // caller that will ask again (and count the last refusal) passes
  // countRefusal = false: that refusal is neither counted nor logged.
  base::Result<MemoryReservation> ReserveMemory(const PeerId& peer, std::string_view protocol, int64_t bytes,
                                                bool countRefusal = true);

  // Limits for one protocol; streams already open keep counting where they are.
  void SetProtocolLimits(std::string protocol, ProtocolLimits limits);
  ResourceLimits Limits() const;
  // The limits a protocol ID counts under (its own, or the default ones).
  ProtocolLimits LimitsOf(std::string_view protocol) const;

  Usage SystemUsage() const;
  Usage TransientUsage() const;
  Usage UnauthenticatedUsage() const;
  Usage UnauthenticatedPeerUsage(const PeerId& peer) const;
  Usage PeerUsage(const PeerId& peer) const;
  // The memory the peer may hold now, its share while others hold theirs.
  int64_t PeerMemoryShare(const PeerId& peer) const;
  Usage ProtocolUsage(std::string_view protocol) const;
  Usage ProtocolPeerUsage(std::string_view protocol, const PeerId& peer) const;
  RefusalCounts Refusals() const;

  struct State;

 private:
  std::shared_ptr<State> st;
};

}  // namespace velkaris::libp2p
