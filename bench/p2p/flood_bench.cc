// A serving device under each flood of a raw hostile peer of our own (hello
// streams from 50 identities; 3 approved peers with 64 stalled transfers each;
// 10,000 stream opens on one connection), against the same device idle in the
// same run:
//  rss      the process's peak RSS while the flood lasts, and its idle RSS;
//  threads  its peak thread count, less the raw peers' own (one each), over
//           the idle count;
//  pull     a well-behaved peer's pull of one large file (its blocks in one
//           transfer, every block checked) as a ratio to the same pull
//           without the flood (the faster of one before and one after it):
//           "held", while the flood's first wave holds what it holds; "kept
//           up", while each raw peer opens its next wave as soon as the
//           device has reset every stream of its last. The serving device, the
// well-behaved peer and the raw peers share this process, so the RSS figures
// are an upper bound for the device alone. Starts nodes: run it only inside
// scripts/netns.sh. The file lives in TMPDIR. Each flood runs in a child process
// of its own, so its idle and peak figures are its own. FLOOD_BENCH_TRACE=1
// prints the devices' log lines on stderr.
//   p2p_flood_bench [--mib=1024] [--only=hello,stalled,opens] [--limit-s=300]
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "block/block.h"
#include "p2p/flood_fixture.h"

using namespace velkaris;
using namespace velkaris::p2p::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";
const std::string kFile = "large.bin";
constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kBlock = 16 * kMiB;

struct Flags {
  int64_t mib = 1024;
  std::set<std::string> only;
  int limitSeconds = 300;
  bool wants(const std::string& s) const { return only.empty() || only.contains(s); }
};

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Polls until done() or the limit; false on the limit.
bool waitUntil(const std::function<bool()>& done, int limitSeconds) {
  const auto end = Clock::now() + std::chrono::seconds(limitSeconds);
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Writes a file of `mib` MiB that no block of repeats another, and its blocks.
Blocks writeFile(const fs::path& path, int64_t mib) {
  Blocks blocks;
  std::ofstream out(path, std::ios::binary);
  std::string buf;
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (int64_t off = 0; off < mib * kMiB; off += kBlock) {
    const int64_t n = std::min(kBlock, mib * kMiB - off);
    buf.resize(static_cast<size_t>(n));
    for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(buf.data() + i, &x, 8);
    }
    out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    blocks.push_back({off, n, block::HashBlock(buf)});
  }
  return blocks;
}

// The well-behaved peer pulls the whole file; its seconds, or a negative on failure.
double pull(Bare& honest, Device& dev, const Blocks& blocks, int limitSeconds) {
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(limitSeconds));
  wire::FileTransferRequest whole{folderid::Public(kKey), honest.Proof(kKey, dev.id), kFile, blocks};
  size_t got = 0;
  bool bad = false;
  const auto start = Clock::now();
  auto r = honest.protocol->RequestFileTransfer(ctx, dev.id, whole, [&](int i, wire::ReceivedBlock&& b) {
    if (b.Hash() != blocks[static_cast<size_t>(i)].Hash) bad = true;
    got++;
    return base::Ok();
  });
  const double s = secondsSince(start);
  if (!r) {
    std::fprintf(stderr, "  pull failed: %s\n", r.error().Text().c_str());
    return -1;
  }
  if (bad || got != blocks.size()) {
    std::fprintf(stderr, "  pull got %zu of %zu blocks%s\n", got, blocks.size(), bad ? ", some of them wrong" : "");
    return -1;
  }
  return s;
}

// Opens a raw peer's next wave once the device has reset every stream of its last.
class Sustain {
 public:
  Sustain(const FloodKind& kind, Device& dev, Flood& f, const Blocks& blocks, int limitSeconds)
      : t([&, limitSeconds] {
          std::vector<size_t> at(f.peers.size(), 0);  // resets when each peer's last wave opened
          const auto end = Clock::now() + std::chrono::seconds(limitSeconds);
          while (!done && Clock::now() < end && waves < 10000) {
            for (size_t i = 0; i < f.peers.size(); i++) {
              // a closed peer runs no more: a stream opened on it would wait for it forever
              if (f.peers[i]->Counts().closed) continue;
              const size_t r = f.peers[i]->Counts().resets;
              if (r - at[i] >= static_cast<size_t>(kind.streams)) {
                at[i] = r;
                kind.wave(dev, *f.peers[i], blocks);
                waves++;
              }
            }
            std::this_thread::sleep_for(20ms);  // a polling period
          }
        }) {}
  ~Sustain() { Stop(); }
  void Stop() {
    done = true;
    if (t.joinable()) t.join();
  }
  std::atomic<int> waves{0};

 private:
  std::atomic<bool> done{false};
  std::thread t;
};

struct Result {
  bool ok = false;       // every pull whole
  bool measured = false;  // the flood took hold
  ProcStatus idle;
  int64_t peakRss = 0, peakReserved = 0;
  int peakThreads = 0;  // less the raw peers' own
  double alone = 0, held = 0, flooded = 0;
  int waves = 0;
  int closed = 0;  // flood connections the device ended
};

