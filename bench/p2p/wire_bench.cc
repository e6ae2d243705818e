// Bandwidth limits and the bytes a join puts on the wire; two devices in one
// process on loopback, every figure against a baseline from the same run:
//  limit  one file pulled under a download limit with the LAN exemption off: the
//         rate reached over the limit (target within 5%);
//  off    the cost of the limiter when no limit is set: a join of small files
//         with the limiter off, against the same join less what its takes cost
//         (each take timed alone), i.e. as if it were not built in (target ~1);
//  join   many 1 KiB files, join to identical: plain index answers and one
//         request per file, compressed index answers, and compressed answers
//         with small files many to a request: bytes through the loopback
//         interface (the private namespace carries nothing else) over the
//         dataset's bytes, and each time over the first's.
// Each scenario runs in a child process of its own. Starts nodes: run it only
// inside scripts/netns.sh. The folders live in TMPDIR.
//   p2p_wire_bench [--only=limit,off,join] [--rate-mb=10] [--seconds=30] [--files=100000]
//                  [--limit-s=600]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "base/log.h"
#include "devices.h"
#include "config/config.h"
#include "p2p/engine_access.h"
#include "p2p/node.h"
#include "p2p/ratelimit.h"
#include "p2p/transport.h"
#include "pull/syncrun.h"
#include "store/store.h"
#include "sync/engine.h"

using namespace velkaris;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::Device;
using bench::kKey;
using bench::loopbackBytes;

p2p::TransportOptions transportOptions(bool compressIndex, bool batchFiles) {
  p2p::TransportOptions to;
  to.protocol.compressIndex = compressIndex;
  to.protocol.batchFiles = batchFiles;
  return to;
}

struct Flags {
  std::set<std::string> only;
  double rateMB = 10;
  int seconds = 30;
  int files = 100000;
  int limitSeconds = 600;
  bool wants(const std::string& s) const { return only.empty() || only.contains(s); }
};

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool waitUntil(const std::function<bool()>& done, int limitSeconds, std::chrono::milliseconds every = 20ms) {
  const auto end = Clock::now() + std::chrono::seconds(limitSeconds);
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

void writeTree(const std::string& root, int n, size_t size) {
  std::mt19937_64 rng(7);
  std::string content(size, '\0');
  for (int i = 0; i < n; ++i) {
    const fs::path p = fs::path(root) / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i));
    if (i < 100) fs::create_directories(p.parent_path());
    for (auto& c : content) c = static_cast<char>(rng());
    std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  }
}

void limit(const Flags& f, const fs::path& base) {
  const int64_t rate = static_cast<int64_t>(f.rateMB * 1e6);
  const int64_t size = rate * f.seconds;
  Device a(base / "a", false, transportOptions(true, true)), b(base / "b", false, transportOptions(true, true));
  {
    std::mt19937_64 rng(3);
    std::ofstream out(fs::path(a.root) / "big.bin", std::ios::binary);
    std::vector<uint64_t> buf(1 << 17);
    for (int64_t done = 0; done < size;) {
      for (auto& x : buf) x = rng();
      const int64_t n = std::min<int64_t>(size - done, static_cast<int64_t>(buf.size() * 8));
      out.write(reinterpret_cast<const char*>(buf.data()), n);
      done += n;
    }
  }
  // loopback is a LAN: the limit would not apply
  b.transport->Limits()->SetLanTest({});
  b.transport->Limits()->SetRates(0, rate);
  a.Start();
  b.Start();
  const auto t0 = Clock::now();
  (void)a.node->ConnectToPeer(b.node->GetFullAddr());
  const std::string there = (fs::path(b.root) / "big.bin").string();
  if (!waitUntil([&] { return b.Files() >= 1; }, f.limitSeconds, 5ms)) {
    std::printf("limit: TIMEOUT\n");
    return;
  }
  const double secs = secondsSince(t0);
  const double got = static_cast<double>(size) / secs;
  std::printf("limit: %lld bytes under a download limit of %.1f MB/s in %.2f s: %.3f MB/s, ratio %.3f "
              "(target 0.95..1.05); tokens taken %lld\n",
              static_cast<long long>(size), f.rateMB, secs, got / 1e6, got / static_cast<double>(rate),
              static_cast<long long>(b.transport->Limits()->DownloadBucket().Reserved()));
}

// What one take costs when no limit is set, and what calling nothing costs.
double takeNanos(bool limiter) {
  p2p::Bandwidth bw(0, 0);
  bw.SetLanTest([](const std::string&) { return false; });
  const std::string peer = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";
  auto ctx = base::Context::Background();
  constexpr int kN = 20000000;
  volatile int64_t sink = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < kN; ++i) {
    if (limiter) {
      auto s = bw.Upload(ctx, peer, 1024);
      sink = sink + (s ? 1 : 0);
    } else {
      sink = sink + 1;
    }
  }
  return secondsSince(t0) * 1e9 / kN;
}

