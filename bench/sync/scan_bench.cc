// Folder scans against baselines measured in the same run, on data sets made here
// and deleted afterwards:
//   T1  10,000 files of 10 KiB in 100 directories
//   T2  one 1 GiB file
//   T3  100,000 files of 1 KiB in 1,000 directories
//   T4  2,000 files of 512 KiB in 20 directories (only with --sets naming it)
// Baselines: single-core OpenSSL SHA-256 over bytes in memory (for T2), and a bare
// stat walk, `find DIR -printf '%s %T@\n' > /dev/null` (for T1 and T3). Every scan
// runs in a child process with a fresh database, so its peak RSS is its own. The
// page cache is warm (the data was just written and walked), so the numbers are
// about CPU and the store, not the disk.
//
// The data is flushed to disk before anything is timed, so no write-back competes
// with the scans; each scan is the best of --rounds runs, each with a new database.
//
//   scan_bench [DIR] [--sets=T1,T2,T3] [--rounds=3] [--full-sync]
//     --full-sync  also scans T1 with every commit flushed to disk
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "block/block.h"
#include "platform/fsinfo.h"
#include "store/store.h"
#include "sync/scanner.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Rng {
  uint64_t x = 0x9e3779b97f4a7c15ull;
  void fill(std::vector<uint8_t>& buf) {
    for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      for (int b = 0; b < 8; ++b) buf[i + b] = static_cast<uint8_t>(x >> (8 * b));
    }
  }
};

bool writeAll(const std::string& path, const uint8_t* data, size_t n) {
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, data, n) == static_cast<ssize_t>(n);
  return ::close(fd) == 0 && ok;
}

// dirs directories of files each, every file `size` bytes of its own content.
bool makeTree(const std::string& root, int dirs, int files, int64_t size) {
  Rng rng;
  std::vector<uint8_t> buf(static_cast<size_t>(size));
  for (int d = 0; d < dirs; d++) {
    std::string dir = root + "/d" + std::to_string(d);
    fs::create_directories(dir);
    for (int f = 0; f < files; f++) {
      rng.fill(buf);
      if (!writeAll(dir + "/f" + std::to_string(f) + ".dat", buf.data(), buf.size())) return false;
    }
  }
  return true;
}

bool makeBigFile(const std::string& path, int64_t size) {
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  Rng rng;
  std::vector<uint8_t> buf(16 * kMiB);
  for (int64_t off = 0; off < size; off += static_cast<int64_t>(buf.size())) {
    rng.fill(buf);
    if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) {
      ::close(fd);
      return false;
    }
  }
  return ::close(fd) == 0;
}

// Single-core SHA-256 over 1 GiB in memory, bytes per second.
double sha256Rate() {
  std::vector<uint8_t> buf(16 * kMiB);
  Rng rng;
  rng.fill(buf);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  double best = 0;
  for (int round = 0; round < 3; round++) {
    auto start = Clock::now();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (int i = 0; i < 64; i++) EVP_DigestUpdate(ctx, buf.data(), buf.size());
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    best = std::max(best, 1024.0 * kMiB / seconds(Clock::now() - start));
  }
  return best;
}

// The bare stat walk, best of three (the first also warms the caches).
double findSeconds(const std::string& dir) {
  std::string cmd = "find '" + dir + "' -printf '%s %T@\\n' > /dev/null";
  double best = 1e9;
  for (int i = 0; i < 3; i++) {
    auto start = Clock::now();
    if (std::system(cmd.c_str()) != 0) return -1;
    best = std::min(best, seconds(Clock::now() - start));
  }
  return best;
}

struct ScanTimes {
  double cold = -1;
  double rescan = -1;
  double listRows = -1;  // the store's ListFiles alone, part of every scan
  int64_t recorded = 0;
  long peakRssKiB = 0;
  bool ok = false;
};

