// Two devices in one process on loopback pull a folder from each other; every
// figure is set against a baseline measured in the same run:
//  - one large file, join to identical: MiB/s over single-core SHA-256 MiB/s;
//  - a 1 MiB change in the middle of it: blocks fetched over blocks changed, and
//    the time from the scan to the identical file;
//  - many small files: time over a local `cp -a` of the same tree.
// Starts nodes: run it only inside scripts/netns.sh.
//   pull_bench [large MiB = 256] [small files = 2000]
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "base/log.h"
#include "block/block.h"
#include "config/config.h"
#include "p2p/engine_access.h"
#include "p2p/node.h"
#include "p2p/syncrun.h"
#include "p2p/transport.h"
#include "store/store.h"
#include "sync/engine.h"

using namespace velkaris;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kKey = "0badc0de112233445566778899aabbcc";

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Device {
  fs::path home;
  config::Config cfg;
  std::unique_ptr<store::DB> db;
  std::unique_ptr<p2p::Node> node;
  std::unique_ptr<sync::Engine> engine;
  std::unique_ptr<p2p::EngineAccess> view;
  std::unique_ptr<p2p::Transport> transport;
  std::unique_ptr<p2p::Puller> puller;
  std::string root;

  explicit Device(const fs::path& dir) : home(dir) {
    fs::create_directories(home);
    cfg.DeviceName = home.filename().string();
    cfg.DataDir = home.string();
    root = (home / "f").string();
    fs::create_directories(root);
    cfg.AddFolder(config::SyncFolder{kKey, "f", root, false, false, true, {}});
    db = std::move(*store::Open(home.string()));
    p2p::NodeOptions no;
    no.mdns = false;
    node = std::move(*p2p::NewNode(0, std::nullopt, no));
    sync::EngineOptions eo;
    eo.Watch = false;
    eo.Settle = 0ms;
    engine = std::move(*sync::NewEngine(cfg, *db, node->IDText(), eo));
    view = p2p::EngineAccessOf(*engine);
    transport = p2p::NewTransport(*node, *view, cfg);
    puller = std::make_unique<p2p::Puller>(*transport, *engine);
  }
  ~Device() {
    engine->Stop();
    (void)node->Stop();
    transport.reset();
  }
  void Start() {
    (void)node->Start();
    (void)engine->Start();
    (void)transport->Start();
    while (!engine->FolderReady(kKey)) std::this_thread::sleep_for(10ms);
  }
};

std::string fileHash(const std::string& path) {
  auto m = block::NewManager(block::ComputeBlockSize(static_cast<int64_t>(fs::file_size(path))));
  auto fb = m->SplitFile(path);
  return fb ? fb->FileHash : "";
}

// Pulls until the predicate holds; the pass is driven here so the periodic
// timer's 10 s does not count.
template <class Pred>
double pullUntil(Device& b, Device& a, Pred done, Clock::time_point start) {
  while (!done()) {
    (void)b.puller->SyncWithPeer(a.node->IDText(), kKey);
    if (done()) break;
    std::this_thread::sleep_for(5ms);
  }
  return secondsSince(start);
}

