// Two devices in one process on loopback pull a folder from each other; every
// figure is set against a baseline measured in the same run:
//  t2     one large file, join to identical: MiB/s over single-core SHA-256 MiB/s;
//  delta  a 1 MiB change in the middle of that file: bytes fetched over the bytes
//         of the changed blocks, and the time from the write to the identical file;
//  t1     many 10 KiB files, join to identical: time over `rsync -a` of the tree;
//  t3     many 1 KiB files, the same, and the peak RSS of the process;
//  edit   one small file edited with the watcher on and default timers: time
//         until the other device holds it.
// Each scenario runs in a child process of its own, so its peak RSS is its own
// (both devices together: an upper bound for either). Passes are started by the
// devices themselves (meeting, announcements), as in the program.
// Starts nodes: run it only inside scripts/netns.sh. PULL_BENCH_TRACE=1 prints
// every log line with the seconds since start on stderr. The folders live in
// TMPDIR: TMPDIR=/dev/shm measures the transfer without the disk.
//   p2p_pull_bench [--only=t2,delta,t1,t3,edit] [--large-mib=1024] [--t1-files=10000]
//                  [--t3-files=100000] [--edits=3] [--limit-s=600]
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "devices.h"
#include "block/block.h"
#include "config/config.h"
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
using bench::writeRandom;

struct Flags {
  std::set<std::string> only;
  int64_t largeMiB = 1024;
  int t1Files = 10000;
  int t3Files = 100000;
  int edits = 3;
  int limitSeconds = 600;
  bool wants(const std::string& s) const { return only.empty() || only.contains(s); }
};

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Polls until done() or the limit; false on the limit.
bool waitUntil(const std::function<bool()>& done, int limitSeconds, std::chrono::milliseconds every = 5ms) {
  const auto end = Clock::now() + std::chrono::seconds(limitSeconds);
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

std::string fileHash(const std::string& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return "";
  auto m = block::NewManager(block::ComputeBlockSize(static_cast<int64_t>(size)));
  auto fb = m->SplitFile(path);
  return fb ? fb->FileHash : "";
}

// n files of `size` random bytes in 100 directories.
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

bool sameTree(const std::string& a, const std::string& b, int n) {
  for (int i = 0; i < n; ++i) {
    const std::string rel = "d" + std::to_string(i % 100) + "/f" + std::to_string(i);
    std::ifstream x(fs::path(a) / rel, std::ios::binary), y(fs::path(b) / rel, std::ios::binary);
    std::string sx((std::istreambuf_iterator<char>(x)), {}), sy((std::istreambuf_iterator<char>(y)), {});
    if (!y || sx != sy) return false;
  }
  return true;
}

std::string peakRSS() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) {
      long kb = std::atol(line.c_str() + 6);
      return base::Sprintf("%.1f MiB", static_cast<double>(kb) / 1024.0);
    }
  return "?";
}

double shaMiBs() {
  std::vector<uint8_t> buf(1 << 20, 0x5a);
  (void)block::HashBlock(buf);
  const auto t0 = Clock::now();
  int n = 0;
  while (secondsSince(t0) < 1.0) {
    for (int i = 0; i < 64; ++i) (void)block::HashBlock(buf);
    n += 64;
  }
  return static_cast<double>(n) / secondsSince(t0);
}

// Writing the same number of bytes to a new file on the same disk and flushing
// it: what the pulling side's disk allows at best.
double diskMiBs(const std::string& path, int64_t bytes) {
  std::vector<char> buf(16 << 20, 0x3c);
  const auto t0 = Clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  for (int64_t done = 0; done < bytes;) {
    const auto n = static_cast<size_t>(std::min<int64_t>(bytes - done, static_cast<int64_t>(buf.size())));
    if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) break;
    done += static_cast<int64_t>(n);
  }
  (void)::fdatasync(fd);
  ::close(fd);
  const double secs = secondsSince(t0);
  ::unlink(path.c_str());
  return static_cast<double>(bytes >> 20) / secs;
}

