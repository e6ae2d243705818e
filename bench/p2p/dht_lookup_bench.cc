// One FIND_NODE lookup in a simulated keyspace of 200 of our own server nodes
// (dht_net.h, all in this process on loopback), made for the same random targets
// by one of our asking-only nodes and by a js-libp2p @libp2p/kad-dht client
// (kad_peers.mjs) joined to the same network through the same three members.
// Figures per lookup: the requests sent (ours from the DHT's counter, js's from
// its query events) and their ratio, the rounds of alpha requests beyond the
// optimum (a lookup that knew the network asks exactly the k nearest: k/alpha
// rounds; (requests - k)/alpha more), and how many of the true k nearest each
// lookup returned.
//
//   scripts/netns.sh build/bench/p2p/dht_lookup_bench [lookups=50] [nodes=200]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "dht_net.h"
#include "js_peer.h"
#include "libp2p/kad/key.h"

using namespace velkaris;
using namespace std::chrono_literals;
using libp2p::Bytes;
using libp2p::PeerId;
namespace kad = libp2p::kad;

namespace {

std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// The k IDs nearest to key among all.
std::set<std::string> trueNearest(const std::vector<PeerId>& all, const Bytes& key, size_t k) {
  auto target = kad::KeyOf(key);
  std::vector<std::pair<kad::KadId, std::string>> v;
  for (const auto& p : all) v.emplace_back(kad::Distance(kad::KeyOf(p), target), p.ToString());
  std::sort(v.begin(), v.end());
  std::set<std::string> out;
  for (size_t i = 0; i < std::min(k, v.size()); ++i) out.insert(v[i].second);
  return out;
}

struct Tally {
  double messages = 0;
  double found = 0;
  int done = 0;
  int failed = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const char* inNs = std::getenv("VELKARIS_IN_NETNS");
  if (!inNs || std::string(inNs) != "1") {
    std::fprintf(stderr, "run inside scripts/netns.sh\n");
    return 2;
  }
  int lookups = argc > 1 ? std::atoi(argv[1]) : 50;
  size_t count = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 200;
  const size_t k = 20, alpha = 10;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* keepLog = std::getenv("VELKARIS_BENCH_LOG");
  if (!keepLog || std::string(keepLog) != "1") base::SetLogSink([](std::string_view) {});

  auto t0 = std::chrono::steady_clock::now();
  auto nodes = bench::BuildDhtNetwork(count, 42);
  std::vector<PeerId> ids;
  size_t tableSum = 0;
  for (auto& n : nodes) {
    ids.push_back(n.host->ID());
    tableSum += n.dht->RoutingTableSize();
  }
  std::printf("network: %zu nodes, mean routing table %.1f peers, built in %.1f s\n", count,
              double(tableSum) / double(count),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  const size_t via[3] = {0, count / 3, 2 * count / 3};

  // ours: an asking-only node, bootstrapped as the product does
  auto askHost = bench::NewLoopbackHost();
  auto ask = bench::NewBenchDht(*askHost, kad::ModeSetting::Client);
  for (size_t v : via) (void)askHost->Connect(bench::Within(10s), ids[v], nodes[v].host->Addrs());
  {
    auto limit = base::Clock::now() + 10s;
    while (ask->RoutingTableSize() < 3 && base::Clock::now() < limit) std::this_thread::sleep_for(5ms);
  }
  (void)ask->Bootstrap(bench::Within(60s));

  // js: a client node of kad_peers.mjs (its node 0 stays apart from the network)
  auto js = interop::JsPeer::StartScript("kad_peers.mjs", {"--servers", "1"}, 90s);
  if (!js) {
    std::fprintf(stderr, "js: %s\n", js.error().Text().c_str());
    return 1;
  }
  auto spawned = (*js)->Command("spawn", {{"server", false}});
  if (!spawned) {
    std::fprintf(stderr, "js spawn: %s\n", spawned.error().Text().c_str());
    return 1;
  }
  int jsNode = spawned->at("node").get<int>();
  for (size_t v : via) {
    std::string addr = nodes[v].host->Addrs().at(0).ToString() + "/p2p/" + ids[v].ToString();
    if (auto r = (*js)->Command("dial", {{"node", jsNode}, {"addr", addr}}); !r)
      std::fprintf(stderr, "js dial: %s\n", r.error().Text().c_str());
  }
  // its own ID first, as our bootstrap starts
  if (auto r = (*js)->Command("closest", {{"node", jsNode}, {"peer", spawned->at("peerId")}, {"timeout", 60000}}); !r)
    std::fprintf(stderr, "js warm-up: %s\n", r.error().Text().c_str());
  auto jsTable = (*js)->Command("table", {{"node", jsNode}});
  std::printf("asking nodes' tables after their first lookups: ours %zu, js %d\n", ask->RoutingTableSize(),
              jsTable ? jsTable->at("size").get<int>() : -1);

  std::mt19937_64 rng(7);
  Tally ours, theirs;
  for (int i = 0; i < lookups; ++i) {
    Bytes key = {0x12, 0x20};
    for (int j = 0; j < 32; ++j) key.push_back(static_cast<uint8_t>(rng()));
    auto want = trueNearest(ids, key, k);

    uint64_t before = ask->Stats().requests;
    auto r = ask->GetClosestPeers(bench::Within(30s), key);
    if (r) {
      ours.messages += double(ask->Stats().requests - before);
      size_t hit = 0;
      for (const auto& p : *r) hit += want.count(p.id.ToString());
      ours.found += double(hit);
      ours.done++;
    } else {
      ours.failed++;
    }

    auto j = (*js)->Command("closest", {{"node", jsNode}, {"key", hex(key)}, {"timeout", 30000}});
    if (j) {
      theirs.messages += j->at("messages").get<double>();
      size_t hit = 0;
      for (const auto& p : j->at("peers")) hit += want.count(p.at("peerId").get<std::string>());
      theirs.found += double(hit);
      theirs.done++;
    } else {
      theirs.failed++;
    }
  }
  auto report = [&](const char* who, const Tally& t) {
    double m = t.done ? t.messages / t.done : 0;
    std::printf("%-4s %d lookups (%d failed): %.1f requests each, %.2f rounds of %zu beyond the optimum, "
                "%.1f of the true %zu nearest found\n",
                who, t.done, t.failed, m, (m - double(k)) / double(alpha), alpha, t.done ? t.found / t.done : 0, k);
  };
  report("ours", ours);
  report("js", theirs);
  if (ours.done && theirs.done && theirs.messages > 0)
    std::printf("requests per lookup, ours to js's: %.2f\n",
                (ours.messages / ours.done) / (theirs.messages / theirs.done));
  (*js).reset();
  ask->Close();
  for (auto& n : nodes) n.dht->Close();
  return 0;
}
