// Identify push and signed peer records against js-libp2p, with each side
// dialling in turn: js pushing again and again on one connection (js counts a
// push stream open until we close our half, and allows one at a time), each
// side verifying the other's signed record, and a protocol js starts serving
// after connecting reaching our transport, which then greets it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/context.h"
#include "config/config.h"
#include "folderid/folderid.h"
#include "js_peer.h"
#include "libp2p/envelope.h"
#include "libp2p/host.h"
#include "libp2p/identify_msg.h"
#include "p2p/engine_access.h"
#include "p2p/node.h"
#include "p2p/recording_pulls.h"
#include "p2p/transport.h"
#include "store/store.h"
#include "sync/engine.h"
#include "testutil/testutil.h"

namespace velkaris::interop {
namespace {

using namespace std::chrono_literals;
using libp2p::Multiaddr;

constexpr char kEcho[] = "/velkaris-test/echo/1.0.0";
constexpr char kJsSeed[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

bool inPrivateNetns() {
  const char* v = std::getenv("VELKARIS_IN_NETNS");
  return v && std::string(v) == "1";
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

void serveEcho(libp2p::StreamPtr s) {
  libp2p::Bytes buf(64 * 1024);
  for (;;) {
    auto n = s->Read(buf);
    if (!n) {
      s->Reset();
      return;
    }
    if (*n == 0) break;
    if (!s->Write(libp2p::ByteView(buf).first(*n))) return;
  }
  (void)s->CloseWrite();
}

enum class Dialer { Js, Us };

class JsIdentify : public testing::TestWithParam<Dialer> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(inPrivateNetns()) << "interop tests open sockets: run them inside scripts/netns.sh";
    libp2p::HostOptions opts;
    opts.listenAddrs = {Multiaddr::Parse("/ip4/127.0.0.1/tcp/0").value()};
    auto h = libp2p::NewHost(std::move(opts));
    ASSERT_TRUE(h) << h.error().Text();
    host = std::move(*h);
    host->SetStreamHandler(kEcho, serveEcho);
    host->SubscribeIdentify([this](const libp2p::IdentifyInfo& info) {
      std::lock_guard lock(mu);
      events.push_back(info);
    });
    auto peer = JsPeer::Start({"--seed", kJsSeed});
    ASSERT_TRUE(peer) << peer.error().Text();
    js = std::move(*peer);
    if (GetParam() == Dialer::Us) {
      auto ctx = base::Context::WithTimeout(base::Context::Background(), 30s);
      auto s = host->Connect(ctx, js->Id(), js->Addrs());
      ASSERT_TRUE(s) << s.error().Text() << "\njs log:\n" << js->Log();
    } else {
      auto r = js->Command("dial", {{"addr", ourAddr()}}, 30s);
      ASSERT_TRUE(r) << r.error().Text();
    }
    ASSERT_TRUE(testutil::WaitFor([&] { return lastEvent().has_value(); }, 20s))
        << "our host never completed identify; js log:\n" << js->Log();
    ASSERT_TRUE(jsIdentifiedUs([](const Json&) { return true; })) << js->Log();
  }

  void TearDown() override {
    js.reset();
    if (host) (void)host->Close();
  }

  std::string ourAddr() const {
    for (const auto& a : host->Addrs())
      if (a.ToTcpEndpoint() && a.IsLoopback()) return a.WithPeerId(host->ID()).ToString();
    ADD_FAILURE() << "host has no loopback TCP address";
    return "";
  }
  std::string jsAddr() const { return js->Addrs().at(0).WithPeerId(js->Id()).ToString(); }

  std::optional<libp2p::IdentifyInfo> lastEvent() {
    std::lock_guard lock(mu);
    if (events.empty()) return std::nullopt;
    return events.back();
  }

  // js's identify event about us (from identify or a push) that satisfies `pred`.
  std::optional<Json> jsIdentifiedUs(const std::function<bool(const Json&)>& pred) {
    std::string us = host->ID().ToString();
    return js->WaitEvent(
        [&](const Json& e) { return e.value("event", "") == "identify" && e.value("peerId", "") == us && pred(e); },
        20s);
  }

  std::unique_ptr<libp2p::Host> host;
  std::unique_ptr<JsPeer> js;
  std::mutex mu;
  std::vector<libp2p::IdentifyInfo> events;
};

// A handler js adds after connecting goes out through js's own identify-push
// service and reaches our subscribers as an update.
TEST_P(JsIdentify, HandlerJsAddsLaterReachesUsAsAnUpdate) {
  const std::string late = "/velkaris-test/late/1.0.0";
  ASSERT_FALSE(contains(lastEvent()->protocols, late));
  auto r = js->Command("handle", {{"protocol", late}}, 10s);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(testutil::WaitFor([&] { return contains(lastEvent()->protocols, late); }, 20s))
      << "no push from js reached our subscribers; js log:\n" << js->Log();
  auto ev = *lastEvent();
  EXPECT_TRUE(ev.update);
  EXPECT_EQ(ev.peer, js->Id());
  EXPECT_TRUE(contains(ev.protocols, kEcho));
  EXPECT_TRUE(host->Peerstore().SupportsProtocol(js->Id(), late));
}

// Before our side closed its half of a received push, js's second push on the
// connection was refused by js itself, and the 1001st stream of any kind by us.
TEST_P(JsIdentify, ThousandAndOnePushesFromJsAllSucceed) {
  const std::string extra = "/velkaris-test/pushed/1.0.0";
  auto before = host->IdentifyStats().pushesReceived;
  auto r = js->Command("push", {{"addr", ourAddr()}, {"count", 1001}, {"protocol", extra}}, 300s);
  ASSERT_TRUE(r) << r.error().Text() << "\njs log:\n" << js->Log();
  EXPECT_EQ(r->value("pushes", 0), 1001);
  EXPECT_TRUE(testutil::WaitFor([&] { return host->IdentifyStats().pushesReceived >= before + 1001; }, 20s))
      << host->IdentifyStats().pushesReceived - before;
  EXPECT_EQ(host->IdentifyStats().pushesRefused, 0u);
  EXPECT_TRUE(testutil::WaitFor([&] { return contains(lastEvent()->protocols, extra); }, 20s));

  // the connection still opens streams both ways
  auto echo = js->Command("echo", {{"addr", ourAddr()}, {"streams", 8}, {"bytes", 4096}}, 60s);
  EXPECT_TRUE(echo) << echo.error().Text();
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 30s);
  EXPECT_TRUE(host->Ping(ctx, js->Id())) << js->Log();
  EXPECT_EQ(host->ConnsToPeer(js->Id()).size(), 1u);
}

// js opens our signed record, and keeps our addresses as certified.
TEST_P(JsIdentify, JsVerifiesOurSignedRecord) {
  auto ev = jsIdentifiedUs([](const Json& e) { return !e.value("signedPeerRecord", Json()).is_null(); });
  ASSERT_TRUE(ev) << "js reported no verified record from us; log:\n" << js->Log();
  auto recordAddrs = ev->at("signedPeerRecord").value("addresses", std::vector<std::string>{});
  for (const auto& a : host->Addrs()) EXPECT_TRUE(contains(recordAddrs, a.ToString())) << a.ToString();
  EXPECT_NE(ev->at("signedPeerRecord").value("seq", "0"), "0");

  auto peer = js->Command("peer", {{"peerId", host->ID().ToString()}}, 10s);
  ASSERT_TRUE(peer) << peer.error().Text();
  EXPECT_TRUE(peer->value("hasRecord", false)) << peer->dump();
  ASSERT_FALSE(peer->at("addresses").empty()) << peer->dump();
  for (const auto& a : peer->at("addresses")) EXPECT_TRUE(a.value("isCertified", false)) << peer->dump();

  // a push of ours after a handler change carries the same record
  const std::string late = "/velkaris-test/ours-later/1.0.0";
  host->SetStreamHandler(late, serveEcho);
  auto pushed = jsIdentifiedUs([&](const Json& e) {
    return contains(e.value("protocols", std::vector<std::string>{}), late) &&
           !e.value("signedPeerRecord", Json()).is_null();
  });
  ASSERT_TRUE(pushed) << js->Log();
  EXPECT_EQ(pushed->at("signedPeerRecord").value("seq", ""), ev->at("signedPeerRecord").value("seq", "?"));
}

// We open js's signed record and use its addresses as certified.
TEST_P(JsIdentify, WeVerifyJsSignedRecord) {
  auto ev = *lastEvent();
  EXPECT_TRUE(ev.certifiedAddrs);
  EXPECT_TRUE(std::find(ev.listenAddrs.begin(), ev.listenAddrs.end(), js->Addrs().at(0)) != ev.listenAddrs.end())
      << js->Addrs().at(0).ToString();
  auto stored = host->Peerstore().PeerRecordOf(js->Id());
  ASSERT_TRUE(stored);
  auto opened = libp2p::OpenPeerRecord(stored->envelope, js->Id());
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(opened->addrs, ev.listenAddrs);
  EXPECT_EQ(host->IdentifyStats().badPeerRecords, 0u);
}

INSTANTIATE_TEST_SUITE_P(Dialer, JsIdentify, testing::Values(Dialer::Js, Dialer::Us),
                         [](const auto& info) { return info.param == Dialer::Js ? "JsDialsUs" : "WeDialJs"; });

// Our node and transport against a js device that starts serving hello only
// after the connection is up. The transport's own repair loop is slowed to an
// hour, so only the push can make it greet.
class LateHello : public testing::Test {
 protected:
  static constexpr char kKey[] = "5a1e0fd7c33b4e0aa6f1c2d3e4f50617";

