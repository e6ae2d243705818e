// Bootstrap peers behind /dnsaddr names, resolved by the system resolver against
// a real DNS server: Debian's dnsmasq on 127.0.0.1 inside the private network
// namespace, with a mount namespace of the test's own whose /etc/resolv.conf
// points at it. The test re-runs itself under `unshare -m` for that.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "child.h"
#include "discovery/dnsaddr.h"
#include "libp2p/kad/kad.h"
#include "p2p/node.h"
#include "testutil/testutil.h"

namespace velkaris::p2p {
namespace {

using namespace std::chrono_literals;
using libp2p::Multiaddr;
using libp2p::PeerId;

constexpr char kChild[] = "VELKARIS_DNS_CHILD";
constexpr char kDnsmasq[] = "/usr/sbin/dnsmasq";

bool inPrivateNetns() {
  const char* v = std::getenv("VELKARIS_IN_NETNS");
  return v && std::string(v) == "1";
}

TEST(BootstrapDns, ResolvesThroughTheSystemResolver) {
  if (!inPrivateNetns()) GTEST_SKIP() << "runs a DNS server: only inside scripts/netns.sh";
  if (std::getenv(kChild)) GTEST_SKIP() << "the parent's half";
  if (!std::filesystem::exists(kDnsmasq)) GTEST_SKIP() << "dnsmasq (Debian dnsmasq-base) is not installed";
  testutil::TempDir dir;
  const auto conf = dir.Path() / "resolv.conf";
  // attempts:1 and a short time-out keep a broken server from stalling the test
  testutil::WriteFile(conf, "nameserver 127.0.0.1\noptions timeout:2 attempts:2\n");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string cmd = std::string(kChild) + "=1 unshare -m sh -c 'mount --make-rprivate / && mount --bind \"$0\" " +
                          "/etc/resolv.conf && exec \"$@\"' " + conf.string() + " " + self +
                          " --gtest_filter=BootstrapDnsChild.*";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

class BootstrapDnsChild : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv(kChild)) GTEST_SKIP() << "runs inside BootstrapDns";
    libp2p::HostOptions ho;
    ho.listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
    // the public bootstrap peers are relays too
    ho.relay.service = true;
    auto h = libp2p::NewHost(std::move(ho));
    ASSERT_TRUE(h) << h.error().Text();
    boot = std::move(*h);
    libp2p::kad::DhtOptions o;
    o.mode = libp2p::kad::ModeSetting::Server;
    auto d = libp2p::kad::NewDht(*boot, o);
    ASSERT_TRUE(d) << d.error().Text();
    bootDht = std::move(*d);
    id = boot->ID().ToString();
    addr = boot->ListenAddrs().at(0).ToString() + "/p2p/" + id;

    std::vector<std::string> args = {kDnsmasq, "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                     "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53",
                                     "--user=root", "--pid-file=", "--log-facility=-",
                                     // names it does not hold are answered "no such name"
                                     "--local=/velkaris.test/"};
    auto txt = [&](const std::string& name, const std::string& value) {
      args.push_back("--txt-record=" + name + ",dnsaddr=" + value);
    };
    // the public names' shape: one name per peer below a shared one
    txt("_dnsaddr.bootstrap.velkaris.test", "/dnsaddr/sv1.velkaris.test/p2p/" + id);
    txt("_dnsaddr.bootstrap.velkaris.test", "/dnsaddr/sv2.velkaris.test/p2p/" + other);
    txt("_dnsaddr.sv1.velkaris.test", addr);
    txt("_dnsaddr.sv2.velkaris.test", "/ip4/127.0.0.1/tcp/9/p2p/" + other);
    // more than a UDP answer holds: the resolver asks again over TCP
    for (int i = 0; i < 30; ++i) txt("_dnsaddr.many.velkaris.test", "/ip4/127.0.0.1/tcp/" + std::to_string(20000 + i) + "/p2p/" + id);
    auto c = testing::Child::Start(args, "", {});
    ASSERT_TRUE(c) << c.error().Text();
    dnsmasq = std::move(*c);
    ASSERT_TRUE(testutil::WaitFor([&] {
      auto r = discovery::SystemTxtLookup()("_dnsaddr.sv1.velkaris.test");
      return r && !r->empty();
    }, 20s)) << dnsmasq->Output();
  }
  void TearDown() override {
    if (bootDht) bootDht->Close();
    if (boot) (void)boot->Close();
  }