void off(const Flags& f, const fs::path& base) {
  const int n = std::max(1000, f.files / 5);
  Device a(base / "a", false, transportOptions(true, true)), b(base / "b", false, transportOptions(true, true));
  writeTree(a.root, n, 1024);
  a.Start();
  b.Start();
  const auto t0 = Clock::now();
  (void)a.node->ConnectToPeer(b.node->GetFullAddr());
  if (!waitUntil([&] { return b.Files() >= n; }, f.limitSeconds)) {
    std::printf("off: TIMEOUT\n");
    return;
  }
  const double secs = secondsSince(t0);
  const double with = takeNanos(true), without = takeNanos(false);
  // one take on each side per file
  const double cost = 2.0 * n * std::max(0.0, with - without) * 1e-9;
  std::printf("off: %d files of 1 KiB joined in %.3f s with the limiter off; a take without a limit costs "
              "%.2f ns (an empty loop %.2f ns), %.6f s over the join: ratio %.5f to the join without it "
              "(target ~1)\n",
              n, secs, with, without, cost, secs / (secs - cost));
}

void join(const Flags& f, const fs::path& base) {
  struct mode {
    const char* name;
    bool compress, batch;
  };
  double firstSecs = 0, firstRatio = 0;
  for (const mode m : {mode{"plain index answers, a request per file", false, false},
                       mode{"compressed index answers, a request per file", true, false},
                       mode{"compressed index answers, small files batched", true, true}}) {
    const fs::path dir = base / (std::string(m.compress ? "z" : "plain") + (m.batch ? "b" : ""));
    Device a(dir / "a", false, transportOptions(m.compress, m.batch)),
        b(dir / "b", false, transportOptions(m.compress, m.batch));
    writeTree(a.root, f.files, 1024);
    // neither the tree's nor the previous mode's write-back competes with the join
    ::sync();
    a.Start();
    b.Start();
    const int64_t dataset = a.Bytes();
    const int64_t before = loopbackBytes();
    const auto t0 = Clock::now();
    (void)a.node->ConnectToPeer(b.node->GetFullAddr());
    if (!waitUntil([&] { return b.Files() >= f.files; }, f.limitSeconds)) {
      std::printf("join: TIMEOUT\n");
      return;
    }
    const double secs = secondsSince(t0);
    // the passes after the last file (b's announcement, a's pull of b's index)
    std::this_thread::sleep_for(3s);
    const int64_t wire = loopbackBytes() - before;
    const double ratio = static_cast<double>(wire) / static_cast<double>(dataset);
    if (firstSecs == 0) {
      firstSecs = secs;
      firstRatio = ratio;
    }
    std::printf("join, %s: %d files of 1 KiB (%lld bytes) in %.2f s, %lld bytes through loopback: "
                "ratio %.2f to the dataset (target <= 1.3); %.2f of the first's bytes, %.2f of its time\n",
                m.name, f.files, static_cast<long long>(dataset), secs, static_cast<long long>(wire), ratio,
                ratio / firstRatio, secs / firstSecs);
    std::fflush(stdout);
  }
}

void isolated(const std::function<void()>& fn) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    base::SetLogSink([](std::string_view) {});
    fn();
    std::fflush(stdout);
    base::SetLogSink(nullptr);
    std::_Exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("  (scenario ended abnormally: %d)\n", status);
}

}  // namespace

int main(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto val = [&](const char* k) -> const char* {
      const std::string p = std::string(k) + "=";
      return a.starts_with(p) ? argv[i] + p.size() : nullptr;
    };
    if (auto v = val("--only")) {
      std::string s = v;
      for (size_t at = 0; at <= s.size();) {
        const size_t comma = std::min(s.find(',', at), s.size());
        f.only.insert(s.substr(at, comma - at));
        at = comma + 1;
      }
    } else if (auto v = val("--rate-mb")) {
      f.rateMB = std::atof(v);
    } else if (auto v = val("--seconds")) {
      f.seconds = std::atoi(v);
    } else if (auto v = val("--files")) {
      f.files = std::atoi(v);
    } else if (auto v = val("--limit-s")) {
      f.limitSeconds = std::atoi(v);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  const char* tmp = std::getenv("TMPDIR");
  const fs::path base = fs::path(tmp && *tmp ? tmp : "/tmp") / ("wire_bench." + std::to_string(::getpid()));
  std::error_code ec;
  if (f.wants("limit")) isolated([&] { limit(f, base / "limit"); });
  fs::remove_all(base / "limit", ec);
  if (f.wants("off")) isolated([&] { off(f, base / "off"); });
  fs::remove_all(base / "off", ec);
  if (f.wants("join")) isolated([&] { join(f, base / "join"); });
  fs::remove_all(base, ec);
  return 0;
}
