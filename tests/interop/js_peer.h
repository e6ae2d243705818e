// The js-libp2p test peer (peer.mjs) as a child process: started with node from
// PATH and the Node 20 preload, its ready line parsed, driven by JSON commands on
// its stdin, its stderr events collected. Tests run it inside a private network
// namespace only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "libp2p/multiaddr.h"
#include "libp2p/peer_id.h"

namespace velkaris::interop {

using Json = nlohmann::json;

class JsPeer {
 public:
  // Starts the peer with these flags and waits for its {"peerId","addrs"} line.
  static base::Result<std::unique_ptr<JsPeer>> Start(const std::vector<std::string>& args,
                                                     std::chrono::milliseconds limit =
                                                         std::chrono::seconds(30));
  // The same for another script of this directory that prints the same ready line.
  static base::Result<std::unique_ptr<JsPeer>> StartScript(const std::string& script,
                                                           const std::vector<std::string>& args,
                                                           std::chrono::milliseconds limit =
                                                               std::chrono::seconds(30));
  // SIGTERM, then SIGKILL if it has not exited within 10 s.
  ~JsPeer();
  JsPeer(const JsPeer&) = delete;
  JsPeer& operator=(const JsPeer&) = delete;

  const libp2p::PeerId& Id() const { return id; }
  // Listen addresses without the /p2p suffix.
  const std::vector<libp2p::Multiaddr>& Addrs() const { return addrs; }

  // Sends {"op": op, ...fields} and waits for the answer with the same id; an answer
  // with "ok": false becomes an error carrying the peer's message.
  base::Result<Json> Command(const std::string& op, Json fields,
                             std::chrono::milliseconds limit = std::chrono::seconds(120));
  // The first stdout line (after the ready line) that satisfies `pred`, waiting up
  // to `limit` for it to arrive.
  std::optional<Json> WaitOutput(const std::function<bool(const Json&)>& pred,
                                 std::chrono::milliseconds limit);
  // The first stderr event that satisfies `pred`, waiting up to `limit`.
  std::optional<Json> WaitEvent(const std::function<bool(const Json&)>& pred,
                                std::chrono::milliseconds limit);
  // Everything the peer wrote to stderr so far, for failure messages.
  std::string Log() const;

 private:
  JsPeer() = default;
  void readLines(int fd, bool isStdout);
  std::optional<Json> waitLine(bool isStdout, const std::function<bool(const Json&)>& pred,
                               std::chrono::milliseconds limit);

  int pid = -1;
  int stdinFd = -1;
  int nextId = 1;
  libp2p::PeerId id;
  std::vector<libp2p::Multiaddr> addrs;

  mutable std::mutex mu;
  std::condition_variable changed;
  std::vector<Json> outLines;  // guarded by mu
  std::vector<Json> errLines;  // guarded by mu
  std::string errText;         // guarded by mu
  std::thread outReader, errReader;
};

}  // namespace velkaris::interop
