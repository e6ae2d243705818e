// A receiver whose folder lives on a small tmpfs, in a mount namespace of its
// own: two real devices on loopback, a disk that fills, and the room coming
// back. The test re-runs itself under `unshare -m` with the tmpfs mounted, and
// skips itself where mount namespaces are not permitted.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/log.h"
#include "net_fixture.h"
#include "pull/diskroom.h"

using namespace velkaris;
using namespace velkaris::pull;
using namespace velkaris::p2p::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string& kKey = net::kFolderKey;
constexpr int64_t MiB = 1 << 20;
constexpr const char* kDirVar = "VELKARIS_TMPFS_DIR";

struct Peer : net::NetPeer {
  Peer(const std::string& name, std::string folderRoot) : NetPeer(name, {.root = std::move(folderRoot)}) {}
  // A full pass, not the shortcut of an unchanged index.
  void PullFrom(const Peer& from) {
    puller->ResetPair({from.id, kKey});
    (void)puller->SyncWithPeer(from.id, kKey);
  }
  std::string Problem() {
    auto st = engine->GetFolderStatus(kKey);
    return st ? st->Problem : "";
  }
};

int64_t freeBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

std::string content(int i, int64_t size) {
  std::string s(static_cast<size_t>(size), '\0');
  uint32_t x = 2654435761u * static_cast<uint32_t>(i + 1);
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

int run(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

}  // namespace

// The receiver's disk has 128 MiB, of which the floor keeps 64 free and a
// filler of another program takes 44: of four 10 MiB files only what fits
// arrives, whole; the folder shows disk_full and the repeated failure writes
// one line; once the filler goes, the rest arrives and the problem clears.
TEST(DiskFullTmpfs, ReceiverStopsAtTheFloorAndRecovers) {
  if (!InPrivateNetns()) GTEST_SKIP() << "runs only inside scripts/netns.sh";
  const char* dir = std::getenv(kDirVar);
  if (!dir) {
    testutil::TempDir mnt;
    const std::string probe = "unshare -m --propagation private sh -c 'mount -t tmpfs -o size=1m tmpfs " +
                              mnt.Str() + "' >/dev/null 2>&1";
    if (run(probe) != 0) GTEST_SKIP() << "mount namespaces are not permitted here (unshare -m, mount -t tmpfs)";
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    const std::string child = std::string(kDirVar) + "=" + mnt.Str() +
                              " unshare -m --propagation private sh -c 'mount -t tmpfs -o size=128m tmpfs " +
                              mnt.Str() + " && exec " + self +
                              " --gtest_filter=DiskFullTmpfs.ReceiverStopsAtTheFloorAndRecovers'";
    EXPECT_EQ(run(child), 0) << "the run on the tmpfs failed (its output is above)";
    return;
  }

  const std::string tmpfs = dir;
  const fs::path filler = fs::path(tmpfs) / "filler";
  testutil::WriteFile(filler, std::string(44 * MiB, 'x'));
  testutil::TempDir senderRoot;
  Peer a("a", (senderRoot / "f").string());
  Peer b("b", tmpfs + "/f");
  constexpr int kFiles = 4;
  for (int i = 0; i < kFiles; ++i) testutil::WriteFile(fs::path(a.root) / ("file" + std::to_string(i)), content(i, 10 * MiB));
  a.Start();
  b.Start();
  testutil::LogCapture log;
  ASSERT_TRUE(a.node->ConnectToPeer(b.node->GetFullAddr()));
  ASSERT_TRUE(testutil::WaitFor([&] {
    return a.transport->sharesFolder(b.id, kKey) && b.transport->sharesFolder(a.id, kKey);
  }));

  auto arrived = [&] {
    int n = 0;
    for (int i = 0; i < kFiles; ++i) {
      const fs::path p = fs::path(b.root) / ("file" + std::to_string(i));
      if (!fs::exists(p)) continue;
      EXPECT_EQ(testutil::ReadFile(p), content(i, 10 * MiB)) << p << " is whole or absent, never partly written";
      ++n;
    }
    return n;
  };
  ASSERT_TRUE(testutil::WaitFor([&] {
    b.PullFrom(a);
    return b.Problem() == sync::kProblemDiskFull;
  }, 60s));
  EXPECT_EQ(b.engine->GetFolderStatus(kKey)->State, sync::kStateError);
  EXPECT_EQ(b.engine->GetFolderStatus(kKey)->Error, kDiskFullText);
  const int first = arrived();
  EXPECT_GE(first, 1);
  EXPECT_LT(first, kFiles);
  EXPECT_GE(freeBytes(tmpfs), diskFloor(128 * MiB) - MiB) << "partials never take the disk past its floor";

  for (int i = 0; i < 5; ++i) b.PullFrom(a);
  EXPECT_EQ(arrived(), first);
  EXPECT_LE(log.Count("waits for free disk space"), 1u) << "one line a minute for the repeated failure";
  EXPECT_LE(log.Count("[DOWNLOAD]"), static_cast<size_t>(first)) << "held-back files start no download";

  fs::remove(filler);
  b.puller->ReviewDiskSpace();
  EXPECT_EQ(b.Problem(), "") << "room is back: the problem goes without waiting for a pass";
  ASSERT_TRUE(testutil::WaitFor([&] {
    b.PullFrom(a);
    return arrived() == kFiles;
  }, 60s));
  EXPECT_EQ(b.Problem(), "");
}