  void SetUp() override {
    ASSERT_TRUE(inPrivateNetns()) << "interop tests open sockets: run them inside scripts/netns.sh";
    cfg.DeviceName = "late-hello";
    cfg.DataDir = home.Str();
    const std::string root = (home / "shared").string();
    testutil::WriteFile(std::filesystem::path(root) / "a.txt", "a\n");
    cfg.AddFolder(config::SyncFolder{kKey, "shared", root, false, false, true, {}});
    auto d = store::Open(home.Str());
    ASSERT_TRUE(d) << d.error().Text();
    db = std::move(*d);
    p2p::NodeOptions no;
    no.mdns = false;
    auto n = p2p::NewNode(0, std::nullopt, no);
    ASSERT_TRUE(n) << n.error().Text();
    node = std::move(*n);
    sync::EngineOptions eo;
    eo.Watch = false;
    eo.Settle = 0ms;
    eo.PeriodicSync = std::chrono::hours(1);
    auto e = sync::NewEngine(cfg, *db, node->IDText(), eo);
    ASSERT_TRUE(e) << e.error().Text();
    engine = std::move(*e);
    view = p2p::EngineAccessOf(*engine);
    p2p::TransportOptions to;
    to.healthInterval = std::chrono::hours(1);
    transport = p2p::NewTransport(*node, *view, cfg, to);
    transport->SetPulls(&pulls);
    ASSERT_TRUE(node->Start());
    ASSERT_TRUE(engine->Start());
    ASSERT_TRUE(transport->Start());
    ASSERT_TRUE(testutil::WaitFor([&] { return engine->FolderReady(kKey); }));
    auto js = JsPeer::StartScript("velkaris_proto_peer.mjs", {"--key", kKey, "--late-hello"});
    ASSERT_TRUE(js) << js.error().Text();
    peer = std::move(*js);
  }