  const std::string other = "QmQCU2EcMqAqQPR2i9bChDtGNJchTbq5TbXJJ16u19uLTa";
  std::unique_ptr<libp2p::Host> boot;
  std::unique_ptr<libp2p::kad::Dht> bootDht;
  std::unique_ptr<testing::Child> dnsmasq;
  std::string id, addr;
};

TEST_F(BootstrapDnsChild, Resolves) {
  auto resolve = [](const std::string& a) {
    std::vector<std::string> out;
    auto r = discovery::ResolveDnsaddr(base::Context::WithTimeout(base::Context::Background(), 20s),
                                       *Multiaddr::Parse(a), discovery::SystemTxtLookup());
    EXPECT_TRUE(r) << a << ": " << r.error().Text();
    if (r)
      for (const auto& m : *r) out.push_back(m.ToString());
    return out;
  };
  EXPECT_EQ(resolve("/dnsaddr/bootstrap.velkaris.test/p2p/" + id), std::vector<std::string>{addr});
  EXPECT_EQ(resolve("/dnsaddr/bootstrap.velkaris.test/p2p/" + other),
            std::vector<std::string>{"/ip4/127.0.0.1/tcp/9/p2p/" + other});
  EXPECT_EQ(resolve("/dnsaddr/many.velkaris.test/p2p/" + id).size(), 30u);
  EXPECT_TRUE(resolve("/dnsaddr/missing.velkaris.test/p2p/" + id).empty());
}

TEST_F(BootstrapDnsChild, NodeJoinsTheDhtThroughADnsaddrPeer) {
  testutil::LogCapture logs;
  NodeOptions o;
  o.mdns = false;
  o.bootstrapPeers = {{"/dnsaddr/bootstrap.velkaris.test/p2p/" + id,
                       "/dnsaddr/bootstrap.velkaris.test/p2p/" + other}};
  auto n = NewNode(0, std::nullopt, o);
  ASSERT_TRUE(n) << n.error().Text();
  ASSERT_TRUE((*n)->Start());
  EXPECT_TRUE(testutil::WaitFor([&] { return logs.Contains("DHT: connected to bootstrap peer " + id); }, 30s));
  EXPECT_TRUE(testutil::WaitFor([&] { return (*n)->GetConnectionInfo().DHTReady; }, 30s));
  // the other name resolves to a port nobody listens on
  EXPECT_TRUE(testutil::WaitFor(
      [&] { return logs.Contains("DHT: failed to connect bootstrap peer " + other + ": "); }, 30s));
  (void)(*n)->Stop();
}

// The bootstrap list doubles as the static relays: AutoRelay resolves their
// /dnsaddr names before dialling instead of failing to reach them.
TEST_F(BootstrapDnsChild, AutoRelayReservesOnADnsaddrRelay) {
  testutil::LogCapture logs;
  ::setenv("VELKARIS_BOOTSTRAP", ("/dnsaddr/bootstrap.velkaris.test/p2p/" + id).c_str(), 1);
  NodeOptions o;
  o.mdns = false;
  o.dht = false;
  o.portMapping = false;
  auto n = NewNode(0, std::nullopt, o);
  ::unsetenv("VELKARIS_BOOTSTRAP");
  ASSERT_TRUE(n) << n.error().Text();
  ASSERT_TRUE((*n)->Start());
  auto& host = (*n)->Host();
  ASSERT_TRUE(testutil::WaitFor([&] { return !host.StaticReservations().empty(); }, 60s));
  EXPECT_EQ(host.StaticReservations().front().relay.ToString(), id);
  EXPECT_TRUE(testutil::WaitFor([&] { return boot->GetRelayStats().reservations == 1; }, 20s));
  EXPECT_FALSE(logs.Contains("cannot reach relay"));
  (void)(*n)->Stop();
}

}  // namespace
}  // namespace velkaris::p2p
