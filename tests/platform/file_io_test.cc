/*
 * Exercises the POSIX file backend on real files in temporary directories: opening beneath a root,
 * ranged reads, in-place writes and renames. The retry loop is driven by scripted attempts and a
 * sleep that only records, so no test waits. The fault-injecting backend is given rules that pick
 * calls by operation, path and count, which makes the order of calls in its test part of what is
 * checked.
 */
#include "platform/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/fault_file_io.h"
#include "testutil/testutil.h"

namespace velkaris::platform {
namespace {

namespace fs = std::filesystem;

// A linear congruential generator with the fixed seed 1, so each run gets the same bytes. The
// unsigned 32-bit product wraps by definition. The top byte is used because the low bits of such a
// generator repeat after short periods. The first step gives x = 1015568748, whose top byte is 60.
std::string pattern(size_t n) {
  std::string out(n, '\0');
  std::uint32_t x = 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

// Makes a single read of at most 64 KiB, enough for the short files here. A failed read is
// recorded and gives an empty string, so the caller's comparison still runs.
std::string readAll(File& f) {
  std::string out(1 << 16, '\0');
  auto n = f.ReadAt(0, out.data(), out.size());
  EXPECT_TRUE(n) << n.error().Text();
  out.resize(n ? *n : 0);
  return out;
}

// Both ways of opening beneath a root must refuse the same things: the
// kernel's openat2 and the element-by-element walk used without it.
TEST(OpenBeneath, ReachesNothingOutsideTheRootAndNothingButRegularFiles) {
  testutil::TempDir outside, dir;
  testutil::WriteFile(outside / "secret", "secret");
  testutil::WriteFile(dir / "a/b/f.txt", "inside");
  fs::create_symlink(outside / "secret", dir / "a/link");
  fs::create_directory_symlink(outside.Path(), dir / "a/dirlink");
  // A plain read-only open of a FIFO blocks until a writer appears, so this entry also shows that
  // the backend doesn't hang on one.
  ASSERT_EQ(::mkfifo((dir / "a/fifo").c_str(), 0644), 0);
  struct Case {
    const char* rel;
    std::string want;   // content, or empty when it must fail
    std::string error;  // a part of the error text
  } cases[] = {
      {"a/b/f.txt", "inside", ""},
      {"a/link", "", ""},
      {"a/dirlink/secret", "", ""},
      {"a/../a/b/f.txt", "", "invalid path element"},
      {"a/./b/f.txt", "", "invalid path element"},
      {"a//b/f.txt", "", "invalid path element"},
      {"", "", "invalid path element"},
      {"a/fifo", "", "not a regular file"},
      {"a/b", "", "not a regular file"},
      {"a/missing", "", "no such file or directory"},
      {"a/b/f.txt/x", "", "not a directory"},
  };
  for (FileIO* io : {&SystemFileIO(), &SystemFileIOWalking()}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.rel) + (io == &SystemFileIO() ? "" : " (walking)"));
      auto f = io->OpenBeneath(dir.Str(), c.rel);
      if (!c.want.empty()) {
        ASSERT_TRUE(f) << f.error().Text();
        EXPECT_EQ(readAll(**f), c.want);
        continue;
      }
      ASSERT_FALSE(f);
      // Searching for an empty string finds it at position 0, so the two link cases only require
      // that the open fails, whatever the text.
      EXPECT_NE(f.error().Text().find(c.error), std::string::npos) << f.error().Text();
    }
  }
}

TEST(File, ReadsRangesAndWritesInPlace) {
  testutil::TempDir dir;
  const std::string content = pattern(1000);
  testutil::WriteFile(dir / "f", content);
  auto f = SystemFileIO().Open((dir / "f").string(), OpenMode::Read, false);
  ASSERT_TRUE(f) << f.error().Text();
  struct Case {
    const char* name;
    std::int64_t offset;
    size_t size;
    std::string want;
  } cases[] = {
      {"whole", 0, 1000, content},
      {"inside", 100, 50, content.substr(100, 50)},
      {"beyond the end", 900, 500, content.substr(900)},
      {"zero bytes", 10, 0, ""},
      {"at the end", 1000, 10, ""},
      {"past the end", 5000, 10, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buf(c.size, '\0');
    // A read across the end returns what is there: 500 bytes from offset 900 of 1000 give the last
    // 100. At or past the end it succeeds with zero bytes.
    auto n = (*f)->ReadAt(c.offset, buf.data(), buf.size());
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(buf.substr(0, *n), c.want);
  }
  char b;
  auto negative = (*f)->ReadAt(-1, &b, 1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().Text(), "seek: invalid argument");
  char ten[10];
  // Only 5 bytes follow offset 995, and ReadExactly turns the short count that ReadAt would accept
  // into an error.
  EXPECT_EQ(ReadExactly(**f, 995, ten, sizeof ten).error().Text(), "EOF");

  // ReadWrite creates with 0644 and never truncates: bytes around a write stay.
  ::umask(022);
  const auto path = (dir / "new").string();
  auto w = SystemFileIO().Open(path, OpenMode::ReadWrite, false);
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_TRUE((*w)->WriteAt(3, "xyz", 3));
  ASSERT_TRUE((*w)->Close());
  auto again = SystemFileIO().Open(path, OpenMode::ReadWrite, false);
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->WriteAt(1, "Q", 1));
  ASSERT_TRUE((*again)->Sync());
  // Writing at 3 in an empty file leaves three zero bytes before "xyz", and the second open adds
  // "Q" at 1. The length 6 is given because the literal contains NULs.
  EXPECT_EQ(testutil::ReadFile(path), std::string("\0Q\0xyz", 6));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The umask of 022 set above takes nothing from 0644. An inherited 077 would have left 0600 and
  // failed the check.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Without followLink a link at the end is refused, with it the file it names is opened.
  fs::create_symlink(dir / "f", dir / "link");
  EXPECT_EQ(SystemFileIO().Open((dir / "link").string(), OpenMode::Read, false).error().Errno(), ELOOP);
  EXPECT_TRUE(SystemFileIO().Open((dir / "link").string(), OpenMode::Read, true));
}

