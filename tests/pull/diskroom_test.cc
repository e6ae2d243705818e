// Room on a folder's disk: the floor, reservations, the seam that pretends a
// disk is full, and a plan run against it without a network.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "base/log.h"
#include "base/ratelog.h"
#include "config/config.h"
#include "exec_fixture.h"
#include "pull/diskroom.h"
#include "pull/download.h"
#include "pull/partials.h"

using namespace velkaris;
using namespace velkaris::pull;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int64_t MiB = 1 << 20;
constexpr int64_t GiB = 1LL << 30;

// A disk whose free space the test sets.
struct fakeDisk {
  std::atomic<int64_t> free{10 * GiB};
  int64_t total = 10 * GiB;  // floor 102.4 MiB
  DiskRoom::SpaceFn fn() {
    return [this](const std::string&) -> base::Result<platform::DiskSpace> {
      return platform::DiskSpace{free.load(), total, 7};
    };
  }
};

const std::string& kKey = exec::kFolderKey;
const std::string& kA = exec::kDeviceA;
const std::string& kB = exec::kDeviceB;

// A device whose name is left to the config.
struct Side : exec::EngineSide {
  explicit Side(std::string deviceID) : EngineSide(std::move(deviceID), {.named = false}) {}
};

// One pass of b against a's index, blocks read from a's folder; fail, when
// set, answers every fetch instead.
struct Run {
  std::vector<std::unique_ptr<sync::Action>> actions;
  std::shared_ptr<sync::LocalEntries> local;
  std::unique_ptr<syncRun> run;
};
std::unique_ptr<Run> pass(Side& b, Side& a, DiskRoom* room, std::function<base::Status()> fail = {}) {
  auto r = std::make_unique<Run>();
  auto plan = exec::planAgainst(b, a);
  r->actions = std::move(plan.actions);
  r->local = plan.local;
  auto hooks = exec::diskHooks(a, [fail](size_t i, size_t n) -> std::optional<base::Status> {
    if (i == n - 1 && fail) return fail();
    return std::nullopt;
  });
  hooks.room = room;
  r->run = exec::newRun(b, a, std::move(hooks));
  r->run->execute(r->actions);
  return r;
}

std::vector<std::string> partials(const Side& s) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(s.P(".velkaris-tmp"), ec)) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace

TEST(DiskRoom, FloorAndReservations) {
  EXPECT_EQ(diskFloor(1 * GiB), 64 * MiB) << "at least 64 MiB";
  EXPECT_EQ(diskFloor(100 * GiB), GiB) << "1% of a large disk";

  fakeDisk disk;
  disk.free = 102 * MiB + 41 * MiB;  // about 40 MiB above the floor
  DiskRoom room;
  room.space = disk.fn();
  auto first = room.Reserve("/x", 30 * MiB);
  ASSERT_TRUE(first);
  auto second = room.Reserve("/y", 30 * MiB);
  ASSERT_FALSE(second) << "two fetches on one disk count together";
  EXPECT_TRUE(IsDiskFull(second.error()));
  EXPECT_TRUE(room.Reserve("/y", 0)) << "nothing to write always fits";
  first->Release();
  EXPECT_TRUE(room.Reserve("/y", 30 * MiB)) << "room given back is room again";

  // An unreadable disk is left to the writes to judge.
  room.space = [](const std::string&) -> base::Result<platform::DiskSpace> {
    return base::Fail(base::Error::FromErrno(EIO, "statvfs"));
  };
  EXPECT_TRUE(room.Reserve("/x", 100 * GiB));
}

TEST(DiskRoom, ProblemLastsUntilTheSmallestHeldBackFits) {
  fakeDisk disk;
  DiskRoom room;
  room.space = disk.fn();
  disk.free = 110 * MiB;
  EXPECT_FALSE(room.Lacking("f", "/r")) << "nothing held back: nothing to show";
  room.HeldBack("f", "p1", 20 * MiB);
  room.HeldBack("f", "p2", 10 * MiB);
  EXPECT_TRUE(room.Lacking("f", "/r"));
  disk.free = 103 * MiB + 10 * MiB;
  EXPECT_FALSE(room.Lacking("f", "/r")) << "the smallest fits: the pull can go on";
  disk.free = 110 * MiB;
  room.Settled("f", "p2");
  EXPECT_TRUE(room.Lacking("f", "/r"));
  room.Settled("f", "p1");
  EXPECT_FALSE(room.Lacking("f", "/r")) << "passes that held nothing back end it";
}

TEST(RateLimitedLog, OneLineAMinuteWithACount) {
  auto t = std::chrono::steady_clock::time_point{} + 1h;
  base::RateLimitedLog log(60s, [&] { return t; });
  testutil::LogCapture cap;
  EXPECT_TRUE(log.Logf("k", "[SYNC] full %d", 1));
  for (int i = 0; i < 500; ++i) {
    t += 100ms;
    log.Logf("k", "[SYNC] full %d", i);
  }
  EXPECT_TRUE(log.Logf("other", "[SYNC] another key"));
  t += 11s;  // 61 s after the first
  EXPECT_TRUE(log.Logf("k", "[SYNC] full again"));
  EXPECT_EQ(cap.Lines(), (std::vector<std::string>{"[SYNC] full 1", "[SYNC] another key",
                                                   "[SYNC] full again (500 more like this in the last minute)"}));
  t += 61s;
  EXPECT_TRUE(log.Logf("k", "[SYNC] quiet since"));
  EXPECT_EQ(cap.Lines().back(), "[SYNC] quiet since") << "no count when nothing was held back";
}

