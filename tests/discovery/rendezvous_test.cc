// The rendezvous cycles over a fake DHT: which found peers are dialled, what a
// stop during the first wait leaves undone, the time limits handed to lookups
// and dials, and the log lines of every outcome.
#include "discovery/rendezvous.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "libp2p/kad/key.h"
#include "testutil/testutil.h"

namespace velkaris::discovery {
namespace {

using namespace std::chrono_literals;
using libp2p::Multiaddr;
using libp2p::PeerId;

PeerId peer(uint8_t n) {
  libp2p::Bytes mh = {0x12, 0x20};
  for (int i = 0; i < 32; ++i) mh.push_back(static_cast<uint8_t>(n + i));
  return *PeerId::FromBytes(mh);
}

Multiaddr addr(int port) { return *Multiaddr::Parse("/ip4/198.18.0.1/tcp/" + std::to_string(port)); }

// Answers every lookup with `found`; records what it was asked.
class FakeRouting : public ContentRouting {
 public:
  base::Status Provide(const base::Context&, const libp2p::Bytes& key) override {
    std::lock_guard lock(mu);
    provided.push_back(key);
    if (failProvide) return base::Fail("no peer to provide to");
    return base::Ok();
  }
  base::Status FindProviders(const base::Context& ctx, const libp2p::Bytes& key, size_t max,
                             const std::function<bool(const FoundPeer&)>& onProvider) override {
    {
      std::lock_guard lock(mu);
      looked.push_back(key);
      lookupDeadlines.push_back(ctx.Deadline());
      lookupMax = max;
    }
    if (failFind) return base::Fail("lookup broke");
    for (const auto& p : found)
      if (!onProvider(p)) break;
    return base::Ok();
  }
  size_t Cycles() {
    std::lock_guard lock(mu);
    return provided.size();
  }

  std::mutex mu;
  std::vector<libp2p::Bytes> provided, looked;
  std::vector<std::optional<base::TimePoint>> lookupDeadlines;
  size_t lookupMax = 0;
  std::vector<FoundPeer> found;
  bool failProvide = false, failFind = false;
};

struct Dialer {
  std::mutex mu;
  std::multiset<PeerId> dialled;
  std::set<PeerId> connected, refusing, hanging;
  std::vector<std::optional<base::TimePoint>> deadlines;

