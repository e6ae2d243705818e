/*
 * Turns a rendezvous string into a provider key, announces this device under it and dials the
 * other providers found there. RunDhtDiscoveryLoop drives the passes: each one goes through
 * RoutingDiscovery to a ContentRouting, which DhtRouting forwards to the DHT, and a provider that
 * passes ShouldDial gets a connection task. Those tasks share one WaitGroup and borrow the loop's
 * hooks and options, so the loop waits for them before it returns.
 */
#include "discovery/rendezvous.h"

#include "base/log.h"
#include "libp2p/kad/kad.h"

namespace velkaris::discovery {

namespace kad = libp2p::kad;

namespace {

class DhtRouting : public ContentRouting {
 public:
  explicit DhtRouting(kad::Dht& dht) : dht(dht) {}
  base::Status Provide(const base::Context& ctx, const libp2p::Bytes& key) override {
    return dht.Provide(ctx, key);
  }
  base::Status FindProviders(const base::Context& ctx, const libp2p::Bytes& key, size_t max,
                             const std::function<bool(const FoundPeer&)>& onProvider) override {
    return dht.FindProviders(ctx, key, max,
                             [&](const kad::AddrInfo& p) { return onProvider(FoundPeer{p.id, p.addrs}); });
  }

 private:
  kad::Dht& dht;
};

// One cycle: advertise, look up, and start a connection task per new peer.
void cycle(const base::Context& ctx, RoutingDiscovery& disc, const std::string& ns, const DhtLoopHooks& hooks,
           const DhtLoopOptions& opts, base::WaitGroup& dials) {
  // A failed advertise does not end the pass, since the lookup needs nothing from it.
  if (auto s = disc.Advertise(ctx, ns); !s) base::Logf("DHT: advertise error: %s", s.error().Text().c_str());
  if (ctx.Done()) return;
  auto lookup = base::Context::WithTimeout(ctx, opts.lookupTimeout);
  auto s = disc.FindPeers(
      lookup, ns,
      [&](const FoundPeer& p) {
        if (!ShouldDial(p, hooks)) return true;
        // The task can outlive the lookup, so it copies the peer and takes its timeout from ctx,
        // not from lookup, whose end would cut the connection short. hooks and opts are only
        // borrowed; they stay valid because RunDhtDiscoveryLoop waits on dials.
        dials.Go([ctx, p, &hooks, &opts] {
          auto c = base::Context::WithTimeout(ctx, opts.connectTimeout);
          std::string id = p.id.ToString();
          if (auto r = hooks.connect(c, p.id, p.addrs); !r) {
            base::Logf("DHT: failed to connect to discovered peer %s: %s", id.c_str(), r.error().Text().c_str());
            return;
          }
          base::Logf("DHT: connected to discovered peer %s", id.c_str());
        });
        return true;
      },
      opts.maxPeers);
  if (!s) base::Logf("DHT: find peers error: %s", s.error().Text().c_str());
}

}  // namespace

std::unique_ptr<ContentRouting> DhtContentRouting(kad::Dht& dht) { return std::make_unique<DhtRouting>(dht); }

base::Status RoutingDiscovery::Advertise(const base::Context& ctx, std::string_view ns) {
  return routing.Provide(ctx, kad::ProviderKey(ns));
}

base::Status RoutingDiscovery::FindPeers(const base::Context& ctx, std::string_view ns,
                                         const std::function<bool(const FoundPeer&)>& onPeer, size_t limit) {
  return routing.FindProviders(ctx, kad::ProviderKey(ns), limit, onPeer);
}

bool ShouldDial(const FoundPeer& p, const DhtLoopHooks& hooks) {
  if (p.id == hooks.self) return false;
  if (p.addrs.empty()) return false;
  return !hooks.isConnected(p.id);
}

void RunDhtDiscoveryLoop(const base::Context& ctx, RoutingDiscovery& disc, std::string ns,
                         const DhtLoopHooks& hooks, DhtLoopOptions opts) {
  base::WaitGroup dials;
  if (ctx.SleepFor(opts.firstCycle)) {
    // ticks fall at fixed times from here; one missed while a cycle ran is taken
    // at once, more than one count as one
    auto next = base::Clock::now() + opts.interval;
    while (!ctx.Done()) {
      cycle(ctx, disc, ns, hooks, opts, dials);
      auto now = base::Clock::now();
      // With a 30 s interval, a first pass ending at 10 s sleeps 20 s. One ending at 65 s has
      // missed the ticks at 30 and 60: next moves to 90 and one pass starts at once. The interval
      // must be above zero, or the inner loop would not end.
      if (now >= next) {
        while (next <= now) next += opts.interval;
        continue;
      }
      if (!ctx.SleepFor(next - now)) break;
      next += opts.interval;
    }
  }
  dials.Wait();
}

}  // namespace velkaris::discovery
