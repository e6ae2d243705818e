// Hole punching against js-libp2p (@libp2p/dcutr) through our relay on
// loopback, inside the test's private network namespace. We dial the js peer
// through the relay; js, which received the relayed connection, sends CONNECT
// with its addresses, we answer with ours and dial it as the client the moment
// its SYNC arrives.
//
// js offers and dials only addresses it takes as public (never loopback,
// private or 198.18.0.0/15), so our host offers a name besides its loopback
// address: js accepts our CONNECT for it, and its own dial of the name goes
// nowhere. The other way round (js dialling us through the relay) the punch
// would rest on js dialling that name, which no resolver here answers: that
// direction is covered by our own peers on both ends (tests/libp2p/nat).
#include <gtest/gtest.h>

#include "base/context.h"
#include "js_peer.h"
#include "libp2p/host.h"
#include "testutil/testutil.h"

namespace velkaris::interop {
namespace {

using namespace std::chrono_literals;
using libp2p::Host;
using libp2p::Multiaddr;

base::Context timeout(base::Duration d = 30s) { return base::Context::WithTimeout(base::Context::Background(), d); }

std::unique_ptr<Host> ourHost(libp2p::HostOptions o) {
  o.listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  auto h = libp2p::NewHost(std::move(o));
  EXPECT_TRUE(h) << (h ? "" : h.error().Text());
  return h ? std::move(*h) : nullptr;
}

size_t conns(Host& h, const libp2p::PeerId& p, bool limited) {
  size_t n = 0;
  for (const auto& c : h.ConnsToPeer(p)) n += c.limited == limited;
  return n;
}

TEST(DcutrInterop, JsReceivesTheRelayedConnectionAndWePunchThrough) {
  libp2p::HostOptions ro;
  ro.relay.service = true;
  ro.holePunch.enabled = false;
  auto relay = ourHost(ro);
  ASSERT_TRUE(relay);
  const Multiaddr relayAddr = relay->ListenAddrs().front().WithPeerId(relay->ID());

  auto js = JsPeer::Start({"--relay-client", "--dcutr", "--listen-relay", relayAddr.ToString()});
  ASSERT_TRUE(js) << js.error().Text();
  ASSERT_TRUE(testutil::WaitFor([&] { return relay->GetRelayStats().reservations == 1; }, 30s)) << (*js)->Log();

  libp2p::HostOptions ao;
  ao.holePunch.addrs.allowPrivate = true;
  auto a = ourHost(ao);
  ASSERT_TRUE(a);
  a->Addresses().AddMapped(
      *Multiaddr::Parse("/dns4/velkaris-a.test/tcp/" + std::to_string(a->ListenAddrs().front().ToTcpEndpoint()->port)));

  auto ctx = timeout();
  const Multiaddr via[] = {relayAddr.Encapsulate(*Multiaddr::Parse("/p2p-circuit"))};
  auto st = a->Connect(ctx, (*js)->Id(), via);
  ASSERT_TRUE(st) << st.error().Text();

  // js opens the hole-punch stream on the relayed connection; our dial on its
  // SYNC gives the direct connection, and the relayed one gives way
  ASSERT_TRUE(testutil::WaitFor([&] { return conns(*a, (*js)->Id(), false) > 0; }, 60s)) << (*js)->Log();
  EXPECT_EQ(a->GetHolePunchStats().succeeded, 1u);
  ASSERT_TRUE(testutil::WaitFor([&] { return conns(*a, (*js)->Id(), true) == 0; }, 30s));
  auto seen = (*js)->Command("conns", Json{{"addr", (*js)->Addrs().front().WithPeerId(a->ID()).ToString()}});
  ASSERT_TRUE(seen) << seen.error().Text();
  bool jsDirect = false;
  for (const auto& l : (*seen)["limited"]) jsDirect = jsDirect || !l.get<bool>();
  EXPECT_TRUE(jsDirect) << seen->dump();
  // and it carries what a relayed connection could not
  auto pctx = timeout();
  auto rtt = a->Ping(pctx, (*js)->Id());
  ASSERT_TRUE(rtt) << rtt.error().Text();
  for (const auto& c : a->ConnsToPeer((*js)->Id())) EXPECT_FALSE(c.limited);
  (void)a->Close();
  (void)relay->Close();
}

}  // namespace
}  // namespace velkaris::interop