TEST(Rename, ReplacesOnlyWhenAsked) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "a", "a");
  testutil::WriteFile(dir / "b", "b");
  // The refusal must leave both files as they were, since the second rename still needs "a" as its
  // source.
  auto refused = SystemFileIO().Rename((dir / "a").string(), (dir / "b").string(), false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(base::Kind::Exists));
  EXPECT_EQ(testutil::ReadFile(dir / "b"), "b");
  ASSERT_TRUE(SystemFileIO().Rename((dir / "a").string(), (dir / "b").string(), true));
  EXPECT_EQ(testutil::ReadFile(dir / "b"), "a");
  EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST(RetryWhileHeld, HeldFilesAreRetriedOthersFailAtOnce) {
  struct Case {
    const char* name;
    // Part of the case because EPERM counts as held for a rename but not for an open.
    FileOp op;
    // held is the number of attempts that fail before one succeeds; 99 is beyond the five that are
    // made, so the file is never freed.
    int held, err;
    std::vector<int> wantSleeps;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"free", FileOp::Open, 0, EACCES, {}, true},
      {"held twice (EACCES)", FileOp::Open, 2, EACCES, {1, 2}, true},
      {"held twice (EBUSY)", FileOp::Open, 2, EBUSY, {1, 2}, true},
      {"held four times (ETXTBSY)", FileOp::Open, 4, ETXTBSY, {1, 2, 3, 4}, true},
      {"held throughout", FileOp::Open, 99, EACCES, {1, 2, 3, 4}, false},
      {"other error", FileOp::Open, 99, EIO, {}, false},
      {"missing file", FileOp::Open, 99, ENOENT, {}, false},
      {"EPERM opening", FileOp::Open, 99, EPERM, {}, false},
      {"EPERM renaming", FileOp::Rename, 1, EPERM, {1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int attempts = 0;
    std::vector<int> slept, heard;
    // Waits grow by one second. With held = 4 they are 1, 2, 3, 4 and the fifth attempt succeeds;
    // with 99 the fifth fails too and its error is returned without another wait.
    auto s = RetryWhileHeld(
        c.op, [&](std::chrono::seconds d) { slept.push_back(static_cast<int>(d.count())); },
        [&]() -> base::Status {
          // Compares the count before raising it: with held = 2, attempts 1 and 2 fail and the
          // third passes.
          if (attempts++ < c.held) return base::Fail(base::Error::FromErrno(c.err, "open file"));
          return base::Ok();
        },
        [&](int n, const base::Error&) { heard.push_back(n); });
    EXPECT_EQ(static_cast<bool>(s), c.ok);
    if (!s) {
      EXPECT_EQ(s.error().Errno(), c.err);
    }
    EXPECT_EQ(slept, c.wantSleeps);
    // The listener hears only of failures that are followed by another attempt, not of the final
    // one.
    EXPECT_EQ(heard.size(), slept.size());
    EXPECT_EQ(attempts, static_cast<int>(c.wantSleeps.size()) + 1);
  }
}

TEST(FaultFileIO, StrikesTheChosenCallOnly) {
  testutil::TempDir dir;
  FaultFileIO io;
  // Calls are counted from 1 among those that match operation and path, so the writes to "other"
  // don't use up this rule. A call of 0 strikes each match, and an empty pathHas fits any path.
  io.Add({.op = FileOp::Write, .pathHas = "target", .call = 2, .err = ENOSPC, .shortWrite = true});
  io.Add({.op = FileOp::Sync, .pathHas = "", .call = 0, .err = EIO, .shortWrite = false});
  io.Add({.op = FileOp::Rename, .pathHas = "", .call = 1, .err = EACCES, .shortWrite = false});
  auto other = io.Open((dir / "other").string(), OpenMode::ReadWrite, false);
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->WriteAt(0, "aaaa", 4));
  ASSERT_TRUE((*other)->WriteAt(4, "bbbb", 4));  // not the path asked for
  auto f = io.Open((dir / "target").string(), OpenMode::ReadWrite, false);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->WriteAt(0, "1234", 4));
  auto s = (*f)->WriteAt(4, "5678", 4);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "no space left on device");
  EXPECT_EQ(testutil::ReadFile(dir / "target"), "123456");  // half the write landed
  ASSERT_TRUE((*f)->WriteAt(4, "5678", 4));                 // only the second one fails
  EXPECT_FALSE((*f)->Sync());
  EXPECT_FALSE((*other)->Sync());
  auto r = io.Rename((dir / "other").string(), (dir / "moved").string(), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Errno(), EACCES);
  // The struck rename must not have moved anything, or the retry below would have no source.
  EXPECT_TRUE(fs::exists(dir / "other"));
  EXPECT_TRUE(io.Rename((dir / "other").string(), (dir / "moved").string(), true));
  // One write, two syncs and one rename.
  EXPECT_EQ(io.Struck(), 4);
  // Struck calls are counted too: two writes to "other" and three to "target".
  EXPECT_EQ(io.Calls(FileOp::Write), 5);
  EXPECT_EQ(io.Calls(FileOp::Write, "target"), 3);

  // The Sync rule strikes each call, so only Heal lets this one through.
  io.Heal();
  EXPECT_TRUE((*f)->Sync());
  EXPECT_EQ(testutil::ReadFile(dir / "target"), "12345678");
}

}  // namespace
}  // namespace velkaris::platform
