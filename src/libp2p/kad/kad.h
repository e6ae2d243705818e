// A Kademlia DHT on our host, speaking /ipfs/kad/1.0.0 like the public IPFS DHT.
//
// Modes. In server mode the DHT registers its protocol on the host (which then
// lists it in identify and pushes the new list to connected peers) and answers
// FIND_NODE, GET_PROVIDERS, ADD_PROVIDER, GET_VALUE (closer peers only) and PING.
// In client mode it does neither and only asks. The automatic setting follows the
// host's reachability: undetermined or public serve, private asks only.
//
// The routing table admits only peers whose identify lists the protocol, and
// drops peers that fail a request. Bootstrap looks up our own ID, then refreshes
// every bucket up to prefix 15 with a lookup of a random key inside it, then
// repeats on a timer; a table that gains its first peer is refreshed at once.
//
// Threads. Every call blocks and must not run on the host's network threads.
// Close before the host closes; after Close the calls fail with Kind::Closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "libp2p/host.h"
#include "libp2p/kad/key.h"
#include "libp2p/kad/message.h"
#include "libp2p/kad/provider_store.h"

namespace velkaris::libp2p::kad {

enum class Mode { Client, Server };
enum class ModeSetting { Auto, Client, Server };
enum class Reachability { Unknown, Public, Private };

struct DhtOptions {
  ModeSetting mode = ModeSetting::Auto;
  // The host's reachability at the start; SetReachability changes it later.
  Reachability reachability = Reachability::Unknown;
  size_t bucketSize = 20;  // k
  size_t alpha = 10;
  // A peer's answer, and our answer to a peer, must come within this.
  base::Duration requestTimeout = std::chrono::seconds(10);
  // An inbound stream with no next request for this long is closed.
  base::Duration idleTimeout = std::chrono::seconds(60);
  base::Duration refreshInterval = std::chrono::minutes(10);
  // Each lookup of a bootstrap run.
  base::Duration bootstrapQueryTimeout = std::chrono::seconds(10);
  // A routing-table peer not heard from for this long may give its place.
  base::Duration staleAfter = std::chrono::hours(1);
  // Keys we provide are announced again this long after the last time, well
  // before the records at other peers (48 h) lapse. Checked on the refresh timer.
  base::Duration republishInterval = std::chrono::hours(22);
  // A connection the DHT itself dialled for its requests is closed once no
  // request has used it for this long and nothing else has a stream on it (a
  // peer we were already connected to, an inbound one or one an application has
  // used is never ours to close). Zero keeps them all.
  base::Duration idleConnGrace = std::chrono::minutes(2);
  // Peers whose connections are never closed that way (the application's own).
  std::function<bool(const PeerId&)> keepConn;
  ProviderStoreOptions providers;
  ProviderStore::Clock clock;  // empty: the steady clock
};

// Bad input met so far, by kind. Every refusal is counted once.
struct Counters {
  uint64_t oversized = 0;          // a message over 4 MiB
  uint64_t malformed = 0;          // a message that does not decode
  uint64_t badKeys = 0;            // a key empty or over 80 bytes
  uint64_t unsupported = 0;        // PUT_VALUE or an unknown type
  uint64_t spoofedProviders = 0;   // ADD_PROVIDER naming another peer than the sender
  uint64_t providersNoAddrs = 0;   // ADD_PROVIDER without a usable address
  uint64_t refusedProviders = 0;   // the provider store was full
  uint64_t timeouts = 0;           // a peer that did not answer in time
  uint64_t failedRequests = 0;     // every other failed request
  uint64_t selfPointers = 0;       // answers that named us
  uint64_t unroutableAddrs = 0;    // addresses left out of answers
  uint64_t droppedPeers = 0;       // peers past the caps or with bad IDs
  uint64_t droppedAddrs = 0;       // addresses past the caps or unreadable
  uint64_t requests = 0;           // requests we sent, answered or not
};

class Dht {
 public:
  struct Impl;
  explicit Dht(std::shared_ptr<Impl> impl);
  ~Dht();  // closes
  Dht(const Dht&) = delete;
  Dht& operator=(const Dht&) = delete;

  // Starts the bootstrap runs: the first at once, then every refreshInterval,
  // which also republishes our due keys and drops expired provider records.
  void Start();
  // One bootstrap run, now.
  base::Status Bootstrap(const base::Context& ctx);
  // Stops the timer and the runs, leaves server mode, ends inbound streams.
  void Close();

  void SetMode(ModeSetting setting);
  void SetReachability(Reachability r);
  Mode CurrentMode() const;

  size_t RoutingTableSize() const;
  std::vector<PeerId> RoutingTablePeers() const;

  // The k nearest peers to `key` that answered.
  base::Result<std::vector<AddrInfo>> GetClosestPeers(const base::Context& ctx, const Bytes& key);
  // Fails with Kind::NotFound when no answer names the peer with an address.
  base::Result<AddrInfo> FindPeer(const base::Context& ctx, const PeerId& peer);
  // Records us as a provider of `key` here and at the k nearest peers (one-way
  // ADD_PROVIDER with our addresses). Fails when no peer could be told. The key
  // is then republished every republishInterval until Close.
  base::Status Provide(const base::Context& ctx, const Bytes& key);
  // Calls onProvider for each provider as it arrives (ours first, then the
  // answers'), each peer once, at most `max` of them; onProvider returning false
  // ends the lookup. One call at a time, from the lookup's threads.
  base::Status FindProviders(const base::Context& ctx, const Bytes& key, size_t max,
                             const std::function<bool(const AddrInfo&)>& onProvider);
  // What this node holds for others (and for itself).
  std::vector<AddrInfo> LocalProviders(const Bytes& key, size_t max) const;
  // Provider records held now, ours included.
  size_t ProviderRecords() const;

  Counters Stats() const;

 private:
  std::shared_ptr<Impl> impl;
};

base::Result<std::unique_ptr<Dht>> NewDht(Host& host, DhtOptions opts);

}  // namespace velkaris::libp2p::kad
