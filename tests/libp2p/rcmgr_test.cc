#include "libp2p/rcmgr.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "testutil/testutil.h"

namespace velkaris::libp2p {
namespace {

PeerId peerOf(uint8_t seed) {
  uint8_t s[32] = {};
  s[0] = seed;
  return PeerId::FromPublicKey(KeyPair::FromSeed(ByteView(s, 32))->Public());
}

const PeerId kA = peerOf(1), kB = peerOf(2);
constexpr char kEcho[] = "/test/echo/1.0.0";
constexpr char kOther[] = "/test/other/1.0.0";
constexpr char kHello[] = "/test/hello/1.0.0";

// Whatever a case opened, kept until the case ends.
struct Held {
  std::vector<ConnReservation> conns;
  std::vector<StreamReservation> streams;
  std::vector<MemoryReservation> mem;
};

base::Status conn(ResourceManager& rm, Held& h, Dir d, std::optional<PeerId> peer = std::nullopt) {
  auto c = rm.OpenConnection(d);
  if (!c) return base::Fail(c.error());
  if (peer)
    if (auto s = c->SetPeer(*peer); !s) return s;
  h.conns.push_back(std::move(*c));
  return base::Ok();
}

base::Status stream(ResourceManager& rm, Held& h, const PeerId& p, Dir d, const char* protocol = nullptr) {
  auto s = rm.OpenStream(p, d);
  if (!s) return base::Fail(s.error());
  if (protocol)
    if (auto r = s->SetProtocol(protocol); !r) return r;
  h.streams.push_back(std::move(*s));
  return base::Ok();
}

base::Status mem(ResourceManager& rm, Held& h, const PeerId& p, const char* protocol, int64_t n) {
  auto m = rm.ReserveMemory(p, protocol ? protocol : "", n);
  if (!m) return base::Fail(m.error());
  h.mem.push_back(std::move(*m));
  return base::Ok();
}

// Each case sets one limit, fills its scope up to it (fill must succeed), then
// asks once more (over must be refused by that scope), and shows that what
// another scope holds is not affected (other must succeed).
TEST(ResourceManager, EachScopeRefusesPastItsLimit) {
  using Fn = std::function<base::Status(ResourceManager&, Held&)>;
  struct Case {
    const char* name;
    std::function<void(ResourceLimits&)> limit;
    Fn fill, over, other;
    ScopeKind refusedBy;
  };
  auto twice = [](Fn f) {
    return [f](ResourceManager& rm, Held& h) -> base::Status {
      if (auto s = f(rm, h); !s) return s;
      return f(rm, h);
    };
  };
  const Case cases[] = {
      {"system inbound connections", [](ResourceLimits& l) { l.system.connsInbound = 2; },
       twice([](auto& rm, auto& h) { return conn(rm, h, Dir::In); }),
       [](auto& rm, auto& h) { return conn(rm, h, Dir::In); },
       [](auto& rm, auto& h) { return conn(rm, h, Dir::Out); }, ScopeKind::System},
      {"handshakes share the transient scope until the peer is known",
       [](ResourceLimits& l) { l.transient.connsInbound = 1; },
       [](auto& rm, auto& h) { return conn(rm, h, Dir::In); },
       [](auto& rm, auto& h) { return conn(rm, h, Dir::In); },
       [](auto& rm, auto& h) {
         h.conns.clear();  // the handshake ended; an identified one leaves the share
         if (auto s = conn(rm, h, Dir::In, kA); !s) return s;
         return conn(rm, h, Dir::In);
       },
       ScopeKind::Transient},
      {"per-peer connections", [](ResourceLimits& l) { l.peer.connsInbound = 1; },
       [](auto& rm, auto& h) { return conn(rm, h, Dir::In, kA); },
       [](auto& rm, auto& h) { return conn(rm, h, Dir::In, kA); },
       [](auto& rm, auto& h) { return conn(rm, h, Dir::In, kB); }, ScopeKind::Peer},
      {"per-peer inbound streams, outbound apart", [](ResourceLimits& l) { l.peer.streamsInbound = 2; },
       twice([](auto& rm, auto& h) { return stream(rm, h, kA, Dir::In, kEcho); }),
       [](auto& rm, auto& h) { return stream(rm, h, kA, Dir::In); },
       [](auto& rm, auto& h) {
         if (auto s = stream(rm, h, kA, Dir::Out, kEcho); !s) return s;
         return stream(rm, h, kB, Dir::In, kEcho);
       },
       ScopeKind::Peer},
      {"system outbound streams", [](ResourceLimits& l) { l.system.streamsOutbound = 1; },
       [](auto& rm, auto& h) { return stream(rm, h, kA, Dir::Out); },
       [](auto& rm, auto& h) { return stream(rm, h, kB, Dir::Out); },
       [](auto& rm, auto& h) { return stream(rm, h, kB, Dir::In); }, ScopeKind::System},
      {"a protocol's streams over all peers",
       [](ResourceLimits& l) { l.protocol.total.streamsInbound = 2; },
       [](auto& rm, auto& h) {
         if (auto s = stream(rm, h, kA, Dir::In, kEcho); !s) return s;
         return stream(rm, h, kB, Dir::In, kEcho);
       },
       [](auto& rm, auto& h) { return stream(rm, h, kA, Dir::In, kEcho); },
       [](auto& rm, auto& h) { return stream(rm, h, kA, Dir::In, kOther); }, ScopeKind::Protocol},
      {"a protocol's streams per peer", [](ResourceLimits& l) { l.protocol.perPeer.streamsInbound = 1; },
       [](auto& rm, auto& h) { return stream(rm, h, kA, Dir::In, kEcho); },
       [](auto& rm, auto& h) { return stream(rm, h, kA, Dir::In, kEcho); },
       [](auto& rm, auto& h) {
         if (auto s = stream(rm, h, kB, Dir::In, kEcho); !s) return s;
         return stream(rm, h, kA, Dir::In, kOther);
       },
       ScopeKind::ProtocolPeer},
      {"streams still negotiating share the transient scope",
       [](ResourceLimits& l) { l.transient.streamsInbound = 2; },
       twice([](auto& rm, auto& h) { return stream(rm, h, kA, Dir::In); }),
       [](auto& rm, auto& h) { return stream(rm, h, kB, Dir::In); },
       [](auto& rm, auto& h) {
         // a known protocol moves its stream out of the share, an
         // unauthenticated one too
         if (auto s = h.streams[0].SetProtocol(kEcho); !s) return s;
         if (auto s = h.streams[1].SetProtocol(kHello); !s) return s;
         if (auto s = stream(rm, h, kB, Dir::In); !s) return s;
         return stream(rm, h, kB, Dir::In);
       },
       ScopeKind::Transient},
      {"one peer's part of the transient scope",
       [](ResourceLimits& l) { l.transientPerPeer.streamsInbound = 1; },
       [](auto& rm, auto& h) { return stream(rm, h, kA, Dir::In); },
       [](auto& rm, auto& h) { return stream(rm, h, kA, Dir::In); },
       [](auto& rm, auto& h) { return stream(rm, h, kB, Dir::In); }, ScopeKind::TransientPeer},
      {"one peer's part of the unauthenticated share",
       [](ResourceLimits& l) { l.unauthenticatedPerPeer.memory = 100; },
       [](auto& rm, auto& h) { return mem(rm, h, kA, kHello, 100); },
       [](auto& rm, auto& h) { return mem(rm, h, kA, kHello, 1); },
       [](auto& rm, auto& h) {
         if (auto s = mem(rm, h, kA, kEcho, 100); !s) return s;
         return mem(rm, h, kB, kHello, 100);
       },
       ScopeKind::UnauthenticatedPeer},
      {"an unauthenticated protocol stays in the share",
       [](ResourceLimits& l) { l.unauthenticated.streamsInbound = 2; },
       twice([](auto& rm, auto& h) { return stream(rm, h, kA, Dir::In, kHello); }),
       [](auto& rm, auto& h) { return stream(rm, h, kB, Dir::In, kHello); },
       [](auto& rm, auto& h) { return stream(rm, h, kB, Dir::Out, kEcho); }, ScopeKind::Unauthenticated},
      {"per-peer memory", [](ResourceLimits& l) { l.peer.memory = 1000; },
       [](auto& rm, auto& h) { return mem(rm, h, kA, nullptr, 1000); },
       [](auto& rm, auto& h) { return mem(rm, h, kA, kEcho, 1); },
       [](auto& rm, auto& h) { return mem(rm, h, kB, nullptr, 1000); }, ScopeKind::Peer},
      {"system memory, a stream's buffers included", [](ResourceLimits& l) { l.system.memory = 1000; },
       [](auto& rm, auto& h) {
         if (auto s = stream(rm, h, kA, Dir::In, kEcho); !s) return s;
         return h.streams[0].ReserveMemory(600);
       },
       [](auto& rm, auto& h) { return mem(rm, h, kB, nullptr, 401); },
       [](auto& rm, auto& h) { return mem(rm, h, kB, nullptr, 400); }, ScopeKind::System},
      {"a protocol's memory", [](ResourceLimits& l) { l.protocol.total.memory = 100; },
       [](auto& rm, auto& h) { return mem(rm, h, kA, kEcho, 100); },
       [](auto& rm, auto& h) { return mem(rm, h, kB, kEcho, 1); },
       [](auto& rm, auto& h) { return mem(rm, h, kB, kOther, 100); }, ScopeKind::Protocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::LogCapture logs;
    ResourceLimits l = ResourceLimits::Unlimited();
    c.limit(l);
    ResourceManager rm({l, {}});
    rm.SetProtocolLimits(kHello, ProtocolLimits{l.protocol.total, l.protocol.perPeer, true, ""});
    {
      Held h;
      auto f = c.fill(rm, h);
      ASSERT_TRUE(f) << f.error().Text();
      Usage before = rm.SystemUsage();
      auto o = c.over(rm, h);
      ASSERT_FALSE(o);
      EXPECT_TRUE(o.error().Is(base::Kind::Busy));
      EXPECT_NE(o.error().Text().find(std::string(ScopeName(c.refusedBy)) + " scope"), std::string::npos)
          << o.error().Text();
      EXPECT_EQ(rm.SystemUsage(), before) << "a refusal holds nothing";
      EXPECT_EQ(rm.Refusals().Total(), 1u);
      EXPECT_EQ(rm.Refusals().byScope[static_cast<int>(c.refusedBy)], 1u);
      EXPECT_TRUE(logs.Contains("libp2p: refused"));
      auto other = c.other(rm, h);
      EXPECT_TRUE(other) << other.error().Text();
    }
    // everything given back, every scope
    EXPECT_EQ(rm.SystemUsage(), Usage{});
    EXPECT_EQ(rm.TransientUsage(), Usage{});
    EXPECT_EQ(rm.UnauthenticatedUsage(), Usage{});
    EXPECT_EQ(rm.UnauthenticatedPeerUsage(kA), Usage{});
    EXPECT_EQ(rm.PeerUsage(kA), Usage{});
    EXPECT_EQ(rm.ProtocolUsage(kEcho), Usage{});
    EXPECT_EQ(rm.ProtocolPeerUsage(kEcho, kA), Usage{});
  }
}

TEST(ResourceManager, StreamMovesWithItsMemoryAndRefusedMoveKeepsItsPlace) {
  ResourceLimits l = ResourceLimits::Unlimited();
  l.protocol.perPeer.memory = 500;
  ResourceManager rm({l, {}});
  auto s = rm.OpenStream(kA, Dir::In);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->ReserveMemory(800));
  EXPECT_EQ(rm.TransientUsage().memory, 800);
  EXPECT_EQ(rm.TransientUsage().streamsInbound, 1);
  // the protocol's per-peer scope cannot take the 800 bytes the stream holds
  auto moved = s->SetProtocol(kEcho);
  ASSERT_FALSE(moved);
  EXPECT_EQ(rm.TransientUsage().memory, 800);
  EXPECT_EQ(rm.ProtocolUsage(kEcho), Usage{});
  s->ReleaseMemory(400);
  ASSERT_TRUE(s->SetProtocol(kEcho));
  EXPECT_EQ(rm.TransientUsage(), Usage{});
  EXPECT_EQ(rm.ProtocolPeerUsage(kEcho, kA).memory, 400);
  EXPECT_EQ(rm.PeerUsage(kA).memory, 400);
  EXPECT_EQ(rm.PeerUsage(kA).streamsInbound, 1);
  // releasing more than held gives back only what is held
  s->ReleaseMemory(10000);
  EXPECT_EQ(rm.SystemUsage().memory, 0);
  StreamReservation moved2 = std::move(*s);
  EXPECT_EQ(rm.SystemUsage().streamsInbound, 1);
  moved2.Release();
  EXPECT_EQ(rm.SystemUsage(), Usage{});
}

TEST(ResourceManager, GroupedProtocolsShareOneScope) {
  ResourceManager rm({ResourceLimits::Unlimited(), {}});
  ProtocolLimits app;
  app.perPeer.streamsInbound = 2;
  app.group = "app";
  rm.SetProtocolLimits(kEcho, app);
  rm.SetProtocolLimits(kOther, app);
  Held h;
  ASSERT_TRUE(stream(rm, h, kA, Dir::In, kEcho));
  ASSERT_TRUE(stream(rm, h, kA, Dir::In, kOther));
  EXPECT_FALSE(stream(rm, h, kA, Dir::In, kEcho));
  EXPECT_FALSE(stream(rm, h, kA, Dir::In, kOther));
  EXPECT_TRUE(stream(rm, h, kA, Dir::In, kHello));
  EXPECT_EQ(rm.ProtocolPeerUsage(kEcho, kA).streamsInbound, 2);
}

TEST(ResourceManager, RefusalsAreLoggedOncePerPeerPerMinute) {
  testutil::LogCapture logs;
  base::TimePoint now = base::Clock::now();
  ResourceLimits l = ResourceLimits::Unlimited();
  l.peer.streamsInbound = 0;
  ResourceManager rm({l, [&] { return now; }});
  for (int i = 0; i < 50; i++) {
    EXPECT_FALSE(rm.OpenStream(kA, Dir::In));
    EXPECT_FALSE(rm.OpenStream(kB, Dir::In));
  }
  EXPECT_EQ(rm.Refusals().streams, 100u);
  EXPECT_EQ(logs.Count("libp2p: refused inbound stream"), 2);
  now += std::chrono::seconds(61);
  EXPECT_FALSE(rm.OpenStream(kA, Dir::In));
  EXPECT_EQ(logs.Count("libp2p: refused inbound stream"), 3);
  EXPECT_TRUE(logs.Contains("49 more like this"));
}

TEST(ResourceManager, ConcurrentUseBalances) {
  ResourceLimits l = ResourceLimits::Unlimited();
  l.peer.streamsInbound = 8;
  l.system.memory = 1 << 20;
  ResourceManager rm({l, {}});
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      const PeerId& p = t % 2 ? kA : kB;
      for (int i = 0; i < 2000; i++) {
        auto s = rm.OpenStream(p, Dir::In);
        if (!s) continue;
        if (s->SetProtocol(i % 2 ? kEcho : kHello) && s->ReserveMemory(4096)) granted++;
        EXPECT_LE(rm.PeerUsage(p).streamsInbound, 8);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(granted.load(), 0);
  EXPECT_EQ(rm.SystemUsage(), Usage{});
  EXPECT_EQ(rm.PeerUsage(kA), Usage{});
}

}  // namespace
}  // namespace velkaris::libp2p

namespace velkaris::libp2p {
namespace {

constexpr int64_t kMiB = 1 << 20;

// Other peers holding memory shrink a peer's share to an equal part with room
// for one more, never below the floor; peers holding only a few streams'
// windows do not count.
TEST(ResourceManager, APeersMemoryShareShrinksWhileOthersHoldTheirs) {
  struct Case {
    const char* name;
    std::vector<int64_t> others;  // MiB each other peer holds
    int64_t floor;                // MiB
    int64_t want;                 // MiB the peer may hold
  };
  const Case cases[] = {
      {"alone: half the system, within the peer limit", {}, 20, 60},
      {"one other holding some", {40}, 20, 40},
      {"others holding a few windows only", {2, 3}, 20, 60},
      {"many others: the floor", {5, 5, 5, 5}, 20, 20},
      {"many others and a higher floor", {5, 5, 5, 5}, 30, 30},
      {"no floor: every peer its whole limit", {40, 40}, 0, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceLimits l = ResourceLimits::Unlimited();
    l.system.memory = c.floor == 0 ? kUnlimited : 120 * kMiB;
    l.peer.memory = 64 * kMiB;
    l.peerMemoryFloor = c.floor * kMiB;
    ResourceManager rm({l, {}});
    Held h;
    for (size_t i = 0; i < c.others.size(); i++)
      ASSERT_TRUE(mem(rm, h, peerOf(static_cast<uint8_t>(10 + i)), nullptr, c.others[i] * kMiB));
    EXPECT_EQ(rm.PeerMemoryShare(kA), c.want * kMiB);
    ASSERT_TRUE(mem(rm, h, kA, nullptr, c.want * kMiB));
    const auto before = rm.Refusals();
    auto over = mem(rm, h, kA, nullptr, 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(rm.Refusals().byScope[static_cast<int>(ScopeKind::Peer)],
              before.byScope[static_cast<int>(ScopeKind::Peer)] + 1);
  }
}

// What the layers under a connection buffer moves with it and is refused as
// backpressure: nothing counted, nothing logged, everything given back.
TEST(ResourceManager, ConnectionMemoryIsRefusedQuietlyAndGivenBack) {
  ResourceLimits l = ResourceLimits::Unlimited();
  l.peer.memory = kMiB;
  ResourceManager rm({l, {}});
  {
    auto c = rm.OpenConnection(Dir::In);
    ASSERT_TRUE(c);
    ConnMemory m = c->Memory();
    ASSERT_TRUE(m.Reserve(kMiB / 2));
    EXPECT_EQ(rm.TransientUsage().memory, kMiB / 2);
    ASSERT_TRUE(c->SetPeer(kA));
    EXPECT_EQ(rm.PeerUsage(kA).memory, kMiB / 2);
    EXPECT_EQ(rm.TransientUsage().memory, 0);
    EXPECT_FALSE(m.Reserve(kMiB));
    EXPECT_EQ(rm.Refusals().Total(), 0u);
    EXPECT_EQ(rm.PeerUsage(kA).memory, kMiB / 2);
    m.Release(kMiB / 4);
    EXPECT_EQ(rm.PeerUsage(kA).memory, kMiB / 4);
  }
  EXPECT_EQ(rm.SystemUsage(), Usage{});
}

}  // namespace
}  // namespace velkaris::libp2p