// The floor a safe receiver cannot go below on this disk: the same tree copied
// by 16 threads, each file written to a temporary name, flushed and renamed into
// place, with nothing else going on.
double flushedCopySeconds(const std::string& from, const std::string& to, int n) {
  fs::create_directories(fs::path(to) / "tmp");
  for (int d = 0; d < std::min(n, 100); ++d) fs::create_directories(fs::path(to) / ("d" + std::to_string(d)));
  std::atomic<int> next{0};
  const auto t0 = Clock::now();
  auto copy = [&] {
    std::vector<char> buf;
    for (int i = next++; i < n; i = next++) {
      const std::string rel = "d" + std::to_string(i % 100) + "/f" + std::to_string(i);
      std::ifstream in(fs::path(from) / rel, std::ios::binary);
      buf.assign(std::istreambuf_iterator<char>(in), {});
      const std::string tmp = (fs::path(to) / "tmp" / std::to_string(i)).string();
      int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) continue;
      const bool ok = ::write(fd, buf.data(), buf.size()) == static_cast<ssize_t>(buf.size()) && ::fdatasync(fd) == 0;
      ::close(fd);
      if (ok) (void)::rename(tmp.c_str(), (fs::path(to) / rel).c_str());
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) threads.emplace_back(copy);
  for (auto& t : threads) t.join();
  const double secs = secondsSince(t0);
  fs::remove_all(to);
  return secs;
}

double rsyncSeconds(const std::string& from, const std::string& to) {
  const auto t0 = Clock::now();
  const std::string cmd = "rsync -a '" + from + "/' '" + to + "/'";
  if (std::system(cmd.c_str()) != 0) {
    std::printf("  rsync failed\n");
    return 0;
  }
  return secondsSince(t0);
}

// The [DOWNLOAD] lines of the run, for the fetched block counts.
std::mutex logMu;
std::vector<std::string> downloads;
std::vector<std::string> summaries;
std::atomic<int64_t> received{0};  // files the pulling side has put in place

void captureLogs() {
  static const bool trace = std::getenv("PULL_BENCH_TRACE") != nullptr;
  static const auto start = Clock::now();
  base::SetLogSink([](std::string_view m) {
    if (trace) std::fprintf(stderr, "%8.3f %.*s\n", secondsSince(start), static_cast<int>(m.size()), m.data());
    if (m.find(": received (") != std::string_view::npos) ++received;
    std::lock_guard lock(logMu);
    if (m.find("[DOWNLOAD]") != std::string_view::npos) downloads.emplace_back(m);
    if (m.find(" to do, ") != std::string_view::npos ||
        (m.find(" failed") != std::string_view::npos && summaries.size() < 20))
      summaries.emplace_back(m);
  });
}

void printSummaries() {
  std::lock_guard lock(logMu);
  for (const auto& s : summaries) std::printf("    pass: %s\n", s.c_str());
  summaries.clear();
}

