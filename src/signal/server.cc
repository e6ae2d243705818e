/*
 * Keeps an in-memory directory of devices and tells connections which devices elsewhere share a
 * folder with their own. A register message passes from message through the rate buckets and
 * decode to registerLocked, which updates the maps, collects the connections that can see the
 * change and has pushLocked rebuild their lists. Closed, silent and flooding connections all go
 * through dropDevicesLocked. Network callbacks and the sweep timer share one mutex, and the three
 * maps must agree: a device's connection names it in its devices set, and each of its folders
 * names it in byFolder.
 */
#include "signal/server.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/names.h"
#include "base/timer.h"
#include "libp2p/peer_id.h"

namespace velkaris::signal {

namespace json = base::json;
using base::Clock;
using base::TimePoint;

namespace {

struct Bucket {
  double tokens = 0;
  TimePoint last{};
  bool take(TimePoint now, double rate, double burst) {
    // A default last marks a bucket not used yet, which starts full. Later the refill follows
    // elapsed time: at rate 10 and burst 40, an empty bucket holds 2.5 tokens after 250 ms, so two
    // messages pass and 0.5 is kept.
    if (last == TimePoint{}) tokens = burst;
    else tokens = std::min(burst, tokens + rate * std::chrono::duration<double>(now - last).count());
    last = now;
    if (tokens < 1) return false;
    tokens -= 1;
    return true;
  }
};

struct ConnState {
  std::string remote;
  TimePoint lastSeen;
  Bucket messages, registrations;
  std::set<std::string> devices;
  std::optional<std::string> lastSent;  // the last "peers" frame
  TimePoint lastSentAt;
  // Set once Close has been asked for. The entry stays in conns until closed runs, and meanwhile
  // message, pushLocked and sweep skip it.
  bool dead = false;
  size_t dropped = 0;
  TimePoint dropWindow;
};

struct Device {
  ConnID conn = 0;
  std::vector<std::string> addrs;
  std::set<std::string> folders;
};

struct Registration {
  std::string peerID;
  std::vector<std::string> addrs;
  std::set<std::string> folders;
};

}  // namespace

struct Server::Impl {
  ServerOptions options;
  std::unique_ptr<WsServer> ws;
  std::unique_ptr<base::Timer> sweeper;

  mutable base::Mutex mu;
  std::unordered_map<ConnID, ConnState> conns GUARDED_BY(mu);
  std::map<std::string, Device> devices GUARDED_BY(mu);
  // Folder ID to the peer IDs registered for it. A set is erased when it empties, and every peer
  // in one has an entry in devices, which is why at() can be used for the lookups.
  std::unordered_map<std::string, std::set<std::string>> byFolder GUARDED_BY(mu);

  void opened(ConnID id, const std::string& remote);
  void message(ConnID id, const std::string& text);
  void closed(ConnID id);
  void sweep();

