#include "app/filelog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "base/log.h"
#include "testutil/scoped_env.h"
#include "testutil/testutil.h"

using namespace velkaris;

namespace {
unsigned modeOf(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::string escapeRegex(const std::string& s) {
  return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}
}  // namespace

TEST(FileLog, EachStartBeginsAFreshFileWithTheBanner) {
  testutil::TempDir home;
  testutil::ScopedEnv env("HOME", home.Str());
  const auto path = home / ".velkaris" / "velkaris.log";
  const std::regex banner("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{6} "
                          "=== Velkaris 0\\.19\\.0 started, logging to " +
                          escapeRegex(path.string()) + " ===\n");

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
  std::smatch m;
  ASSERT_TRUE(std::regex_search(second, m, banner)) << second;
  EXPECT_EQ(m.position(0), 0) << "the banner is the first line";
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