void largeFile(const Flags& f, const fs::path& base, double sha) {
  const int64_t large = f.largeMiB << 20;
  Device a(base / "a", false), b(base / "b", false);
  writeRandom(a.root + "/big.bin", large, 1);
  // A user's file is normally on disk already; its write-back would otherwise
  // compete with the baseline and with the pull.
  ::sync();
  const double disk = diskMiBs((base / "disk-baseline").string(), large);
  a.Start();
  b.Start();
  const std::string target = b.root + "/big.bin";
  auto t0 = Clock::now();
  (void)a.node->ConnectToPeer(b.node->GetFullAddr());
  if (!waitUntil([&] { return received >= 1 && b.Files() >= 1; }, f.limitSeconds)) {
    std::printf("t2: TIMEOUT\n");
    return;
  }
  double secs = secondsSince(t0);
  const double mibs = static_cast<double>(f.largeMiB) / secs;
  const bool same = fileHash(target) == fileHash(a.root + "/big.bin");
  if (f.wants("t2"))
    std::printf("t2: %lld MiB, join to identical %.2f s = %.1f MiB/s; SHA-256 %.1f MiB/s; ratio %.2f (target >= 0.65); "
                "writing and flushing the same bytes on this disk %.1f MiB/s, ratio %.2f%s\n",
                static_cast<long long>(f.largeMiB), secs, mibs, sha, mibs / sha, disk, mibs / disk,
                same ? "" : " CONTENT DIFFERS");
  printSummaries();
  if (!f.wants("delta")) return;

  // Let the join's follow-up passes and announcements settle first.
  std::this_thread::sleep_for(1s);
  {
    std::lock_guard lock(logMu);
    downloads.clear();
  }
  t0 = Clock::now();
  {
    std::fstream file(a.root + "/big.bin", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(large / 2);
    std::vector<char> change(1 << 20, 0x11);
    file.write(change.data(), static_cast<std::streamsize>(change.size()));
  }
  a.engine->RescanFolder(kKey);
  const double scanned = secondsSince(t0);
  const std::string want = a.RowHash("big.bin");
  if (!waitUntil([&] { return b.RowHash("big.bin") == want; }, f.limitSeconds)) {
    std::printf("delta: TIMEOUT\n");
    return;
  }
  secs = secondsSince(t0);
  const int64_t bs = block::ComputeBlockSize(large);
  const int64_t first = (large / 2) / bs, last = (large / 2 + (1 << 20) - 1) / bs;
  const int64_t changedBytes = (last - first + 1) * bs;
  int64_t fetched = 0, deltas = 0;
  {
    std::lock_guard lock(logMu);
    std::regex re("to_fetch=(\\d+)"), rd("deltas=(\\d+)");
    std::smatch m;
    for (const auto& l : downloads) {
      if (std::regex_search(l, m, re)) fetched += std::stoll(m[1]) * bs;
      if (std::regex_search(l, m, rd)) deltas += std::stoll(m[1]);
    }
  }
  const bool sameAfter = fileHash(target) == fileHash(a.root + "/big.bin");
  std::printf("delta: 1 MiB changed in the middle: %lld bytes fetched whole (%lld blocks rebuilt from deltas, "
              "bench/p2p/delta_bench measures their bytes) for %lld bytes of changed blocks, ratio %.2f "
              "(target <= 1.05); write to identical %.2f s (sender's rescan and hash %.2f s)%s\n",
              static_cast<long long>(fetched), static_cast<long long>(deltas), static_cast<long long>(changedBytes),
              static_cast<double>(fetched) / static_cast<double>(changedBytes), secs, scanned,
              sameAfter ? "" : " CONTENT DIFFERS");
  printSummaries();
}

void manyFiles(const Flags& f, const fs::path& base, const char* name, int n, size_t size) {
  Device a(base / "a", false), b(base / "b", false);
  writeTree(a.root, n, size);
  // The user's files are on disk already, and neither the baselines' copies nor
  // the pull should pay for another's write-back.
  ::sync();
  const double rsync = rsyncSeconds(a.root, (base / "rsync").string());
  fs::remove_all(base / "rsync");
  ::sync();
  const double flushed = flushedCopySeconds(a.root, (base / "flushed").string(), n);
  ::sync();
  a.Start();
  b.Start();
  const auto t0 = Clock::now();
  (void)a.node->ConnectToPeer(b.node->GetFullAddr());
  // Counting rows would cost the pulling side a scan of the table each time.
  if (!waitUntil([&] { return received >= n && b.Files() >= n; }, f.limitSeconds)) {
    std::printf("%s: TIMEOUT with %lld of %d files\n", name, static_cast<long long>(b.Files()), n);
    return;
  }
  const double secs = secondsSince(t0);
  const bool same = sameTree(a.root, b.root, n);
  std::printf("%s: %d files of %zu bytes, join to identical %.2f s; rsync -a %.2f s; ratio %.1f (target <= 6); "
              "copying them with a flush before each rename, 16 threads, %.2f s, ratio %.2f; "
              "peak RSS of the process with both devices %s%s\n",
              name, n, size, secs, rsync, secs / rsync, flushed, secs / flushed, peakRSS().c_str(),
              same ? "" : " CONTENT DIFFERS");
  printSummaries();
}

void edits(const Flags& f, const fs::path& base) {
  Device a(base / "a", true), b(base / "b", true);
  a.Start();
  b.Start();
  (void)a.node->ConnectToPeer(b.node->GetFullAddr());
  (void)waitUntil([&] { return a.transport->sharesFolder(b.node->IDText(), kKey); }, 30);
  std::this_thread::sleep_for(3s);  // first passes and the watchers' start-up are over
  std::vector<double> got;
  for (int i = 0; i < f.edits; ++i) {
    const std::string rel = "note" + std::to_string(i) + ".txt";
    const std::string content = "edit number " + std::to_string(i);
    const auto t0 = Clock::now();
    std::ofstream(fs::path(a.root) / rel, std::ios::binary) << content;
    const std::string there = (fs::path(b.root) / rel).string();
    if (!waitUntil(
            [&] {
              std::ifstream in(there, std::ios::binary);
              std::string s((std::istreambuf_iterator<char>(in)), {});
              return in && s == content;
            },
            f.limitSeconds, 1ms)) {
      std::printf("edit: TIMEOUT\n");
      return;
    }
    got.push_back(secondsSince(t0));
    std::this_thread::sleep_for(1s);
  }
  std::sort(got.begin(), got.end());
  std::string all;
  for (double g : got) all += base::Sprintf(" %.2f", g);
  std::printf("edit: one small file, watcher on, default timers: edit to peer median %.2f s (each:%s); "
              "target <= 3.5 s, floor 0.5 s debounce + 2 s settle\n",
              got[got.size() / 2], all.c_str());
}

// Runs fn in a child process of its own, so the scenario's memory is its own.
void isolated(const std::function<void()>& fn) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    captureLogs();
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
    std::string a = argv[i];
    auto val = [&](const char* k) -> const char* {
      const std::string p = std::string(k) + "=";
      return a.starts_with(p) ? argv[i] + p.size() : nullptr;
    };
    if (auto v = val("--only")) {
      std::string s = v;
      for (size_t at = 0; at <= s.size();) {
        size_t comma = s.find(',', at);
        if (comma == std::string::npos) comma = s.size();
        f.only.insert(s.substr(at, comma - at));
        at = comma + 1;
      }
    } else if (auto v = val("--large-mib")) {
      f.largeMiB = std::atoll(v);
    } else if (auto v = val("--t1-files")) {
      f.t1Files = std::atoi(v);
    } else if (auto v = val("--t3-files")) {
      f.t3Files = std::atoi(v);
    } else if (auto v = val("--edits")) {
      f.edits = std::max(1, std::atoi(v));
    } else if (auto v = val("--limit-s")) {
      f.limitSeconds = std::atoi(v);
    } else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  const fs::path base = fs::temp_directory_path() / ("pull-bench-" + std::to_string(::getpid()));
  // No thread may run before the forks below.
  const double sha = shaMiBs();
  std::printf("baseline: single-core OpenSSL SHA-256 %.1f MiB/s (1 MiB buffers)\n", sha);
  std::error_code ec;
  if (f.wants("t2") || f.wants("delta")) {
    isolated([&] { largeFile(f, base / "large", sha); });
    fs::remove_all(base / "large", ec);
  }
  if (f.wants("t1")) {
    isolated([&] { manyFiles(f, base / "t1", "t1", f.t1Files, 10 * 1024); });
    fs::remove_all(base / "t1", ec);
  }
  if (f.wants("t3")) {
    isolated([&] { manyFiles(f, base / "t3", "t3", f.t3Files, 1024); });
    fs::remove_all(base / "t3", ec);
  }
  if (f.wants("edit")) {
    isolated([&] { edits(f, base / "edit"); });
    fs::remove_all(base / "edit", ec);
  }
  fs::remove_all(base, ec);
  return 0;
}
