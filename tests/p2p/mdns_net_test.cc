// mDNS services on the network of a private namespace (ctest label "network").
#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "child.h"
#include "discovery/mdns.h"
#include "libp2p/crypto.h"
#include "libp2p/host.h"
#include "testutil/testutil.h"

using namespace velkaris;
using namespace velkaris::p2p;
using libp2p::Multiaddr;
using libp2p::PeerId;

namespace {

// Fills the whole seed with n, so the same number gives the same id in every process. The veth
// test depends on this: it knows the far end's id from seed 12 without being told.
PeerId peerFromSeed(uint8_t n) {
  std::array<uint8_t, 32> seed{};
  seed.fill(n);
  auto kp = libp2p::KeyPair::FromSeed(seed);
  return PeerId::FromPublicKey(kp->Public());
}

}  // namespace

namespace {
// Multicast must never leave a private network namespace.
bool inPrivateNetns() {
  // Any value but exactly "1" counts as outside, and so does an unset variable.
  const char* v = std::getenv("VELKARIS_IN_NETNS");
  return v && std::string(v) == "1";
}

struct Found {
  std::mutex mu;
  std::vector<discovery::MdnsPeer> peers;
  bool saw(const PeerId& id) {
    std::lock_guard lock(mu);
    return std::any_of(peers.begin(), peers.end(), [&](const discovery::MdnsPeer& p) { return p.id == id; });
  }
  std::vector<discovery::MdnsPeer> all() {
    std::lock_guard lock(mu);
    return peers;
  }
};

base::Result<std::unique_ptr<discovery::MdnsService>> startService(const std::string& name, const PeerId& id, int port,
                                                        Found& found) {
  discovery::MdnsService::Options o;
  o.serviceName = name;
  o.self = id;
  o.listenAddrs = [port] {
    return std::vector<Multiaddr>{*Multiaddr::Parse("/ip4/0.0.0.0/tcp/" + std::to_string(port))};
  };
  o.onPeer = [&found](const discovery::MdnsPeer& p) {
    std::lock_guard lock(found.mu);
    found.peers.push_back(p);
  };
  o.queryInterval = std::chrono::milliseconds(500);
  return discovery::MdnsService::Start(o);
}
}  // namespace

TEST(MdnsNetwork, TwoServicesFindEachOther) {
  if (!inPrivateNetns()) GTEST_SKIP() << "multicast runs only inside scripts/netns.sh";
  const PeerId a = peerFromSeed(1), b = peerFromSeed(2), stranger = peerFromSeed(3);
  Found fa, fb, fc;
  auto sa = startService("velkaris-test-a.local", a, 41001, fa);
  ASSERT_TRUE(sa) << sa.error().Text();
  auto sb = startService("velkaris-test-a.local", b, 41002, fb);
  ASSERT_TRUE(sb) << sb.error().Text();
  auto sc = startService("velkaris-test-other.local", stranger, 41003, fc);  // another service name
  ASSERT_TRUE(sc) << sc.error().Text();

  // Both directions are awaited, as one side can learn of the other first.
  ASSERT_TRUE(testutil::WaitFor([&] { return fa.saw(b) && fb.saw(a); }, std::chrono::seconds(15)));
  for (const auto& p : fa.all()) {
    EXPECT_NE(p.id, a);  // never itself
    EXPECT_NE(p.id, stranger);
    if (p.id == b) {
      EXPECT_NE(std::find(p.addrs.begin(), p.addrs.end(), *Multiaddr::Parse("/ip4/127.0.0.1/tcp/41002")),
                p.addrs.end());
    }
  }
  // Finding nothing means something only now, after a and b have met on the same network.
  EXPECT_FALSE(fc.saw(a) || fc.saw(b));
  (*sa)->Close();
  (*sb)->Close();
  (*sc)->Close();
}

