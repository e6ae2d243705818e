// A second start on a data directory that a running program holds: it must
// leave every file of the running one alone, point the user at it and end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "base/version.h"
#include "system/device.h"
#include "testutil/testutil.h"

using namespace velkaris;
using velkaris::systest::Device;
namespace fs = std::filesystem;

namespace {

// Runs the program once more with `home` and waits for it to end: its wait
// status (-1 when it did not end in time) and its output.
int startAgain(const fs::path& home, const fs::path& out) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("VELKARIS_HEADLESS", "1", 1);
    ::setenv("VELKARIS_GUI_ADDR", "127.0.0.1:0", 1);
    ::execl(VELKARIS_BINARY, VELKARIS_BINARY, static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = -1;
  if (!testutil::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60))) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return status;
}

// Every file of the data directory with its bytes.
std::map<std::string, std::string> filesOf(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().filename().string()] = testutil::ReadFile(e.path());
  return out;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

}  // namespace

TEST(Instance, SecondStartPointsAtTheRunningOneAndTouchesNothing) {
  testutil::TempDir root;
  Device a(root.Path(), "a", 43431);
  ASSERT_TRUE(a.Start());
  const std::string url = testutil::ReadFile(a.DataDir() / "gui_url");

  // The database and the log are the running program's to write; what the
  // second start could have touched is everything that is not still growing.
  auto before = filesOf(a.DataDir());
  const fs::path out = root / "second.out";
  const int status = startAgain(a.Home(), out);
  auto after = filesOf(a.DataDir());

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  const std::string printed = testutil::ReadFile(out);
  EXPECT_EQ(printed, "GUI: " + url + "\n");

  const std::string logBefore = before["velkaris.log"], logAfter = after["velkaris.log"];
  EXPECT_TRUE(logAfter.starts_with(logBefore)) << "the running program's log was rewritten:\n" << logAfter;
  EXPECT_EQ(logAfter.find('\0'), std::string::npos);
  EXPECT_EQ(count(logAfter, "=== Velkaris "), 1u) << logAfter;
  for (const char* grows : {"velkaris.log", "velkaris.db", "velkaris.db-wal", "velkaris.db-shm"}) {
    before.erase(grows);
    after.erase(grows);
  }
  EXPECT_EQ(after, before);

  // the first one runs on, as before
  EXPECT_EQ(a.Call("GetVersion"), base::Version);
  EXPECT_EQ(a.Quit(), 0);
}

// A program that died without a word leaves its lock file behind, and its lock
// with it: the next start runs as if it had quit.
TEST(Instance, StartAfterAKillRuns) {
  testutil::TempDir root;
  Device a(root.Path(), "a", 43432);
  ASSERT_TRUE(a.Start());
  const std::string id = a.ID();
  a.Kill();
  ASSERT_TRUE(fs::exists(a.DataDir() / "velkaris.lock"));
  ASSERT_TRUE(a.Start());
  EXPECT_EQ(a.Call("GetDeviceInfo")["id"], id);
  EXPECT_EQ(a.Quit(), 0);

  // and once it has quit, the same holds for a start right after
  ASSERT_TRUE(a.Start());
  EXPECT_EQ(a.Quit(), 0);
}