void writeRandom(const std::string& path, int64_t size, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> buf(1 << 17);
  for (int64_t done = 0; done < size;) {
    for (auto& x : buf) x = rng();
    int64_t n = std::min<int64_t>(size - done, static_cast<int64_t>(buf.size() * 8));
    out.write(reinterpret_cast<const char*>(buf.data()), n);
    done += n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t largeMiB = argc > 1 ? std::atoll(argv[1]) : 256;
  const int smallFiles = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int64_t large = largeMiB << 20;
  const fs::path base = fs::temp_directory_path() / ("pull-bench-" + std::to_string(::getpid()));

  std::mutex logMu;
  std::vector<std::string> downloads;
  base::SetLogSink([&](std::string_view m) {
    if (m.find("[DOWNLOAD]") != std::string_view::npos) {
      std::lock_guard lock(logMu);
      downloads.emplace_back(m);
    }
  });

  // Baseline: single-core SHA-256 over the same amount of data.
  std::vector<uint8_t> buf(8 << 20, 0x5a);
  auto t0 = Clock::now();
  for (int64_t done = 0; done < large; done += static_cast<int64_t>(buf.size())) (void)block::HashBlock(buf);
  const double shaMiBs = static_cast<double>(largeMiB) / secondsSince(t0);

  {
    Device a(base / "a1"), b(base / "b1");
    writeRandom(a.root + "/big.bin", large, 1);
    a.Start();
    b.Start();
    t0 = Clock::now();
    (void)a.node->ConnectToPeer(b.node->GetFullAddr());
    const std::string target = b.root + "/big.bin";
    double secs = pullUntil(b, a, [&] { return fs::exists(target); }, t0);
    const double mibs = static_cast<double>(largeMiB) / secs;
    const bool same = fileHash(target) == fileHash(a.root + "/big.bin");
    std::printf("large file %lld MiB, join to identical: %.2f s, %.1f MiB/s; SHA-256 %.1f MiB/s; ratio %.2fx%s\n",
                static_cast<long long>(largeMiB), secs, mibs, shaMiBs, mibs / shaMiBs, same ? "" : " (CONTENT DIFFERS)");

    // 1 MiB in the middle.
    {
      std::fstream f(a.root + "/big.bin", std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(large / 2);
      std::vector<char> change(1 << 20, 0x11);
      f.write(change.data(), static_cast<std::streamsize>(change.size()));
    }
    {
      std::lock_guard lock(logMu);
      downloads.clear();
    }
    t0 = Clock::now();
    a.engine->RescanFolder(kKey);
    const std::string want = fileHash(a.root + "/big.bin");
    const double scanned = secondsSince(t0);
    secs = pullUntil(b, a, [&] { return fileHash(target) == want; }, t0);
    const int64_t bs = block::ComputeBlockSize(large);
    const int64_t changedBlocks = ((large / 2 + (1 << 20) - 1) / bs) - (large / 2 / bs) + 1;
    int fetched = -1;
    {
      std::lock_guard lock(logMu);
      std::regex re("to_fetch=(\\d+)");
      std::smatch m;
      for (const auto& l : downloads)
        if (std::regex_search(l, m, re)) fetched = std::stoi(m[1]);
    }
    std::printf("1 MiB change in the middle: %d block(s) of %lld MiB fetched for %lld changed: ratio %.2fx; "
                "write to identical %.2f s (of which the sender's scan and hash %.2f s)\n",
                fetched, static_cast<long long>(bs >> 20), static_cast<long long>(changedBlocks),
                static_cast<double>(fetched) / static_cast<double>(changedBlocks), secs, scanned);
  }

  {
    Device a(base / "a2"), b(base / "b2");
    std::string content(10 * 1024, 'x');
    for (int i = 0; i < smallFiles; ++i) {
      const fs::path p = fs::path(a.root) / ("d" + std::to_string(i % 50)) / ("f" + std::to_string(i));
      fs::create_directories(p.parent_path());
      content[0] = static_cast<char>(i);
      std::ofstream(p, std::ios::binary) << content;
    }
    t0 = Clock::now();
    const std::string cmd = "cp -a '" + a.root + "' '" + (base / "copy").string() + "'";
    if (std::system(cmd.c_str()) != 0) std::printf("cp failed\n");
    const double cpSecs = secondsSince(t0);
    a.Start();
    b.Start();
    t0 = Clock::now();
    (void)a.node->ConnectToPeer(b.node->GetFullAddr());
    auto count = [&] {
      auto st = b.engine->GetMetaStore()->GetFolderStats(kKey);
      return st ? st->Files : 0;
    };
    const double secs = pullUntil(b, a, [&] { return count() >= smallFiles; }, t0);
    std::printf("%d files of 10 KiB: %.2f s; cp -a %.3f s; ratio %.1fx\n", smallFiles, secs, cpSecs, secs / cpSecs);
  }
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM")) std::printf("peak RSS of this process (both devices): %s\n", line.c_str() + 6);
  base::SetLogSink(nullptr);
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