namespace {

// Returns 0 when the whole shell command succeeded; parts joined by && stop at the first failure.
int run(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string hasAddr(const discovery::MdnsPeer& p, const std::string& addr) {
  for (const auto& a : p.addrs)
    if (a.ToString() == addr) return addr;
  std::string all;
  for (const auto& a : p.addrs) all += a.ToString() + " ";
  return "not among: " + all;
}

std::optional<discovery::MdnsPeer> findPeer(Found& f, const PeerId& id) {
  for (const auto& p : f.all())
    if (p.id == id) return p;
  return std::nullopt;
}

// getifaddrs lists an entry per address, and ifa_addr can be null. An interface counts as ready
// when it has an IPv4 entry and is up, so one that exists without an address is not ready yet.
bool interfaceReady(const char* name) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool ok = false;
  for (ifaddrs* i = list; i; i = i->ifa_next)
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && std::string(i->ifa_name) == name &&
        (i->ifa_flags & IFF_UP))
      ok = true;
  freeifaddrs(list);
  return ok;
}

// Set in the environment of the process that plays the far end. It enables MdnsVethChild there and
// makes the parent's test skip itself, so the child cannot start another child.
const char* kVethChild = "VELKARIS_MDNS_VETH_CHILD";

}  // namespace

// The far end of the veth test, started by it in a namespace of its own: waits for
// its end of the pair, announces itself and prints the peers it finds.
TEST(MdnsVethChild, Run) {
  if (!std::getenv(kVethChild)) GTEST_SKIP() << "started only by TwoNamespacesOnAVethPair";
  // The parent creates and configures vb after this process has started, so it may not exist yet.
  ASSERT_TRUE(testutil::WaitFor([] { return interfaceReady("vb"); }, std::chrono::seconds(20)));
  Found found;
  auto svc = startService("velkaris-veth.local", peerFromSeed(12), 41102, found);
  ASSERT_TRUE(svc) << svc.error().Text();
  std::set<std::string> printed;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& p : found.all())
      for (const auto& a : p.addrs) {
        std::string line = "FOUND " + p.id.ToString() + " " + a.ToString();
        // insert tells whether the line is new, so a peer reported again at the same address is
        // printed once.
        if (printed.insert(line).second) {
          std::printf("%s\n", line.c_str());
          // stdout is a pipe here and would be buffered in blocks, leaving the parent waiting for
          // a line already printed.
          std::fflush(stdout);
        }
      }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Two network namespaces, each with one end of a veth pair and nothing else that
// carries multicast: each side must find the other at its veth address.
TEST(MdnsNetwork, TwoNamespacesOnAVethPair) {
  if (!inPrivateNetns() || std::getenv(kVethChild)) GTEST_SKIP() << "multicast runs only inside scripts/netns.sh";
  const PeerId near = peerFromSeed(11), far = peerFromSeed(12);
  (void)run("ip link del va 2>/dev/null");
  // Resolved here because /proc/self/exe names whichever process reads it; used by unshare, it
  // would lead to unshare itself.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // unshare without forking turns into the test binary, so Pid() stays valid for the /proc lookup
  // and for nsenter.
  auto child = p2p::testing::Child::Start({"unshare", "-n", self, "--gtest_filter=MdnsVethChild.Run"}, "",
                                     {{kVethChild, "1"}});
  ASSERT_TRUE(child) << child.error().Text();
  const std::string pid = std::to_string((*child)->Pid());
  auto nsOf = [](const std::string& p) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + p + "/ns/net", ec).string();
  };
  // the child has its own namespace once unshare has run
  ASSERT_TRUE(testutil::WaitFor([&] { return nsOf(pid) != nsOf("self") && !nsOf(pid).empty(); }));
  // Creates vb directly inside the child's namespace, while va stays in this one.
  ASSERT_EQ(run("ip link add va type veth peer name vb netns " + pid), 0);
  ASSERT_EQ(run("ip addr add 10.77.0.1/24 dev va && ip link set va up"), 0);
  ASSERT_EQ(run("nsenter -t " + pid + " -n sh -c 'ip addr add 10.77.0.2/24 dev vb && ip link set vb up'"), 0);
  ASSERT_TRUE(testutil::WaitFor([] { return interfaceReady("va"); }));

  Found found;
  auto svc = startService("velkaris-veth.local", near, 41101, found);
  ASSERT_TRUE(svc) << svc.error().Text();
  ASSERT_TRUE(testutil::WaitFor([&] { return found.saw(far); }, std::chrono::seconds(20)))
      << (*child)->Output();
  EXPECT_EQ(hasAddr(*findPeer(found, far), "/ip4/10.77.0.2/tcp/41102"), "/ip4/10.77.0.2/tcp/41102");
  // The other direction: the child must have found this side at the address given to va.
  auto line = (*child)->WaitLine(
      [&](const std::string& l) { return l == "FOUND " + near.ToString() + " /ip4/10.77.0.1/tcp/41101"; },
      std::chrono::seconds(20));
  EXPECT_TRUE(line) << (*child)->Output();
  (*svc)->Close();
  // Ends the far process before the link is removed.
  child->reset();
  (void)run("ip link del va 2>/dev/null");
}

