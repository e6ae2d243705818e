/*
 * Keeps two independent maps: reservations by peer and circuit counts by peer. Each call that is
 * given the time first sweeps out the reservations that have run out, so no timer is needed. The
 * circuit counts know no time and rely on one CloseCircuit for each OpenCircuit that returned
 * true.
 */
#include "libp2p/relay/limits.h"

#include <algorithm>

namespace velkaris::libp2p::relay {

void Ledger::expire(base::TimePoint now) {
  // The end itself is excluded: with a TTL of 3600 s, a reservation made at 0 s is gone at exactly
  // 3600 s.
  std::erase_if(reservations, [now](const auto& e) { return e.second.expire <= now; });
}

std::optional<Status> Ledger::Reserve(const PeerId& peer, const Bytes& ip, base::TimePoint now,
                                      std::chrono::system_clock::time_point wallNow, Granted* out) {
  expire(now);
  auto it = reservations.find(peer);
  if (it == reservations.end()) {
    // a renewal passes: the peer already holds its slot
    if (reservations.size() >= limits.maxReservations || limits.maxReservationsPerPeer == 0)
      return Status::ReservationRefused;
    size_t fromIp = std::count_if(reservations.begin(), reservations.end(),
                                  [&ip](const auto& e) { return e.second.ip == ip; });
    if (fromIp >= limits.maxReservationsPerIp) return Status::ReservationRefused;
    // The time given here is a placeholder; the lines below set the real expiry for new and
    // renewed entries alike.
    it = reservations.emplace(peer, Entry{ip, now}).first;
  }
  it->second.ip = ip;
  it->second.expire = now + limits.reservationTtl;
  if (out) out->expire = wallNow + limits.reservationTtl;
  return std::nullopt;
}

bool Ledger::HasReservation(const PeerId& peer, base::TimePoint now) {
  expire(now);
  return reservations.count(peer) != 0;
}

void Ledger::Drop(const PeerId& peer) { reservations.erase(peer); }

size_t Ledger::Reservations(base::TimePoint now) {
  expire(now);
  return reservations.size();
}

bool Ledger::OpenCircuit(const PeerId& src, const PeerId& dst) {
  if (CircuitsOf(src) >= limits.maxCircuitsPerPeer || CircuitsOf(dst) >= limits.maxCircuitsPerPeer)
    return false;
  ++circuits[src];
  ++circuits[dst];
  return true;
}

void Ledger::CloseCircuit(const PeerId& src, const PeerId& dst) {
  for (const PeerId* p : {&src, &dst}) {
    auto it = circuits.find(*p);
    if (it == circuits.end()) continue;
    // An entry leaves at 0, so the map holds only peers with open circuits, and skipping unknown
    // peers keeps the unsigned count from wrapping.
    if (--it->second == 0) circuits.erase(it);
  }
}

size_t Ledger::CircuitsOf(const PeerId& peer) const {
  auto it = circuits.find(peer);
  return it == circuits.end() ? 0 : it->second;
}

Limit Ledger::WireLimit() const {
  Limit l;
  l.duration = static_cast<uint32_t>(limits.duration.count());
  l.data = limits.data;
  return l;
}

}  // namespace velkaris::libp2p::relay
