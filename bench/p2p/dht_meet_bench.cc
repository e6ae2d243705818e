// From two devices started to their first connection through a local DHT of 30
// js-libp2p kad-dht servers (three Node processes, kad_peers.mjs), against the
// floor of the rendezvous: the 5-second wait before the first cycle plus one
// provider lookup, measured on the same DHT in the same run. Nodes run in this
// process with the product's timings and no mDNS. Two pairings: devices that
// serve (as they start while their reachability is undetermined: their own
// lookups may reach each other first) and devices that only ask (only the
// rendezvous records can introduce them). Median of N runs each.
//
//   scripts/netns.sh build/bench/p2p/dht_meet_bench [runs=10]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "js_peer.h"
#include "libp2p/kad/kad.h"
#include "p2p/node.h"

using namespace velkaris;
using namespace std::chrono_literals;
using Secs = std::chrono::duration<double>;

namespace {

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::unique_ptr<p2p::Node> startNode(const std::vector<std::string>& bootstrap, bool asksOnly) {
  p2p::NodeOptions o;
  o.mdns = false;
  o.bootstrapPeers = bootstrap;
  o.privateReachability = asksOnly;
  auto n = p2p::NewNode(0, std::nullopt, o);
  if (!n) {
    std::fprintf(stderr, "node: %s\n", n.error().Text().c_str());
    std::exit(1);
  }
  (void)(*n)->Start();
  return std::move(*n);
}

}  // namespace

int main(int argc, char** argv) {
  const char* inNs = std::getenv("VELKARIS_IN_NETNS");
  if (!inNs || std::string(inNs) != "1") {
    std::fprintf(stderr, "run inside scripts/netns.sh\n");
    return 2;
  }
  int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // the nodes' lines would drown the figures; VELKARIS_BENCH_LOG=1 keeps them
  const char* keepLog = std::getenv("VELKARIS_BENCH_LOG");
  if (!keepLog || std::string(keepLog) != "1") base::SetLogSink([](std::string_view) {});
  std::vector<std::unique_ptr<interop::JsPeer>> js;
  std::vector<std::string> full;
  for (int i = 0; i < 3; ++i) {
    auto p = interop::JsPeer::StartScript("kad_peers.mjs", {"--servers", "10"}, 90s);
    if (!p) {
      std::fprintf(stderr, "js: %s\n", p.error().Text().c_str());
      return 1;
    }
    auto list = (*p)->Command("nodes", interop::Json::object());
    if (!list) return 1;
    if (i > 0) (void)(*p)->Command("dial", {{"node", 0}, {"addr", full.back()}});
    for (const auto& j : list->at("nodes")) full.push_back(j.at("addrs").at(0).get<std::string>());
    js.push_back(std::move(*p));
  }
  std::printf("DHT: %zu js servers in %zu processes; %d runs per figure\n", full.size(), js.size(), runs);

  // one provider lookup of the rendezvous string by a joined node: the floor's lookup
  std::vector<double> lookups;
  {
    auto probe = startNode({full[3], full[13], full[23]}, true);
    auto* d = probe->DHT();
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (d->RoutingTableSize() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    (void)d->Bootstrap(base::Context::WithTimeout(base::Context::Background(), 30s));
    for (int i = 0; i < runs; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      (void)d->FindProviders(base::Context::WithTimeout(base::Context::Background(), 10s),
                             libp2p::kad::ProviderKey(std::string(p2p::kRendezvous) + "-probe-" + std::to_string(i)),
                             100, [](const libp2p::kad::AddrInfo&) { return true; });
      lookups.push_back(Secs(std::chrono::steady_clock::now() - t0).count());
    }
    (void)probe->Stop();
  }
  const double floor = 5.0 + median(lookups);
  std::printf("one lookup: median %.3f s; floor 5 s + lookup = %.3f s\n", median(lookups), floor);

  struct Pairing {
    const char* name;
    bool asksOnly;
  };
  for (const Pairing& pr : {Pairing{"serving devices", false}, Pairing{"asking devices (rendezvous only)", true}}) {
    std::vector<double> times;
    int timeouts = 0;
    for (int i = 0; i < runs; ++i) {
      size_t o = static_cast<size_t>(i) % 10;
      auto t0 = std::chrono::steady_clock::now();
      auto a = startNode({full[o], full[10 + o], full[20 + o]}, pr.asksOnly);
      auto b = startNode({full[(o + 5) % 10], full[10 + (o + 5) % 10], full[20 + (o + 5) % 10]}, pr.asksOnly);
      auto limit = t0 + 75s;
      while (!(a->IsConnected(b->ID()) || b->IsConnected(a->ID())) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(5ms);
      if (std::chrono::steady_clock::now() >= limit) {
        timeouts++;
      } else {
        times.push_back(Secs(std::chrono::steady_clock::now() - t0).count());
      }
      (void)a->Stop();
      (void)b->Stop();
      // js takes at most 5 inbound connections a second from one address
      std::this_thread::sleep_for(1s);
    }
    double m = median(times);
    std::printf("%-34s first connection: median %.3f s (min %.3f, max %.3f, %d timeouts); ratio to floor %.2f\n",
                pr.name, m, times.empty() ? 0 : *std::min_element(times.begin(), times.end()),
                times.empty() ? 0 : *std::max_element(times.begin(), times.end()), timeouts, m / floor);
  }
  return 0;
}
