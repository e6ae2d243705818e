/*
 * Gathers the host's own addresses from several sources under one mutex and merges them on demand
 * into one list without duplicates. Setters that can alter that list go through
 * VK_ADDRBOOK_CHANGE, which computes it before and after the change and calls the hook, once the
 * lock is released, only if the two differ. Observed addresses are not stored as a result: the
 * book keeps one vote per connection and counts distinct observer networks whenever the list is
 * built. The methods ending in Locked expect the caller to hold mu.
 */
#include "libp2p/addrbook.h"

#include <algorithm>

#include "libp2p/quic/quic.h"

namespace velkaris::libp2p {

namespace {

// The IP endpoint of a TCP or QUIC address, and which of the two it is.
struct WireEndpoint {
  IpEndpoint ep;
  bool quic = false;
};
std::optional<WireEndpoint> wireEndpoint(const Multiaddr& a) {
  if (auto ep = a.ToTcpEndpoint()) return WireEndpoint{*ep, false};
  if (auto ep = quic::ToQuicEndpoint(a)) return WireEndpoint{*ep, true};
  return std::nullopt;
}

// Keeps the first occurrence, so the order in which sources are added decides the order of the
// result. Empty addresses are dropped.
void addUnique(std::vector<Multiaddr>& out, const Multiaddr& a) {
  if (!a.Empty() && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
}

// The observer's network: its whole IPv4 address, or the /56 of IPv6 that one
// household or host typically holds, so one machine with many addresses (or many
// peer IDs) is one voice.
std::optional<Bytes> observerGroup(const Multiaddr& remote) {
  if (remote.Has(Proto::P2pCircuit)) return std::nullopt;
  auto w = wireEndpoint(remote);
  if (!w) return std::nullopt;
  const IpEndpoint* ep = &w->ep;
  Bytes g;
  g.push_back(ep->v6 ? 6 : 4);
  // Seven bytes are the 56 bits of the IPv6 prefix. The family byte pushed first keeps IPv4 and
  // IPv6 groups apart.
  g.insert(g.end(), ep->addr.begin(), ep->addr.begin() + (ep->v6 ? 7 : 4));
  return g;
}

bool unspecified(const IpEndpoint& ep) {
  size_t n = ep.v6 ? 16 : 4;
  return std::all_of(ep.addr.begin(), ep.addr.begin() + static_cast<ptrdiff_t>(n),
                     [](uint8_t b) { return b == 0; });
}

}  // namespace

AddrBook::AddrBook() : AddrBook(Options{}) {}
AddrBook::AddrBook(Options o) : opts(std::move(o)) {}

// The comparison is sensitive to order as well as content. The hook is returned as a copy so that
// it can run after mu is released, even if SetOnChange replaces it meanwhile.
std::function<void()> AddrBook::hookIfChangedLocked(const std::vector<Multiaddr>& before) const {
  if (addrsLocked() == before) return {};
  return onChange;
}

// Each change: note Addrs(), change, and call the hook outside the lock when
// Addrs() moved.
#define VK_ADDRBOOK_CHANGE(body)                  \
  std::function<void()> hook;                     \
  {                                               \
    std::lock_guard lock(mu);                     \
    auto before = addrsLocked();                  \
    body;                                         \
    hook = hookIfChangedLocked(before);           \
  }                                               \
  if (hook) hook();

void AddrBook::SetOnChange(std::function<void()> fn) {
  std::lock_guard lock(mu);
  onChange = std::move(fn);
}

void AddrBook::SetListen(std::vector<Multiaddr> addrs) {
  VK_ADDRBOOK_CHANGE(listen = std::move(addrs);)
}

std::vector<Multiaddr> AddrBook::Listen() const {
  std::lock_guard lock(mu);
  return listen;
}

void AddrBook::AddMapped(const Multiaddr& addr) {
  VK_ADDRBOOK_CHANGE(addUnique(mapped, addr.WithoutPeerId());)
}

void AddrBook::RemoveMapped(const Multiaddr& addr) {
  VK_ADDRBOOK_CHANGE(std::erase(mapped, addr.WithoutPeerId());)
}

std::vector<Multiaddr> AddrBook::Mapped() const {
  std::lock_guard lock(mu);
  return mapped;
}

bool AddrBook::isListenPortLocked(const Multiaddr& local) const {
  auto l = wireEndpoint(local);
  if (!l) return false;
  for (const auto& a : listen) {
    auto w = wireEndpoint(a);
    if (w && w->quic == l->quic && w->ep.v6 == l->ep.v6 && w->ep.port == l->ep.port) return true;
  }
  return false;
}

void AddrBook::AddObserved(uint64_t connId, const Multiaddr& local, const Multiaddr& remote,
                           const Multiaddr& observed) {
  auto group = observerGroup(remote);
  auto w = wireEndpoint(observed);
  if (!group || !w || unspecified(w->ep) || observed.IsLoopback() || observed.Has(Proto::P2pCircuit))
    return;
  // an observation counts for the transport it came over
  auto l = wireEndpoint(local);
  if (!l || l->quic != w->quic) return;
  // Rebuilt from the bare endpoint, so that reports of the same IP, transport and port compare
  // equal when votes are counted.
  Observation o{w->quic ? quic::FromQuicEndpoint(w->ep) : Multiaddr::FromTcpEndpoint(w->ep), std::move(*group)};
  // The port check reads listen and so needs mu. When it fails, an earlier observation for this
  // connection stays.
  VK_ADDRBOOK_CHANGE(if (isListenPortLocked(local)) observations[connId] = std::move(o);)
}

void AddrBook::RemoveConn(uint64_t connId) {
  VK_ADDRBOOK_CHANGE(observations.erase(connId);)
}

std::vector<Multiaddr> AddrBook::observedLocked() const {
  // With a threshold of 4, five connections from four networks are enough, but five from three are
  // not. A threshold of 0 acts as 1.
  std::map<Multiaddr, std::set<Bytes>> voices;
  for (const auto& [id, o] : observations) voices[o.addr].insert(o.group);
  std::vector<Multiaddr> out;
  for (const auto& [addr, groups] : voices)
    if (groups.size() >= std::max<size_t>(opts.observedThreshold, 1)) out.push_back(addr);
  return out;
}

std::vector<Multiaddr> AddrBook::Observed() const {
  std::lock_guard lock(mu);
  return observedLocked();
}

void AddrBook::SetRelay(std::vector<Multiaddr> addrs) {
  VK_ADDRBOOK_CHANGE(relay = std::move(addrs);)
}

std::vector<Multiaddr> AddrBook::Relay() const {
  std::lock_guard lock(mu);
  return relay;
}

void AddrBook::SetReachability(Reachability r) {
  // Going from Unknown to Private leaves the list as it was, so no hook runs; going to Public runs
  // it if relay addresses drop out.
  VK_ADDRBOOK_CHANGE(reachability = r;)
}

Reachability AddrBook::GetReachability() const {
  std::lock_guard lock(mu);
  return reachability;
}

std::vector<Multiaddr> AddrBook::addrsLocked() const {
  std::vector<Multiaddr> out;
  for (const auto& a : listen) {
    if (opts.expand) {
      // The callback runs with mu held.
      for (const auto& e : opts.expand(a)) addUnique(out, e);
    } else {
      addUnique(out, a);
    }
  }
  for (const auto& a : mapped) addUnique(out, a);
  for (const auto& a : observedLocked()) addUnique(out, a);
  if (reachability != Reachability::Public)
    for (const auto& a : relay) addUnique(out, a);
  return out;
}

std::vector<Multiaddr> AddrBook::Addrs() const {
  std::lock_guard lock(mu);
  return addrsLocked();
}

}  // namespace velkaris::libp2p