// Runs the scans in a child so the peak RSS is the scan's alone.
ScanTimes scanInChild(const std::string& work, const std::string& folder, bool fullSync,
                      int hashers = 0) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ScanTimes t;
    std::string dataDir = work + "/data-" + std::to_string(::getpid());
    int logFd = ::open((work + "/scan.log").c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
    velkaris::base::SetLogFd(logFd);
    auto db = velkaris::store::Open(dataDir, {.FullSync = fullSync});
    if (db) {
      auto meta = velkaris::store::NewMetadataStore(**db);
      velkaris::block::Manager blocks(1 << 20);
      velkaris::sync::Scanner scanner(meta.get(), &blocks, "BENCHKEY");
      scanner.SetSettleTime(std::chrono::nanoseconds::zero());  // the data was just written
      scanner.SetHashers(hashers);
      auto start = Clock::now();
      auto r = scanner.ScanFolder("bench0000000000000000000000000000", folder);
      t.cold = seconds(Clock::now() - start);
      if (r && r->Pending == 0) {
        t.recorded = r->FilesNew;
        start = Clock::now();
        auto again = scanner.ScanFolder("bench0000000000000000000000000000", folder);
        t.rescan = seconds(Clock::now() - start);
        t.ok = again && !again->Changed();
        start = Clock::now();
        auto rows = meta->ListFiles("bench0000000000000000000000000000");
        t.listRows = seconds(Clock::now() - start);
      } else {
        std::fprintf(stderr, "scan failed: %s\n", r ? "items left pending" : r.error().Text().c_str());
      }
      (void)(*db)->Close();
    }
    fs::remove_all(dataDir);
    [[maybe_unused]] ssize_t n = ::write(fds[1], &t, sizeof t);
    ::_exit(0);
  }
  ::close(fds[1]);
  ScanTimes t;
  if (::read(fds[0], &t, sizeof t) != sizeof t) t.ok = false;
  ::close(fds[0]);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  t.peakRssKiB = ru.ru_maxrss;
  return t;
}

ScanTimes bestOf(int rounds, const std::string& work, const std::string& folder, bool fullSync,
                 int hashers = 0) {
  ScanTimes best;
  for (int i = 0; i < rounds; i++) {
    ScanTimes t = scanInChild(work, folder, fullSync, hashers);
    if (!t.ok) return t;
    if (!best.ok || t.cold < best.cold) {
      long rss = std::max(best.peakRssKiB, t.peakRssKiB);
      double rescan = best.ok ? std::min(best.rescan, t.rescan) : t.rescan;
      best = t;
      best.peakRssKiB = rss;
      best.rescan = rescan;
    } else {
      best.rescan = std::min(best.rescan, t.rescan);
      best.peakRssKiB = std::max(best.peakRssKiB, t.peakRssKiB);
    }
  }
  return best;
}

// Reads a file once so that its pages are cached.
void warm(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<uint8_t> buf(16 * kMiB);
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
}

// Walks the tree and hashes every file as the scan does, without the store: what
// the scan would cost if writing rows were free.
double hashWalkSeconds(const std::string& root) {
  velkaris::block::Manager blocks(1 << 20);
  auto start = Clock::now();
  std::vector<std::string> stack{root};
  while (!stack.empty()) {
    std::string dir = stack.back();
    stack.pop_back();
    auto listing = velkaris::platform::ReadDir(dir, true);
    if (!listing) return -1;
    for (const auto& e : *listing) {
      std::string p = dir + "/" + e.Name;
      if (e.Kind == velkaris::platform::FileKind::Directory) {
        stack.push_back(p);
      } else if (!blocks.SplitFile(p)) {
        return -1;
      }
    }
  }
  return seconds(Clock::now() - start);
}

