// Hole punching against js-libp2p (@libp2p/dcutr) through our relay on
// loopback, inside the test's private network namespace. We dial the js peer
// through the relay; js, which received the relayed connection, sends CONNECT
// with its addresses, we answer with ours and dial it as the client the moment
// its SYNC arrives.
//
// js offers and dials only addresses it takes as public (never loopback,
// private or 198.18.0.0/15), so our host offers a name besides its loopback
// address: js accepts our CONNECT for it. The other way round, js dials us
// through the relay and we drive the exchange; there the punch rests on js
// dialling our name, so a dnsmasq on 127.0.0.1 answers it, in a mount
// namespace of the test's own whose /etc/resolv.conf points there (the test
// re-runs itself under `unshare -m`, as the bootstrap DNS test does).
#include <gtest/gtest.h>
#include <netdb.h>

#include <cstdlib>
#include <filesystem>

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
  EXPECT_TRUE(testutil::WaitFor([&] { return a->GetHolePunchStats().succeeded == 1; }, 20s));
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

constexpr char kChild[] = "VELKARIS_DCUTR_DNS_CHILD";
constexpr char kDnsmasq[] = "/usr/sbin/dnsmasq";

bool resolves(const char* name) {
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(name, nullptr, nullptr, &res);
  if (res) ::freeaddrinfo(res);
  return rc == 0;
}

TEST(DcutrInterop, JsDialsThroughTheRelayAndWeDriveThePunch) {
  const char* netns = std::getenv("VELKARIS_IN_NETNS");
  if (!netns || std::string(netns) != "1") GTEST_SKIP() << "runs a DNS server: only inside scripts/netns.sh";
  if (std::getenv(kChild)) GTEST_SKIP() << "the parent's half";
  if (!std::filesystem::exists(kDnsmasq)) GTEST_SKIP() << "dnsmasq (Debian dnsmasq-base) is not installed";
  testutil::TempDir dir;
  const auto conf = dir.Path() / "resolv.conf";
  testutil::WriteFile(conf, "nameserver 127.0.0.1\noptions timeout:2 attempts:2\n");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string cmd = std::string(kChild) + "=1 unshare -m sh -c 'mount --make-rprivate / && mount --bind \"$0\" " +
                          "/etc/resolv.conf && exec \"$@\"' " + conf.string() + " " + self +
                          " --gtest_filter=DcutrInteropDns.*";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST(DcutrInteropDns, Punch) {
  if (!std::getenv(kChild)) GTEST_SKIP() << "runs inside JsDialsThroughTheRelayAndWeDriveThePunch";
  testutil::TempDir dir;
  const std::string log = (dir.Path() / "dnsmasq.log").string();
  const std::string dns = std::string(kDnsmasq) +
                          " -k --conf-file=/dev/null --no-resolv --no-hosts --listen-address=127.0.0.1"
                          " --bind-interfaces --port=53 --user=root --pid-file= --log-facility=-"
                          " --address=/velkaris-b.test/127.0.0.1 --address=/velkaris-js.test/127.0.0.1 >" +
                          log + " 2>&1 & echo $! > " + (dir.Path() / "pid").string();
  ASSERT_EQ(std::system(dns.c_str()), 0);
  struct Stop {
    std::filesystem::path pid;
    ~Stop() { (void)std::system(("kill $(cat " + pid.string() + ")").c_str()); }
  } stop{dir.Path() / "pid"};
  ASSERT_TRUE(testutil::WaitFor([] { return resolves("velkaris-b.test"); }, 20s));

  libp2p::HostOptions ro;
  ro.relay.service = true;
  ro.holePunch.enabled = false;
  auto relay = ourHost(ro);
  ASSERT_TRUE(relay);
  const Multiaddr relayAddr = relay->ListenAddrs().front().WithPeerId(relay->ID());

  // B: ours, reachable only through the relay as far as js can tell
  auto b = ourHost({});
  ASSERT_TRUE(b);
  auto rctx = timeout();
  ASSERT_TRUE(b->Reserve(rctx, relay->ID(), relay->ListenAddrs()));
  b->Addresses().AddMapped(
      *Multiaddr::Parse("/dns4/velkaris-b.test/tcp/" + std::to_string(b->ListenAddrs().front().ToTcpEndpoint()->port)));

  auto js = JsPeer::Start({"--relay-client", "--dcutr", "--announce", "/dns4/velkaris-js.test/tcp/9"});
  ASSERT_TRUE(js) << js.error().Text();
  const Multiaddr via = relayAddr.Encapsulate(*Multiaddr::Parse("/p2p-circuit")).WithPeerId(b->ID());
  auto r = (*js)->Command("dial", Json{{"addr", via.ToString()}});
  ASSERT_TRUE(r) << r.error().Text() << "\n" << (*js)->Log();

  // we send CONNECT with our name, js answers with its own, we send SYNC; js
  // dials our name at once and that connection takes over
  ASSERT_TRUE(testutil::WaitFor([&] { return conns(*b, (*js)->Id(), false) > 0; }, 60s)) << (*js)->Log();
  EXPECT_GE(b->GetHolePunchStats().attempts, 1u);
  // our side notices once its own wait for the peer's dial sees the connection
  EXPECT_TRUE(testutil::WaitFor([&] { return b->GetHolePunchStats().succeeded == 1; }, 20s));
  ASSERT_TRUE(testutil::WaitFor([&] { return conns(*b, (*js)->Id(), true) == 0; }, 30s));
  auto pctx = timeout();
  auto rtt = b->Ping(pctx, (*js)->Id());
  ASSERT_TRUE(rtt) << rtt.error().Text();
  (void)b->Close();
  (void)relay->Close();
}

}  // namespace
}  // namespace velkaris::interop
