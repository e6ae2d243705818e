// Edit to peer with two real program processes on loopback: A shares a folder,
// B joins it; then one small file is written on A again and again, each time
// timed until B's copy holds the new bytes. Default timers, watchers on. Run
// inside scripts/netns.sh:
//   edit_peer_bench [edits=9]
// Reported against the 2.5 s that the debounce and the settle time alone took
// before a written file could be recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "system/device.h"
#include "testutil/testutil.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velkaris::systest::Device;

namespace {

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

bool waitFor(const std::function<bool()>& pred, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

}  // namespace

int main(int argc, char** argv) {
  const int edits = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  velkaris::testutil::TempDir tmp;
  Device a(tmp.Path(), "a", 22511), b(tmp.Path(), "b", 22512);
  const fs::path dirA = tmp.Path() / "folderA", dirB = tmp.Path() / "folderB";
  velkaris::testutil::WriteFile(dirA / "start.txt", "there from the start");
  if (!a.Start() || !b.Start()) return 1;
  const std::string key = a.Share(dirA);
  if (key.empty() || !b.Join(key, dirB) || !b.Dial(a)) return 1;
  if (!waitFor([&] { return readAll(dirB / "start.txt") == "there from the start"; },
               std::chrono::seconds(60))) {
    std::fprintf(stderr, "the first join did not finish\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the join's passes are over

  std::vector<double> took;
  for (int i = 0; i < edits; i++) {
    const std::string content = "edit number " + std::to_string(i) + " of a small document\n";
    const auto t0 = Clock::now();
    std::ofstream(dirA / "doc.txt", std::ios::binary | std::ios::trunc) << content;
    if (!waitFor([&] { return readAll(dirB / "doc.txt") == content; }, std::chrono::seconds(30))) {
      std::fprintf(stderr, "edit %d did not arrive within 30 s\n", i);
      return 2;
    }
    took.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  a.Quit();
  b.Quit();
  std::sort(took.begin(), took.end());
  const double median = took[took.size() / 2];
  std::printf("edit to peer, two processes on loopback, one small file, default timers (%d edits)\n",
              edits);
  std::printf("  median %.3f s, fastest %.3f s, slowest %.3f s\n", median, took.front(), took.back());
  std::printf("  against the 2.5 s of debounce and settle time before: ratio %.3f\n", median / 2.5);
  return 0;
}