void line(const char* what, double value, const char* unit, double ratio, const char* target) {
  std::printf("  %-44s %12.1f %-8s ratio %6.3f  (target %s)\n", what, value, unit, ratio, target);
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  std::string sets = "T1,T2,T3";
  std::string argsets;
  bool fullSync = false;
  int rounds = 3;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("--rounds=", 0) == 0) {
      rounds = std::max(1, std::atoi(a.c_str() + 9));
    } else if (a.rfind("--sets=", 0) == 0) {
      sets = argsets = a.substr(7);
    } else if (a == "--full-sync") {
      fullSync = true;
    } else {
      base = a;
    }
  }
  std::string work = base + "/velkaris-scan-bench-" + std::to_string(::getpid());
  fs::create_directories(work);
  std::printf("scan_bench in %s\n", work.c_str());
  int failures = 0;

  if (sets.find("T2") != std::string::npos) {
    std::string dir = work + "/T2";
    fs::create_directories(dir);
    if (!makeBigFile(dir + "/big.bin", 1024 * kMiB)) return std::fprintf(stderr, "write T2 failed\n"), 1;
    ::sync();
    warm(dir + "/big.bin");
    double sha = sha256Rate();
    ScanTimes t = bestOf(rounds, work, dir, false);
    double rate = 1024.0 * kMiB / t.cold;
    std::printf("T2: one 1 GiB file\n");
    line("OpenSSL SHA-256, one core", sha / 1e6, "MB/s", 1.0, "baseline");
    line("cold scan", rate / 1e6, "MB/s", rate / sha, ">= 0.85");
    std::printf("  peak RSS %.1f MiB\n", t.peakRssKiB / 1024.0);
    failures += !t.ok;
    fs::remove_all(dir);
  }

  struct Tree {
    const char* name;
    int dirs, files;
    int64_t size;
  };
  // T4 (only when asked for): files large enough that hashing, not the store,
  // sets the pace, to show the scan's hashing threads against its own thread.
  const Tree trees[] = {{"T1", 100, 100, 10 * kKiB}, {"T3", 1000, 100, 1 * kKiB},
                        {"T4", 20, 100, 512 * kKiB}};
  for (const auto& tr : trees) {
    if (sets.find(tr.name) == std::string::npos) continue;
    if (std::string(tr.name) == "T4" && argsets.empty()) continue;
    std::string dir = work + "/" + tr.name;
    if (!makeTree(dir, tr.dirs, tr.files, tr.size)) return std::fprintf(stderr, "write %s failed\n", tr.name), 1;
    ::sync();
    double n = static_cast<double>(tr.dirs) * tr.files;
    double find = findSeconds(dir);
    double hashOnly = hashWalkSeconds(dir);
    ScanTimes t = bestOf(rounds, work, dir, false);
    ScanTimes one = bestOf(rounds, work, dir, false, 1);
    std::printf("%s: %d files of %lld KiB in %d directories\n", tr.name, tr.dirs * tr.files,
                static_cast<long long>(tr.size / kKiB), tr.dirs);
    line("bare stat walk (find)", n / find, "files/s", 1.0, "baseline");
    line("walk and hash, no store", n / hashOnly, "files/s", find / hashOnly, "-");
    line("cold scan", n / t.cold, "files/s", find / t.cold, ">= 0.06");
    line("cold scan, files hashed on the scan's thread", n / one.cold, "files/s", find / one.cold, "-");
    line("rescan, nothing changed (time / find time)", t.rescan * 1000, "ms", t.rescan / find, "<= 3");
    std::printf("  of which the store's listing of rows: %.1f ms\n", t.listRows * 1000);
    std::printf("  store share of the cold scan: %.0f%%\n", 100.0 * (t.cold - hashOnly) / t.cold);
    std::printf("  peak RSS %.1f MiB%s\n", t.peakRssKiB / 1024.0,
                std::string(tr.name) == "T3" ? "  (target < 120 MiB)" : "");
    failures += !t.ok || t.recorded != tr.dirs * tr.files + tr.dirs;
    failures += !one.ok || one.recorded != t.recorded;
    if (fullSync && std::string(tr.name) == "T1") {
      ScanTimes f = scanInChild(work, dir, true);
      line("cold scan, every commit flushed", n / f.cold, "files/s", find / f.cold, "-");
      failures += !f.ok;
    }
    fs::remove_all(dir);
  }

  fs::remove_all(work);
  if (failures) std::fprintf(stderr, "%d scan(s) did not record the data set as expected\n", failures);
  return failures ? 1 : 0;
}
