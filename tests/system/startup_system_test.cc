// Starts build/velkaris with an empty home directory, stops it with SIGTERM and
// looks at what it left in the data directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "config/config.h"
#include "platform/paths.h"
#include "testutil/testutil.h"

using namespace velkaris;
namespace fs = std::filesystem;

namespace {

unsigned modeOf(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::string defaultFile(const std::string& deviceName, const fs::path& dataDir) {
  return "{\n"
         "  \"device_name\": \"" + deviceName + "\",\n"
         "  \"listen_port\": 42000,\n"
         "  \"data_dir\": \"" + dataDir.string() + "\",\n"
         "  \"sync_folders\": [],\n"
         "  \"max_upload_rate\": 0,\n"
         "  \"max_download_rate\": 0\n"
         "}";
}

const std::regex kBanner(
    R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} === Velkaris 0\.19\.0 started, logging to (\S+) ===$)");

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

bool hasLine(const std::vector<std::string>& log, const std::string& fragment) {
  for (const auto& l : log)
    if (l.find(fragment) != std::string::npos) return true;
  return false;
}

std::string hostDeviceName() { return config::DeviceNameFor(platform::HostName()); }

class ProgramTest : public testing::Test {
 protected:
  testutil::TempDir root;
  fs::path home = root / "home";
  fs::path dataDir = home / ".velkaris";
  fs::path stderrPath = root / "stderr.txt";

  void SetUp() override { fs::create_directory(home); }

  // Starts the program and waits until it has opened its log (a fresh banner in
  // `logDir`/velkaris.log). The program holds SIGTERM back until its start-up is
  // done, so stopping it right then still runs the whole start. Returns the wait
  // status.
  int runOnce(const fs::path& logDir) {
    const fs::path log = logDir / "velkaris.log";
    const std::string before = fs::exists(log) ? testutil::ReadFile(log) : "";
    pid_t pid = ::fork();
    if (pid == 0) {
      int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(err, 2);
      ::dup2(err, 1);
      ::setenv("HOME", home.c_str(), 1);
      ::execl(VELKARIS_BINARY, VELKARIS_BINARY, static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    EXPECT_GT(pid, 0);
    bool opened = testutil::WaitFor([&] {
      std::string now = fs::exists(log) ? testutil::ReadFile(log) : "";
      return now != before && now.find(" ===\n") != std::string::npos;
    });
    EXPECT_TRUE(opened) << "no fresh log banner; stderr: " << testutil::ReadFile(stderrPath);
    ::kill(pid, SIGTERM);
    int status = 0;
    bool exited = testutil::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!exited) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the program did not stop on SIGTERM";
    }
    return status;
  }

  // One start and stop that must end normally; returns the log's lines.
  std::vector<std::string> runClean(const fs::path& logDir) {
    int status = runOnce(logDir);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "wait status " << status << "; stderr: " << testutil::ReadFile(stderrPath);
    auto out = lines(testutil::ReadFile(logDir / "velkaris.log"));
    if (out.empty()) {
      ADD_FAILURE() << "empty log";
      out.emplace_back();
    }
    EXPECT_NE(out.back().find(" Velkaris stopped"), std::string::npos) << out.back();
    return out;
  }
};

}  // namespace

TEST_F(ProgramTest, FirstStartCreatesThePrivateDataDirectory) {
  auto log = runClean(dataDir);
  EXPECT_EQ(modeOf(dataDir), 0700u);
  EXPECT_EQ(modeOf(dataDir / "config.json"), 0600u);
  EXPECT_EQ(testutil::ReadFile(dataDir / "config.json"), defaultFile(hostDeviceName(), dataDir));
  EXPECT_EQ(modeOf(dataDir / "velkaris.log"), 0644u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(log[0], m, kBanner)) << log[0];
  EXPECT_EQ(m[1], (dataDir / "velkaris.log").string());
  EXPECT_FALSE(fs::exists(home / ".morrastavine"));
}

TEST_F(ProgramTest, SecondStartTruncatesTheLog) {
  runClean(dataDir);
  const std::string config = testutil::ReadFile(dataDir / "config.json");
  auto log = runClean(dataDir);
  EXPECT_TRUE(std::regex_match(log[0], kBanner)) << log[0];
  size_t banners = 0, stops = 0;
  for (const auto& l : log) {
    if (std::regex_match(l, kBanner)) banners++;
    if (l.find(" Velkaris stopped") != std::string::npos) stops++;
  }
  EXPECT_EQ(banners, 1u);
  EXPECT_EQ(stops, 1u);
  EXPECT_EQ(testutil::ReadFile(dataDir / "config.json"), config)
      << "an unchanged config is not rewritten";
}

TEST_F(ProgramTest, ConfigWithOnlyDeviceNameKeepsEveryOtherDefault) {
  testutil::WriteFile(dataDir / "config.json", R"({"device_name": "box"})");
  auto log = runClean(dataDir);
  EXPECT_FALSE(hasLine(log, "warning"));
  EXPECT_EQ(testutil::ReadFile(dataDir / "config.json"), R"({"device_name": "box"})");

  // a folder whose auto-accept switch is off makes start-up save the file once,
  // which shows every value the program holds
  testutil::WriteFile(dataDir / "config.json",
                      R"({"device_name": "box", "sync_folders": [{"id": "k1", "path": "/p"}]})");
  fs::remove(dataDir / ".auto_accept_migrated");
  runClean(dataDir);
  std::string want = defaultFile("box", dataDir);
  want.replace(want.find("[]"), 2, R"([
    {
      "id": "k1",
      "label": "",
      "path": "/p",
      "read_only": false,
      "paused": false,
      "auto_accept_peers": true
    }
  ])");
  EXPECT_EQ(testutil::ReadFile(dataDir / "config.json"), want);
}

TEST_F(ProgramTest, OnlyLegacyDirectoryIsUsed) {
  const fs::path legacy = home / ".morrastavine";
  fs::create_directory(legacy);
  fs::permissions(legacy, fs::perms::owner_all, fs::perm_options::replace);
  auto log = runClean(legacy);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(log[0], m, kBanner)) << log[0];
  EXPECT_EQ(m[1], (legacy / "velkaris.log").string());
  EXPECT_EQ(testutil::ReadFile(legacy / "config.json"), defaultFile(hostDeviceName(), legacy));
  EXPECT_FALSE(fs::exists(dataDir));
}

TEST_F(ProgramTest, UnloadableConfigIsKeptAsideAndDefaultsUsed) {
  const std::string broken = R"({"sync_folders": [{"id": "k1")";
  testutil::WriteFile(dataDir / "config.json", broken);
  auto log = runClean(dataDir);
  EXPECT_TRUE(hasLine(log, "warning: could not load config: invalid JSON, using defaults"));
  EXPECT_TRUE(hasLine(log, (dataDir / "config.json.broken").string()));
  EXPECT_EQ(testutil::ReadFile(dataDir / "config.json.broken"), broken);
}
