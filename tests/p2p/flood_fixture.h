// Floods of a raw hostile peer against a serving device, and what watches the
// process while one runs: shared by the flood tests and the flood benchmark.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libp2p/raw_peer.h"
#include "transport_fixture.h"

namespace velkaris::p2p::testing {

struct ProcStatus {
  int64_t rss = 0;  // bytes
  int threads = 0;
};

inline ProcStatus ReadStatus() {
  std::ifstream f("/proc/self/status");
  ProcStatus st;
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) st.rss = std::stoll(line.substr(6)) * 1024;
    if (line.rfind("Threads:", 0) == 0) st.threads = std::stoi(line.substr(8));
  }
  return st;
}

// Watches the process and the device's resource manager while a flood runs.
class Sampler {
 public:
  explicit Sampler(libp2p::ResourceManager& rm) : rm(rm), t([this] { run(); }) {}
  ~Sampler() { Stop(); }
  void Stop() {
    done = true;
    if (t.joinable()) t.join();
  }
  // read them once Stop() has returned
  int64_t maxRss = 0, maxMemory = 0, maxUnauthStreams = 0, maxTransientStreams = 0;
  int maxThreads = 0;

 private:
  void run() {
    using namespace std::chrono_literals;
    while (!done) {
      auto st = ReadStatus();
      maxRss = std::max(maxRss, st.rss);
      maxThreads = std::max(maxThreads, st.threads);
      maxMemory = std::max(maxMemory, rm.SystemUsage().memory);
      maxUnauthStreams = std::max(maxUnauthStreams, rm.UnauthenticatedUsage().streamsInbound);
      maxTransientStreams = std::max(maxTransientStreams, rm.TransientUsage().streamsInbound);
      std::this_thread::sleep_for(10ms);  // a sampling period, not a wait for anything
    }
  }
  libp2p::ResourceManager& rm;
  std::atomic<bool> done{false};
  std::thread t;
};

inline libp2p::Multiaddr LoopbackAddr(Device& dev) {
  for (const auto& a : dev.node->Addrs())
    if (a.IsLoopback()) return a;
  return dev.node->Addrs().at(0);
}

inline libp2p::Bytes FrameOf(const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  libp2p::Bytes out = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                       static_cast<uint8_t>(n)};
  libp2p::Append(out, libp2p::AsBytes(body));
  return out;
}

struct Flood {
  std::vector<std::unique_ptr<libp2p::testing::RawPeer>> peers;
  size_t resets() const {
    size_t n = 0;
    for (const auto& p : peers) n += p->Counts().resets;
    return n;
  }
};

using Blocks = std::vector<wire::FileTransferBlock>;

// One kind of flood: `peers` raw peers, each opening waves of `streams` streams.
struct FloodKind {
  const char* name;
  int peers;
  int streams;
  // one wave of a peer's streams
  std::function<void(Device&, libp2p::testing::RawPeer&, const Blocks&)> wave;
  // the device has answered every stream of the first wave it is going to answer now
  std::function<bool(Device&, Flood&)> saturated;

  // Connects the peers and opens the first wave of each.
  base::Status Start(Device& dev, Flood& f, const Blocks& blocks) const {
    for (int i = 0; i < peers; i++) {
      auto p = std::make_unique<libp2p::testing::RawPeer>();
      if (auto s = p->Connect(LoopbackAddr(dev), dev.node->ID()); !s) return s;
      wave(dev, *p, blocks);
      f.peers.push_back(std::move(p));
    }
    return base::Ok();
  }
};

// What a yamux stream may send before any grant.
inline constexpr size_t kInitialWindow = 256 * 1024;

// Hello streams from many identities that never finish their request.
inline FloodKind HelloFlood() {
  return {"hello streams from 50 identities", 50, 64,
          [](Device&, libp2p::testing::RawPeer& p, const Blocks&) {
            // a frame that claims 1 MiB, of which a little arrives
            libp2p::Bytes part = {0x00, 0x10, 0x00, 0x00};
            part.resize(part.size() + 1024, '{');
            for (int s = 0; s < 64; s++) p.Open(wire::kHelloProtocol, part);
          },
          [](Device&, Flood& f) {
            // each one reset, but for those the unauthenticated share still holds
            return f.resets() + 48 >= 50 * 64;
          }};
}

// Approved peers whose transfers of `file` in the folder of `key` are never granted window.
inline FloodKind StalledTransferFlood(const std::string& key, const std::string& file) {
  return {"3 approved peers x 64 stalled transfers", 3, 64,
          [key, file](Device& dev, libp2p::testing::RawPeer& p, const Blocks& blocks) {
            wire::FileTransferRequest req{folderid::Public(key), folderid::folderProof(key, p.IDText(), dev.id), file,
                                          blocks};
            auto frame = FrameOf(wire::EncodeMessage(wire::kTypeFileTransferRequest, wire::Encode(req)));
            for (int s = 0; s < 64; s++) p.Open(wire::kFileTransferProtocol, frame);
          },
          [](Device& dev, Flood& f) {
            // every transfer refused, stalled after what the window allowed, or
            // waiting for memory the stalled ones hold
            auto& rm = dev.node->Host().Resources();
            for (const auto& p : f.peers) {
              size_t held = rm.PeerUsage(p->ID()).streamsInbound;
              if (p->Counts().resets + held < 64 || p->Counts().received < kInitialWindow) return false;
            }
            return true;
          }};
}

// Ten thousand streams opened at once on one connection.
inline FloodKind StreamOpenFlood() {
  return {"10,000 stream opens", 1, 10000,
          [](Device&, libp2p::testing::RawPeer& p, const Blocks&) { p.OpenBare(10000); },
          // refused at once, or reset when their negotiation time is up
          [](Device&, Flood& f) { return f.resets() == 10000; }};
}

}  // namespace velkaris::p2p::testing
