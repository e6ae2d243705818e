// A change inside a large file: two devices in one process on loopback join a
// file, then 1 MiB of it is overwritten on the first and the second pulls the
// change, once with block deltas off (the changed block travels whole) and once
// with them on, and rsync moves the same change between two local directories
// (--no-whole-file, bytes from its --stats), all in one run. Reported: bytes
// through the loopback interface (the private namespace carries nothing else;
// index exchanges and announcements included) and the time from the write to
// the identical file, with the ratios between them.
// Starts nodes: run it only inside scripts/netns.sh. The folders live in TMPDIR.
// DELTA_BENCH_TRACE=1 prints every log line with the seconds since start on stderr.
//   p2p_delta_bench [--large-mib=1024] [--change-kib=1024] [--limit-s=600]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "devices.h"
#include "block/block.h"
#include "config/config.h"
#include "p2p/delta.h"
#include "p2p/engine_access.h"
#include "p2p/node.h"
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
using bench::writeRandom;

struct Flags {
  int64_t largeMiB = 1024;
  int64_t changeKiB = 1024;
  int limitSeconds = 600;
};

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool waitUntil(const std::function<bool()>& done, int limitSeconds) {
  const auto end = Clock::now() + std::chrono::seconds(limitSeconds);
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The change: random bytes (so nothing compresses) over the middle of the file.
void change(const std::string& path, int64_t at, int64_t size) {
  std::mt19937_64 rng(99);
  std::vector<char> bytes(static_cast<size_t>(size));
  for (auto& c : bytes) c = static_cast<char>(rng());
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(at);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool sameFile(const std::string& x, const std::string& y) {
  std::ifstream a(x, std::ios::binary), b(y, std::ios::binary);
  std::vector<char> p(1 << 20), q(1 << 20);
  while (a && b) {
    a.read(p.data(), static_cast<std::streamsize>(p.size()));
    b.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (a.gcount() != b.gcount() || !std::equal(p.begin(), p.begin() + a.gcount(), q.begin())) return false;
  }
  return !a && !b;
}

struct outcome {
  int64_t bytes = -1;
  double seconds = 0;
  bool same = false;
};

outcome pullChange(const Flags& f, const fs::path& dir, bool deltas, const std::string& rsyncCopy) {
  outcome out;
  const int64_t large = f.largeMiB << 20;
  p2p::TransportOptions to;
  to.protocol.deltas = deltas;
  Device a(dir / "a", false, to), b(dir / "b", false, to);
  const std::string src = a.root + "/big.bin", dst = b.root + "/big.bin";
  writeRandom(src, large, 1);
  if (!rsyncCopy.empty()) fs::copy_file(src, rsyncCopy);
  ::sync();
  a.Start();
  b.Start();
  (void)a.node->ConnectToPeer(b.node->GetFullAddr());
  if (!waitUntil([&] { const auto h = a.RowHash("big.bin"); return !h.empty() && b.RowHash("big.bin") == h; },
                 f.limitSeconds)) {
    std::printf("  join: TIMEOUT\n");
    return out;
  }
  ::sync();
  // the join's follow-up passes and announcements settle first
  std::this_thread::sleep_for(3s);
  const int64_t before = loopbackBytes();
  const auto t0 = Clock::now();
  change(src, large / 2, f.changeKiB << 10);
  a.engine->RescanFolder(kKey);
  const std::string want = a.RowHash("big.bin");
  if (!waitUntil([&] { return b.RowHash("big.bin") == want; }, f.limitSeconds)) {
    std::printf("  change: TIMEOUT\n");
    return out;
  }
  out.seconds = secondsSince(t0);
  std::this_thread::sleep_for(3s);  // b's announcement and a's look at b's index
  out.bytes = loopbackBytes() - before;
  out.same = sameFile(src, dst);
  return out;
}

struct rsyncOutcome {
  int64_t bytes = -1;
  double seconds = 0;
};

rsyncOutcome rsyncChange(const std::string& changed, const std::string& old) {
  rsyncOutcome out;
  const auto t0 = Clock::now();
  const std::string cmd = "rsync --no-whole-file --inplace --stats '" + changed + "' '" + old + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[512];
  int64_t sent = -1, received = -1;
  while (std::fgets(line, sizeof line, p)) {
    std::string l = line;
    std::erase(l, ',');
    long long v = 0;
    if (std::sscanf(l.c_str(), "Total bytes sent: %lld", &v) == 1) sent = v;
    if (std::sscanf(l.c_str(), "Total bytes received: %lld", &v) == 1) received = v;
  }
  if (::pclose(p) != 0 || sent < 0 || received < 0) return out;
  out.seconds = secondsSince(t0);
  out.bytes = sent + received;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--large-mib="))
      f.largeMiB = std::atoll(a.c_str() + 12);
    else if (a.starts_with("--change-kib="))
      f.changeKiB = std::atoll(a.c_str() + 13);
    else if (a.starts_with("--limit-s="))
      f.limitSeconds = std::atoi(a.c_str() + 10);
    else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  static const bool trace = std::getenv("DELTA_BENCH_TRACE") != nullptr;
  static const auto start = Clock::now();
  base::SetLogSink([](std::string_view m) {
    if (trace) std::fprintf(stderr, "%8.3f %.*s\n", secondsSince(start), static_cast<int>(m.size()), m.data());
  });
  const char* tmp = std::getenv("TMPDIR");
  const fs::path base = fs::path(tmp && *tmp ? tmp : "/tmp") / ("delta_bench." + std::to_string(::getpid()));
  std::error_code ec;
  const std::string rsyncOld = (base / "rsync-old.bin").string();
  fs::create_directories(base);
  const outcome whole = pullChange(f, base / "whole", false, rsyncOld);
  std::string changedCopy;
  {
    // rsync gets the very same change, from a copy of the changed file
    changedCopy = (base / "rsync-new.bin").string();
    fs::copy_file(base / "whole" / "a" / "f" / "big.bin", changedCopy, ec);
  }
  fs::remove_all(base / "whole", ec);
  const outcome withDelta = pullChange(f, base / "delta", true, "");
  fs::remove_all(base / "delta", ec);
  ::sync();
  const rsyncOutcome rs = rsyncChange(changedCopy, rsyncOld);
  fs::remove_all(base, ec);

  const int64_t changed = f.changeKiB << 10;
  const int64_t large = f.largeMiB << 20;
  const int64_t bs = block::ComputeBlockSize(large);
  const int64_t signatures = bs / p2p::delta::kWindow * static_cast<int64_t>(p2p::delta::kSignatureSize);
  auto mib = [](int64_t b) { return static_cast<double>(b) / (1 << 20); };
  std::printf("delta: %lld KiB changed in a %lld MiB file (blocks of %lld MiB)\n", static_cast<long long>(f.changeKiB),
              static_cast<long long>(f.largeMiB), static_cast<long long>(bs >> 20));
  std::printf("  whole blocks: %.2f MiB on the wire, %.2f s%s\n", mib(whole.bytes), whole.seconds,
              whole.same ? "" : " CONTENT DIFFERS");
  std::printf("  deltas:       %.2f MiB on the wire, %.2f s%s\n", mib(withDelta.bytes), withDelta.seconds,
              withDelta.same ? "" : " CONTENT DIFFERS");
  std::printf("  rsync:        %.2f MiB (--stats sent + received), %.2f s\n", mib(rs.bytes), rs.seconds);
  std::printf("  deltas over whole blocks: bytes %.3f, time %.2f\n",
              static_cast<double>(withDelta.bytes) / static_cast<double>(whole.bytes), withDelta.seconds / whole.seconds);
  std::printf("  deltas over rsync: bytes %.2f, time %.2f\n",
              static_cast<double>(withDelta.bytes) / static_cast<double>(rs.bytes), withDelta.seconds / rs.seconds);
  std::printf("  deltas over the changed bytes plus one block's signatures (%.2f MiB): %.2f (target <= 1.3); "
              "%.2f MiB in all (target <= 2.5)\n",
              mib(changed + signatures), static_cast<double>(withDelta.bytes) / static_cast<double>(changed + signatures),
              mib(withDelta.bytes));
  return 0;
}
