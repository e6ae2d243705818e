// Devices of the pull benchmarks: each its own home, store, node, engine,
// transport and puller on one shared folder, all in the bench's process.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "p2p/engine_access.h"
#include "p2p/node.h"
#include "p2p/transport.h"
#include "pull/syncrun.h"
#include "store/store.h"
#include "sync/engine.h"

namespace velkaris::bench {

inline const std::string kKey = "0badc0de112233445566778899aabbcc";

struct Device {
  std::filesystem::path home;
  config::Config cfg;
  std::unique_ptr<store::DB> db;
  std::unique_ptr<p2p::Node> node;
  std::unique_ptr<sync::Engine> engine;
  std::unique_ptr<p2p::EngineAccess> view;
  std::unique_ptr<p2p::Transport> transport;
  std::unique_ptr<pull::Puller> puller;
  std::string root;

  // watch: the program's own engine settings (watcher, settle time); otherwise
  // no watcher and no settle time, as for a tree written long ago.
  Device(const std::filesystem::path& dir, bool watch, p2p::TransportOptions to = {}) : home(dir) {
    using namespace std::chrono_literals;
    std::filesystem::create_directories(home);
    cfg.DeviceName = home.filename().string();
    cfg.DataDir = home.string();
    root = (home / "f").string();
    std::filesystem::create_directories(root);
    cfg.AddFolder(config::SyncFolder{kKey, "f", root, false, false, true, {}});
    db = std::move(*store::Open(home.string()));
    p2p::NodeOptions no;
    no.mdns = false;
    node = std::move(*p2p::NewNode(0, std::nullopt, no));
    sync::EngineOptions eo;
    if (!watch) {
      eo.Watch = false;
      eo.Settle = 0ms;
    }
    engine = std::move(*sync::NewEngine(cfg, *db, node->IDText(), eo));
    view = p2p::EngineAccessOf(*engine);
    transport = p2p::NewTransport(*node, *view, cfg, to);
    puller = std::make_unique<pull::Puller>(*transport, *engine, cfg);
  }
  ~Device() {
    engine->Stop();
    (void)node->Stop();
    transport.reset();
  }
  void Start() {
    using namespace std::chrono_literals;
    (void)node->Start();
    (void)engine->Start();
    (void)transport->Start();
    while (!engine->FolderReady(kKey)) std::this_thread::sleep_for(10ms);
  }
  int64_t Files() {
    auto st = engine->GetMetaStore()->GetFolderStats(kKey);
    return st ? st->Files : 0;
  }
  int64_t Bytes() {
    auto st = engine->GetMetaStore()->GetFolderStats(kKey);
    return st ? st->Bytes : 0;
  }
  std::string RowHash(const std::string& rel) {
    auto row = engine->GetMetaStore()->GetFile(kKey, rel);
    return row && *row && !(*row)->Deleted ? (*row)->BlockHash : "";
  }
};

// `size` bytes from a generator seeded with `seed`.
inline void writeRandom(const std::string& path, int64_t size, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> buf(1 << 17);
  for (int64_t done = 0; done < size;) {
    for (auto& x : buf) x = rng();
    const int64_t n = std::min<int64_t>(size - done, static_cast<int64_t>(buf.size() * 8));
    out.write(reinterpret_cast<const char*>(buf.data()), n);
    done += n;
  }
}

// What the loopback interface of this network namespace has sent (procfs shows
// the reader's namespace; sysfs the one it was mounted in).
inline int64_t loopbackBytes() {
  std::ifstream in("/proc/net/dev");
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name != "lo") continue;
    std::istringstream fields(line.substr(colon + 1));
    int64_t v[9] = {};
    for (auto& x : v) fields >> x;
    return v[8];  // transmitted bytes
  }
  return 0;
}

}  // namespace velkaris::bench
