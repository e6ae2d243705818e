// A sick disk under a real pass: every kind of fault at every call of a
// download, a resumed download and a replace must leave the visible file with
// its old bytes or its new ones, a row that says which, a problem that names
// the cause, and a later pass that finishes once the disk is well.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/log.h"
#include "config/config.h"
#include "platform/fault_file_io.h"
#include "exec_fixture.h"

using namespace velkaris;
using namespace velkaris::pull;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Each scene's folder is a new one: the full-disk line is written once per folder.
std::string newFolderKey() {
  static int n = 0;
  return base::Sprintf("0badc0de1122334455667788%08x", ++n);
}
const std::string& kA = exec::kDeviceA;
const std::string& kB = exec::kDeviceB;
constexpr size_t kBlock = 256 * 1024;  // the block size of a file below 1 MiB

std::string pattern(size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    out[i] = static_cast<char>(seed >> 24);
  }
  return out;
}

// A device on its own folder key.
struct Side : exec::EngineSide {
  Side(std::string deviceID, std::string folderKey) : EngineSide(std::move(deviceID), {.key = std::move(folderKey)}) {}
  std::optional<store::FileMetadata> Row(const std::string& rel) {
    auto r = engine->GetMetaStore()->GetFile(key, rel);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::nullopt;
  }
};

struct passResult {
  int applied = 0, failed = 0, postponed = 0, held = 0;
  std::vector<std::string> problems;
};

// One pass of `local` against `remote`'s index, its files through io, its
// blocks read from remote's folder (the first `breakAfter` only, when set).
passResult pass(Side& local, Side& remote, platform::FileIO* io, int breakAfter = -1) {
  auto plan = exec::planAgainst(local, remote);
  auto hooks = exec::diskHooks(remote, [breakAfter](size_t i, size_t) -> std::optional<base::Status> {
    if (breakAfter >= 0 && static_cast<int>(i) >= breakAfter) return base::Fail("stream reset");
    return std::nullopt;
  });
  hooks.io = io;
  auto run = exec::newRun(local, remote, std::move(hooks));
  run->execute(plan.actions);
  return {run->applied, run->failed, run->postponed, run->held, run->problemList()};
}

enum class Start { New, Resumed, Replace };
const char* startName(Start s) {
  switch (s) {
    case Start::New: return "new file";
    case Start::Resumed: return "resumed download";
    case Start::Replace: return "replace";
  }
  return "?";
}

// Two devices where b is about to fetch "f" (3 blocks) from a.
struct Scene {
  const std::string key = newFolderKey();
  Side a{kA, key}, b{kB, key};
  std::string oldBytes;  // b's visible "f" before the pass; empty: none
  std::string newBytes;

  explicit Scene(Start start) {
    newBytes = pattern(3 * kBlock - 1000, 7);
    if (start == Start::Replace) {
      // The first block stays the same, so the replace also takes a block from
      // the current version.
      oldBytes = newBytes.substr(0, kBlock) + pattern(2 * kBlock, 9);
      a.Write("f", oldBytes, 200);
      a.Scan();
      auto r = pass(b, a, nullptr);
      EXPECT_EQ(r.applied, 1);
      EXPECT_EQ(testutil::ReadFile(b.P("f")), oldBytes);
    }
    a.Write("f", newBytes, 100);
    a.Scan();
    if (start == Start::Resumed) {
      auto r = pass(b, a, nullptr, 1);
      EXPECT_EQ(r.failed, 1);
      EXPECT_FALSE(fs::is_empty(b.P(".velkaris-tmp"))) << "a partial with one block is left";
    }
  }

