// Provider records this node holds for others: which peers said they provide a
// key, and at which addresses. A record lives `recordTtl` after its last
// announcement, its addresses only `addrTtl` (a provider found later without
// addresses can still be looked up by ID). Bounded three ways: providers per key
// (a full key gives the place of its least recently announced provider to the
// newcomer, so honest republishing always gets in), keys per provider, and keys
// in all (new keys are refused while full). Time comes from the injected clock.
// Safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "libp2p/bytes.h"
#include "libp2p/multiaddr.h"
#include "libp2p/peer_id.h"

namespace velkaris::libp2p::kad {

struct AddrInfo {
  PeerId id;
  std::vector<Multiaddr> addrs;
};

struct ProviderStoreOptions {
  base::Duration recordTtl = std::chrono::hours(48);
  base::Duration addrTtl = std::chrono::hours(24);
  size_t maxProvidersPerKey = 100;
  size_t maxKeysPerProvider = 256;
  size_t maxKeys = 65536;
  size_t maxAddrsPerProvider = 10;
};

class ProviderStore {
 public:
  using Clock = std::function<base::TimePoint()>;
  ProviderStore(ProviderStoreOptions opts, Clock clock);

  enum class AddResult { Added, Refreshed, KeysFull, ProviderFull };
  AddResult Add(const Bytes& key, const PeerId& provider, std::span<const Multiaddr> addrs);
  // The live providers of `key`, most recently announced first, at most `max`.
  std::vector<AddrInfo> Get(const Bytes& key, size_t max);
  // Drops expired records; Add and Get also drop the ones they meet.
  void Sweep();
  size_t Keys() const;
  size_t Records() const;

 private:
  struct Rec {
    std::vector<Multiaddr> addrs;
    base::TimePoint added;
  };
  using KeyRecs = std::map<PeerId, Rec>;
  void expireLocked(KeyRecs& recs, base::TimePoint now) REQUIRES(mu);

  const ProviderStoreOptions opts;
  const Clock clock;
  mutable base::Mutex mu;
  std::map<Bytes, KeyRecs> byKey GUARDED_BY(mu);
  std::map<PeerId, size_t> keysOf GUARDED_BY(mu);
};

}  // namespace velkaris::libp2p::kad
