/*
 * Keeps provider records in two maps that must change together under one mutex: byKey holds the
 * records of each key, and keysOf counts how many keys each provider appears under. Whoever
 * inserts or erases a record adjusts that count, and a count that reaches zero is erased. Expiry
 * is lazy: Add and Get clean the key they touch, and Sweep cleans them all.
 */
#include "libp2p/kad/provider_store.h"

#include <algorithm>

namespace velkaris::libp2p::kad {

// An empty clock function falls back to the real one, so clock() can be called without a check.
ProviderStore::ProviderStore(ProviderStoreOptions opts, Clock clock)
    : opts(opts), clock(clock ? std::move(clock) : Clock([] { return base::Clock::now(); })) {}

// May leave recs empty but can't erase the key itself, so callers that are done with the key have
// to do that. A record aged exactly recordTtl is already expired.
void ProviderStore::expireLocked(KeyRecs& recs, base::TimePoint now) {
  for (auto it = recs.begin(); it != recs.end();) {
    if (now - it->second.added >= opts.recordTtl) {
      if (auto k = keysOf.find(it->first); k != keysOf.end() && --k->second == 0) keysOf.erase(k);
      it = recs.erase(it);
    } else {
      ++it;
    }
  }
}

ProviderStore::AddResult ProviderStore::Add(const Bytes& key, const PeerId& provider,
                                            std::span<const Multiaddr> addrs) {
  auto now = clock();
  std::vector<Multiaddr> kept(addrs.begin(),
                              addrs.begin() + std::min(addrs.size(), opts.maxAddrsPerProvider));
  std::lock_guard lock(mu);
  auto it = byKey.find(key);
  if (it != byKey.end()) {
    expireLocked(it->second, now);
    // Refreshing comes before the limit checks, so a provider at maxKeysPerProvider can still
    // renew the records it has. The new addresses replace the old ones, even with an empty list.
    if (auto r = it->second.find(provider); r != it->second.end()) {
      r->second = Rec{std::move(kept), now};
      return AddResult::Refreshed;
    }
  }
  if (auto k = keysOf.find(provider); k != keysOf.end() && k->second >= opts.maxKeysPerProvider)
    return AddResult::ProviderFull;
  if (it == byKey.end()) {
    // The full pass over all keys runs only when a new key finds no room, and the key is refused
    // only if expiry frees none.
    if (byKey.size() >= opts.maxKeys) {
      for (auto k = byKey.begin(); k != byKey.end();) {
        expireLocked(k->second, now);
        k = k->second.empty() ? byKey.erase(k) : std::next(k);
      }
      if (byKey.size() >= opts.maxKeys) return AddResult::KeysFull;
    }
    it = byKey.emplace(key, KeyRecs{}).first;
  }
  auto& recs = it->second;
  if (recs.size() >= opts.maxProvidersPerKey) {
    auto oldest = std::min_element(recs.begin(), recs.end(), [](const auto& a, const auto& b) {
      return a.second.added < b.second.added;
    });
    // The evicted provider's count must drop before its record is erased, as oldest->first is gone
    // afterwards.
    if (auto k = keysOf.find(oldest->first); k != keysOf.end() && --k->second == 0) keysOf.erase(k);
    recs.erase(oldest);
  }
  recs.emplace(provider, Rec{std::move(kept), now});
  keysOf[provider]++;
  return AddResult::Added;
}

std::vector<AddrInfo> ProviderStore::Get(const Bytes& key, size_t max) {
  auto now = clock();
  std::vector<std::pair<base::TimePoint, AddrInfo>> found;
  {
    std::lock_guard lock(mu);
    auto it = byKey.find(key);
    if (it == byKey.end()) return {};
    expireLocked(it->second, now);
    if (it->second.empty()) {
      byKey.erase(it);
      return {};
    }
    for (const auto& [id, rec] : it->second) {
      AddrInfo info{id, {}};
      // With the default options, a record announced 30 hours ago is returned with its ID and no
      // addresses; after 48 hours it isn't returned at all.
      if (now - rec.added < opts.addrTtl) info.addrs = rec.addrs;
      found.emplace_back(rec.added, std::move(info));
    }
  }
  // Sorts copies after the lock is released, so a large key doesn't hold up other threads.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<AddrInfo> out;
  for (auto& f : found) {
    if (out.size() >= max) break;
    out.push_back(std::move(f.second));
  }
  return out;
}

void ProviderStore::Sweep() {
  auto now = clock();
  std::lock_guard lock(mu);
  for (auto k = byKey.begin(); k != byKey.end();) {
    expireLocked(k->second, now);
    k = k->second.empty() ? byKey.erase(k) : std::next(k);
  }
}

size_t ProviderStore::Keys() const {
  std::lock_guard lock(mu);
  return byKey.size();
}

// Counts what is stored, including expired records that no call has removed yet.
size_t ProviderStore::Records() const {
  std::lock_guard lock(mu);
  size_t n = 0;
  for (const auto& [k, recs] : byKey) n += recs.size();
  return n;
}

}  // namespace velkaris::libp2p::kad