  base::Result<Registration> decode(const json::Json* data) const;
  void registerLocked(ConnID id, ConnState& c, Registration r) REQUIRES(mu);
  void dropDevicesLocked(ConnID id, ConnState& c, const char* why) REQUIRES(mu);
  void ownersOfLocked(const std::set<std::string>& folders, std::set<ConnID>& out) REQUIRES(mu);
  std::string peersFrameLocked(ConnID id, const ConnState& c) REQUIRES(mu);
  void pushLocked(const std::set<ConnID>& ids) REQUIRES(mu);
  bool admitLocked(ConnState& c, Bucket& b, double rate, double burst, ConnID id) REQUIRES(mu);
};

void Server::Impl::opened(ConnID id, const std::string& remote) {
  std::lock_guard lock(mu);
  auto& c = conns[id];
  c.remote = remote;
  c.lastSeen = Clock::now();
  base::Logf("signal: %s connected", remote.c_str());
}

void Server::Impl::closed(ConnID id) {
  std::lock_guard lock(mu);
  auto it = conns.find(id);
  if (it == conns.end()) return;
  dropDevicesLocked(id, it->second, "disconnected");
  base::Logf("signal: %s disconnected", it->second.remote.c_str());
  conns.erase(it);
}

// Counts a message against a bucket; a connection that keeps flooding is closed.
bool Server::Impl::admitLocked(ConnState& c, Bucket& b, double rate, double burst, ConnID id) {
  auto now = Clock::now();
  if (b.take(now, rate, burst)) return true;
  // A window starts at a dropped message and is renewed by the first drop more than ten seconds
  // later, so this is logged once per window and not once per message.
  if (now - c.dropWindow > std::chrono::seconds(10)) {
    c.dropWindow = now;
    c.dropped = 0;
    base::Logf("signal: %s sends too fast, dropping messages", c.remote.c_str());
  }
  // Drops from both buckets add to the same count. With the default limit of 200, the 201st drop
  // in a window closes the connection.
  if (++c.dropped > options.floodLimit && !c.dead) {
    base::Logf("signal: closing %s: message flood", c.remote.c_str());
    dropDevicesLocked(id, c, "flood");
    c.dead = true;
    ws->Close(id);
  }
  return false;
}

base::Result<Registration> Server::Impl::decode(const json::Json* data) const {
  if (data == nullptr || !data->is_object()) return base::Fail("data is not an object");
  Registration r;
  std::vector<std::string> folders;
  if (!json::Read(*data, "peer_id", r.peerID) || !json::Read(*data, "addrs", r.addrs) ||
      !json::Read(*data, "folder_ids", folders))
    return base::Fail("fields of the wrong type");
  if (r.peerID.size() > options.maxTextLength || !libp2p::PeerId::Parse(r.peerID))
    return base::Fail("invalid peer ID");
  if (r.addrs.size() > options.maxAddrs) return base::Fail("too many addresses");
  // Counts the list as sent, before empty and repeated IDs are left out below.
  if (folders.size() > options.maxFolderIDs) return base::Fail("too many folder IDs");
  std::vector<std::string> addrs;
  for (auto& a : r.addrs) {
    if (a.size() > options.maxTextLength) return base::Fail("address too long");
    // Keeps the first of equal addresses in the order sent. Order matters later: registerLocked
    // compares the lists as vectors, so a reordered list counts as a change.
    if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(std::move(a));
  }
  r.addrs = std::move(addrs);
  for (auto& f : folders) {
    if (f.size() > options.maxTextLength) return base::Fail("folder ID too long");
    // An empty ID would match all devices that sent one with each other.
    if (!f.empty()) r.folders.insert(std::move(f));
  }
  return r;
}

void Server::Impl::message(ConnID id, const std::string& text) {
  std::lock_guard lock(mu);
  auto it = conns.find(id);
  if (it == conns.end() || it->second.dead) return;
  ConnState& c = it->second;
  // Set before the rate check, so that even a dropped or unreadable message counts as a sign of
  // life for sweep.
  c.lastSeen = Clock::now();
  if (!admitLocked(c, c.messages, options.messagesPerSecond, options.messageBurst, id)) return;
  auto msg = json::Parse(text);
  if (!msg || !msg->is_object()) return;
  std::string type;
  if (!json::Read(*msg, "type", type) || type != "register") return;  // heartbeats end here
  // A registration has to pass both buckets; one refused here has already used a message token.
  if (!admitLocked(c, c.registrations, options.registrationsPerSecond, options.registrationBurst, id))
    return;
  auto r = decode(json::Field(*msg, "data"));
  if (!r) {
    base::Logf("signal: refused registration from %s: %s", c.remote.c_str(), r.error().Text().c_str());
    return;
  }
  registerLocked(id, c, std::move(*r));
}

void Server::Impl::ownersOfLocked(const std::set<std::string>& folders, std::set<ConnID>& out) {
  for (const auto& f : folders) {
    auto it = byFolder.find(f);
    if (it == byFolder.end()) continue;
    for (const auto& peer : it->second) out.insert(devices.at(peer).conn);
  }
}

void Server::Impl::registerLocked(ConnID id, ConnState& c, Registration r) {
  auto existing = devices.find(r.peerID);
  bool mine = c.devices.contains(r.peerID);
  // A device already on this connection passes at the cap; a new one, or one arriving from another
  // connection, needs a free place.
  if (!mine && c.devices.size() >= options.maxDevicesPerConn) {
    base::Logf("signal: refused registration from %s: too many devices on one connection",
               c.remote.c_str());
    return;
  }
  if (existing == devices.end() && devices.size() >= options.maxDevices) {
    base::Logf("signal: refused registration from %s: server full", c.remote.c_str());
    return;
  }
  std::set<ConnID> affected{id};
  if (existing != devices.end()) {
    Device& old = existing->second;
    if (old.addrs == r.addrs && old.folders == r.folders && old.conn == id) {
      // the periodic re-registration: nothing changed, but the first list is owed
      if (!c.lastSent) pushLocked(affected);
      return;
    }
    // Taken before the index changes, because connections that share only a folder the device is
    // leaving must still be told. If it goes from folder x to folder y, the owners in x are found
    // here and those in y after the insert below.
    ownersOfLocked(old.folders, affected);
    for (const auto& f : old.folders) {
      auto fit = byFolder.find(f);
      fit->second.erase(r.peerID);
      if (fit->second.empty()) byFolder.erase(fit);
    }
    if (old.conn != id) {
      // the device came back on a new connection before its old one was seen to close
      affected.insert(old.conn);
      if (auto oc = conns.find(old.conn); oc != conns.end()) oc->second.devices.erase(r.peerID);
    }
  }
  base::Logf("signal: device %s %s from %s (%zu addresses, %zu folders)", base::shortPeer(r.peerID).c_str(),
             existing == devices.end() ? "registered" : "updated", c.remote.c_str(), r.addrs.size(),
             r.folders.size());
  Device& d = devices[r.peerID];
  d.conn = id;
  d.addrs = std::move(r.addrs);
  d.folders = std::move(r.folders);
  for (const auto& f : d.folders) byFolder[f].insert(r.peerID);
  c.devices.insert(r.peerID);
  ownersOfLocked(d.folders, affected);
  pushLocked(affected);
}

void Server::Impl::dropDevicesLocked(ConnID id, ConnState& c, const char* why) {
  std::set<ConnID> affected;
  for (const auto& peer : c.devices) {
    auto it = devices.find(peer);
    if (it == devices.end() || it->second.conn != id) continue;
    for (const auto& f : it->second.folders) {
      auto fit = byFolder.find(f);
      fit->second.erase(peer);
      if (fit->second.empty()) byFolder.erase(fit);
      else for (const auto& other : fit->second) affected.insert(devices.at(other).conn);
    }
    devices.erase(it);
    base::Logf("signal: device %s gone (%s)", base::shortPeer(peer).c_str(), why);
  }
  // Leaves nothing to do for the second call, which closed makes after a flood or a silent drop.
  c.devices.clear();
  // With two devices of this connection in one folder, dropping the first finds the second and
  // adds id itself, but a connection being dropped gets no list.
  affected.erase(id);
  pushLocked(affected);
}

std::string Server::Impl::peersFrameLocked(ConnID, const ConnState& c) {
  // Sorted and without duplicates, so the same peers with the same addresses give the same text.
  // pushLocked relies on that to skip unchanged lists.
  std::set<std::string> peers;
  for (const auto& mine : c.devices) {
    for (const auto& f : devices.at(mine).folders) {
      for (const auto& other : byFolder.at(f))
        if (!c.devices.contains(other)) peers.insert(other);
    }
  }
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& p : peers) {
    json::OrderedJson e;
    e["peer_id"] = p;
    e["addrs"] = json::OrderedJson::array();
    for (const auto& a : devices.at(p).addrs) e["addrs"].push_back(a);
    list.push_back(std::move(e));
  }
  json::OrderedJson frame;
  frame["type"] = "peers";
  frame["data"] = std::move(list);
  return json::Dump(frame);
}

