// Real processes updating themselves: a build of one version downloads a build of
// the next from a local update server, restarts into it in place, and the new one
// reports its version.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "base/version.h"
#include "testutil/testutil.h"
#include "updater/update_fixtures.h"

using namespace velkaris;
namespace fs = std::filesystem;

namespace {

// Has to equal the version compiled into the VELKARIS_PROBE_B binary, since the lines that the
// restarted process reports are compared with it.
const std::string kNext = VELKARIS_NEXT_VERSION;

// Splits at newlines without a final empty element: "a\nb\n" and "a\nb" both give {"a", "b"}, and
// empty text gives no lines. Blank lines in between are kept.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // An unterminated last line runs to the end of the text; start then becomes size + 1, which
    // ends the loop.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// "started VERSION pid PID" → {VERSION, PID}; empty when the line is another.
std::pair<std::string, std::string> started(const std::string& line) {
  const std::string head = "started ", mid = " pid ";
  size_t at = line.find(mid);
  if (!line.starts_with(head) || at == std::string::npos) return {};
  // For "started 0.20.0 pid 42", at is 14: the version is the 6 characters from index 8, the pid
  // the rest from index 19.
  return {line.substr(head.size(), at - head.size()), line.substr(at + mid.size())};
}

// Sorted because directory iteration has no fixed order. Dot files are listed too, so a leftover
// .velkaris.update shows up in the comparisons.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Nothing is escaped here, so name and url must be free of quotes and backslashes.
std::string asset(const std::string& name, const std::string& url) {
  return R"({"name":")" + name + R"(","download_url":")" + url + R"(","size":0})";
}

// A fresh install for each test. The child process gets its settings through the environment and
// answers through the report file and its stderr log; both lie outside bin and tmp, so those two
// can be checked for leftovers.
class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // Readable by another user, for the install that user can't write to.
    fs::permissions(root.Path(), fs::perms(0755));
    fs::create_directories(bin);
    fs::create_directories(tmp);
    // The mode is set explicitly because the one given at creation is narrowed by the umask; a
    // child running as another user must be able to write here.
    fs::permissions(tmp, fs::perms(0777));
    fs::copy_file(VELKARIS_PROBE_A, exe);
    fs::permissions(exe, fs::perms(0755));
    // Created in advance because root is 0755: a child under another uid can append to an existing
    // file here but cannot create one.
    testutil::WriteFile(reportPath, "");
    fs::permissions(reportPath, fs::perms(0666));
  }

  // Offers the next version, signed by `signer`, to the running one.
  void Offer(const testutil::SigningKey& signer) {
    // The program sits in a versioned sub-directory, such as velkaris_0.20.0/velkaris, so the
    // updater has to find it inside the archive.
    const std::string zip = testutil::MakeZip(
        {{"velkaris_" + kNext + "/", ""}, {"velkaris_" + kNext + "/velkaris", testutil::ReadFile(VELKARIS_PROBE_B)}});
    server.Route("/dl/velkaris_linux_amd64.zip", {200, zip});
    server.Route("/dl/velkaris_linux_amd64.zip.sig", {200, signer.Sign(zip)});
    const std::string assets =
        asset("velkaris_linux_amd64.zip", "/dl/velkaris_linux_amd64.zip") + "," +
        asset("velkaris_linux_amd64.zip.sig", "/dl/velkaris_linux_amd64.zip.sig");
    server.Route(std::string("/api/update/check?v=") + base::Version,
                 {200, R"({"latest_version":"v)" + kNext + R"(","assets":[)" + assets + "]}"});
    // The restarted program asks with its own version and hears of nothing newer. That ends the
    // chain, as the probe exits with 0 when the applied version equals its own.
    server.Route("/api/update/check?v=" + kNext, {200, R"({"latest_version":")" + kNext + R"("})"});
  }

  // Runs the installed program to its end (an exec keeps the process), as
  // `uid` unless it is -1; returns its exit status.
  int Run(std::map<std::string, std::string> extra = {}, int uid = -1) {
    std::map<std::string, std::string> vars = {
        {"VELKARIS_PROBE_REPORT", reportPath.string()},
        {"VELKARIS_PROBE_BASE", server.Base()},
        {"VELKARIS_PROBE_KEY", publisher.PublicBase64()},
        {"TMPDIR", tmp.string()},
        {"no_proxy", "*"},
    };
    for (auto& [k, v] : extra) vars[k] = v;
    // All strings are finished before envp takes pointers into them; a vector that grew later
    // would move them and leave those pointers dangling.
    std::vector<std::string> envText;
    for (auto& [k, v] : vars) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string exeText = exe.string();
    char* argv[] = {const_cast<char*>(exeText.c_str()), nullptr};
    // Opened before the fork with the parent's rights, so a child under another uid can still log.
    // The copy made on descriptor 2 survives the exec while this one closes, and appending keeps
    // the output of both program versions.
    int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);

    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(logFd, 2);
      // Groups and gid go first, because after setuid the process no longer has the right to
      // change them.
      if (uid >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(uid)) != 0 ||
                       ::setuid(static_cast<uid_t>(uid)) != 0))
        ::_exit(126);
      ::execve(exeText.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(logFd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal becomes 128 plus its number, so signal 11 gives 139. 126 means the user
    // could not be changed, 127 that the exec failed; 3 and 4 come from the probe itself.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Reads the file anew at each call, so it can be polled while a process is still writing.
  std::vector<std::string> Report() const { return lines(testutil::ReadFile(reportPath)); }
  std::vector<std::string> Log() const { return lines(testutil::ReadFile(logPath)); }
  bool LogHas(const std::string& fragment) const {
    for (const auto& l : Log())
      if (l.find(fragment) != std::string::npos) return true;
    return false;
  }

  // Must stay ahead of the paths below, which are built from it in declaration order.
  testutil::TempDir root;
  fs::path bin = root / "bin";
  fs::path exe = bin / "velkaris";
  fs::path tmp = root / "tmp";
  fs::path reportPath = root / "report";
  fs::path logPath = root / "stderr";
  testutil::UpdateServer server;
  testutil::SigningKey publisher;
};

TEST_F(SelfUpdate, RestartsInPlaceAsTheNextVersion) {
  Offer(publisher);
  ASSERT_EQ(Run(), 0) << testutil::ReadFile(logPath);
  const auto report = Report();
  // Three lines come from the old version (started, apply, pending) and two from the new one
  // (started, apply).
  ASSERT_EQ(report.size(), 5u) << testutil::ReadFile(reportPath);
  const auto first = started(report[0]), second = started(report[3]);
  EXPECT_EQ(first.first, base::Version);
  EXPECT_EQ(report[1], "apply ok " + kNext);
  EXPECT_EQ(report[2], "pending " + (bin / ".velkaris.update").string());
  EXPECT_EQ(second.first, kNext);
  EXPECT_FALSE(first.second.empty());
  EXPECT_EQ(first.second, second.second) << "the new version replaces the process, it is no new one";
  EXPECT_EQ(report[4], "apply ok " + kNext) << "the new version finds nothing newer";

  EXPECT_EQ(testutil::ReadFile(exe), testutil::ReadFile(VELKARIS_PROBE_B));
  // The staged .velkaris.update must be gone once its content has become the program.
  EXPECT_EQ(namesIn(bin), std::vector<std::string>{"velkaris"});
  EXPECT_EQ(namesIn(tmp), std::vector<std::string>{});
  EXPECT_TRUE(LogHas("restart: relaunching " + exe.string()));
  EXPECT_TRUE(LogHas("restart: update installed, starting " + exe.string()));
}

TEST_F(SelfUpdate, ABadSignatureKeepsTheRunningVersion) {
  testutil::SigningKey stranger;
  // The probe is still given the publisher's public key, so a well-formed signature by another key
  // has to fail.
  Offer(stranger);
  EXPECT_EQ(Run(), 3);
  EXPECT_EQ(Report().back(), "apply error update failed signature verification: signature does not match");
  EXPECT_EQ(testutil::ReadFile(exe), testutil::ReadFile(VELKARIS_PROBE_A));
  EXPECT_EQ(namesIn(bin), std::vector<std::string>{"velkaris"});
  EXPECT_EQ(namesIn(tmp), std::vector<std::string>{});
  EXPECT_FALSE(LogHas("restart:"));
}

TEST_F(SelfUpdate, WithoutAnUpdateARestartStartsAFreshCopy) {
  EXPECT_EQ(Run({{"VELKARIS_PROBE_PLAIN", "1"}}), 0);
  // Run returns when the first process ends, while the copy is a separate process that may not
  // have reported yet, hence the wait. The copy finds two "started" lines and does not restart
  // again.
  ASSERT_TRUE(testutil::WaitFor([&] { return Report().size() == 2; })) << testutil::ReadFile(reportPath);
  const auto report = Report();
  EXPECT_NE(report[0], report[1]) << "a second process, with its own pid";
  // Takes the text after the first space at index 11 or later, which drops the prefix of the log
  // line; a space at index 10 does not count.
  EXPECT_EQ(Log().back().substr(Log().back().find(' ', 11) + 1),
            "restart: no pending update binary, just restarting");
}

TEST_F(SelfUpdate, AnInstallThisUserCannotWriteIsRefused) {
  Offer(publisher);
  int uid = -1;
  // Permission bits do not hold root back, so under root the child runs as another user; otherwise
  // bin itself loses its write bits.
  if (::geteuid() == 0) {
    uid = 65534;  // the directory stays root's, as a package manager leaves it
  } else {
    fs::permissions(bin, fs::perms(0555));
  }
  EXPECT_EQ(Run({}, uid), 3) << testutil::ReadFile(logPath);
  // Write permission comes back before the checks, so that the temporary tree can be deleted
  // afterwards.
  fs::permissions(bin, fs::perms(0755));
  EXPECT_EQ(Report().back(), "apply error updates of this installation come from the package "
                             "manager: " + bin.string() + " is not writable by this user");
  // The refusal comes after the version check but before any asset is requested.
  EXPECT_EQ(server.Requests(), std::vector<std::string>{std::string("/api/update/check?v=") + base::Version})
      << "nothing is downloaded";
  EXPECT_EQ(testutil::ReadFile(exe), testutil::ReadFile(VELKARIS_PROBE_A));
  EXPECT_EQ(namesIn(bin), std::vector<std::string>{"velkaris"});
  EXPECT_EQ(namesIn(tmp), std::vector<std::string>{});
}

}  // namespace
