// The signaling server, driven by raw WebSocket clients: who is told about whom,
// forgetting devices, and limits that keep one client from crowding out others.
#include <gtest/gtest.h>

#include <set>

#include "../discovery/signaling_fixtures.h"
#include "base/json.h"
#include "discovery/ws_client.h"
#include "signal/server.h"
#include "testutil/testutil.h"

namespace velkaris {
namespace {

using namespace std::chrono_literals;
using testutil::TestClient;
using testutil::WaitFor;

struct Device {
  std::string id = testutil::NewPeerID();
  std::unique_ptr<TestClient> client;

  void Connect(const std::string& url) {
    auto c = discovery::DialWebSocket(base::Context::Background(), url);
    ASSERT_TRUE(c) << c.error().Text();
    client = std::make_unique<TestClient>(std::move(*c));
  }
  base::Status Register(const std::vector<std::string>& folders, const std::string& peerID = "") {
    base::json::Json data = {{"peer_id", peerID.empty() ? id : peerID},
                             {"addrs", {"/ip4/10.0.0.1/tcp/42000/p2p/" + id}},
                             {"folder_ids", folders}};
    return client->Conn().WriteText(base::json::Dump(base::json::Json{{"type", "register"}, {"data", data}}));
  }
  // The IDs named by the next "peers" message.
  std::optional<std::set<std::string>> NextPeers(std::chrono::milliseconds limit = 10s) {
    while (auto f = client->frames.Next(limit)) {
      auto j = base::json::Parse(*f);
      if (!j || (*j)["type"] != "peers") continue;
      std::set<std::string> ids;
      for (const auto& e : (*j)["data"]) ids.insert(e["peer_id"].get<std::string>());
      return ids;
    }
    return std::nullopt;
  }
};

std::unique_ptr<signal::Server> start(signal::ServerOptions o = {}) {
  o.ws.listen = "127.0.0.1:0";
  auto s = signal::Server::Start(o);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

using Set = std::set<std::string>;

TEST(SignalServer, ListsOnlyDevicesSharingAFolder) {
  auto server = start();
  Device a, b, c;
  for (Device* d : {&a, &b, &c}) d->Connect(server->URL());
  ASSERT_TRUE(a.Register({"f1"}));
  EXPECT_EQ(a.NextPeers(), Set{});
  ASSERT_TRUE(b.Register({"f2", "f1"}));
  EXPECT_EQ(b.NextPeers(), Set{a.id});
  EXPECT_EQ(a.NextPeers(), Set{b.id});
  ASSERT_TRUE(c.Register({"f3"}));
  EXPECT_EQ(c.NextPeers(), Set{});

  // re-registering unchanged tells nobody anything new
  ASSERT_TRUE(a.Register({"f1"}));
  ASSERT_TRUE(c.Register({"f3", "f2"}));
  EXPECT_EQ(c.NextPeers(), Set{b.id});
  EXPECT_EQ(b.NextPeers(), (Set{a.id, c.id}));
  a.client.reset();  // a's connection closes
  EXPECT_EQ(b.NextPeers(), Set{c.id});
  // a was never named to c, and nothing else reached a bystander
  EXPECT_EQ(c.client->frames.Size(), 0u);
  EXPECT_TRUE(WaitFor([&] { return server->Devices() == 2; }));
}

TEST(SignalServer, ForgetsDevicesThatMissTheirHeartbeats) {
  signal::ServerOptions o;
  // Long beside the 50 ms heartbeats, so a loaded machine never drops the lively one.
  o.idleTimeout = 1500ms;
  o.sweepInterval = 50ms;
  auto server = start(o);
  Device quiet, lively;
  quiet.Connect(server->URL());
  lively.Connect(server->URL());
  ASSERT_TRUE(quiet.Register({"f"}));
  // Its first list says the server has it; otherwise the two registrations,
  // on connections of their own, may be handled in either order.
  EXPECT_EQ(quiet.NextPeers(), Set{});
  ASSERT_TRUE(lively.Register({"f"}));
  EXPECT_EQ(lively.NextPeers(), Set{quiet.id});
  std::atomic<bool> stop{false};
  std::thread beat([&] {
    while (!stop) {
      (void)lively.client->Conn().WriteText(R"({"type":"heartbeat","data":null})");
      std::this_thread::sleep_for(50ms);
    }
  });
  EXPECT_EQ(lively.NextPeers(), Set{});
  EXPECT_TRUE(WaitFor([&] { return quiet.client->ended.load(); }));
  EXPECT_EQ(server->Devices(), 1u);
  stop = true;
  beat.join();
}

TEST(SignalServer, TakesOverADeviceThatReconnected) {
  auto server = start();
  Device a, b;
  a.Connect(server->URL());
  b.Connect(server->URL());
  ASSERT_TRUE(a.Register({"f"}));
  ASSERT_TRUE(b.Register({"f"}));
  EXPECT_EQ(b.NextPeers(), Set{a.id});
  // a comes back on a new connection before the old one is seen to close
  auto old = std::move(a.client);
  a.Connect(server->URL());
  ASSERT_TRUE(a.Register({"f"}));
  EXPECT_EQ(a.NextPeers(), Set{b.id});
  old.reset();
  EXPECT_FALSE(b.NextPeers(500ms));  // b's list never lost a
  EXPECT_EQ(server->Devices(), 2u);
}

TEST(SignalServer, RefusesWhatItCannotTrust) {
  signal::ServerOptions o;
  o.maxDevicesPerConn = 2;
  o.maxFolderIDs = 3;
  auto server = start(o);
  Device d;
  d.Connect(server->URL());
  ASSERT_TRUE(d.Register({"f"}, "not-a-peer-id"));
  ASSERT_TRUE(d.Register({"a", "b", "c", "d"}));
  ASSERT_TRUE(d.client->Conn().WriteText(R"({"type":"register","data":[1,2]})"));
  ASSERT_TRUE(d.client->Conn().WriteText(R"({"type":"register","data":{"peer_id":7}})"));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(d.Register({"f"}, testutil::NewPeerID()));
  EXPECT_TRUE(WaitFor([&] { return server->Devices() == 2; }));
  EXPECT_EQ(server->Devices(), 2u);
}

TEST(SignalServer, AFloodFromOneClientLeavesOthersServed) {
  auto server = start();
  Device flooder, a, b;
  for (Device* d : {&flooder, &a, &b}) d->Connect(server->URL());
  std::atomic<int> sent{0};
  std::thread flood([&] {
    for (int i = 0; i < 5000; ++i, ++sent)
      if (!flooder.Register({"flood-" + std::to_string(i % 50), "g"})) break;
  });
  ASSERT_TRUE(WaitFor([&] { return sent.load() > 100; }));
  ASSERT_TRUE(a.Register({"g"}));
  ASSERT_TRUE(b.Register({"g"}));
  // b may first hear of the flooder; a must follow
  auto seen = b.NextPeers();
  while (seen && !seen->contains(a.id)) seen = b.NextPeers();
  EXPECT_TRUE(seen.has_value());
  flood.join();
  // the flooder was cut off, and never held more than its one device
  EXPECT_TRUE(WaitFor([&] { return flooder.client->ended.load(); }));
  EXPECT_LE(server->Devices(), 3u);
  auto last = seen;
  while (auto next = b.NextPeers(500ms)) last = next;
  EXPECT_EQ(last, Set{a.id});
}

}  // namespace
}  // namespace velkaris