  // The visible file holds old or new bytes, and b's row records the same.
  // Returns whether it is the new.
  bool CheckConsistent() {
    std::optional<store::FileMetadata> row = b.Row("f");
    if (!fs::exists(b.P("f"))) {
      EXPECT_TRUE(oldBytes.empty()) << "the old file is gone";
      EXPECT_TRUE(!row || row->Deleted);
      return false;
    }
    const std::string disk = testutil::ReadFile(b.P("f"));
    const bool isNew = disk == newBytes;
    EXPECT_TRUE(isNew || (!oldBytes.empty() && disk == oldBytes))
        << "the visible file holds neither version (" << disk.size() << " bytes)";
    EXPECT_TRUE(row && !row->Deleted);
    if (row) {
      EXPECT_EQ(row->BlockHash, block::HashBlock(disk));
      EXPECT_EQ(row->Size, static_cast<int64_t>(disk.size()));
    }
    // Nothing else appeared beside it.
    for (const auto& e : fs::directory_iterator(b.root)) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name == "f" || name.starts_with(".")) << name;
    }
    return isNew;
  }
};

struct faultKind {
  const char* name;
  platform::FileOp op;
  int err;
  bool shortWrite;
  const char* cause;  // what the problem text names
};

TEST(DiskFaults, EveryFaultAtEveryCallLeavesOneVersionAndHeals) {
  const faultKind kinds[] = {
      {"full disk", platform::FileOp::Write, ENOSPC, false, "no space left on device"},
      {"I/O error writing", platform::FileOp::Write, EIO, false, "input/output error"},
      {"short write", platform::FileOp::Write, ENOSPC, true, "no space left on device"},
      {"failed flush", platform::FileOp::Sync, EIO, false, "input/output error"},
      {"failed rename", platform::FileOp::Rename, EIO, false, "input/output error"},
      {"failed open", platform::FileOp::Open, EIO, false, "input/output error"},
      {"failed read", platform::FileOp::Read, EIO, false, "input/output error"},
  };
  for (Start start : {Start::New, Start::Resumed, Start::Replace}) {
    for (const auto& kind : kinds) {
      int calls = 0;
      {
        Scene clean(start);
        platform::FaultFileIO counting;
        auto r = pass(clean.b, clean.a, &counting);
        ASSERT_EQ(r.failed, 0) << ::testing::PrintToString(r.problems);
        ASSERT_TRUE(clean.CheckConsistent());
        calls = counting.Calls(kind.op);
      }
      if (kind.op != platform::FileOp::Read) {
        ASSERT_GT(calls, 0) << startName(start) << ": " << kind.name;
      }
      for (int n = 1; n <= calls; ++n) {
        SCOPED_TRACE(base::Sprintf("%s, %s at call %d of %d", startName(start), kind.name, n, calls));
        Scene s(start);
        platform::FaultFileIO io;
        io.Add({kind.op, "", n, kind.err, kind.shortWrite});
        testutil::LogCapture log;
        auto r = pass(s.b, s.a, &io);
        ASSERT_EQ(io.Struck(), 1);
        const bool isNew = s.CheckConsistent();
        if (kind.err == ENOSPC) {
          // A full disk holds the fetch back until there is room; the log says why.
          EXPECT_FALSE(isNew);
          EXPECT_EQ(r.held, 1);
          EXPECT_EQ(r.postponed, 1);
          EXPECT_TRUE(log.Contains(std::string("f: fetch waits for free disk space")) &&
                      log.Contains(kind.cause))
              << ::testing::PrintToString(log.Lines());
        } else if (r.failed > 0) {
          EXPECT_FALSE(isNew);
          ASSERT_EQ(r.problems.size(), 1u);
          EXPECT_NE(r.problems[0].find(kind.cause), std::string::npos) << r.problems[0];
        } else {
          // A block that cannot be read here is fetched instead; nothing else
          // lets the pass go on.
          EXPECT_TRUE(kind.op == platform::FileOp::Read || kind.op == platform::FileOp::Open);
          EXPECT_TRUE(isNew);
        }

        if (kind.op == platform::FileOp::Sync) {
          // What a failed flush left can not be trusted to be on disk.
          std::error_code ec;
          for (const auto& e : fs::directory_iterator(s.b.P(".velkaris-tmp"), ec))
            EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
        }

        io.Heal();
        auto again = pass(s.b, s.a, &io);
        EXPECT_EQ(again.failed, 0) << ::testing::PrintToString(again.problems);
        EXPECT_TRUE(s.CheckConsistent());
        EXPECT_EQ(testutil::ReadFile(s.b.P("f")), s.newBytes);
      }
    }
  }
}

}  // namespace
