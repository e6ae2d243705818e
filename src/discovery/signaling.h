// The signaling client: one WebSocket connection to a rendezvous server that is
// told who this device is, where it listens and which folders it holds (public
// folder IDs only), and that answers with "peers" lists of devices to dial.
//
// Wire: every message either way is one text frame holding
// {"type": <string>, "data": <JSON value or null>}:
//   register  client → server  {"peer_id":..., "addrs":[...], "folder_ids":[...]}
//   heartbeat client → server  null
//   peers     server → client  [{"peer_id":..., "addrs":[...]}, ...]
// Anything else from the server is ignored.
//
// Invariants:
// - mu guards conn and serialises every write to it; no other lock is taken
//   while it is held.
// - One reader per connection reads without the lock.
// - After Stop nothing dials again; Stop returns once every task has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/task.h"
#include "discovery/ws_client.h"
#include "libp2p/multiaddr.h"
#include "libp2p/peer_id.h"

namespace velkaris::discovery {

// What the client needs of the node. Every function may be called from the
// client's tasks at any time until Stop returns.
struct SignalingNode {
  std::function<std::string()> PeerID;  // base58
  // Every current address as "<multiaddr>/p2p/<peer id>".
  std::function<std::vector<std::string>()> FullAddrs;
  std::function<bool(const libp2p::PeerId&)> IsConnected;
  std::function<base::Status(const base::Context&, const libp2p::PeerId&,
                             const std::vector<libp2p::Multiaddr>&)>
      Connect;
};

// Waiting, injectable so that back-off and heartbeats can be driven by hand.
class SignalingClock {
 public:
  virtual ~SignalingClock() = default;
  // Waits `d`; returns false as soon as ctx ends.
  virtual bool Sleep(const base::Context& ctx, base::Duration d) = 0;
};

using WsDialer = std::function<base::Result<std::unique_ptr<WsConn>>(const base::Context& ctx,
                                                                     const std::string& url)>;

struct SignalingOptions {
  std::shared_ptr<SignalingClock> clock;  // the real clock when empty
  WsDialer dial;                          // DialWebSocket with a 45 s handshake when empty
  std::chrono::milliseconds heartbeatInterval{15000};
  std::chrono::milliseconds peerConnectTimeout{15000};
  std::chrono::milliseconds minBackoff{1000};
  std::chrono::milliseconds maxBackoff{60000};
};

class SignalingClient {
 public:
  ~SignalingClient();  // stops
  SignalingClient(const SignalingClient&) = delete;
  SignalingClient& operator=(const SignalingClient&) = delete;

  // Starts the connect loop. Call once.
  void Start();
  // Ends everything from any state and waits for the client's tasks. Not from one
  // of the node's callbacks that the client itself is running.
  void Stop();

  // True while a connection is open ("signaling_ok").
  bool Connected() const { return connected.load(); }
  // Tells the server this device's details as they are now. "not connected"
  // while there is no connection.
  base::Status Register();
  // Register in a task of its own, its error ignored: a refresh while
  // disconnected is dropped and the next connection registers anyway.
  void Refresh();
  const std::string& URL() const { return signalingURL; }

 private:
  friend std::unique_ptr<SignalingClient> NewSignalingClient(
      SignalingNode node, std::string url, std::function<std::vector<std::string>()> getFolderIDs,
      SignalingOptions options);
  SignalingClient(SignalingNode node, std::string url,
                  std::function<std::vector<std::string>()> getFolderIDs, SignalingOptions options);

  void connectLoop();
  base::Status connect(base::Context::CallbackHandle& abortOnStop);
  void readLoop();
  base::Status sendMessage(const char* type, const std::string& dataJSON);
  void handleFrame(const std::string& frame);
  void handleDiscoveredPeers(const std::vector<std::pair<std::string, std::vector<std::string>>>& list);
  void setConnLocked(std::shared_ptr<WsConn> c) REQUIRES(mu);

  const SignalingNode node;
  const std::string signalingURL;
  const std::function<std::vector<std::string>()> getFolderIDs;
  const SignalingOptions options;
  std::shared_ptr<SignalingClock> clock;
  WsDialer dial;
  const base::Context ctx;

  mutable base::Mutex mu;
  std::shared_ptr<WsConn> conn GUARDED_BY(mu);
  // Mirrors conn != none, so that status queries never wait behind a write.
  std::atomic<bool> connected{false};
  std::atomic<bool> started{false};
  base::WaitGroup tasks;
};

// A client for `url` (the default server's URL when empty), not yet connected.
std::unique_ptr<SignalingClient> NewSignalingClient(
    SignalingNode node, std::string url, std::function<std::vector<std::string>()> getFolderIDs,
    SignalingOptions options = {});

// The wait as log lines print it: "1s", "32s", "1m0s", "500ms".
std::string FormatWait(std::chrono::milliseconds d);

}  // namespace velkaris::discovery