void Server::Impl::pushLocked(const std::set<ConnID>& ids) {
  for (ConnID id : ids) {
    auto it = conns.find(id);
    if (it == conns.end() || it->second.dead || it->second.devices.empty()) continue;
    ConnState& c = it->second;
    std::string frame = peersFrameLocked(id, c);
    if (c.lastSent == frame) continue;
    c.lastSent = frame;
    c.lastSentAt = Clock::now();
    ws->Send(id, std::move(frame));
  }
}

void Server::Impl::sweep() {
  std::lock_guard lock(mu);
  auto now = Clock::now();
  // dropDevicesLocked adds and removes no entry of conns, so the loop stays valid; a closed
  // connection's entry goes later, when closed runs.
  for (auto& [id, c] : conns) {
    if (c.dead) continue;
    if (now - c.lastSeen > options.idleTimeout) {
      base::Logf("signal: %s missed its heartbeats, closing", c.remote.c_str());
      dropDevicesLocked(id, c, "silent");
      c.dead = true;
      ws->Close(id);
      continue;
    }
    // The stored text can be sent as it is, since each change to the list has already gone through
    // pushLocked. The literal must match what peersFrameLocked produces for no peers, including
    // the order of the two fields, or empty lists would be repeated too.
    if (c.lastSent && !c.devices.empty() && now - c.lastSentAt >= options.resendInterval &&
        *c.lastSent != R"({"type":"peers","data":[]})") {
      c.lastSentAt = now;
      ws->Send(id, *c.lastSent);
    }
  }
}

Server::Server(std::unique_ptr<Impl> impl) : impl(std::move(impl)) {}
Server::~Server() { Stop(); }

base::Result<std::unique_ptr<Server>> Server::Start(ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // The callbacks hold a plain pointer. Impl keeps its heap address when the unique_ptr moves into
  // Server, and the destructor calls Stop before Impl goes away.
  Impl* raw = impl.get();
  WsHandlers h;
  h.opened = [raw](ConnID id, const std::string& remote) { raw->opened(id, remote); };
  h.message = [raw](ConnID id, std::string text) { raw->message(id, text); };
  h.closed = [raw](ConnID id) { raw->closed(id); };
  auto ws = WsServer::Listen(impl->options.ws, std::move(h));
  if (!ws) return base::Fail(ws.error());
  impl->ws = std::move(*ws);
  impl->sweeper = base::Timer::Every(impl->options.sweepInterval, [raw] { raw->sweep(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::URL() const { return impl->ws->URL(); }
uint16_t Server::Port() const { return impl->ws->Port(); }

size_t Server::Devices() const {
  std::lock_guard lock(impl->mu);
  return impl->devices.size();
}

void Server::Stop() {
  if (!impl) return;
  // The timer goes first, because sweep sends and closes through ws.
  if (impl->sweeper) impl->sweeper->Stop();
  if (impl->ws) impl->ws->Stop();
}

}  // namespace velkaris::signal
