// Memory given back after a burst: two real program processes, A shares a
// folder of N small files and a few large ones and B pulls it. Their resident
// sets are read once started (idle, nothing shared yet) and once both hold the
// folder and sit idle ("start" of the burst, which also shows what the first
// pull left); then A
// rewrites the large files and B pulls them again, a burst of block buffers,
// transfers and hashing that leaves no new rows behind. Each process's peak
// over the burst and its resident set while both idle afterwards are reported
// against its start, until it is back within 20% or the idle time is up. Run
// inside scripts/netns.sh:
//   rss_idle_bench [files=20000] [large-mib=64] [idle-s=60]
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "system/device.h"
#include "proc.h"
#include "testutil/testutil.h"

namespace fs = std::filesystem;
using velkaris::systest::Device;
using velkaris::systest::CountFiles;
using velkaris::systest::PidOf;
using velkaris::systest::StatusKb;
using namespace std::chrono_literals;

namespace {

// The resident set once it has held still for a few samples (start-up work over).
long SettledKb(pid_t pid) {
  long last = StatusKb(pid, "VmRSS:");
  for (int still = 0, i = 0; still < 4 && i < 60; ++i) {
    std::this_thread::sleep_for(500ms);
    const long now = StatusKb(pid, "VmRSS:");
    still = std::labs(now - last) < 256 ? still + 1 : 0;
    last = now;
  }
  return last;
}


// Large file i in generation g: every page starts with its own number, so no
// two blocks are alike (the block cache keeps blocks a pass wants twice).
std::string largeContent(size_t mib, size_t i, int g) {
  std::string c(mib << 20, static_cast<char>('a' + i + 4 * g));
  for (size_t at = 0; at < c.size(); at += 4096) {
    const uint64_t n = at >> 12;
    std::memcpy(&c[at], &n, sizeof n);
  }
  return c;
}

// Past the page number: the generation's fill shows in it.
bool holdsGeneration(const fs::path& p, size_t i, int g) {
  std::ifstream in(p, std::ios::binary);
  char c[16] = {};
  return in.read(c, sizeof c) && c[15] == static_cast<char>('a' + i + 4 * g);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t files = argc > 1 ? std::stoul(argv[1]) : 20000;
  const size_t largeMiB = argc > 2 ? std::stoul(argv[2]) : 64;
  const int idleSeconds = argc > 3 ? std::stoi(argv[3]) : 60;
  constexpr size_t kLarge = 4;
  velkaris::testutil::TempDir tmp;
  Device a(tmp.Path(), "a", 22511), b(tmp.Path(), "b", 22512);
  const fs::path dirA = tmp.Path() / "folderA", dirB = tmp.Path() / "folderB";
  for (size_t i = 0; i < files; i++) {
    std::string c(1024, 'x');
    const std::string tag = std::to_string(i) + ";";
    c.replace(0, tag.size(), tag);
    velkaris::testutil::WriteFile(dirA / ("d" + std::to_string(i / 1000)) / ("f" + std::to_string(i)), c);
  }
  for (size_t i = 0; i < kLarge; i++)
    velkaris::testutil::WriteFile(dirA / ("large" + std::to_string(i)), largeContent(largeMiB, i, 0));
  const size_t total = files + kLarge;
  if (!a.Start() || !b.Start()) return 1;
  const pid_t pa = PidOf(a), pb = PidOf(b);
  if (pa <= 0 || pb <= 0) return 1;
  const long bootA = SettledKb(pa), bootB = SettledKb(pb);
  const std::string key = a.Share(dirA);
  if (key.empty()) return 1;
  if (!b.Join(key, dirB) || !b.Dial(a)) return 1;
  size_t have = 0;
  for (const auto t = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - t < 20min;) {
    if ((have = CountFiles(dirB)) >= total) break;
    std::this_thread::sleep_for(500ms);
  }
  if (have < total) return 2;
  // the first pull's own trims included
  std::this_thread::sleep_for(25s);
  const long startA = SettledKb(pa), startB = SettledKb(pb);

  // The burst: new contents for the large files.
  for (pid_t p : {pa, pb}) std::ofstream("/proc/" + std::to_string(p) + "/clear_refs") << "5";
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < kLarge; i++)
    velkaris::testutil::WriteFile(dirA / ("large" + std::to_string(i)), largeContent(largeMiB, i, 1));
  long peakA = 0, peakB = 0;
  bool pulled = false;
  while (!pulled && std::chrono::steady_clock::now() - t0 < 10min) {
    peakA = std::max(peakA, StatusKb(pa, "VmHWM:"));
    peakB = std::max(peakB, StatusKb(pb, "VmHWM:"));
    pulled = true;
    for (size_t i = 0; i < kLarge; i++) pulled = pulled && holdsGeneration(dirB / ("large" + std::to_string(i)), i, 1);
    if (!pulled) std::this_thread::sleep_for(500ms);
  }
  const double pullSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  // Idle: nothing changes on either side any more.
  const auto idle0 = std::chrono::steady_clock::now();
  long idleA = 0, idleB = 0;
  double backA = -1, backB = -1;
  while (std::chrono::steady_clock::now() - idle0 < std::chrono::seconds(idleSeconds)) {
    peakA = std::max(peakA, StatusKb(pa, "VmHWM:"));
    peakB = std::max(peakB, StatusKb(pb, "VmHWM:"));
    idleA = StatusKb(pa, "VmRSS:");
    idleB = StatusKb(pb, "VmRSS:");
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - idle0).count();
    if (backA < 0 && idleA <= startA * 12 / 10) backA = t;
    if (backB < 0 && idleB <= startB * 12 / 10) backB = t;
    if (backA >= 0 && backB >= 0) break;
    std::this_thread::sleep_for(1s);
  }
  std::printf("files=%zu, burst: %zu x %zu MiB changed and pulled %s in %.1f s\n", files, kLarge, largeMiB,
              pulled ? "" : "(NOT all)", pullSecs);
  auto row = [](const char* who, long boot, long start, long peak, long idle, double back) {
    std::printf("%s: started %.1f MiB, holding the folder %.1f MiB (%.2fx), burst peak %.1f MiB (%.2fx), after idle "
                "%.1f MiB (%.2fx of holding, %.2fx of started)%s\n",
                who, boot / 1024.0, start / 1024.0, static_cast<double>(start) / boot, peak / 1024.0,
                static_cast<double>(peak) / start, idle / 1024.0, static_cast<double>(idle) / start,
                static_cast<double>(idle) / boot,
                back >= 0 ? (" back within 20% after " + std::to_string(static_cast<int>(back)) + " s idle").c_str()
                          : " NOT back within 20%");
  };
  row("sender   A", bootA, startA, peakA, idleA, backA);
  row("receiver B", bootB, startB, peakB, idleB, backB);
  // file-backed pages (the database's among them) count in the resident set too
  std::printf("after idle, anon/file MiB: A %.1f/%.1f, B %.1f/%.1f\n", StatusKb(pa, "RssAnon:") / 1024.0,
              StatusKb(pa, "RssFile:") / 1024.0, StatusKb(pb, "RssAnon:") / 1024.0, StatusKb(pb, "RssFile:") / 1024.0);
  a.Quit();
  b.Quit();
  return pulled ? 0 : 2;
}