  DhtLoopHooks hooks(const PeerId& self) {
    DhtLoopHooks h;
    h.self = self;
    h.isConnected = [this](const PeerId& p) {
      std::lock_guard lock(mu);
      return connected.contains(p);
    };
    h.connect = [this](const base::Context& ctx, const PeerId& p, const std::vector<Multiaddr>&) -> base::Status {
      bool refuse, hang;
      {
        std::lock_guard lock(mu);
        dialled.insert(p);
        deadlines.push_back(ctx.Deadline());
        refuse = refusing.contains(p);
        hang = hanging.contains(p);
      }
      if (hang) {
        ctx.Wait();
        return base::Fail(ctx.Err());
      }
      if (refuse) return base::Fail("connection refused");
      std::lock_guard lock(mu);
      connected.insert(p);
      return base::Ok();
    };
    return h;
  }
  size_t Dials(const PeerId& p) {
    std::lock_guard lock(mu);
    return dialled.count(p);
  }
};

DhtLoopOptions fast() {
  DhtLoopOptions o;
  o.firstCycle = 0ms;
  o.interval = 50ms;
  o.lookupTimeout = 10s;
  o.connectTimeout = 10s;
  return o;
}

// Runs the loop on a thread until the test ends it.
struct Loop {
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::atomic<bool> ended{false};
  std::thread t;
  Loop(RoutingDiscovery& d, const DhtLoopHooks& h, DhtLoopOptions o) {
    t = std::thread([this, &d, &h, o] {
      RunDhtDiscoveryLoop(ctx, d, "morrastavine.local", h, o);
      ended = true;
    });
  }
  ~Loop() {
    ctx.Cancel();
    t.join();
  }
};

TEST(Rendezvous, ShouldDialOnlyNewPeersWithAddresses) {
  Dialer d;
  d.connected.insert(peer(3));
  auto hooks = d.hooks(peer(1));
  struct Case {
    const char* name;
    FoundPeer p;
    bool want;
  };
  const Case cases[] = {
      {"this device", {peer(1), {addr(1)}}, false},
      {"no address", {peer(2), {}}, false},
      {"already connected", {peer(3), {addr(3)}}, false},
      {"new peer with an address", {peer(4), {addr(4)}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShouldDial(c.p, hooks), c.want);
  }
}

TEST(Rendezvous, CycleAdvertisesLooksUpAndDialsEachNewPeer) {
  testutil::LogCapture logs;
  FakeRouting routing;
  RoutingDiscovery disc(routing);
  Dialer d;
  const PeerId self = peer(1), bare = peer(2), known = peer(3), fresh = peer(4), refusing = peer(5);
  d.connected.insert(known);
  d.refusing.insert(refusing);
  routing.found = {{self, {addr(1)}}, {bare, {}}, {known, {addr(3)}}, {fresh, {addr(4)}}, {refusing, {addr(5)}}};
  auto hooks = d.hooks(self);
  auto o = fast();
  o.interval = 1h;  // one cycle only
  {
    Loop loop(disc, hooks, o);
    ASSERT_TRUE(testutil::WaitFor([&] {
      return logs.Contains("DHT: connected to discovered peer " + fresh.ToString()) &&
             logs.Contains("DHT: failed to connect to discovered peer " + refusing.ToString() +
                           ": connection refused");
    }));
  }
  EXPECT_EQ(d.Dials(fresh), 1u);
  EXPECT_EQ(d.Dials(refusing), 1u);
  for (const auto& p : {self, bare, known}) EXPECT_EQ(d.Dials(p), 0u) << p.ToString();
  // the key is the multihash of the string's raw CID, and the lookup is capped
  ASSERT_EQ(routing.provided.size(), 1u);
  EXPECT_EQ(routing.provided[0], libp2p::kad::ProviderKey("morrastavine.local"));
  EXPECT_EQ(routing.looked.at(0), routing.provided[0]);
  EXPECT_EQ(routing.lookupMax, 100u);
  // each dial had its own limit
  for (const auto& dl : d.deadlines) EXPECT_TRUE(dl.has_value());
}

TEST(Rendezvous, FailuresAreLoggedAndTheCyclesGoOn) {
  testutil::LogCapture logs;
  FakeRouting routing;
  routing.failProvide = true;
  routing.failFind = true;
  RoutingDiscovery disc(routing);
  Dialer d;
  auto hooks = d.hooks(peer(1));
  Loop loop(disc, hooks, fast());
  ASSERT_TRUE(testutil::WaitFor([&] { return routing.Cycles() >= 3; }));
  EXPECT_TRUE(logs.Contains("DHT: advertise error: no peer to provide to"));
  EXPECT_TRUE(logs.Contains("DHT: find peers error: lookup broke"));
  // a failed advertisement does not skip the lookup
  std::lock_guard lock(routing.mu);
  EXPECT_GE(routing.looked.size(), 2u);
}

TEST(Rendezvous, LookupsAndDialsEndAtTheirLimits) {
  testutil::LogCapture logs;
  FakeRouting routing;
  RoutingDiscovery disc(routing);
  Dialer d;
  const PeerId silent = peer(9);
  d.hanging.insert(silent);
  routing.found = {{silent, {addr(9)}}};
  auto hooks = d.hooks(peer(1));
  auto o = fast();
  o.interval = 1h;
  o.lookupTimeout = 300ms;
  o.connectTimeout = 200ms;
  auto before = base::Clock::now();
  Loop loop(disc, hooks, o);
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return logs.Contains("DHT: failed to connect to discovered peer " + silent.ToString()); }));
  std::lock_guard lock(routing.mu);
  ASSERT_EQ(routing.lookupDeadlines.size(), 1u);
  ASSERT_TRUE(routing.lookupDeadlines[0].has_value());
  EXPECT_LE(*routing.lookupDeadlines[0], base::Clock::now() + 300ms);
  EXPECT_GE(*routing.lookupDeadlines[0], before + 300ms);
}

TEST(Rendezvous, StopDuringTheFirstWaitRunsNoCycle) {
  FakeRouting routing;
  RoutingDiscovery disc(routing);
  Dialer d;
  routing.found = {{peer(4), {addr(4)}}};
  auto hooks = d.hooks(peer(1));
  auto o = fast();
  o.firstCycle = 1h;
  auto loop = std::make_unique<Loop>(disc, hooks, o);
  loop->ctx.Cancel();
  ASSERT_TRUE(testutil::WaitFor([&] { return loop->ended.load(); }));
  loop.reset();
  EXPECT_EQ(routing.Cycles(), 0u);
  EXPECT_TRUE(routing.looked.empty());
  EXPECT_EQ(d.Dials(peer(4)), 0u);
}

TEST(Rendezvous, StopEndsTheLoopAndItsDials) {
  FakeRouting routing;
  RoutingDiscovery disc(routing);
  Dialer d;
  const PeerId silent = peer(9);
  d.hanging.insert(silent);
  routing.found = {{silent, {addr(9)}}};
  auto hooks = d.hooks(peer(1));
  auto loop = std::make_unique<Loop>(disc, hooks, fast());
  ASSERT_TRUE(testutil::WaitFor([&] { return d.Dials(silent) > 0; }));
  loop->ctx.Cancel();
  // the loop returns only once the hanging dial saw the stop
  ASSERT_TRUE(testutil::WaitFor([&] { return loop->ended.load(); }));
  loop.reset();
}

}  // namespace
}  // namespace velkaris::discovery
