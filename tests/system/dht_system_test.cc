// Two real program processes that can meet only through the DHT: each runs in a
// network namespace of its own, joined by a veth pair to the test's namespace,
// which routes unicast between them (no multicast, so mDNS never crosses) and
// holds a local "public DHT" of 24 js-libp2p kad-dht servers in three Node
// processes. Each device is given three of those as VELKARIS_BOOTSTRAP, no
// signaling server is reachable, and no device knows the other's address.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "js_peer.h"
#include "system/device.h"
#include "testutil/testutil.h"

using namespace velkaris;
using systest::Device;
using systest::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

int currentNetns() { return ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC); }

// A fresh network namespace, kept alive by a child that waits in it.
class Netns {
 public:
  Netns() {
    int ready[2], hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      char ok = ::unshare(CLONE_NEWNET) == 0 ? 1 : 0;
      (void)!::write(ready[1], &ok, 1);
      char c;
      (void)!::read(hold[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    holdFd = hold[1];
    char ok = 0;
    if (::read(ready[0], &ok, 1) == 1 && ok == 1)
      fd = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    ::close(ready[0]);
  }
  ~Netns() {
    if (holdFd >= 0) ::close(holdFd);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    if (fd >= 0) ::close(fd);
  }
  bool ok() const { return fd >= 0; }
  pid_t pid = -1;
  int fd = -1;

 private:
  int holdFd = -1;
};

class Enter {
 public:
  Enter(int ns, int home) : home(home) { EXPECT_EQ(::setns(ns, CLONE_NEWNET), 0); }
  ~Enter() { EXPECT_EQ(::setns(home, CLONE_NEWNET), 0); }

 private:
  int home;
};

// One device on its own link: 198.18.N.2, with the test's namespace at 198.18.N.1.
struct Site {
  std::string gateway;
  int hub = -1;
  Netns ns;
  std::unique_ptr<Device> dev;

  bool Link(int n) {
    if (!ns.ok()) return false;
    gateway = "198.18." + std::to_string(n) + ".1";
    const std::string self = "198.18." + std::to_string(n) + ".2";
    const std::string out = "d" + std::to_string(n);
    return run("ip link add " + out + " type veth peer name eth0 netns " + std::to_string(ns.pid)) == 0 &&
           run("ip addr add " + gateway + "/24 dev " + out + " && ip link set " + out + " up") == 0 &&
           run("nsenter -t " + std::to_string(ns.pid) + " -n sh -c 'ip link set lo up && ip addr add " + self +
               "/24 dev eth0 && ip link set eth0 up && ip route add default via " + gateway + "'") == 0;
  }
  bool Start(const fs::path& root, const std::string& name, const std::string& bootstrap) {
    dev = std::make_unique<Device>(root, name, 43500);
    testutil::WriteFile(dev->DataDir() / "config.json",
                        base::json::Dump(Json{{"device_name", name},
                                              {"listen_port", 43500},
                                              // nothing listens there: only the DHT can introduce them
                                              {"signaling_url", "ws://" + gateway + ":1/ws"}}));
    ::setenv("VELKARIS_BOOTSTRAP", bootstrap.c_str(), 1);
    Enter in(ns.fd, hub);
    bool ok = dev->Start();
    ::unsetenv("VELKARIS_BOOTSTRAP");
    return ok;
  }
  Json Call(const std::string& method, const Json& args = Json::array(), std::string* error = nullptr) {
    Enter in(ns.fd, hub);
    return dev->Call(method, args, error);
  }
};

bool listsPeer(Site& s, const std::string& folder, const std::string& peerID) {
  Json peers = s.Call("GetFolderPeers", Json::array({folder}));
  if (!peers.is_array()) return false;
  for (const auto& p : peers)
    if (p["id"] == peerID && p["connected"] == true) return true;
  return false;
}

bool fileIs(const fs::path& p, const std::string& want) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && testutil::ReadFile(p) == want;
}

// A js node's address on the link of `gateway`.
std::string jsAddrVia(const Json& node, const std::string& gateway) {
  for (const auto& a : node.at("addrs")) {
    std::string text = a.get<std::string>();
    if (text.starts_with("/ip4/" + gateway + "/")) return text;
  }
  return "";
}

}  // namespace

