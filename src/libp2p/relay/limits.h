// The relay service's bookkeeping: which peers hold a reservation and until
// when, and how many relayed connections each peer takes part in. Pure, with
// the time passed in, so that expiry and every refusal can be tested by table.
//
// Not thread-safe: the service uses it on its network thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "base/context.h"
#include "libp2p/bytes.h"
#include "libp2p/peer_id.h"
#include "libp2p/relay/message.h"

namespace velkaris::libp2p::relay {

struct Limits {
  // Per relayed connection: how long it may last and how many bytes it may carry
  // in each direction; either 0 lifts that limit.
  std::chrono::seconds duration{120};
  uint64_t data = 128 * 1024;
  std::chrono::seconds reservationTtl{3600};
  size_t maxReservations = 128;
  size_t maxReservationsPerPeer = 1;
  size_t maxReservationsPerIp = 8;
  // Relayed connections a peer may take part in at once, on either end.
  size_t maxCircuitsPerPeer = 16;
};

class Ledger {
 public:
  explicit Ledger(Limits limits) : limits(limits) {}

  // A reservation for `peer`, reached from network `ip` (the raw address bytes),
  // until now + TTL. A peer that holds one already renews it. Refusals:
  // ReservationRefused when the relay, the peer or the IP is full.
  struct Granted {
    std::chrono::system_clock::time_point expire;
  };
  std::optional<Status> Reserve(const PeerId& peer, const Bytes& ip, base::TimePoint now,
                                std::chrono::system_clock::time_point wallNow, Granted* out);
  bool HasReservation(const PeerId& peer, base::TimePoint now);
  // The peer's connection to us closed: its reservation ends.
  void Drop(const PeerId& peer);
  size_t Reservations(base::TimePoint now);

  // A relayed connection from src to dst; false (and nothing counted) when
  // either already takes part in the most allowed.
  bool OpenCircuit(const PeerId& src, const PeerId& dst);
  void CloseCircuit(const PeerId& src, const PeerId& dst);
  size_t CircuitsOf(const PeerId& peer) const;

  const Limits& Config() const { return limits; }
  // What the service tells both ends of a circuit.
  Limit WireLimit() const;

 private:
  struct Entry {
    Bytes ip;
    base::TimePoint expire;
  };
  void expire(base::TimePoint now);

  const Limits limits;
  std::map<PeerId, Entry> reservations;
  std::map<PeerId, size_t> circuits;
};

}  // namespace velkaris::libp2p::relay
