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
#include "system/routed.h"
#include "testutil/testutil.h"

using namespace velkaris;
using systest::Device;
using systest::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// One device on its own link: 198.18.N.2, with the test's namespace at 198.18.N.1.
struct Site {
  std::string gateway;
  int hub = -1;
  systest::Netns ns;
  std::unique_ptr<Device> dev;

  bool Link(int n) { return systest::LinkNetns(ns, n, "198.18", "d", gateway); }
  bool Start(const fs::path& root, const std::string& name, const std::string& bootstrap) {
    dev = std::make_unique<Device>(root, name, 43500);
    testutil::WriteFile(dev->DataDir() / "config.json",
                        base::json::Dump(Json{{"device_name", name},
                                              {"listen_port", 43500},
                                              // nothing listens there: only the DHT can introduce them
                                              {"signaling_url", "ws://" + gateway + ":1/ws"}}));
    ::setenv("VELKARIS_BOOTSTRAP", bootstrap.c_str(), 1);
    systest::EnterNetns in(ns.fd, hub);
    bool ok = dev->Start();
    ::unsetenv("VELKARIS_BOOTSTRAP");
    return ok;
  }
  Json Call(const std::string& method, const Json& args = Json::array(), std::string* error = nullptr) {
    systest::EnterNetns in(ns.fd, hub);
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
  const int hub = systest::CurrentNetns();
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
    systest::EnterNetns in(s->ns.fd, hub);
    int status = s->dev->Quit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}
