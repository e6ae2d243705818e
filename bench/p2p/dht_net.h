// A simulated DHT of our own hosts in one process, for the DHT benchmarks: every
// node a server on loopback with the product's k and alpha. Nodes join in small
// batches, each through two random members that joined before, and run a whole
// bootstrap (own ID, then a refresh of each bucket); a second pass looks up each
// node's own ID again, so the first members learn of the later ones. Between
// batches every connection is closed: the tables stay, and the descriptors of
// hundreds of hosts in one process stay within the limit (queries dial again).
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "base/context.h"
#include "base/task.h"
#include "libp2p/host.h"
#include "libp2p/kad/kad.h"

namespace velkaris::bench {

struct DhtNode {
  std::unique_ptr<libp2p::Host> host;
  std::unique_ptr<libp2p::kad::Dht> dht;
};

inline std::unique_ptr<libp2p::Host> NewLoopbackHost() {
  libp2p::HostOptions o;
  o.listenAddrs = {*libp2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  auto h = libp2p::NewHost(std::move(o));
  if (!h) {
    std::fprintf(stderr, "host: %s\n", h.error().Text().c_str());
    std::exit(1);
  }
  return std::move(*h);
}

inline std::unique_ptr<libp2p::kad::Dht> NewBenchDht(libp2p::Host& h, libp2p::kad::ModeSetting mode) {
  libp2p::kad::DhtOptions o;
  o.mode = mode;
  auto d = libp2p::kad::NewDht(h, o);
  if (!d) {
    std::fprintf(stderr, "dht: %s\n", d.error().Text().c_str());
    std::exit(1);
  }
  return std::move(*d);
}

inline base::Context Within(base::Duration d) { return base::Context::WithTimeout(base::Context::Background(), d); }

inline void CloseAllConns(std::vector<DhtNode>& nodes) {
  for (auto& n : nodes)
    for (const auto& p : n.host->ConnectedPeers()) n.host->ClosePeer(p);
}

inline std::vector<DhtNode> BuildDhtNetwork(size_t count, uint64_t seed) {
  using namespace std::chrono_literals;
  std::vector<DhtNode> nodes(count);
  for (auto& n : nodes) {
    n.host = NewLoopbackHost();
    n.dht = NewBenchDht(*n.host, libp2p::kad::ModeSetting::Server);
  }
  std::mt19937_64 rng(seed);
  const size_t batch = 10;
  for (size_t from = 1; from < count; from += batch) {
    base::WaitGroup wg;
    for (size_t i = from; i < std::min(count, from + batch); ++i) {
      std::vector<size_t> via = {rng() % from, rng() % from};
      wg.Go([&nodes, i, via] {
        auto& me = nodes[i];
        for (size_t v : via) (void)me.host->Connect(Within(10s), nodes[v].host->ID(), nodes[v].host->Addrs());
        // identify admits them to the table
        auto limit = base::Clock::now() + 10s;
        while (me.dht->RoutingTableSize() == 0 && base::Clock::now() < limit)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        (void)me.dht->Bootstrap(Within(60s));
      });
    }
    wg.Wait();
    CloseAllConns(nodes);
  }
  for (size_t from = 0; from < count; from += batch) {
    base::WaitGroup wg;
    for (size_t i = from; i < std::min(count, from + batch); ++i)
      wg.Go([&nodes, i] { (void)nodes[i].dht->GetClosestPeers(Within(30s), nodes[i].host->ID().ToBytes()); });
    wg.Wait();
    CloseAllConns(nodes);
  }
  return nodes;
}

}  // namespace velkaris::bench