// A js-libp2p node with @libp2p/mdns and this service find each other. js uses its
// service name verbatim, so it is given the name as other libp2p peers derive it.
TEST(MdnsNetwork, JsNodeAndUsFindEachOther) {
  if (!inPrivateNetns()) GTEST_SKIP() << "multicast runs only inside scripts/netns.sh";
  const std::filesystem::path src = VELKARIS_SOURCE_DIR;
  const auto modules = src / "tests/interop/node_modules";
  ASSERT_TRUE(std::filesystem::exists(modules)) << modules << " missing; run scripts/install-deps.sh";
  // js sends without choosing an interface, so multicast needs a route
  ASSERT_EQ(run("ip route replace 224.0.0.0/4 dev lo"), 0);

  testutil::TempDir dir;
  std::filesystem::copy_file(src / "tests/p2p/mdns_peer.mjs", dir / "mdns_peer.mjs");
  std::filesystem::create_directory_symlink(modules, dir / "node_modules");
  const std::string polyfill = "file://" + (src / "tests/interop/node20-polyfill.mjs").string();
  auto js = p2p::testing::Child::Start({"node", "--import", polyfill, "mdns_peer.mjs", "--service",
                                   "velkaris-js.local.local", "--interval", "500"},
                                  dir.Str(), {});
  ASSERT_TRUE(js) << js.error().Text();
  auto ready = (*js)->WaitLine([](const std::string& l) { return l.find("\"peerId\"") != std::string::npos; },
                               std::chrono::seconds(30));
  ASSERT_TRUE(ready) << (*js)->Output();
  auto jsId = PeerId::Parse(nlohmann::json::parse(*ready).at("peerId").template get<std::string>());
  ASSERT_TRUE(jsId);

  libp2p::HostOptions ho;
  ho.listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  auto host = libp2p::NewHost(std::move(ho));
  ASSERT_TRUE(host) << host.error().Text();
  Found found;
  discovery::MdnsService::Options o;
  o.serviceName = "velkaris-js.local";
  o.self = (*host)->ID();
  o.listenAddrs = [h = host->get()] { return h->Addrs(); };
  o.onPeer = [&found](const discovery::MdnsPeer& p) {
    std::lock_guard lock(found.mu);
    found.peers.push_back(p);
  };
  o.queryInterval = std::chrono::milliseconds(500);
  auto svc = discovery::MdnsService::Start(o);
  ASSERT_TRUE(svc) << svc.error().Text();

  ASSERT_TRUE(testutil::WaitFor([&] { return found.saw(*jsId); }, std::chrono::seconds(20))) << (*js)->Output();
  const std::string ours = (*host)->ID().ToString();
  auto seen = (*js)->WaitLine(
      [&](const std::string& l) { return l.find("\"discovery\"") != std::string::npos && l.find(ours) != std::string::npos; },
      std::chrono::seconds(20));
  ASSERT_TRUE(seen) << (*js)->Output();
  EXPECT_NE(seen->find((*host)->ListenAddrs()[0].ToString()), std::string::npos) << *seen;

  // what mDNS reported is enough to connect
  auto peer = findPeer(found, *jsId);
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  auto st = (*host)->Connect(ctx, *jsId, peer->addrs);
  EXPECT_TRUE(st) << st.error().Text();
  (*svc)->Close();
  (void)(*host)->Close();
}
