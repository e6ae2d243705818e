// The velkaris-signal program itself: its options, its start-up line and a
// clean end on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../discovery/signaling_fixtures.h"
#include "base/json.h"
#include "discovery/ws_client.h"
#include "testutil/testutil.h"

namespace velkaris {
namespace {

// Runs the program as a child process with its standard error on a pipe. The destructor kills and
// reaps the process unless Wait has already collected it, so a failed assertion leaves no server
// behind.
struct Child {
  pid_t pid = -1;
  int err = -1;  // its standard error
  std::string seen;

  explicit Child(std::vector<std::string> args) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 2);
      ::close(fds[0]);
      // The pointers borrow the strings in args, which stay alive until execv replaces the
      // process. The list must end in a null pointer.
      std::vector<char*> argv{const_cast<char*>(VELKARIS_SIGNAL_BINARY)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent's write end is closed by now, so once the child is gone a read returns 0 and
    // LineWith can end.
    err = fds[0];
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(err);
  }
  // Reads standard error until a line contains `what`; the line, or "" at its end.
  std::string LineWith(const std::string& what) {
    char c;
    std::string line;
    // Reading single bytes leaves whatever follows the newline in the pipe for the next call.
    while (::read(err, &c, 1) == 1) {
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      seen += line + "\n";
      if (line.find(what) != std::string::npos) return line;
      line.clear();
    }
    return "";
  }
  int Wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Tells the destructor that the process is reaped; its number may by then belong to another
    // one.
    pid = -1;
    // Death by a signal gives -1, so a server that SIGTERM simply killed cannot pass for one that
    // exited with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST(SignalBinary, ServesUntilTerminated) {
  Child server({"--listen", "127.0.0.1:0", "--idle-timeout", "30"});
  std::string line = server.LineWith("signal: listening on ");
  ASSERT_FALSE(line.empty()) << server.seen;
  std::string url = line.substr(line.find("ws://"));
  std::vector<std::unique_ptr<testutil::TestClient>> clients;
  std::vector<std::string> ids = {testutil::NewPeerID(), testutil::NewPeerID()};
  for (const auto& id : ids) {
    auto c = discovery::DialWebSocket(base::Context::Background(), url);
    ASSERT_TRUE(c) << c.error().Text();
    clients.push_back(std::make_unique<testutil::TestClient>(std::move(*c)));
    ASSERT_TRUE(clients.back()->Conn().WriteText(
        R"({"type":"register","data":{"peer_id":")" + id + R"(","addrs":[],"folder_ids":["f"]}})"));
  }
  // the second device is named to the first
  bool named = false;
  // Frames that do not mention the second device are skipped.
  while (auto f = clients[0]->frames.Next()) {
    if (f->find(ids[1]) != std::string::npos) {
      named = true;
      break;
    }
  }
  EXPECT_TRUE(named);
  ::kill(server.pid, SIGTERM);
  EXPECT_FALSE(server.LineWith("signal: stopping").empty());
  EXPECT_EQ(server.Wait(), 0);
}

TEST(SignalBinary, RefusesBadOptions) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  // A malformed command line ends with 2; options that parse but cannot be put to use end with 1.
  const Case cases[] = {
      {"unknown option", {"--frobnicate", "1"}, 2},
      {"missing value", {"--listen"}, 2},
      {"not a number", {"--idle-timeout", "soon"}, 2},
      {"certificate without key", {"--listen", "127.0.0.1:0", "--tls-cert", "/nonexistent.pem"}, 1},
      {"unreadable certificate", {"--listen", "127.0.0.1:0", "--tls-cert", "/nonexistent.pem", "--tls-key", "/nonexistent.key"}, 1},
      {"bad listen address", {"--listen", "nowhere"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child child(c.args);
    EXPECT_EQ(child.Wait(), c.status);
  }
}

}  // namespace
}  // namespace velkaris
