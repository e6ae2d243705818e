// Hole punching between two homes, each behind its own NAT router, with a
// relay in the public namespace between them (netlab::TwoHomes).
//
// A dials B through the relay; B, which reserved on the relay, punches.
// Routers that keep the source port (endpoint-independent mapping) let the
// punch through; one that picks a random port per destination (symmetric
// NAT) does not, and the relayed connection stays the only one.
#include <gtest/gtest.h>

#include <atomic>

#include "libp2p/host.h"
#include "netlab.h"
#include "testutil/testutil.h"

namespace velkaris {
namespace {

using libp2p::Connectedness;
using libp2p::Host;
using libp2p::HostOptions;
using libp2p::Multiaddr;
using netlab::Netns;
using namespace std::chrono_literals;

constexpr char kEcho[] = "/test/echo/1.0.0";

#define SKIP_WITHOUT_LAB(...)                                          \
  do {                                                                 \
    std::string why = netlab::Unavailable({__VA_ARGS__});              \
    if (!why.empty()) GTEST_SKIP() << "no namespace network: " << why; \
  } while (0)

HostOptions punchOpts() {
  HostOptions o;
  o.listenAddrs = {*Multiaddr::Parse("/ip4/0.0.0.0/tcp/4100")};
  o.holePunch.addrs.allowTestRange = true;
  // the relay is the only peer that sees us from outside
  o.observedAddrThreshold = 1;
  o.forcePrivateReachability = true;
  return o;
}

std::unique_ptr<Host> hostIn(const Netns& ns, HostOptions o) {
  std::unique_ptr<Host> h;
  ns.Run([&] {
    auto r = libp2p::NewHost(std::move(o));
    if (r) h = std::move(*r);
  });
  return h;
}

bool hasPublic(Host& h) {
  for (const auto& a : h.Addrs())
    if (a.ToString().starts_with("/ip4/198.18.")) return true;
  return false;
}

size_t count(Host& h, const libp2p::PeerId& p, bool limited) {
  size_t n = 0;
  for (const auto& c : h.ConnsToPeer(p)) n += c.limited == limited;
  return n;
}

base::Context timeout(base::Duration d = 30s) { return base::Context::WithTimeout(base::Context::Background(), d); }

TEST(DcutrNet, TwoHomesPunchThroughUnlessTheNatIsSymmetric) {
  SKIP_WITHOUT_LAB("nsenter", "ip", "nft");
  struct Case {
    const char* name;
    bool symmetricB;
    bool wantDirect;
  };
  const Case cases[] = {
      {"port-keeping NATs", false, true},
      {"symmetric NAT at B", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    netlab::TwoHomes net;
    testutil::TempDir dir;
    ASSERT_EQ(net.Build(c.symmetricB, dir.Path().string()), "");

    HostOptions ro;
    ro.listenAddrs = {*Multiaddr::Parse("/ip4/0.0.0.0/tcp/4001")};
    ro.relay.service = true;
    ro.holePunch.enabled = false;
    auto r = hostIn(net.pub, ro);
    ASSERT_TRUE(r);

    HostOptions bo = punchOpts();
    bo.relay.staticRelays = {*Multiaddr::Parse("/ip4/198.18.2.1/tcp/4001/p2p/" + r->ID().ToString())};
    auto b = hostIn(net.lanB, bo);
    auto a = hostIn(net.lanA, punchOpts());
    ASSERT_TRUE(a && b);
    std::atomic<int> echoes{0};
    b->SetStreamHandler(kEcho, [&](libp2p::StreamPtr s) {
      ++echoes;
      auto all = s->ReadAll(1 << 20);
      if (all) (void)s->Write(*all);
      (void)s->CloseWrite();
    });

    // B holds a reservation and knows the address its router gives it
    ASSERT_TRUE(testutil::WaitFor([&] { return !b->StaticReservations().empty() && hasPublic(*b); }, 60s));
    {
      auto ctx = timeout();
      const Multiaddr relayA[] = {*Multiaddr::Parse("/ip4/198.18.1.1/tcp/4001")};
      ASSERT_TRUE(a->Connect(ctx, r->ID(), relayA));
    }
    ASSERT_TRUE(testutil::WaitFor([&] { return hasPublic(*a); }, 30s));

    auto ctx = timeout();
    const Multiaddr viaRelay[] = {
        *Multiaddr::Parse("/ip4/198.18.1.1/tcp/4001/p2p/" + r->ID().ToString() + "/p2p-circuit")};
    auto st = a->Connect(ctx, b->ID(), viaRelay);
    ASSERT_TRUE(st) << st.error().Text();

    if (c.wantDirect) {
      ASSERT_TRUE(testutil::WaitFor([&] { return a->ConnectednessTo(b->ID()) == Connectedness::Connected; }, 60s));
      // the relayed connection gives way to the direct one on both sides
      ASSERT_TRUE(
          testutil::WaitFor([&] { return count(*a, b->ID(), true) == 0 && count(*b, a->ID(), true) == 0; }, 30s));
      auto conns = a->ConnsToPeer(b->ID());
      ASSERT_FALSE(conns.empty());
      // seen through A's router: the peer is at B's router's public address
      EXPECT_TRUE(conns.front().remoteAddr.ToString().starts_with("/ip4/198.18.2.2/tcp/"))
          << conns.front().remoteAddr.ToString();
      EXPECT_EQ(b->GetHolePunchStats().succeeded, 1u);
      // our own protocol runs on the punched connection
      auto sctx = timeout();
      auto s = a->NewStream(sctx, b->ID(), kEcho);
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_FALSE((*s)->Conn().limited);
      ASSERT_TRUE((*s)->Write(std::string_view("over the punched connection")));
      ASSERT_TRUE((*s)->CloseWrite());
      auto back = (*s)->ReadAll(1 << 20);
      ASSERT_TRUE(back) << back.error().Text();
      EXPECT_EQ(std::string(back->begin(), back->end()), "over the punched connection");
    } else {
      ASSERT_TRUE(testutil::WaitFor([&] { return b->GetHolePunchStats().failed >= 1; }, 120s));
      EXPECT_EQ(b->GetHolePunchStats().attempts, 3u);
      EXPECT_EQ(a->ConnectednessTo(b->ID()), Connectedness::Limited);
      EXPECT_EQ(count(*a, b->ID(), false), 0u);
      // the relay still carries what a limited connection may
      auto pctx = timeout();
      EXPECT_TRUE(a->Ping(pctx, b->ID()));
      EXPECT_EQ(echoes.load(), 0);
    }
    (void)a->Close();
    (void)b->Close();
    (void)r->Close();
  }
}

}  // namespace
}  // namespace velkaris
