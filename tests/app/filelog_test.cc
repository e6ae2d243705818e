/*
 * Checks where the process log goes once file logging is set up, with HOME pointed at a temporary
 * directory. One test sets logging up twice and reads the file after both runs, one has just the
 * older directory present, and one makes the file impossible to open. The log target and path are
 * process-wide, so the first two tests end with SetLogFd(-1) and the last runs in its own process.
 */
#include "app/filelog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>


#include "base/log.h"
#include "testutil/scoped_env.h"
#include "testutil/testutil.h"

using namespace velkaris;

namespace {
unsigned modeOf(const std::filesystem::path& p) {
  struct stat st;
  // A path that can't be read gives 0, which fails the mode checks below.
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// "2026/12/20 05:29:29.123456 " at the start of `line`.
bool hasTimePrefix(std::string_view line) {
  constexpr std::string_view shape = "0000/00/00 00:00:00.000000 ";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); i++) {
    // A 0 in the shape accepts any digit; the other characters must match exactly.
    if (shape[i] == '0' ? (line[i] < '0' || line[i] > '9') : line[i] != shape[i]) return false;
  }
  return true;
}
}  // namespace

TEST(FileLog, EachStartBeginsAFreshFileWithTheBanner) {
  testutil::TempDir home;
  testutil::ScopedEnv env("HOME", home.Str());
  const auto path = home / ".velkaris" / "velkaris.log";
  const std::string banner = "=== Velkaris 0.19.0 started, logging to " + path.string() + " ===\n";

  app::setupFileLogging();
  base::Logf("[TEST] first run");
  EXPECT_EQ(app::LogPath(), path.string());
  EXPECT_EQ(modeOf(home / ".velkaris"), 0700u);
  EXPECT_EQ(modeOf(path), 0644u);
  std::string first = testutil::ReadFile(path);
  EXPECT_NE(first.find("[TEST] first run\n"), std::string::npos);

  app::setupFileLogging();
  base::Logf("[TEST] second run");
  base::SetLogFd(-1);
  std::string second = testutil::ReadFile(path);
  EXPECT_EQ(second.find("first run"), std::string::npos) << second;
  EXPECT_TRUE(hasTimePrefix(second)) << second;
  // The time prefix is 10 characters of date, 15 of time and 2 spaces, 27 in all, so the banner
  // must start right after it.
  EXPECT_EQ(second.find(banner), 27u) << "the banner is the first line: " << second;
  EXPECT_NE(second.find("[TEST] second run\n"), std::string::npos);
}

TEST(FileLog, UsesTheLegacyDirectoryWhenOnlyThatExists) {
  testutil::TempDir home;
  testutil::ScopedEnv env("HOME", home.Str());
  std::filesystem::create_directory(home / ".morrastavine");
  app::setupFileLogging();
  base::SetLogFd(-1);
  EXPECT_EQ(app::LogPath(), (home / ".morrastavine" / "velkaris.log").string());
  EXPECT_FALSE(std::filesystem::exists(home / ".velkaris"));
}

TEST(FileLog, UnopenableFileLeavesTheLogOnStandardError) {
  // a fresh process, so that no earlier test has set the log path
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code, 0 when LogPath is empty. std::_Exit skips
  // destructors, so the temporary directory is removed by hand first.
  EXPECT_EXIT(
      {
        testutil::TempDir dir;
        testutil::WriteFile(dir / "home", "a file, not a directory");
        testutil::ScopedEnv env("HOME", (dir / "home").string());
        app::setupFileLogging();
        base::Logf("still running");
        bool empty = app::LogPath().empty();
        std::filesystem::remove_all(dir.Path());
        std::_Exit(empty ? 0 : 1);
      },
      testing::ExitedWithCode(0),
      "warning: cannot open log file: open .*/home/\\.velkaris/velkaris\\.log: not a "
      "directory\n.*still running");
}
