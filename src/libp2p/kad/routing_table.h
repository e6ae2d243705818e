// The routing table: peers we may ask, grouped by how many leading bits their
// keyspace position shares with ours (one bucket per prefix length, k peers
// each). Only peers that serve the DHT are ever added; the caller checks that.
//
// A full bucket keeps its peers: long-lived peers tend to stay, and a flood of
// new IDs cannot push them out. A new peer takes a place only when an entry was
// removed (it failed to answer) or has not been heard from for `staleAfter`.
// Safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "libp2p/kad/key.h"
#include "libp2p/peer_id.h"

namespace velkaris::libp2p::kad {

class RoutingTable {
 public:
  RoutingTable(PeerId self, size_t bucketSize, base::Duration staleAfter);

  enum class AddResult { Added, Refreshed, Full, Self };
  // Adds the peer or marks it heard from at `now`.
  AddResult Add(const PeerId& peer, base::TimePoint now);
  bool Remove(const PeerId& peer);
  bool Contains(const PeerId& peer) const;

  // Up to `count` peers, nearest to `target` first.
  std::vector<PeerId> Nearest(const KadId& target, size_t count) const;
  size_t Size() const;
  // The highest prefix length that holds a peer, or -1 when empty.
  int MaxCommonPrefix() const;
  std::vector<PeerId> Peers() const;

 private:
  struct Entry {
    PeerId id;
    KadId key;
    base::TimePoint lastSeen;
  };
  const PeerId self;
  const KadId selfKey;
  const size_t bucketSize;
  const base::Duration staleAfter;
  mutable base::Mutex mu;
  std::vector<std::vector<Entry>> buckets GUARDED_BY(mu);  // index: common prefix length
};

}  // namespace velkaris::libp2p::kad
