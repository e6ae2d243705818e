// The signaling client against scripted servers: exact frames, back-off under a
// hand-moved clock, reconnects, "peers" handling and Stop from every state.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/log.h"
#include "discovery/signaling.h"
#include "discovery/ws_client.h"
#include "signal/ws_server.h"
#include "signaling_fixtures.h"
#include "testutil/testutil.h"

namespace velkaris {
namespace {

using namespace std::chrono_literals;
using testutil::FakeNode;
using testutil::FrameQueue;
using testutil::ManualClock;
using testutil::WaitFor;

// A WebSocket server whose every received frame lands in a queue; the test
// answers by hand.
struct ScriptedServer {
  FrameQueue frames;
  std::mutex mu;
  std::vector<signal::ConnID> open;
  std::atomic<int> opened{0}, closed{0};
  bool closeOnOpen = false;
  std::unique_ptr<signal::WsServer> ws;

  explicit ScriptedServer(bool closeOnOpen = false) : closeOnOpen(closeOnOpen) {
    signal::WsServerOptions o;
    o.listen = "127.0.0.1:0";
    signal::WsHandlers h;
    h.opened = [this](signal::ConnID id, const std::string&) {
      opened++;
      if (this->closeOnOpen) {
        ws->Close(id);
        return;
      }
      std::lock_guard l(mu);
      open.push_back(id);
    };
    h.message = [this](signal::ConnID, std::string m) { frames.Push(std::move(m)); };
    h.closed = [this](signal::ConnID id) {
      closed++;
      std::lock_guard l(mu);
      open.erase(std::remove(open.begin(), open.end(), id), open.end());
    };
    ws = std::move(*signal::WsServer::Listen(o, std::move(h)));
  }
  std::string URL() const { return ws->URL(); }
  void SendAll(const std::string& text) {
    std::lock_guard l(mu);
    for (auto id : open) ws->Send(id, text);
  }
  void CloseAll() {
    std::lock_guard l(mu);
    for (auto id : open) ws->Close(id);
  }
};

std::string registerFrame(const FakeNode& n, const std::string& addrs, const std::string& folders) {
  return R"({"type":"register","data":{"peer_id":")" + n.id + R"(","addrs":)" + addrs +
         R"(,"folder_ids":)" + folders + "}}";
}

struct Rig {
  FakeNode node;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  discovery::WsDialer dial;
  std::unique_ptr<discovery::SignalingClient> client;
  void Start(const std::string& url) {
    discovery::SignalingOptions o;
    o.clock = clock;
    o.dial = dial;
    client = discovery::NewSignalingClient(node.Hooks(), url, node.FolderSource(), o);
    client->Start();
  }
};

TEST(SignalingClient, SendsExactFrames) {
  struct Case {
    const char* name;
    std::vector<std::string> addrs, folders;
    std::string wantAddrs, wantFolders;
  };
  const Case cases[] = {
      {"nothing to announce is [] not null", {}, {}, "[]", "[]"},
      {"addresses and folders in order",
       {"/ip4/10.0.0.2/tcp/42000/p2p/X", "/ip4/127.0.0.1/tcp/42000/p2p/X"},
       {"bbbb", "aaaa"},
       R"(["/ip4/10.0.0.2/tcp/42000/p2p/X","/ip4/127.0.0.1/tcp/42000/p2p/X"])",
       R"(["bbbb","aaaa"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    Rig rig;
    rig.node.addrs = c.addrs;
    rig.node.folders = c.folders;
    testutil::LogCapture log;
    rig.Start(server.URL());
    EXPECT_EQ(server.frames.Next(), registerFrame(rig.node, c.wantAddrs, c.wantFolders));
    ASSERT_TRUE(WaitFor([&] { return rig.client->Connected(); }));
    EXPECT_TRUE(WaitFor([&] { return log.Contains("signaling: connected to " + server.URL()); }));

    // every heartbeat period: a heartbeat, then the registration again
    ASSERT_TRUE(rig.clock->WaitRequests(1));
    EXPECT_EQ(rig.clock->Requests().back(), 15s);
    rig.clock->Advance(15s);
    EXPECT_EQ(server.frames.Next(), R"({"type":"heartbeat","data":null})");
    EXPECT_EQ(server.frames.Next(), registerFrame(rig.node, c.wantAddrs, c.wantFolders));
    rig.client->Stop();
    EXPECT_FALSE(rig.client->Connected());
  }
}

TEST(SignalingClient, FolderAddedWhileConnectedRegistersAtOnce) {
  ScriptedServer server;
  Rig rig;
  rig.node.folders = {"f1"};
  // before any connection a refresh fails quietly
  rig.client = discovery::NewSignalingClient(rig.node.Hooks(), server.URL(), rig.node.FolderSource(),
                                       {.clock = rig.clock});
  auto early = rig.client->Register();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Text(), "not connected");
  rig.client->Start();
  EXPECT_EQ(server.frames.Next(), registerFrame(rig.node, "[]", R"(["f1"])"));
  {
    std::lock_guard l(rig.node.mu);
    rig.node.folders.push_back("f2");
  }
  rig.client->Refresh();
  EXPECT_EQ(server.frames.Next(), registerFrame(rig.node, "[]", R"(["f1","f2"])"));
  EXPECT_LE(rig.clock->Requests().size(), 1u);  // sent by the refresh: no heartbeat period has passed
}

TEST(SignalingClient, RefusedUpgradeBacksOffToOneMinute) {
  testutil::RawServer refuse([](int fd) {
    testutil::ReadHead(fd);
    testutil::WriteAll(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::close(fd);
  });
  Rig rig;
  testutil::LogCapture log;
  rig.Start("ws://127.0.0.1:" + std::to_string(refuse.port) + "/ws");
  const std::vector<base::Duration> want = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(rig.clock->WaitRequests(i + 1));
    EXPECT_FALSE(rig.client->Connected());
    rig.clock->Advance(want[i]);
  }
  EXPECT_EQ(rig.clock->Requests(), want);
  ASSERT_TRUE(rig.clock->WaitRequests(want.size() + 1));
  EXPECT_EQ(refuse.accepted.load(), static_cast<int>(want.size() + 1));
  for (const char* wait : {"1s", "2s", "32s", "1m0s"}) {
    SCOPED_TRACE(wait);
    bool found = false;
    for (const auto& l : log.Lines()) {
      if (l.starts_with("signaling: connection error: dial: websocket handshake:") &&
          l.ends_with(std::string(", retrying in ") + wait))
        found = true;
    }
    EXPECT_TRUE(found);
  }
  // Stop in the middle of a wait ends the loop without another attempt
  rig.client->Stop();
  EXPECT_EQ(refuse.accepted.load(), static_cast<int>(want.size() + 1));
}

TEST(SignalingClient, ReconnectsAtOnceAfterLoss) {
  ScriptedServer server;
  Rig rig;
  testutil::LogCapture log;
  rig.Start(server.URL());
  ASSERT_TRUE(server.frames.Next());
  ASSERT_TRUE(WaitFor([&] { return server.opened.load() == 1 && rig.client->Connected(); }));
  server.CloseAll();
  // registered again on a new connection, with no back-off wait in between
  ASSERT_TRUE(server.frames.Next());
  EXPECT_EQ(server.opened.load(), 2);
  EXPECT_EQ(log.Count("signaling: disconnected, reconnecting..."), 1u);
  for (auto d : rig.clock->Requests()) EXPECT_EQ(d, 15s);
}

TEST(SignalingClient, ServerThatStopsReadingIsDroppedAndRedialled) {
  std::atomic<bool> done{false};
  std::atomic<int> upgraded{0};
  // the first connection is never read from after the upgrade; later ones are
  testutil::RawServer server([&](int fd) {
    if (testutil::AcceptUpgrade(fd)) {
      if (++upgraded == 1) {
        WaitFor([&] { return done.load(); }, 20s);
      } else {
        char buf[4096];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
      }
    }
    ::close(fd);
  });
  Rig rig;
  // registrations large enough to fill the socket buffers in a few periods
  for (int i = 0; i < 1000; ++i) rig.node.folders.push_back(std::string(100, 'a' + i % 26));
  rig.dial = [](const base::Context& ctx, const std::string& url) {
    return discovery::DialWebSocket(ctx, url, {.writeTimeout = 300ms});
  };
  testutil::LogCapture log;
  rig.Start("ws://127.0.0.1:" + std::to_string(server.port) + "/ws");
  EXPECT_TRUE(WaitFor(
      [&] {
        rig.clock->Advance(15s);
        return upgraded.load() >= 2 && rig.client->Connected();
      },
      30s));
  EXPECT_EQ(log.Count("signaling: disconnected, reconnecting..."), 1u);
  rig.client->Stop();
  done = true;
}

TEST(SignalingClient, ServerClosingRightAfterAcceptLeavesNoStaleConnection) {
  ScriptedServer server(/*closeOnOpen=*/true);
  Rig rig;
  testutil::LogCapture log;
  rig.Start(server.URL());
  // Whatever happens first, the registration failing or the reader ending, the
  // client keeps trying and never claims a connection it lost.
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(WaitFor([&] {
      rig.clock->Advance(60s);  // past any back-off the client may be in
      return server.opened.load() >= round;
    }));
    ASSERT_TRUE(WaitFor([&] { return !rig.client->Connected(); }));
  }
  rig.client->Stop();
  EXPECT_FALSE(rig.client->Connected());
}

TEST(SignalingClient, DialsOnlyUsableListedPeers) {
  ScriptedServer server;
  Rig rig;
  const std::string connected = testutil::NewPeerID();
  const std::string good = testutil::NewPeerID();
  const std::string sentinel = testutil::NewPeerID();
  rig.node.connected = {connected};
  rig.Start(server.URL());
  ASSERT_TRUE(server.frames.Next());
  ASSERT_TRUE(WaitFor([&] { return rig.client->Connected(); }));

  const std::string addr = "/ip4/10.0.0.5/tcp/42000/p2p/";
  for (const std::string& frame : {
           // already connected, an undecodable ID, no parsable address, and a good one
           R"({"type":"peers","data":[{"peer_id":")" + connected + R"(","addrs":[")" + addr + connected +
               R"("]},{"peer_id":"not-a-peer","addrs":["/ip4/10.0.0.6/tcp/1"]},{"peer_id":")" + good +
               R"(","addrs":["garbage","/ip9/x"]},{"peer_id":")" + good + R"(","addrs":["bad",")" + addr +
               good + R"("]}]})",
           // data as an object, another type, no JSON at all, a wrongly typed entry
           R"({"type":"peers","data":{"peer_id":")" + sentinel + R"(","addrs":[")" + addr + sentinel + R"("]}})",
           R"({"type":"peer","data":[{"peer_id":")" + sentinel + R"(","addrs":[")" + addr + sentinel + R"("]}]})",
           std::string("not json"),
           R"({"type":"peers","data":[{"peer_id":")" + sentinel + R"(","addrs":[")" + addr + sentinel +
               R"("]},{"peer_id":5}]})",
           // proof that everything before has been read
           R"({"type":"peers","data":[{"peer_id":")" + sentinel + R"(","addrs":["/ip4/10.0.0.7/tcp/9"]}]})",
       })
    server.SendAll(frame);

  ASSERT_TRUE(WaitFor([&] { return rig.node.Dialled().size() >= 2; }));
  auto dialled = rig.node.Dialled();
  std::sort(dialled.begin(), dialled.end());
  std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {good, {addr + good}}, {sentinel, {"/ip4/10.0.0.7/tcp/9"}}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(dialled, want);
}

