// A real device on loopback: engine, node, transport and puller sharing one
// folder; Start() brings it up.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "p2p/engine_access.h"
#include "p2p/transport_fixture.h"
#include "pull/syncrun.h"
#include "store/store.h"
#include "sync/engine.h"
#include "testutil/testutil.h"

namespace velkaris::pull::net {

inline const std::string kFolderKey = "0badc0de112233445566778899aabbcc";

struct PeerOptions {
  std::string root;         // the folder's root; empty: "f" in the device's home
  bool autoAccept = true;   // the folder takes in devices that offer it
  std::optional<std::chrono::milliseconds> healthInterval;  // none: the transport's default
  bool deltas = true;       // block deltas offered and asked for
  bool batchFiles = true;   // small files many to a request
};

struct NetPeer {
  testutil::TempDir home;
  config::Config cfg;
  std::unique_ptr<store::DB> db;
  std::unique_ptr<p2p::Node> node;
  std::unique_ptr<sync::Engine> engine;
  std::unique_ptr<p2p::EngineAccess> view;
  std::unique_ptr<p2p::Transport> transport;
  std::unique_ptr<Puller> puller;
  std::string root, id;

  explicit NetPeer(const std::string& name, PeerOptions o = {}) : root(std::move(o.root)) {
    using namespace std::chrono_literals;
    cfg.DeviceName = name;
    cfg.DataDir = home.Str();
    if (root.empty()) root = (home / "f").string();
    std::filesystem::create_directories(root);
    cfg.AddFolder(config::SyncFolder{kFolderKey, "f", root, false, false, o.autoAccept, {}});
    auto d = store::Open(home.Str());
    EXPECT_TRUE(d);
    db = std::move(*d);
    auto n = p2p::NewNode(0, std::nullopt, p2p::testing::QuietNode());
    EXPECT_TRUE(n);
    node = std::move(*n);
    id = node->IDText();
    sync::EngineOptions eo;
    eo.Watch = false;
    eo.Settle = 0ms;
    eo.PeriodicSync = 24h;  // tests drive every pass themselves
    auto e = sync::NewEngine(cfg, *db, id, eo);
    EXPECT_TRUE(e);
    engine = std::move(*e);
    view = p2p::EngineAccessOf(*engine);
    p2p::TransportOptions to;
    if (o.healthInterval) to.healthInterval = *o.healthInterval;
    to.protocol.deltas = o.deltas;
    to.protocol.batchFiles = o.batchFiles;
    transport = p2p::NewTransport(*node, *view, cfg, to);
    puller = std::make_unique<Puller>(*transport, *engine, cfg);
  }
  ~NetPeer() {
    engine->Stop();
    (void)node->Stop();
    transport.reset();
  }
  NetPeer(const NetPeer&) = delete;
  NetPeer& operator=(const NetPeer&) = delete;

  void Start() {
    ASSERT_TRUE(node->Start());
    ASSERT_TRUE(engine->Start());
    ASSERT_TRUE(transport->Start());
    ASSERT_TRUE(testutil::WaitFor([&] { return engine->FolderReady(kFolderKey); }));
  }
  std::filesystem::path P(const std::string& rel) const { return std::filesystem::path(root) / rel; }
};

}  // namespace velkaris::pull::net