  void TearDown() override {
    peer.reset();
    if (node) (void)node->Stop();
    if (engine) engine->Stop();
    transport.reset();
  }

  testutil::TempDir home;
  config::Config cfg;
  std::unique_ptr<store::DB> db;
  std::unique_ptr<p2p::Node> node;
  std::unique_ptr<sync::Engine> engine;
  std::unique_ptr<p2p::EngineAccess> view;
  p2p::testing::RecordingPulls pulls;
  std::unique_ptr<p2p::Transport> transport;
  std::unique_ptr<JsPeer> peer;

  // Connected to `peer`, which does not serve hello yet: once it does, its push
  // makes our transport greet it and learn the shared folder.
  void greetedOnPush();
};

TEST_F(LateHello, JsDialsUsAndIsGreetedOnItsPush) {
  auto dialed = peer->Command("dial", {{"addr", node->GetFullAddr()}});
  ASSERT_TRUE(dialed) << dialed.error().Text();
  greetedOnPush();
}

TEST_F(LateHello, WeDialJsAndGreetItOnItsPush) {
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 30s);
  auto s = node->Host().Connect(ctx, peer->Id(), peer->Addrs());
  ASSERT_TRUE(s) << s.error().Text() << "\njs log:\n" << peer->Log();
  greetedOnPush();
}

void LateHello::greetedOnPush() {
  const auto js = peer->Id();
  ASSERT_TRUE(testutil::WaitFor([&] { return !node->Host().Peerstore().Protocols(js).empty(); }, 20s));
  EXPECT_FALSE(node->Host().Peerstore().SupportsProtocol(js, wire::kHelloProtocol));

  auto served = peer->Command("serveHello", Json::object());
  ASSERT_TRUE(served) << served.error().Text();
  auto hello = peer->WaitEvent([](const Json& j) { return j.value("event", "") == "hello"; }, 30s);
  ASSERT_TRUE(hello) << "our transport never greeted; js log:\n" << peer->Log();
  EXPECT_EQ(hello->value("from", ""), node->IDText());
  EXPECT_TRUE(testutil::WaitFor([&] { return transport->sharesFolder(js.ToString(), kKey); }, 20s));
}

}  // namespace
}  // namespace velkaris::interop
