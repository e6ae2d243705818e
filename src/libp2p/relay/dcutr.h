// Hole punching over a relayed connection ("/libp2p/dcutr"), so that two peers
// behind NATs end on a direct TCP connection. A dialled B through a relay; B,
// the side that received the relayed connection, drives it:
//
//   B -> A  CONNECT{B's public addresses}     B starts a timer
//   A -> B  CONNECT{A's public addresses}     B: rtt = time since its CONNECT
//   B -> A  SYNC                              A dials B's addresses at once
//   B waits rtt/2, then dials A's addresses
//
// Each message is <uvarint length><HolePunch> of at most 4096 bytes:
//   message HolePunch { enum Type { CONNECT = 100; SYNC = 300; }
//                       required Type type = 1; repeated bytes ObsAddrs = 2; }
// The two dials leave from the listen ports and meet in the NATs as one TCP
// connection that both ends opened. Above TCP, A is the client (multistream
// initiator, Noise initiator, Yamux odd stream IDs) and B the server, whatever
// the sockets think. B makes up to three attempts, each with a fresh exchange.
// Only public, non-relay TCP addresses are sent or dialled.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "libp2p/bytes.h"
#include "libp2p/io.h"
#include "libp2p/multiaddr.h"
#include "libp2p/peer_id.h"
#include "libp2p/relay/relay.h"

namespace velkaris::libp2p::relay {

inline constexpr size_t kMaxPunchMessageSize = 4096;
// Addresses taken from one CONNECT; the rest are dropped.
inline constexpr size_t kMaxPunchAddrs = 16;

enum class PunchType : uint32_t { Connect = 100, Sync = 300 };

struct HolePunch {
  PunchType type = PunchType::Connect;
  std::vector<Multiaddr> addrs;
};

// The protobuf alone, without the length prefix.
Bytes EncodeHolePunch(const HolePunch& m);
// A missing or unknown type, or a field of the wrong wire type, is refused
// (Kind::Protocol); addresses that do not parse are skipped, the count capped.
base::Result<HolePunch> DecodeHolePunch(ByteView data);
Bytes FrameHolePunch(const HolePunch& m);

// A plain ip4/ip6 TCP address (a trailing /p2p/ of its own allowed) that the
// policy takes as reachable, or a TCP address under a public DNS name (offered,
// never dialled: there is no resolver at this layer).
bool Punchable(const Multiaddr& a, const PunchAddrPolicy& policy);
// The punchable ones, without duplicates or /p2p/ parts, at most `max`.
std::vector<Multiaddr> PunchableAddrs(std::span<const Multiaddr> addrs, const PunchAddrPolicy& policy,
                                      size_t max = kMaxPunchAddrs);

// What the hole puncher needs of the host; network thread only.
class PunchNet {
 public:
  virtual ~PunchNet() = default;
  virtual Executor Ex() = 0;
  // Our own addresses as peers should know them (listen, mapped, observed).
  virtual std::vector<Multiaddr> OwnAddrs() = 0;
  // The peer's addresses as we know them.
  virtual std::vector<Multiaddr> PeerAddrs(const PeerId& peer) = 0;
  virtual bool HasDirect(const PeerId& peer) = 0;
  // A stream for `protocol` on that very connection; fails with Kind::NotFound
  // when it is gone.
  virtual Task<NetStream> OpenOn(uint64_t connId, std::string protocol) = 0;
  // One TCP dial of `addr`, from the listen port when `sharePort` says so,
  // with the role above TCP given, upgraded into a connection of the host that
  // must prove to be `peer`.
  virtual Task<void> DialAs(PeerId peer, Multiaddr addr, bool client, bool sharePort) = 0;
  // Closes the peer's relayed connections if a direct one still exists.
  virtual void DropRelayed(const PeerId& peer) = 0;
};

class HolePuncher {
 public:
  HolePuncher(PunchNet& net, HolePunchOptions opts);
  ~HolePuncher();
  HolePuncher(const HolePuncher&) = delete;
  HolePuncher& operator=(const HolePuncher&) = delete;

  // A relayed connection we received was identified; when the peer speaks
  // the protocol, punch (B's role). Network thread.
  void RelayedInbound(const ConnInfo& conn, bool peerSpeaksDcutr);
  // The peer opened the protocol on a relayed connection (A's role).
  Task<void> Serve(NetStream s);
  // Ends the running punches; later calls do nothing.
  void Stop();
  HolePunchStats Stats() const;

  struct State;

 private:
  std::shared_ptr<State> state;
};

}  // namespace velkaris::libp2p::relay
