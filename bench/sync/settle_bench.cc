// Edit to scan commit: one small file rewritten in a watched folder of an engine
// with the production timers (500 ms debounce, 2 s settle time), timed from the
// write until the engine reports the folder's index updated, which is when the
// transport announces it to peers. Reported against the 2.5 s floor of waiting
// out the debounce and the settle time.
//
//   settle_bench [DIR] [--edits=15]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "config/config.h"
#include "store/store.h"
#include "sync/engine.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kOldFloor = 2.5;  // seconds: debounce plus settle time
const std::string kFolder = "be0c1a55e771e0000000000000000000";

struct Updates {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  Clock::time_point last;
  void note() {
    std::lock_guard lock(mu);
    count++;
    last = Clock::now();
    cv.notify_all();
  }
  // The moment of the update after `seen`, or none within the limit.
  std::optional<Clock::time_point> after(int seen, std::chrono::seconds limit) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return count > seen; })) return std::nullopt;
    return last;
  }
};

bool writeFile(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  int edits = 15;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("--edits=", 0) == 0)
      edits = std::max(1, std::atoi(a.c_str() + 8));
    else
      base = a;
  }
  std::string work = base + "/velkaris-settle-bench-" + std::to_string(::getpid());
  std::string root = work + "/folder";
  fs::create_directories(root);
  int logFd = ::open((work + "/bench.log").c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
  velkaris::base::SetLogFd(logFd);

  auto cfg = velkaris::config::DefaultConfig();
  cfg->DataDir = work + "/data";
  velkaris::config::SyncFolder f;
  f.ID = kFolder;
  f.Label = "bench";
  f.Path = root;
  cfg->AddFolder(f);
  auto db = velkaris::store::Open(cfg->DataDir);
  if (!db) return std::fprintf(stderr, "open store: %s\n", db.error().Text().c_str()), 1;
  auto engine = velkaris::sync::NewEngine(*cfg, **db, "12D3KooWBenchBenchBenchBenchBenchBenchBenchBench01");
  if (!engine) return std::fprintf(stderr, "engine: %s\n", engine.error().Text().c_str()), 1;
  Updates updates;
  std::mutex readyMu;
  std::condition_variable readyCv;
  bool ready = false;
  (*engine)->OnIndexUpdate = [&](const std::string&) { updates.note(); };
  (*engine)->OnFolderReady = [&](const std::string&) {
    std::lock_guard lock(readyMu);
    ready = true;
    readyCv.notify_all();
  };
  if (auto s = (*engine)->Start(); !s) return std::fprintf(stderr, "start: %s\n", s.error().Text().c_str()), 1;
  {
    std::unique_lock lock(readyMu);
    if (!readyCv.wait_for(lock, std::chrono::seconds(30), [&] { return ready; }))
      return std::fprintf(stderr, "folder never became ready\n"), 1;
  }

  std::vector<double> took;
  int failures = 0;
  for (int i = 0; i < edits; i++) {
    int seen;
    {
      std::lock_guard lock(updates.mu);
      seen = updates.count;
    }
    std::string content = "edit number " + std::to_string(i) + " of a small document\n";
    auto start = Clock::now();
    if (!writeFile(root + "/doc.txt", content)) return std::fprintf(stderr, "write failed\n"), 1;
    auto at = updates.after(seen, std::chrono::seconds(20));
    if (!at) {
      failures++;
      std::fprintf(stderr, "edit %d: no index update within 20 s\n", i);
      continue;
    }
    took.push_back(std::chrono::duration<double>(*at - start).count());
    // Apart enough that one edit's scans are over before the next.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  (*engine)->Stop();
  fs::remove_all(work);
  if (took.empty()) return 1;
  std::sort(took.begin(), took.end());
  double median = took[took.size() / 2];
  std::printf("edit to scan commit, one small file, watcher on, default timers (%zu edits)\n", took.size());
  std::printf("  old floor (debounce + settle time)  %8.3f s   ratio 1.000  (baseline)\n", kOldFloor);
  std::printf("  median                              %8.3f s   ratio %5.3f\n", median, median / kOldFloor);
  std::printf("  fastest / slowest                   %8.3f s / %.3f s\n", took.front(), took.back());
  return failures ? 1 : 0;
}