TEST(DhtSystem, DevicesMeetOnlyThroughTheDht) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
  ASSERT_EQ(run("ip link set lo up && echo 1 > /proc/sys/net/ipv4/ip_forward"), 0);
  const int hub = currentNetns();
  ASSERT_GE(hub, 0);

  Site a, b;
  int n = 1;
  for (Site* s : {&a, &b}) {
    s->hub = hub;
    ASSERT_TRUE(s->Link(n++));
  }
  // the links exist before the js nodes start, so they listen on them too
  std::vector<std::unique_ptr<interop::JsPeer>> js;
  std::vector<Json> nodes;
  for (int i = 0; i < 3; ++i) {
    auto p = interop::JsPeer::StartScript("kad_peers.mjs", {"--servers", "8", "--host", "0.0.0.0"}, 180s);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    auto list = (*p)->Command("nodes", Json::object());
    ASSERT_TRUE(list.has_value()) << list.error().Text();
    if (i > 0) {
      auto d = (*p)->Command("dial", {{"node", 0}, {"addr", nodes.back().at("addrs").at(0)}});
      ASSERT_TRUE(d.has_value()) << d.error().Text();
    }
    for (const auto& j : list->at("nodes")) nodes.push_back(j);
    js.push_back(std::move(*p));
  }
  ASSERT_EQ(nodes.size(), 24u);
  auto bootstrapOf = [&](const Site& s, std::initializer_list<int> picks) {
    std::string out;
    for (int i : picks) {
      std::string addr = jsAddrVia(nodes[i], s.gateway);
      EXPECT_FALSE(addr.empty()) << nodes[i].dump();
      if (!out.empty()) out += ",";
      out += addr;
    }
    return out;
  };

  testutil::TempDir root;
  ASSERT_TRUE(a.Start(root.Path(), "a", bootstrapOf(a, {0, 9, 18})));
  ASSERT_TRUE(b.Start(root.Path(), "b", bootstrapOf(b, {5, 14, 23})));
  const fs::path dirA = root / "sync-a", dirB = root / "sync-b";
  fs::create_directories(dirA);
  testutil::WriteFile(dirA / "ilk.txt", "dht ile");
  Json added = a.Call("AddFolder", Json::array({"Belgeler", dirA.string(), false}));
  ASSERT_TRUE(added.is_string());
  const std::string key = added.get<std::string>();
  std::string err;
  b.Call("JoinFolder", Json::array({key, "Belgeler", dirB.string(), false}), &err);
  ASSERT_EQ(err, "");
  const std::string idA = a.Call("GetDeviceInfo")["id"], idB = b.Call("GetDeviceInfo")["id"];

  for (Site* s : {&a, &b}) {
    EXPECT_TRUE(testutil::WaitFor([&] { return s->Call("GetConnectionInfo")["dht_ready"] == true; }, 60s))
        << s->dev->Log();
  }
  EXPECT_TRUE(testutil::WaitFor([&] { return listsPeer(a, key, idB) && listsPeer(b, key, idA); }, 120s))
      << "A's log:\n" << a.dev->Log() << "\nB's log:\n" << b.dev->Log();
  EXPECT_TRUE(testutil::WaitFor([&] { return fileIs(dirB / "ilk.txt", "dht ile"); }, 60s)) << b.dev->Log();
  testutil::WriteFile(dirB / "geri.txt", "back again");
  EXPECT_TRUE(testutil::WaitFor([&] { return fileIs(dirA / "geri.txt", "back again"); }, 60s)) << a.dev->Log();

  const std::string logA = a.dev->Log(), logB = b.dev->Log();
  for (const std::string* log : {&logA, &logB}) {
    EXPECT_NE(log->find("DHT started for internet-wide discovery"), std::string::npos) << *log;
    EXPECT_NE(log->find("DHT: connected to bootstrap peer "), std::string::npos) << *log;
    // neither mDNS nor the signaling server brought them together
    EXPECT_EQ(log->find("mDNS: connected to peer"), std::string::npos) << *log;
    EXPECT_EQ(log->find("via signaling"), std::string::npos) << *log;
    EXPECT_EQ(log->find("manually connected"), std::string::npos) << *log;
  }

  // a js node finds both devices' provider records for the rendezvous string
  for (const std::string& id : {idA, idB}) {
    bool found = testutil::WaitFor([&] {
      auto r = js[1]->Command("findProviders", {{"node", 4}, {"ns", "morrastavine.local"}, {"want", id}});
      if (!r) return false;
      for (const auto& p : r->value("providers", Json::array()))
        if (p.at("peerId") == id && !p.at("addrs").empty()) return true;
      return false;
    }, 60s);
    EXPECT_TRUE(found) << id;
  }

  for (Site* s : {&a, &b}) {
    Enter in(s->ns.fd, hub);
    int status = s->dev->Quit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}
