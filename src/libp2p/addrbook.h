// The host's own addresses, as peers should learn them: the listen addresses,
// the external addresses a port mapping opened, the addresses that enough peers
// observed us at, and the addresses of our circuits through relays. Identify,
// identify push and our signed peer record all read Addrs(); every change of it
// calls the change hook (the host pushes identify from there).
//
// Observed addresses. Each identify tells us how the peer sees us. One peer may
// say anything, so an observation counts only once peers in several distinct
// networks (IPv4 address, IPv6 /56) report the same address over connections
// still open; and only when our end of the connection is a listen port, because
// the NAT's mapping of an ephemeral dial port is of no use to anyone dialling us.
//
// Thread-safe; the change hook runs on the caller's thread after the book's lock
// is released, and must not block.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "base/mutex.h"
#include "libp2p/multiaddr.h"

namespace velkaris::libp2p {

// Whether peers can dial us directly. Private: they cannot (behind NAT, or
// forced so), so relay addresses are advertised alongside the direct ones.
enum class Reachability { Unknown, Public, Private };

class AddrBook {
 public:
  struct Options {
    // Distinct observer networks that must agree before an observed address is used.
    size_t observedThreshold = 4;
    // Turns a listen address on 0.0.0.0 or :: into dialable ones (the interfaces').
    std::function<std::vector<Multiaddr>(const Multiaddr&)> expand;
  };
  AddrBook();
  explicit AddrBook(Options opts);

  // Called with no lock held after any change of Addrs().
  void SetOnChange(std::function<void()> fn);

  // The bound listen addresses (port 0 already replaced).
  void SetListen(std::vector<Multiaddr> addrs);
  std::vector<Multiaddr> Listen() const;

  // External addresses a port mapping opened on the router (ip/tcp or ip/udp);
  // adding one twice or removing an unknown one changes nothing.
  void AddMapped(const Multiaddr& addr);
  void RemoveMapped(const Multiaddr& addr);
  std::vector<Multiaddr> Mapped() const;

  // What the peer at `remote` told us on connection `connId` whose local end is
  // `local`. A later observation on the same connection replaces the earlier.
  void AddObserved(uint64_t connId, const Multiaddr& local, const Multiaddr& remote,
                   const Multiaddr& observed);
  // The connection closed: its observation no longer counts.
  void RemoveConn(uint64_t connId);
  // The observed addresses that enough distinct observers agree on.
  std::vector<Multiaddr> Observed() const;

  // Our circuit addresses, "<relay addr>/p2p/<relay>/p2p-circuit", replaced whole.
  void SetRelay(std::vector<Multiaddr> addrs);
  std::vector<Multiaddr> Relay() const;

  void SetReachability(Reachability r);
  Reachability GetReachability() const;

  // Listen (expanded), mapped, observed, then relay addresses, without
  // duplicates. Relay addresses only while we are not known to be reachable.
  std::vector<Multiaddr> Addrs() const;

 private:
  struct Observation {
    Multiaddr addr;
    Bytes group;  // the observer's network
  };
  std::vector<Multiaddr> addrsLocked() const REQUIRES(mu);
  std::vector<Multiaddr> observedLocked() const REQUIRES(mu);
  bool isListenPortLocked(const Multiaddr& local) const REQUIRES(mu);
  // The change hook when Addrs() now differs from `before`.
  std::function<void()> hookIfChangedLocked(const std::vector<Multiaddr>& before) const REQUIRES(mu);

  const Options opts;
  mutable base::Mutex mu;
  std::function<void()> onChange GUARDED_BY(mu);
  std::vector<Multiaddr> listen GUARDED_BY(mu);
  std::vector<Multiaddr> mapped GUARDED_BY(mu);
  std::map<uint64_t, Observation> observations GUARDED_BY(mu);
  std::vector<Multiaddr> relay GUARDED_BY(mu);
  Reachability reachability GUARDED_BY(mu) = Reachability::Unknown;
};

}  // namespace velkaris::libp2p
