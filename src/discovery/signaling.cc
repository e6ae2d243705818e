/*
 * Keeps one registered connection to the signaling server and dials the devices it reports.
 * connectLoop dials with back-off, registers, then stays in readLoop until the connection ends and
 * starts over; inside readLoop a reader task handles incoming frames while the loop itself sends
 * heartbeats. The current connection is shared through conn under mu, which is how Register,
 * Refresh and Stop reach it from other threads. Cancelling ctx is what ends the client: sleeps,
 * dials and peer connections all derive from it.
 */
#include "discovery/signaling.h"

#include <algorithm>
#include <future>

#include "base/json.h"
#include "base/log.h"
#include "config/defaults.h"

namespace velkaris::discovery {

namespace json = base::json;

namespace {

class RealClock final : public SignalingClock {
 public:
  bool Sleep(const base::Context& ctx, base::Duration d) override { return ctx.SleepFor(d); }
};

// A list of strings that is written as [] when empty, never as null.
json::OrderedJson stringArray(const std::vector<std::string>& v) {
  json::OrderedJson a = json::OrderedJson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Decodes "peers" data: an array whose every entry is an object (or null) with an
// optional string "peer_id" and an optional list of strings "addrs". One entry of
// another shape makes the whole list undecodable.
bool decodePeerList(const json::Json& data,
                    std::vector<std::pair<std::string, std::vector<std::string>>>& out) {
  // On failure out may already hold the entries before the bad one, so the caller must drop it
  // when this returns false.
  if (!data.is_array()) return false;
  for (const auto& entry : data) {
    std::pair<std::string, std::vector<std::string>> p;
    if (entry.is_null()) {
      out.push_back(std::move(p));
      continue;
    }
    if (!entry.is_object()) return false;
    if (!json::Read(entry, "peer_id", p.first)) return false;
    if (!json::Read(entry, "addrs", p.second)) return false;
    out.push_back(std::move(p));
  }
  return true;
}

}  // namespace

std::string FormatWait(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  long long s = ms / 1000;
  long long frac = ms % 1000;
  std::string secs = std::to_string(s % 60);
  if (frac != 0) {
    // The fraction is padded to three digits before its trailing zeros go, so 50 ms becomes ".05"
    // and not ".5". 61050 ms thus prints as "1m1.05s", and 1500 ms as "1.5s".
    std::string f = base::Sprintf("%03lld", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    secs += "." + f;
  }
  secs += "s";
  if (s < 60) return secs;
  long long m = s / 60;
  if (m < 60) return std::to_string(m) + "m" + secs;
  // Hours are the largest unit and keep growing: 25 hours print as "25h0m0s".
  return std::to_string(m / 60) + "h" + std::to_string(m % 60) + "m" + secs;
}

SignalingClient::SignalingClient(SignalingNode node, std::string url,
                                 std::function<std::vector<std::string>()> getFolderIDs,
                                 SignalingOptions options)
    : node(std::move(node)),
      signalingURL(url.empty() ? std::string(config::kDefaultSignalingURL) : std::move(url)),
      getFolderIDs(std::move(getFolderIDs)),
      options(std::move(options)),
      clock(this->options.clock ? this->options.clock : std::make_shared<RealClock>()),
      dial(this->options.dial),
      // a fresh root: the client outlives no caller's token but ends only by Stop
      ctx(base::Context::WithCancel(base::Context::Background())) {
  if (!dial) {
    dial = [](const base::Context& c, const std::string& u) { return DialWebSocket(c, u); };
  }
}

std::unique_ptr<SignalingClient> NewSignalingClient(
    SignalingNode node, std::string url, std::function<std::vector<std::string>()> getFolderIDs,
    SignalingOptions options) {
  return std::unique_ptr<SignalingClient>(
      new SignalingClient(std::move(node), std::move(url), std::move(getFolderIDs), std::move(options)));
}

SignalingClient::~SignalingClient() { Stop(); }

void SignalingClient::Start() {
  // A second call does nothing, so two loops never compete for conn.
  if (started.exchange(true)) return;
  tasks.Go([this] { connectLoop(); });
}

void SignalingClient::Stop() {
  // Cancelling comes first: it keeps connectLoop from dialling again and fires the abortOnStop
  // callback, which closes a connection whose stalled write holds mu. Without that, the lock below
  // could wait as long as that write does.
  ctx.Cancel();
  {
    std::lock_guard lock(mu);
    if (conn) conn->Close();
    setConnLocked(nullptr);
  }
  tasks.Wait();
}

void SignalingClient::setConnLocked(std::shared_ptr<WsConn> c) {
  conn = std::move(c);
  connected.store(conn != nullptr);
}

void SignalingClient::connectLoop() {
  while (true) {
    // Each round after a lost connection starts again from minBackoff. With the defaults the waits
    // run 1, 2, 4, 8, 16, 32 s and then stay at 60 s, as 64 is over the cap.
    auto delay = options.minBackoff;
    // Declared outside the retry loop so that the callback stays registered throughout readLoop.
    base::Context::CallbackHandle abortOnStop;
    while (true) {
      if (ctx.Done()) return;
      auto s = connect(abortOnStop);
      if (s) break;
      base::Logf("signaling: connection error: %s, retrying in %s", s.error().Text().c_str(),
                 FormatWait(delay).c_str());
      if (!clock->Sleep(ctx, delay)) return;
      delay = std::min(delay * 2, options.maxBackoff);
    }
    readLoop();
    {
      std::lock_guard lock(mu);
      if (conn) conn->Close();
      setConnLocked(nullptr);
    }
    base::Logf("signaling: disconnected, reconnecting...");
  }
}

// Dial, keep, register. `abortOnStop` closes the new connection when the client
// is stopped, even while a write holds mu.
base::Status SignalingClient::connect(base::Context::CallbackHandle& abortOnStop) {
  auto c = dial(ctx, signalingURL);
  if (!c) return base::Fail(c.error().Wrap("dial"));
  std::shared_ptr<WsConn> shared(std::move(*c));
  // A weak pointer, so that the registered callback does not keep a finished connection alive.
  abortOnStop = ctx.OnDone([weak = std::weak_ptr<WsConn>(shared)] {
    if (auto live = weak.lock()) live->Close();
  });
  {
    std::lock_guard lock(mu);
    // The connection has to be in place before Register, which sends through conn and would
    // otherwise fail with "not connected".
    setConnLocked(shared);
  }
  if (auto s = Register(); !s) {
    shared->Close();
    std::lock_guard lock(mu);
    // Stop may have cleared conn in the meantime, so it is reset only if it is still this
    // connection.
    if (conn == shared) setConnLocked(nullptr);
    return base::Fail(s.error().Wrap("register"));
  }
  base::Logf("signaling: connected to %s", signalingURL.c_str());
  return base::Ok();
}

void SignalingClient::readLoop() {
  std::shared_ptr<WsConn> c;
  {
    std::lock_guard lock(mu);
    // Working on its own reference keeps the connection alive here even when Stop clears conn. If
    // that has already happened there is nothing to read.
    c = conn;
  }
  if (!c) return;
  auto connCtx = base::Context::WithCancel(ctx);
  std::promise<void> readerDone;
  auto readerEnded = readerDone.get_future();
  base::Go([this, c, connCtx, &readerDone] {
    while (true) {
      auto frame = c->ReadText();
      if (!frame) break;
      handleFrame(*frame);
    }
    // A failed read is how a lost connection is noticed. Cancelling connCtx wakes the heartbeat
    // sleep below, so the loop ends at once and not at the next beat.
    connCtx.Cancel();
    readerDone.set_value();
  });
  // Send errors are ignored because a broken connection also ends the reader. Registering on every
  // beat brings changed addresses and folders to the server within one interval, even if nobody
  // calls Refresh.
  while (clock->Sleep(connCtx, options.heartbeatInterval)) {
    (void)sendMessage("heartbeat", "null");
    (void)Register();
  }
  // The reader ends once the connection is closed; it must not outlive this loop,
  // which owns what it touches.
  c->Close();
  readerEnded.wait();
}

void SignalingClient::Refresh() {
  if (ctx.Done()) return;
  tasks.Go([this] { (void)Register(); });
}

base::Status SignalingClient::Register() {
  // The node's functions run before sendMessage takes mu, so they may take locks of their own. A
  // function that is not set yields an empty string or list, and the message keeps its shape.
  json::OrderedJson data;
  data["peer_id"] = node.PeerID ? node.PeerID() : std::string();
  data["addrs"] = stringArray(node.FullAddrs ? node.FullAddrs() : std::vector<std::string>{});
  data["folder_ids"] = stringArray(getFolderIDs ? getFolderIDs() : std::vector<std::string>{});
  return sendMessage("register", json::Dump(data));
}

base::Status SignalingClient::sendMessage(const char* type, const std::string& dataJSON) {
  // The lock is held during the write, so frames from heartbeats, Refresh and other callers can't
  // overlap. dataJSON must already be valid JSON: "heartbeat" with "null" gives
  // {"type":"heartbeat","data":null}.
  std::lock_guard lock(mu);
  if (!conn) return base::Fail("not connected");
  // The data is embedded as it is, so its own key order survives.
  std::string frame = "{\"type\":" + json::Dump(json::Json(type)) + ",\"data\":" + dataJSON + "}";
  return conn->WriteText(frame);
}

void SignalingClient::handleFrame(const std::string& frame) {
  auto msg = json::Parse(frame);
  if (!msg || !msg->is_object()) return;
  std::string type;
  if (!json::Read(*msg, "type", type) || type != "peers") return;
  const json::Json* data = json::Field(*msg, "data");
  std::vector<std::pair<std::string, std::vector<std::string>>> list;
  // One undecodable entry drops the whole message; the connection stays up.
  if (data == nullptr || !decodePeerList(*data, list)) return;
  handleDiscoveredPeers(list);
}

void SignalingClient::handleDiscoveredPeers(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& list) {
  for (const auto& [idText, addrTexts] : list) {
    auto id = libp2p::PeerId::Parse(idText);
    if (!id) continue;
    if (node.IsConnected && node.IsConnected(*id)) continue;
    std::vector<libp2p::Multiaddr> addrs;
    for (const auto& a : addrTexts) {
      // Addresses that don't parse are dropped one by one, and the peer is still dialled if at
      // least one is left.
      if (auto m = libp2p::Multiaddr::Parse(a)) addrs.push_back(std::move(*m));
    }
    if (addrs.empty()) continue;
    if (ctx.Done()) return;
    // Dialling in a task keeps the reader free for the next frame. The timeout derives from ctx,
    // so Stop also ends dials in progress, and its wait on tasks keeps this valid for them.
    tasks.Go([this, peer = *id, addrs = std::move(addrs)] {
      auto dialCtx = base::Context::WithTimeout(ctx, options.peerConnectTimeout);
      base::Status s = node.Connect ? node.Connect(dialCtx, peer, addrs)
                                    : base::Fail("no host to connect with");
      if (!s) {
        base::Logf("signaling: failed to connect to peer %s: %s", peer.ToString().c_str(),
                   s.error().Text().c_str());
      } else {
        base::Logf("signaling: connected to peer %s via signaling", peer.ToString().c_str());
      }
    });
  }
}

}  // namespace velkaris::discovery
