// The real program, installed in a directory of its own, updating itself from a
// local update server to the next build, driven through its bridge as the page
// drives it. Releases are signed with scripts/sign-release and keys made by the
// test; the program trusts the test's key through "update_public_key".
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>

#include "base/json.h"
#include "base/version.h"
#include "testutil/testutil.h"
#include "updater/update_fixtures.h"

using namespace velkaris;
extern char** environ;
namespace fs = std::filesystem;
using Json = base::json::Json;

namespace {

const std::string kCurrent = base::kReleaseVersion;
const std::string kNext = VELKARIS_NEXT_VERSION;
const std::string kSignRelease = VELKARIS_SIGN_RELEASE;
constexpr char kAsset[] = "velkaris_linux_amd64.zip";

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs a shell command line built from the test's own paths; its standard
// output, or a test failure when it does not exit 0.
std::string sh(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "popen " << command;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  if (status != 0) ADD_FAILURE() << command << ": status " << status << ": " << out;
  return out;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Every process whose executable is `exe`: the program and the copies it
// started of itself.
std::vector<pid_t> processesOf(const fs::path& exe) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != 0 || pid <= 0) continue;
    std::error_code ec;
    auto target = fs::read_symlink(fs::path("/proc") / e->d_name / "exe", ec);
    if (!ec && target == exe) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

// One installed program with its own home, run as `uid` (-1: this user).
class Program {
 public:
  Program(fs::path exe, fs::path home, fs::path tmp, int uid = -1)
      : exe(std::move(exe)), home(std::move(home)), tmp(std::move(tmp)), uid(uid) {}
  ~Program() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    for (pid_t other : processesOf(exe)) ::kill(other, SIGKILL);
  }

  fs::path DataDir() const { return home / ".velkaris"; }
  pid_t Pid() const { return pid; }
  std::string Log() const {
    auto p = DataDir() / "velkaris.log";
    return fs::exists(p) ? testutil::ReadFile(p) : "";
  }
  std::string Output() const {
    auto p = home / "program.out";
    return fs::exists(p) ? testutil::ReadFile(p) : "";
  }

  bool Start() {
    ForgetBridge();
    const std::string out = (home / "program.out").string();
    const std::string exeText = exe.string();
    // Everything the child needs is made before fork: other threads of this
    // test may hold the allocator's locks at that moment.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; e++) {
      std::string kv = *e;
      if (auto eq = kv.find('='); eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    vars["HOME"] = home.string();
    vars["TMPDIR"] = tmp.string();
    vars["VELKARIS_HEADLESS"] = "1";
    vars["VELKARIS_GUI_ADDR"] = "127.0.0.1:0";
    vars["no_proxy"] = "*";
    std::vector<std::string> envText;
    for (auto& [k, v] : vars) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(exeText.c_str()), nullptr};
    pid = ::fork();
    if (pid == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      if (uid >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(uid)) != 0 ||
                       ::setuid(static_cast<uid_t>(uid)) != 0))
        ::_exit(126);
      ::execve(exeText.c_str(), argv, envp.data());
      ::_exit(127);
    }
    return pid > 0 && Connect();
  }

  // The next bridge to come up, after a restart.
  void ForgetBridge() { fs::remove(DataDir() / "gui_url"); }

  // Waits for the bridge and the end of start-up.
  bool Connect() {
    const fs::path urlFile = DataDir() / "gui_url";
    if (!testutil::WaitFor([&] { return fs::exists(urlFile) && !testutil::ReadFile(urlFile).empty(); },
                           std::chrono::seconds(20))) {
      ADD_FAILURE() << "no bridge; output: " << Output();
      return false;
    }
    // "http://HOST:PORT/#token=TOKEN"
    const std::string url = testutil::ReadFile(urlFile);
    const auto hostStart = url.find("//") + 2;
    const auto colon = url.find(':', hostStart);
    const auto slash = url.find('/', colon);
    host = url.substr(hostStart, colon - hostStart);
    port = std::stoi(url.substr(colon + 1, slash - colon - 1));
    token = url.substr(url.find("token=") + 6);
    if (!testutil::WaitFor([&] { return Log().find("Velkaris started. Device ID: ") != std::string::npos; },
                           std::chrono::seconds(20))) {
      ADD_FAILURE() << "start-up did not finish; log: " << Log();
      return false;
    }
    return true;
  }

  // The "result" of one binding call; its error text goes to `error`, which
  // must be given when the call may fail.
  Json Call(const std::string& method, std::string* error = nullptr) {
    httplib::Client c(host, port);
    c.set_connection_timeout(5);
    c.set_read_timeout(60);
    auto res = c.Post("/api/call/" + method, {{"Authorization", "Bearer " + token}}, "[]", "application/json");
    if (!res || res->status != 200) {
      ADD_FAILURE() << method << ": " << (res ? std::to_string(res->status) + " " + res->body
                                              : httplib::to_string(res.error()));
      return nullptr;
    }
    auto body = base::json::Parse(res->body);
    if (!body) {
      ADD_FAILURE() << method << ": " << res->body;
      return nullptr;
    }
    std::string e = body->contains("error") ? (*body)["error"].get<std::string>() : "";
    if (error) *error = e;
    else if (!e.empty()) ADD_FAILURE() << method << ": " << e;
    return body->contains("result") ? (*body)["result"] : Json(nullptr);
  }

  bool Running() { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }

  // The wait status once the process has ended, -1 when it has not in time.
  int WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    int status = -1;
    if (!testutil::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) return -1;
    pid = -1;
    return status;
  }

 private:
  fs::path exe, home, tmp;
  int uid;
  pid_t pid = -1;
  std::string host;
  int port = 0;
  std::string token;
};

class UpdateSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    // Readable by another user, for the install that user can't write to.
    fs::permissions(root.Path(), fs::perms(0755));
    for (const auto& d : {install, home / ".velkaris", tmp, release}) fs::create_directories(d);
    fs::permissions(tmp, fs::perms(0777));
    // A copy: the build's own program is never replaced.
    fs::copy_file(VELKARIS_BINARY, exe);
    fs::permissions(exe, fs::perms(0755));

    sh("openssl genpkey -algorithm ed25519 -out " + quoted(release / "publisher.pem") + " 2>&1");
    sh("openssl genpkey -algorithm ed25519 -out " + quoted(release / "stranger.pem") + " 2>&1");
    publicKey = sh(kSignRelease + " --public-key " + quoted(release / "publisher.pem"));
    while (!publicKey.empty() && publicKey.back() == '\n') publicKey.pop_back();

    // Released as a release would be, without the debug sections (a tenth of the size).
    sh("objcopy --strip-debug " + quoted(VELKARIS_NEXT_BINARY) + " " + quoted(next));
    zip = testutil::MakeZip(
        {{"velkaris-" + kNext + "/", ""}, {"velkaris-" + kNext + "/velkaris", testutil::ReadFile(next)}});
    sig = Sign(zip, "publisher.pem");
    server.Route("/api/update/check?v=" + kNext, {200, R"({"latest_version":")" + kNext + R"("})"});
  }

  // The program's configuration: its own listen port (tests run side by side),
  // the server as its signaling host, hence as its update server, and the
  // test's publisher key.
  void Configure(int listenPort) {
    Json config = {{"device_name", "updating"},
                   {"listen_port", listenPort},
                   {"signaling_url", "ws://" + server.Base().substr(std::string("http://").size()) + "/ws"},
                   {"update_public_key", publicKey}};
    testutil::WriteFile(home / ".velkaris" / "config.json", base::json::Dump(config));
  }

  // The detached signature that scripts/sign-release makes of `bytes` with `key`.
  std::string Sign(const std::string& bytes, const std::string& key) {
    const fs::path file = release / kAsset;
    testutil::WriteFile(file, bytes);
    sh(kSignRelease + " " + quoted(release / key) + " " + quoted(file));
    return testutil::ReadFile(fs::path(file.string() + ".sig"));
  }

  // The release the server offers to the running version: `asset` with
  // `signature` beside it unless that is null.
  void Offer(const std::string& asset, const std::string* signature) {
    std::string assets = R"({"name":")" + std::string(kAsset) + R"(","download_url":"/dl/)" + kAsset +
                         R"(","size":)" + std::to_string(asset.size()) + "}";
    server.Route(std::string("/dl/") + kAsset, {200, asset});
    if (signature) {
      server.Route(std::string("/dl/") + kAsset + ".sig", {200, *signature});
      assets += R"(,{"name":")" + std::string(kAsset) + R"(.sig","download_url":"/dl/)" + kAsset + R"(.sig"})";
    }
    server.Route("/api/update/check?v=" + kCurrent,
                 {200, R"({"latest_version":"v)" + kNext + R"(","release_notes":"faster","assets":[)" +
                           assets + "]}"});
  }

  // Downloads asked of the server so far (the signaling client's attempts
  // at "/ws" aside).
  std::vector<std::string> Downloads() const {
    std::vector<std::string> out;
    for (const auto& r : server.Requests())
      if (r.starts_with("/dl/")) out.push_back(r);
    return out;
  }

  testutil::TempDir root;
  fs::path install = root / "opt" / "velkaris";
  fs::path exe = install / "velkaris";
  fs::path home = root / "home";
  fs::path tmp = root / "tmp";
  fs::path release = root / "release";
  fs::path next = release / "velkaris";
  testutil::UpdateServer server;
  std::string publicKey, zip, sig;
};

