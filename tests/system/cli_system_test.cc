// Runs build/velkaris with --version, --help and a bad argument, each with an
// empty home: it answers and exits without starting anything.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/version.h"
#include "testutil/testutil.h"

using namespace velkaris;
namespace fs = std::filesystem;

namespace {

struct Outcome {
  int status = -1;  // exit status, -1 when it did not exit by itself
  std::string out, err;
};

Outcome runProgram(const fs::path& root, const std::vector<std::string>& args) {
  const fs::path home = root / "home", outPath = root / "stdout.txt", errPath = root / "stderr.txt";
  fs::create_directories(home);
  std::vector<const char*> argv{VELKARIS_BINARY};
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::setenv("HOME", home.c_str(), 1);
    // should it start after all: no window, and no fixed page port
    ::setenv("VELKARIS_HEADLESS", "1", 1);
    ::setenv("VELKARIS_GUI_ADDR", "127.0.0.1:0", 1);
    ::execv(VELKARIS_BINARY, const_cast<char* const*>(argv.data()));
    std::_Exit(127);
  }
  Outcome o;
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return o;
  }
  int status = 0;
  if (!testutil::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                         std::chrono::seconds(60))) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "the program kept running";
  } else if (WIFEXITED(status)) {
    o.status = WEXITSTATUS(status);
  }
  o.out = testutil::ReadFile(outPath);
  o.err = testutil::ReadFile(errPath);
  return o;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

TEST(ProgramCommandLine, AnswersAndExitsWithoutTouchingHome) {
  const std::string version = std::string("velkaris ") + base::kReleaseVersion + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    bool usageOnStdout;  // else on standard error, or nowhere for the version
    const char* refused;  // the line naming the bad argument, "" when none
  };
  const Case cases[] = {
      {"version", {"--version"}, 0, false, ""},
      {"version when headless", {"--headless", "--version"}, 0, false, ""},
      {"long help", {"--help"}, 0, true, ""},
      {"short help", {"-h"}, 0, true, ""},
      {"unknown option", {"--bogus"}, 2, false, "velkaris: unknown option \"--bogus\"\n"},
      {"stray argument", {"Sync"}, 2, false, "velkaris: unexpected argument \"Sync\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir root;
    auto o = runProgram(root.Path(), c.args);
    EXPECT_EQ(o.status, c.status) << "stdout: " << o.out << "\nstderr: " << o.err;
    const bool isVersion = c.args.back() == "--version";
    if (isVersion) {
      EXPECT_EQ(o.out, version);
      EXPECT_EQ(o.err, "");
    } else if (c.usageOnStdout) {
      EXPECT_TRUE(o.out.starts_with("Usage: velkaris")) << o.out;
      for (const char* part : {"--headless", "--version", "~/.velkaris/config.json",
                               "VELKARIS_HEADLESS", "VELKARIS_GUI_ADDR"})
        EXPECT_TRUE(contains(o.out, part)) << part;
      EXPECT_EQ(o.err, "");
    } else {
      EXPECT_EQ(o.out, "");
      EXPECT_TRUE(o.err.starts_with(c.refused)) << o.err;
      EXPECT_TRUE(contains(o.err, "\nUsage: velkaris")) << o.err;
    }
    // no data directory, lock, token or log: nothing at all in the home
    EXPECT_TRUE(fs::is_empty(root / "home")) << fs::directory_iterator(root / "home")->path();
  }
}
