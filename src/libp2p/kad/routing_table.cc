/*
 * Sorts known peers into buckets by the length of the key prefix they share with our own key.
 * Since selfKey never changes, a peer's bucket can be computed again from its ID, so Add, Remove
 * and Contains search one bucket, while the other queries walk them all. One mutex guards the
 * buckets, and keys are hashed before it is taken.
 */
#include "libp2p/kad/routing_table.h"

#include <algorithm>

namespace velkaris::libp2p::kad {

// The 257 buckets allow for shared prefixes of 0 to 256 bits, both ends included.
RoutingTable::RoutingTable(PeerId self, size_t bucketSize, base::Duration staleAfter)
    : self(self), selfKey(KeyOf(self)), bucketSize(bucketSize), staleAfter(staleAfter), buckets(257) {}

RoutingTable::AddResult RoutingTable::Add(const PeerId& peer, base::TimePoint now) {
  if (peer == self) return AddResult::Self;
  KadId key = KeyOf(peer);
  std::lock_guard lock(mu);
  auto& bucket = buckets[CommonPrefixLen(selfKey, key)];
  for (auto& e : bucket) {
    if (e.id == peer) {
      e.lastSeen = now;
      return AddResult::Refreshed;
    }
  }
  if (bucket.size() >= bucketSize) {
    // Only the entry unheard for longest can give way. If staleAfter were 60 minutes, one last
    // seen 59 minutes ago would keep its place and the newcomer get Full; at 60 it is overwritten.
    auto oldest = std::min_element(bucket.begin(), bucket.end(),
                                   [](const Entry& a, const Entry& b) { return a.lastSeen < b.lastSeen; });
    if (now - oldest->lastSeen < staleAfter) return AddResult::Full;
    *oldest = Entry{peer, key, now};
    return AddResult::Added;
  }
  bucket.push_back(Entry{peer, key, now});
  return AddResult::Added;
}

bool RoutingTable::Remove(const PeerId& peer) {
  KadId key = KeyOf(peer);
  std::lock_guard lock(mu);
  auto& bucket = buckets[CommonPrefixLen(selfKey, key)];
  auto it = std::find_if(bucket.begin(), bucket.end(), [&](const Entry& e) { return e.id == peer; });
  if (it == bucket.end()) return false;
  bucket.erase(it);
  return true;
}

bool RoutingTable::Contains(const PeerId& peer) const {
  KadId key = KeyOf(peer);
  std::lock_guard lock(mu);
  const auto& bucket = buckets[CommonPrefixLen(selfKey, key)];
  return std::any_of(bucket.begin(), bucket.end(), [&](const Entry& e) { return e.id == peer; });
}

// Looks at every bucket, because the buckets are arranged around our key and not around target.
// Distances are copied out under the lock and sorted after it is released.
std::vector<PeerId> RoutingTable::Nearest(const KadId& target, size_t count) const {
  std::vector<std::pair<KadId, PeerId>> all;
  {
    std::lock_guard lock(mu);
    for (const auto& bucket : buckets)
      for (const auto& e : bucket) all.emplace_back(Distance(e.key, target), e.id);
  }
  size_t n = std::min(count, all.size());
  // Only the first n need to be in order, so the rest stay unsorted. Asking for more peers than
  // exist returns them all.
  std::partial_sort(all.begin(), all.begin() + n, all.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PeerId> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(std::move(all[i].second));
  return out;
}

size_t RoutingTable::Size() const {
  std::lock_guard lock(mu);
  size_t n = 0;
  for (const auto& b : buckets) n += b.size();
  return n;
}

int RoutingTable::MaxCommonPrefix() const {
  std::lock_guard lock(mu);
  // The index is signed so that the countdown can pass 0 and end when all buckets are empty.
  for (int i = static_cast<int>(buckets.size()) - 1; i >= 0; --i)
    if (!buckets[i].empty()) return i;
  return -1;
}

std::vector<PeerId> RoutingTable::Peers() const {
  std::lock_guard lock(mu);
  std::vector<PeerId> out;
  for (const auto& b : buckets)
    for (const auto& e : b) out.push_back(e.id);
  return out;
}

}  // namespace velkaris::libp2p::kad