TEST_F(UpdateSystem, UpdatesToTheNextBuildAndRestartsInPlace) {
  Configure(43411);
  Offer(zip, &sig);
  Program p(exe, home, tmp);
  ASSERT_TRUE(p.Start());
  EXPECT_EQ(p.Call("GetVersion"), kCurrent);

  EXPECT_EQ(p.Call("CheckForUpdate"), (Json{{"available", true},
                                            {"current_version", kCurrent},
                                            {"latest_version", kNext},
                                            {"release_notes", "faster"},
                                            {"download_url", std::string("/dl/") + kAsset}}));
  ASSERT_EQ(p.Call("ApplyUpdate"), kNext);
  EXPECT_EQ(namesIn(install), (std::vector<std::string>{".velkaris.update", "velkaris"}));
  EXPECT_EQ(p.Call("GetVersion"), kCurrent) << "the update waits for the restart";

  const pid_t before = p.Pid();
  p.ForgetBridge();
  EXPECT_EQ(p.Call("RestartApp"), nullptr) << "the reply comes before the process is replaced";
  ASSERT_TRUE(p.Connect());
  EXPECT_TRUE(p.Running()) << "the new version replaces the process: no exit";
  EXPECT_EQ(p.Pid(), before);
  EXPECT_EQ(p.Call("GetVersion"), kNext);
  EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(before) / "exe"), exe);
  EXPECT_NE(p.Log().find("=== Velkaris " + kNext + " started"), std::string::npos) << p.Log();

  EXPECT_EQ(testutil::ReadFile(exe), testutil::ReadFile(next));
  EXPECT_EQ(namesIn(install), std::vector<std::string>{"velkaris"});
  EXPECT_EQ(namesIn(tmp), std::vector<std::string>{});
  EXPECT_EQ(p.Call("CheckForUpdate")["available"], false) << "nothing is newer than the new version";

  p.Call("QuitApp");
  EXPECT_EQ(p.WaitExit(), 0);
}

TEST_F(UpdateSystem, ARefusedSignatureLeavesTheRunningVersionAndNothingPending) {
  std::string flipped = zip;
  flipped[flipped.size() / 2] ^= 0x01;
  const std::string strangers = Sign(zip, "stranger.pem");
  struct Case {
    const char* name;
    std::function<void()> offer;
    std::string wantError;
  };
  const Case cases[] = {
      {"one flipped byte in the asset", [&] { Offer(flipped, &sig); },
       "update failed signature verification: signature does not match"},
      {"signed by another key", [&] { Offer(zip, &strangers); },
       "update failed signature verification: signature does not match"},
      {"no signature asset", [&] { Offer(zip, nullptr); },
       std::string("update failed signature verification: no signature asset ") + kAsset + ".sig"},
  };
  Configure(43412);
  Program p(exe, home, tmp);
  ASSERT_TRUE(p.Start());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.offer();
    std::string err;
    EXPECT_EQ(p.Call("ApplyUpdate", &err), nullptr);
    EXPECT_EQ(err, c.wantError);
    EXPECT_EQ(namesIn(install), std::vector<std::string>{"velkaris"});
    EXPECT_EQ(namesIn(tmp), std::vector<std::string>{});
    EXPECT_EQ(p.Call("GetVersion"), kCurrent);
  }

  // Nothing pending: the restart starts a fresh copy of the same version.
  const pid_t before = p.Pid();
  p.ForgetBridge();
  EXPECT_EQ(p.Call("RestartApp"), nullptr);
  EXPECT_EQ(p.WaitExit(), 0) << "the old process ends";
  ASSERT_TRUE(p.Connect());
  EXPECT_EQ(p.Call("GetVersion"), kCurrent);
  EXPECT_EQ(testutil::ReadFile(exe), testutil::ReadFile(VELKARIS_BINARY));
  const auto running = processesOf(exe);
  ASSERT_EQ(running.size(), 1u);
  EXPECT_NE(running[0], before);
  p.Call("QuitApp");
  EXPECT_TRUE(testutil::WaitFor([&] { return processesOf(exe).empty(); }, std::chrono::seconds(20)));
}

TEST_F(UpdateSystem, AnInstallThisUserCannotWriteIsRefused) {
  Configure(43413);
  Offer(zip, &sig);
  int uid = -1;
  if (::geteuid() == 0) {
    // The install stays root's, as a package manager leaves it; the home is the user's.
    uid = 65534;
    for (const auto& e : fs::recursive_directory_iterator(home)) ::chown(e.path().c_str(), 65534, 65534);
    ::chown(home.c_str(), 65534, 65534);
  } else {
    fs::permissions(install, fs::perms(0555));
  }
  Program p(exe, home, tmp, uid);
  ASSERT_TRUE(p.Start());
  std::string err;
  EXPECT_EQ(p.Call("ApplyUpdate", &err), nullptr);
  fs::permissions(install, fs::perms(0755));
  EXPECT_EQ(err, "updates of this installation come from the package manager: " + install.string() +
                     " is not writable by this user");
  EXPECT_EQ(Downloads(), std::vector<std::string>{}) << "nothing is downloaded";
  EXPECT_EQ(namesIn(install), std::vector<std::string>{"velkaris"});
  EXPECT_EQ(namesIn(tmp), std::vector<std::string>{});
  EXPECT_EQ(p.Call("GetVersion"), kCurrent);
  p.Call("QuitApp");
  EXPECT_EQ(p.WaitExit(), 0);
}

}  // namespace
