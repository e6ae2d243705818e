/*
 * Runs a Node script as a child process and exchanges lines of JSON with it. StartScript forks the
 * child and starts two threads, which read its stdout and stderr and queue the parsed lines under
 * one mutex. Command writes a numbered request to the child's stdin and waits for the stdout line
 * with the same id, while WaitEvent searches the stderr lines. No peer is handed out before the
 * child has printed its ID and addresses. The destructor ends the child first and then joins the
 * readers, which stop when their pipes close.
 */
#include "js_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velkaris::interop {

namespace {

// Set by the build. The child changes into this directory, so script names are relative to it.
constexpr const char* kPeerDir = VELKARIS_INTEROP_DIR;

// Polls every 20 ms and reaps the child once it has ended. ECHILD means there is no such child
// left to wait for, which counts as exited.
bool exited(int pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    int r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

base::Result<std::unique_ptr<JsPeer>> JsPeer::Start(const std::vector<std::string>& args,
                                                    std::chrono::milliseconds limit) {
  return StartScript("peer.mjs", args, limit);
}

base::Result<std::unique_ptr<JsPeer>> JsPeer::StartScript(const std::string& script,
                                                          const std::vector<std::string>& args,
                                                          std::chrono::milliseconds limit) {
  std::string modules = std::string(kPeerDir) + "/node_modules";
  if (access(modules.c_str(), F_OK) != 0) {
    return base::Fail("js peer: " + modules + " missing; run scripts/install-deps.sh");
  }
  // a peer that died must fail the next command, not kill the test with SIGPIPE
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // Close-on-exec keeps these descriptors out of other programs the test starts. The copies dup2
  // makes on 0, 1 and 2 do not inherit the flag, so the child keeps those.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "js peer pipes"));
  }
  std::vector<std::string> argv = {"node", "--import", "./node20-polyfill.mjs", script};
  argv.insert(argv.end(), args.begin(), args.end());
  // Points into the strings of argv, which must not change from here on. Built before the fork so
  // that the child has nothing to allocate.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) return base::Fail(base::Error::FromErrno(errno, "fork js peer"));
  if (pid == 0) {
    // the peer must not outlive a test that crashed
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (chdir(kPeerDir) != 0) _exit(126);
    execvp("node", cargv.data());
    // Reached only if exec failed. _exit skips the exit handlers and buffered output that the
    // child copied from the test.
    _exit(127);
  }
  // The child's ends must be closed here: while we held a write end ourselves, the readers would
  // not see the end of the output.
  close(in[0]);
  close(out[1]);
  close(err[1]);

  // From here on each early return destroys the peer, and with it the child and the readers.
  std::unique_ptr<JsPeer> peer(new JsPeer());
  peer->pid = pid;
  peer->stdinFd = in[1];
  // The threads keep the raw pointer, which stays valid when the unique_ptr is moved to the
  // caller. Each reader closes its own descriptor.
  peer->outReader = std::thread([p = peer.get(), fd = out[0]] { p->readLines(fd, true); });
  peer->errReader = std::thread([p = peer.get(), fd = err[0]] { p->readLines(fd, false); });

  auto ready = peer->waitLine(true, [](const Json& j) { return j.contains("peerId"); }, limit);
  if (!ready) return base::Fail("js peer did not start: " + peer->Log());
  auto parsedId = libp2p::PeerId::Parse(ready->at("peerId").get<std::string>());
  if (!parsedId) return base::Fail(parsedId.error().Wrap("js peer id"));
  peer->id = *parsedId;
  for (const auto& a : ready->at("addrs")) {
    auto m = libp2p::Multiaddr::Parse(a.get<std::string>());
    if (!m) return base::Fail(m.error().Wrap("js peer address"));
    // Callers get the ID separately from Id().
    peer->addrs.push_back(m->WithoutPeerId());
  }
  {
    // the ready line is not an answer to anything; keep later searches short
    std::lock_guard lock(peer->mu);
    peer->outLines.clear();
  }
  return peer;
}

JsPeer::~JsPeer() {
  if (stdinFd >= 0) close(stdinFd);
  if (pid > 0) {
    kill(pid, SIGTERM);
    // Up to 10 s to end by itself after SIGTERM, then it is killed.
    if (!exited(pid, std::chrono::seconds(10))) {
      kill(pid, SIGKILL);
      exited(pid, std::chrono::seconds(10));
    }
  }
  // Joined only after the child has been stopped, as a reader blocks in read for as long as the
  // pipe is open and silent.
  if (outReader.joinable()) outReader.join();
  if (errReader.joinable()) errReader.join();
}

void JsPeer::readLines(int fd, bool isStdout) {
  std::string pending;
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    // One read can hold several lines or part of one. After `{"a":1}\n{"b"` the first is queued
    // and the rest waits in pending for the next read.
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      // With exceptions off, a line that is not JSON gives a discarded value. On stderr its text
      // is still kept for Log.
      Json j = Json::parse(line, nullptr, false);
      std::lock_guard lock(mu);
      if (!isStdout) errText += line + "\n";
      if (j.is_discarded()) continue;
      (isStdout ? outLines : errLines).push_back(std::move(j));
      changed.notify_all();
    }
  }
  close(fd);
}

// Searches from the oldest queued line and leaves the match in place, so a later call can find it
// again. The predicate runs with mu held and must not call back into this peer.
std::optional<Json> JsPeer::waitLine(bool isStdout, const std::function<bool(const Json&)>& pred,
                                     std::chrono::milliseconds limit) {
  std::unique_lock lock(mu);
  size_t seen = 0;
  std::optional<Json> found;
  // The condition is checked before any waiting, so a zero limit still searches what is there. The
  // index survives wakeups, so no line is tested twice.
  changed.wait_for(lock, limit, [&] {
    auto& lines = isStdout ? outLines : errLines;
    for (; seen < lines.size(); ++seen) {
      if (pred(lines[seen])) {
        found = lines[seen];
        return true;
      }
    }
    return false;
  });
  return found;
}

// The write takes no lock, so calls from several threads must not overlap.
base::Result<Json> JsPeer::Command(const std::string& op, Json fields,
                                   std::chrono::milliseconds limit) {
  int cmdId = nextId++;
  fields["id"] = cmdId;
  fields["op"] = op;
  std::string line = fields.dump() + "\n";
  for (size_t off = 0; off < line.size();) {
    ssize_t n = write(stdinFd, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // With SIGPIPE ignored, a dead child shows up here as an error.
    if (n <= 0) return base::Fail(base::Error::FromErrno(errno, "write js peer command"));
    off += static_cast<size_t>(n);
  }
  auto answer = waitLine(
      true, [cmdId](const Json& j) { return j.contains("id") && j["id"] == cmdId; }, limit);
  if (!answer) return base::Fail("js peer: no answer to " + op);
  // An answer without "ok" counts as a failure.
  if (!answer->value("ok", false)) {
    return base::Fail("js peer: " + op + ": " + answer->value("error", std::string("failed")));
  }
  return *answer;
}

std::optional<Json> JsPeer::WaitOutput(const std::function<bool(const Json&)>& pred,
                                       std::chrono::milliseconds limit) {
  return waitLine(true, pred, limit);
}

// Events come on stderr and are kept for the peer's lifetime, so one that arrived before the call
// is found too.
std::optional<Json> JsPeer::WaitEvent(const std::function<bool(const Json&)>& pred,
                                      std::chrono::milliseconds limit) {
  return waitLine(false, pred, limit);
}

std::string JsPeer::Log() const {
  std::lock_guard lock(mu);
  return errText;
}

}  // namespace velkaris::interop
