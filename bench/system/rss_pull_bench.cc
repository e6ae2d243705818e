// Two real program processes: A shares a folder of N small files, B joins and
// pulls it. Samples each process's VmHWM/VmRSS from /proc until B holds every
// file, then prints the peaks. Run inside scripts/netns.sh:
//   rss_pull_bench [files=30000] [size=1024] [pause-s=0]
// RSS_PULL_TRACE=1 prints each sample (time, files arrived, both processes' RSS).
// pause-s waits after start-up with the pids printed, to attach a profiler.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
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

int main(int argc, char** argv) {
  const size_t files = argc > 1 ? std::stoul(argv[1]) : 30000;
  const size_t size = argc > 2 ? std::stoul(argv[2]) : 1024;
  velkaris::testutil::TempDir tmp;
  Device a(tmp.Path(), "a", 22501), b(tmp.Path(), "b", 22502);
  const fs::path dirA = tmp.Path() / "folderA", dirB = tmp.Path() / "folderB";
  std::string content(size, 'x');
  for (size_t i = 0; i < files; i++) {
    const fs::path p = dirA / ("d" + std::to_string(i / 1000)) / ("f" + std::to_string(i));
    // distinct contents so no block is shared between files
    std::string c = content;
    const std::string tag = std::to_string(i) + ";";
    c.replace(0, std::min(tag.size(), c.size()), tag.substr(0, c.size()));
    velkaris::testutil::WriteFile(p, c);
  }
  if (!a.Start() || !b.Start()) return 1;
  if (PidOf(a) <= 0 || PidOf(b) <= 0) return 1;
  const pid_t pa = PidOf(a), pb = PidOf(b);
  if (argc > 3) {
    std::printf("sender pid %d, receiver pid %d\n", pa, pb);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(std::stoi(argv[3])));
  }
  const auto t0 = std::chrono::steady_clock::now();
  const std::string key = a.Share(dirA);
  if (key.empty()) return 1;
  if (!b.Join(key, dirB) || !b.Dial(a)) return 1;
  // RSS_PULL_TRACE=1: one line per sample, to see when the peak comes.
  const bool trace = std::getenv("RSS_PULL_TRACE") != nullptr;
  long hwmA = 0, hwmB = 0, rssA = 0, rssB = 0;
  size_t have = 0;
  const auto limit = std::chrono::minutes(30);
  while (std::chrono::steady_clock::now() - t0 < limit) {
    hwmA = std::max(hwmA, StatusKb(pa, "VmHWM:"));
    hwmB = std::max(hwmB, StatusKb(pb, "VmHWM:"));
    rssA = StatusKb(pa, "VmRSS:");
    rssB = StatusKb(pb, "VmRSS:");
    have = CountFiles(dirB);
    if (trace)
      std::printf("%6.1f s  files %7zu  A %6.1f MiB  B %6.1f MiB\n",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), have,
                  rssA / 1024.0, rssB / 1024.0);
    if (have >= files) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // a few seconds more: the end of the pass (index writes, sending the vector) counts too
  for (int i = 0; i < 10; i++) {
    hwmA = std::max(hwmA, StatusKb(pa, "VmHWM:"));
    hwmB = std::max(hwmB, StatusKb(pb, "VmHWM:"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  rssA = StatusKb(pa, "VmRSS:");
  rssB = StatusKb(pb, "VmRSS:");
  // file-backed pages (the database's mapped pages among them) count in RSS too
  std::printf("after, anon/file/shmem MiB: A %.1f/%.1f/%.1f, B %.1f/%.1f/%.1f\n",
              StatusKb(pa, "RssAnon:") / 1024.0, StatusKb(pa, "RssFile:") / 1024.0,
              StatusKb(pa, "RssShmem:") / 1024.0, StatusKb(pb, "RssAnon:") / 1024.0,
              StatusKb(pb, "RssFile:") / 1024.0, StatusKb(pb, "RssShmem:") / 1024.0);
  std::printf("files=%zu size=%zu pulled=%zu seconds=%.1f\n", files, size, have, secs);
  std::printf("sender   A: peak %.1f MiB, after %.1f MiB\n", hwmA / 1024.0, rssA / 1024.0);
  std::printf("receiver B: peak %.1f MiB, after %.1f MiB\n", hwmB / 1024.0, rssB / 1024.0);
  a.Quit();
  b.Quit();
  return have >= files ? 0 : 2;
}
