// Real program processes that can meet only through velkaris-signal: each runs in
// a network namespace of its own, joined to the test's namespace by a veth pair.
// The test's namespace routes unicast between them but forwards no multicast, so
// local discovery never crosses from one device to another.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "system/device.h"
#include "system/routed.h"
#include "testutil/testutil.h"

using namespace velkaris;
using systest::Device;
using systest::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// One device on its own link: 10.78.N.2, with the test's namespace at 10.78.N.1.
struct Host {
  std::string gateway;
  int hub = -1;
  systest::Netns ns;
  std::unique_ptr<Device> dev;

  bool Link(int n) { return systest::LinkNetns(ns, n, "10.78", "h", gateway); }
  // The program pointed at the signaling server through this link's gateway.
  bool Start(const fs::path& root, const std::string& name, uint16_t signalPort) {
    dev = std::make_unique<Device>(root, name, 43400);
    testutil::WriteFile(dev->DataDir() / "config.json",
                        base::json::Dump(Json{{"device_name", name},
                                              {"listen_port", 43400},
                                              {"signaling_url", "ws://" + gateway + ":" +
                                                                    std::to_string(signalPort) + "/ws"}}));
    systest::EnterNetns in(ns.fd, hub);
    return dev->Start();
  }
  Json Call(const std::string& method, const Json& args = Json::array(), std::string* error = nullptr) {
    systest::EnterNetns in(ns.fd, hub);
    return dev->Call(method, args, error);
  }
  std::string ID() { return Call("GetDeviceInfo")["id"].get<std::string>(); }
};

bool listsPeer(Host& h, const std::string& folder, const std::string& peerID) {
  Json peers = h.Call("GetFolderPeers", Json::array({folder}));
  if (!peers.is_array()) return false;
  for (const auto& p : peers)
    if (p["id"] == peerID && p["connected"] == true) return true;
  return false;
}

bool fileIs(const fs::path& p, const std::string& want) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && testutil::ReadFile(p) == want;
}

// velkaris-signal in the test's namespace, listening on all its addresses.
class SignalServer {
 public:
  explicit SignalServer(const fs::path& log) : logPath(log) {
    pid = ::fork();
    if (pid == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 2);
      ::execl(VELKARIS_SIGNAL_BINARY, VELKARIS_SIGNAL_BINARY, "--listen", "0.0.0.0:0", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~SignalServer() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The port from its start-up line; 0 when it did not come up.
  uint16_t Port() {
    static const std::regex line(R"(signal: listening on ws://0\.0\.0\.0:(\d+)/ws)");
    std::smatch m;
    testutil::WaitFor([&] {
      std::string text = Log();
      return std::regex_search(text, m, line);
    });
    std::string text = Log();
    return std::regex_search(text, m, line) ? static_cast<uint16_t>(std::stoi(m[1])) : 0;
  }
  std::string Log() const { return fs::exists(logPath) ? testutil::ReadFile(logPath) : ""; }

 private:
  fs::path logPath;
  pid_t pid = -1;
};

}  // namespace

// A and B hold the same folder and know no address of each other: the server
// introduces them and the folder converges. C holds another folder: it is
// registered, yet nobody names A or B to it, nor it to them.
TEST(SignalingSystem, DevicesMeetOnlyThroughTheServer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  // A namespace of this test's own, so that links and routes touch nothing else.
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
  ASSERT_EQ(run("ip link set lo up && echo 1 > /proc/sys/net/ipv4/ip_forward"), 0);
  const int hub = systest::CurrentNetns();
  ASSERT_GE(hub, 0);

  testutil::TempDir root;
  SignalServer server(root / "signal.log");
  const uint16_t port = server.Port();
  ASSERT_NE(port, 0) << server.Log();

  Host a, b, c;
  int n = 1;
  for (Host* h : {&a, &b, &c}) {
    h->hub = hub;
    ASSERT_TRUE(h->Link(n++));
  }

  // C first, so that every list the server would send it is sent while A and B meet
  ASSERT_TRUE(c.Start(root.Path(), "c", port));
  const fs::path dirC = root / "sync-c";
  fs::create_directories(dirC);
  ASSERT_TRUE(c.Call("AddFolder", Json::array({"Baska", dirC.string(), false})).is_string());
  const std::string idC = c.ID();

  ASSERT_TRUE(a.Start(root.Path(), "a", port));
  ASSERT_TRUE(b.Start(root.Path(), "b", port));
  const fs::path dirA = root / "sync-a", dirB = root / "sync-b";
  fs::create_directories(dirA);
  testutil::WriteFile(dirA / "ilk.txt", "once");
  Json added = a.Call("AddFolder", Json::array({"Belgeler", dirA.string(), false}));
  ASSERT_TRUE(added.is_string());
  const std::string key = added.get<std::string>();
  std::string err;
  b.Call("JoinFolder", Json::array({key, "Belgeler", dirB.string(), false}), &err);
  ASSERT_EQ(err, "");
  const std::string idA = a.ID(), idB = b.ID();

  EXPECT_TRUE(testutil::WaitFor([&] { return listsPeer(a, key, idB) && listsPeer(b, key, idA); }, 60s))
      << "A's log:\n" << a.dev->Log() << "\nB's log:\n" << b.dev->Log() << "\nserver:\n" << server.Log();
  EXPECT_TRUE(testutil::WaitFor([&] { return fileIs(dirB / "ilk.txt", "once"); }, 30s)) << b.dev->Log();
  // a file added once they have met
  testutil::WriteFile(dirA / "sonra.txt", "after meeting");
  EXPECT_TRUE(testutil::WaitFor([&] { return fileIs(dirB / "sonra.txt", "after meeting"); }, 30s))
      << "A's log:\n" << a.dev->Log() << "\nB's log:\n" << b.dev->Log();

  // the connection was the signaling client's doing, on one side or both
  const std::string logA = a.dev->Log(), logB = b.dev->Log();
  EXPECT_TRUE(logA.find("signaling: connected to peer " + idB + " via signaling") != std::string::npos ||
              logB.find("signaling: connected to peer " + idA + " via signaling") != std::string::npos)
      << "A's log:\n" << logA << "\nB's log:\n" << logB;
  for (Host* h : {&a, &b, &c}) {
    EXPECT_TRUE(testutil::WaitFor([&] { return h->Call("GetConnectionInfo")["signaling_ok"] == true; }));
  }

  const std::string logC = c.dev->Log();
  EXPECT_NE(logC.find("signaling: connected to ws://" + c.gateway), std::string::npos) << logC;
  EXPECT_EQ(logC.find(idA), std::string::npos) << logC;
  EXPECT_EQ(logC.find(idB), std::string::npos) << logC;
  EXPECT_EQ(c.Call("GetConnectionInfo")["connected_cnt"], 0);
  for (const std::string& log : {logA, logB}) EXPECT_EQ(log.find(idC), std::string::npos) << log;

  for (Host* h : {&a, &b, &c}) {
    systest::EnterNetns in(h->ns.fd, hub);
    int status = h->dev->Quit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ::close(hub);
}