struct DiskExec : ::testing::Test {
  Side a{kA}, b{kB};
  fakeDisk disk;
  DiskRoom room;
  void SetUp() override {
    room.space = disk.fn();
    testutil::WriteFile(a.P("small.txt"), std::string(1000, 's'));
    testutil::WriteFile(a.P("big.bin"), std::string(3 * MiB, 'b'));
    a.engine->RescanFolder(kKey);
  }
};

// Below the floor no new file starts: nothing is written, the fetches wait
// (postponed, no problem text per file), and they run once room returns.
TEST_F(DiskExec, NoFileStartsBelowTheFloor) {
  disk.free = 102 * MiB;  // just under the 102.4 MiB floor
  testutil::LogCapture log;
  auto r = pass(b, a, &room);
  EXPECT_EQ(r->run->held, 2);
  EXPECT_EQ(r->run->heldNeed, 1000);
  EXPECT_EQ(r->run->postponed, 2);
  EXPECT_EQ(r->run->failed, 0);
  EXPECT_TRUE(r->run->problemList().empty());
  EXPECT_FALSE(fs::exists(b.P("small.txt")));
  EXPECT_TRUE(partials(b).empty()) << "not even a partial file";
  EXPECT_EQ(log.Count("waits for free disk space"), 1u) << "one line for the folder, not one per file";
  EXPECT_EQ(log.Count("[DOWNLOAD]"), 0u);

  // Room for the small file only.
  disk.free = 103 * MiB;
  r = pass(b, a, &room);
  EXPECT_EQ(r->run->applied, 1);
  EXPECT_EQ(r->run->held, 1);
  EXPECT_EQ(r->run->heldNeed, 3 * MiB);
  EXPECT_EQ(testutil::ReadFile(b.P("small.txt")), std::string(1000, 's'));
  EXPECT_FALSE(fs::exists(b.P("big.bin")));

  disk.free = 2 * GiB;
  r = pass(b, a, &room);
  EXPECT_EQ(r->run->applied, 1);
  EXPECT_EQ(r->run->held, 0);
  EXPECT_EQ(testutil::ReadFile(b.P("big.bin")), std::string(3 * MiB, 'b'));
}

// A disk that another program fills while a file arrives: the visible file is
// untouched, the partial gives its room back, and the fetch only waits.
TEST_F(DiskExec, RunningOutOfRoomMidFetchGivesThePartialBack) {
  testutil::WriteFile(b.P("big.bin"), "the old version");
  b.engine->RescanFolder(kKey);
  testutil::WriteFile(a.P("big.bin"), std::string(3 * MiB, 'c'));
  fs::last_write_time(a.P("big.bin"), fs::file_time_type::clock::now() + 10s);
  a.engine->RescanFolder(kKey);
  auto r = pass(b, a, &room, [] { return base::Fail(base::Error::FromErrno(ENOSPC, "write block 2").AsLocal()); });
  EXPECT_EQ(r->run->failed, 0) << ::testing::PrintToString(r->run->problemList());
  EXPECT_GE(r->run->held, 1);
  EXPECT_TRUE(r->run->problemList().empty());
  EXPECT_EQ(testutil::ReadFile(b.P("big.bin")), "the old version") << "never a half-written file";
  for (const auto& name : partials(b)) EXPECT_FALSE(name.ends_with(".part")) << name;
}

// A partial file whose content the path already holds is of no more use.
TEST_F(DiskExec, PartialsOfContentAlreadyInPlaceGo) {
  disk.free = 2 * GiB;
  auto r = pass(b, a, &room);
  ASSERT_EQ(r->run->applied, 2);
  sync::FileIndex small;
  small.Path = "small.txt";
  auto row = b.engine->GetMetaStore()->GetFile(kKey, "small.txt");
  ASSERT_TRUE(row && *row);
  small.BlockHash = (*row)->BlockHash;
  small.Size = (*row)->Size;
  const partialPaths done = partialPath(b.root, small);
  sync::FileIndex other = small;
  other.BlockHash = std::string(64, 'e');
  const partialPaths wanted = partialPath(b.root, other);
  ASSERT_TRUE(ensureTempDir(done.dir));
  testutil::WriteFile(done.path, std::string(1000, 's'));
  testutil::WriteFile(wanted.path, "another version, still to resume");

  removeFinishedPartials(b.root, *b.engine->GetMetaStore(), kKey, [](const std::string&) { return false; });
  EXPECT_FALSE(fs::exists(done.path));
  EXPECT_TRUE(fs::exists(wanted.path)) << "a partial of other content stays to be resumed";
  fs::remove(wanted.path);
  removeFinishedPartials(b.root, *b.engine->GetMetaStore(), kKey);
  EXPECT_FALSE(fs::exists(done.dir)) << "the emptied directory goes";
}