TEST(SignalingClient, StopWhileConnectedEndsWithoutRedialling) {
  ScriptedServer server;
  Rig rig;
  testutil::LogCapture log;
  rig.Start(server.URL());
  ASSERT_TRUE(server.frames.Next());
  ASSERT_TRUE(WaitFor([&] { return rig.client->Connected(); }));
  rig.client->Stop();
  EXPECT_FALSE(rig.client->Connected());
  EXPECT_EQ(log.Count("signaling: disconnected, reconnecting..."), 1u);
  EXPECT_TRUE(WaitFor([&] { return server.closed.load() == 1; }));
  EXPECT_EQ(server.opened.load(), 1);
  EXPECT_FALSE(rig.client->Register());
}

TEST(SignalingClient, StopBeforeStartAndTwice) {
  Rig rig;
  rig.client = discovery::NewSignalingClient(rig.node.Hooks(), "", rig.node.FolderSource(), {.clock = rig.clock});
  EXPECT_EQ(rig.client->URL(), "wss://signal.velkaris.net/ws");
  rig.client->Stop();
  rig.client->Stop();
  rig.client->Start();  // a stopped client never dials
  EXPECT_FALSE(rig.client->Connected());
}

TEST(FormatWait, PrintsLikeLogLines) {
  struct Case {
    std::chrono::milliseconds d;
    const char* want;
  };
  const Case cases[] = {{500ms, "500ms"}, {1s, "1s"}, {32s, "32s"}, {60s, "1m0s"},
                        {90500ms, "1m30.5s"}, {3600s, "1h0m0s"}};
  for (const auto& c : cases) EXPECT_EQ(discovery::FormatWait(c.d), c.want);
}

}  // namespace
}  // namespace velkaris
