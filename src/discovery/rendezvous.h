// Rendezvous over the DHT: devices advertise themselves under one string and
// look up the others that did the same. A string stands for the CIDv1 (raw) of
// its UTF-8 bytes; advertising is providing that CID, finding is asking for its
// providers.
//
// The discovery loop runs the cycles: a first one after `firstCycle`, then one
// per `interval` tick (a cycle longer than the interval is followed by the next
// at once; missed ticks do not pile up). Each cycle advertises (failures logged,
// no time limit but the loop's context), then looks up at most `maxPeers`
// providers within `lookupTimeout` and connects to each one that is not this
// device, came with an address and is not connected yet, each in a task of its
// own within `connectTimeout`. The loop ends when its context does, at the start
// of a cycle or during a wait; Run returns only after its connection tasks ended.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "libp2p/bytes.h"
#include "libp2p/multiaddr.h"
#include "libp2p/peer_id.h"

namespace velkaris::libp2p::kad {
class Dht;
}

namespace velkaris::discovery {

struct FoundPeer {
  libp2p::PeerId id;
  std::vector<libp2p::Multiaddr> addrs;
};

// What the rendezvous needs of a DHT. Keys are multihash bytes.
class ContentRouting {
 public:
  virtual ~ContentRouting() = default;
  virtual base::Status Provide(const base::Context& ctx, const libp2p::Bytes& key) = 0;
  // onProvider returning false ends the lookup.
  virtual base::Status FindProviders(const base::Context& ctx, const libp2p::Bytes& key, size_t max,
                                     const std::function<bool(const FoundPeer&)>& onProvider) = 0;
};

// The DHT as content routing; `dht` must outlive it.
std::unique_ptr<ContentRouting> DhtContentRouting(libp2p::kad::Dht& dht);

inline constexpr size_t kFindPeersLimit = 100;

class RoutingDiscovery {
 public:
  explicit RoutingDiscovery(ContentRouting& routing) : routing(routing) {}
  base::Status Advertise(const base::Context& ctx, std::string_view ns);
  // Hands each provider to onPeer as it arrives, at most `limit`; onPeer returning
  // false ends the lookup.
  base::Status FindPeers(const base::Context& ctx, std::string_view ns,
                         const std::function<bool(const FoundPeer&)>& onPeer, size_t limit = kFindPeersLimit);

 private:
  ContentRouting& routing;
};

struct DhtLoopOptions {
  base::Duration firstCycle = std::chrono::seconds(5);
  base::Duration interval = std::chrono::seconds(30);
  base::Duration lookupTimeout = std::chrono::seconds(10);
  base::Duration connectTimeout = std::chrono::seconds(10);
  size_t maxPeers = kFindPeersLimit;
};

struct DhtLoopHooks {
  libp2p::PeerId self;
  std::function<bool(const libp2p::PeerId&)> isConnected;
  std::function<base::Status(const base::Context&, const libp2p::PeerId&,
                             const std::vector<libp2p::Multiaddr>&)>
      connect;
};

// Whether a provider found in a cycle is dialled: not this device, with an
// address, not connected already.
bool ShouldDial(const FoundPeer& p, const DhtLoopHooks& hooks);

// Runs the cycles until ctx ends. Blocks; run it on a task of its own.
void RunDhtDiscoveryLoop(const base::Context& ctx, RoutingDiscovery& disc, std::string ns,
                         const DhtLoopHooks& hooks, DhtLoopOptions opts);

}  // namespace velkaris::discovery