Result run(const FloodKind& kind, const fs::path& source, const Blocks& blocks, const Flags& flags) {
  Result res;
  Device dev("server", Device::Fast(), QuietNode());
  const std::string dir = dev.AddFolder(kKey);
  fs::create_hard_link(source, fs::path(dir) / kFile);
  dev.Start();
  Bare honest;
  if (auto s = honest.ConnectTo(dev); !s) {
    std::fprintf(stderr, "  connect failed: %s\n", s.error().Text().c_str());
    return res;
  }
  const double before = pull(honest, dev, blocks, flags.limitSeconds);
  if (before < 0) return res;
  auto& rm = dev.node->Host().Resources();
  // the pool threads of the pull idle out before the idle figures
  waitUntil([&] { return rm.SystemUsage().memory == 0; }, 30);
  res.idle = ReadStatus();

  Flood f;
  {
    Sampler sample(rm);
    if (auto s = kind.Start(dev, f, blocks); !s) {
      std::fprintf(stderr, "  flood failed to start: %s\n", s.error().Text().c_str());
      return res;
    }
    if (!waitUntil([&] { return kind.saturated(dev, f); }, flags.limitSeconds)) {
      std::fprintf(stderr, "  TIMEOUT waiting for the flood to take hold (resets %zu)\n", f.resets());
      return res;
    }
    res.measured = true;
    res.held = pull(honest, dev, blocks, flags.limitSeconds);
    Sustain keep(kind, dev, f, blocks, flags.limitSeconds);
    res.flooded = pull(honest, dev, blocks, flags.limitSeconds);
    keep.Stop();
    res.waves = keep.waves;
    for (const auto& p : f.peers) res.closed += p->Counts().closed ? 1 : 0;
    sample.Stop();
    res.peakRss = sample.maxRss;
    res.peakThreads = sample.maxThreads - static_cast<int>(f.peers.size());
    res.peakReserved = sample.maxMemory;
  }
  f.peers.clear();
  waitUntil([&] { return rm.UnauthenticatedUsage() == libp2p::Usage{} && rm.TransientUsage() == libp2p::Usage{}; },
            flags.limitSeconds);
  const double after = pull(honest, dev, blocks, flags.limitSeconds);
  res.alone = after < 0 ? before : std::min(before, after);
  res.ok = after >= 0 && res.held >= 0 && res.flooded >= 0;
  return res;
}

// Prints a flood's figures; false when a pull failed or the flood never took hold.
bool report(const Result& r, const Flags& flags) {
  if (!r.measured) return false;
  const double rssMiB = static_cast<double>(r.peakRss) / kMiB;
  const double ratioThreads = static_cast<double>(r.peakThreads) / r.idle.threads;
  std::printf("  rss      idle %.1f MiB, peak %.1f MiB (target <= 256): %s\n", static_cast<double>(r.idle.rss) / kMiB,
              rssMiB, rssMiB <= 256 ? "met" : "MISSED");
  std::printf("  threads  idle %d, peak %d, %.2fx idle (target <= 2x): %s\n", r.idle.threads, r.peakThreads,
              ratioThreads, ratioThreads <= 2 ? "met" : "MISSED");
  std::printf("  reserved peak %.1f MiB by the resource manager; %d waves kept the flood up; %d of its connections closed\n",
              static_cast<double>(r.peakReserved) / kMiB, r.waves, r.closed);
  std::printf("  pull     alone %.2f s (%.0f MiB/s)\n", r.alone, static_cast<double>(flags.mib) / r.alone);
  for (const auto& [what, secs] : {std::pair{"held", r.held}, std::pair{"kept up", r.flooded}}) {
    if (secs < 0) {
      std::printf("           flood %s: FAILED (target >= 0.8): MISSED\n", what);
      continue;
    }
    const double ratio = r.alone / secs;
    std::printf("           flood %s %.2f s (%.0f MiB/s): %.2fx (target >= 0.8): %s\n", what, secs,
                static_cast<double>(flags.mib) / secs, ratio, ratio >= 0.8 ? "met" : "MISSED");
  }
  std::fflush(stdout);
  return r.ok;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("--mib=", 0) == 0) {
      flags.mib = std::stoll(a.substr(6));
    } else if (a.rfind("--limit-s=", 0) == 0) {
      flags.limitSeconds = std::stoi(a.substr(10));
    } else if (a.rfind("--only=", 0) == 0) {
      std::stringstream ss(a.substr(7));
      for (std::string s; std::getline(ss, s, ',');) flags.only.insert(s);
    } else {
      std::fprintf(stderr, "usage: %s [--mib=1024] [--only=hello,stalled,opens] [--limit-s=300]\n", argv[0]);
      return 2;
    }
  }
  if (flags.mib < 1) {
    std::fprintf(stderr, "--mib must be at least 1\n");
    return 2;
  }
  if (!InPrivateNetns()) {
    std::fprintf(stderr, "starts nodes: run it inside scripts/netns.sh\n");
    return 2;
  }
  // the allocator as the program sets it up, so that RSS means what it means there
  ::mallopt(M_ARENA_MAX, 2);
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);

  testutil::TempDir tmp;
  const fs::path source = tmp / kFile;
  const Blocks blocks = writeFile(source, flags.mib);
  std::printf("file: %lld MiB in %zu blocks\n", static_cast<long long>(flags.mib), blocks.size());

  const std::pair<std::string, FloodKind> kinds[] = {
      {"hello", HelloFlood()}, {"stalled", StalledTransferFlood(kKey, kFile)}, {"opens", StreamOpenFlood()}};
  int failed = 0;
  for (const auto& [tag, kind] : kinds) {
    if (!flags.wants(tag)) continue;
    std::printf("%s (%s)\n", kind.name, tag.c_str());
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
      if (!std::getenv("FLOOD_BENCH_TRACE")) base::SetLogSink([](std::string_view) {});
      std::_Exit(report(run(kind, source, blocks, flags), flags) ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::printf("  FAILED\n");
      failed++;
    }
    std::fflush(stdout);
  }
  return failed ? 1 : 0;
}
