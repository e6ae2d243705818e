// mDNS services on the network of a private namespace (ctest label "network").
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "libp2p/crypto.h"
#include "p2p/mdns.h"
#include "testutil/testutil.h"

using namespace velkaris;
using namespace velkaris::p2p;
using libp2p::Multiaddr;
using libp2p::PeerId;

namespace {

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
  const char* v = std::getenv("VELKARIS_IN_NETNS");
  return v && std::string(v) == "1";
}

struct Found {
  std::mutex mu;
  std::vector<MdnsPeer> peers;
  bool saw(const PeerId& id) {
    std::lock_guard lock(mu);
    return std::any_of(peers.begin(), peers.end(), [&](const MdnsPeer& p) { return p.id == id; });
  }
  std::vector<MdnsPeer> all() {
    std::lock_guard lock(mu);
    return peers;
  }
};

base::Result<std::unique_ptr<MdnsService>> startService(const std::string& name, const PeerId& id, int port,
                                                        Found& found) {
  MdnsService::Options o;
  o.serviceName = name;
  o.self = id;
  o.listenAddrs = [port] {
    return std::vector<Multiaddr>{*Multiaddr::Parse("/ip4/0.0.0.0/tcp/" + std::to_string(port))};
  };
  o.onPeer = [&found](const MdnsPeer& p) {
    std::lock_guard lock(found.mu);
    found.peers.push_back(p);
  };
  o.queryInterval = std::chrono::milliseconds(500);
  return MdnsService::Start(o);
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

  ASSERT_TRUE(testutil::WaitFor([&] { return fa.saw(b) && fb.saw(a); }, std::chrono::seconds(15)));
  for (const auto& p : fa.all()) {
    EXPECT_NE(p.id, a);  // never itself
    EXPECT_NE(p.id, stranger);
    if (p.id == b) {
      EXPECT_NE(std::find(p.addrs.begin(), p.addrs.end(), *Multiaddr::Parse("/ip4/127.0.0.1/tcp/41002")),
                p.addrs.end());
    }
  }
  EXPECT_FALSE(fc.saw(a) || fc.saw(b));
  (*sa)->Close();
  (*sb)->Close();
  (*sc)->Close();
}
