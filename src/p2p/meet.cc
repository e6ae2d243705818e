// Meeting peers: hellos with one proof per folder, the folders two devices
// share, and keeping the peer table in step with the node's connections.
//
// When A and B connect, each side's identify loop sees our hello protocol and
// greets the other. Each answers the other's hello with its own proofs (and its
// name when they share something) and learns the shared folders from the proofs
// it received; each then reads the answer to its own hello, learns the folders
// again together with the peer's name, and marks the peer greeted. A folder that
// becomes shared starts one pull from the peer.
#include <algorithm>
#include <unordered_set>

#include "base/log.h"
#include "base/names.h"
#include "folderid/folderid.h"
#include "p2p/transport.h"
#include "store/store.h"

namespace velkaris::p2p {

namespace {
constexpr size_t kIdentifyQueueLimit = 1024;
// The page's own limit for the local name; at most 256 bytes of UTF-8.
constexpr size_t kMaxPeerName = 64;  // code points
// Peers whose cut names were logged; forgotten as a whole when it fills up.
constexpr size_t kNamesCutRemembered = 1024;
std::string nameOrUnknown(const std::string& name) { return name.empty() ? "name not known yet" : name; }
}  // namespace

base::Status Transport::Start() {
  if (started) return base::Ok();
  started = true;
  if (auto* p = pulls.load()) p->Starting();
  // The host calls this on its network thread: hand the event to the loop.
  identifySub = node.Host().SubscribeIdentify([this](const libp2p::IdentifyInfo& info) {
    // a relayed connection carries none of our protocols; the peer is met once
    // a direct connection is identified
    if (info.conn.limited) return;
    {
      std::lock_guard lock(identMu);
      // A flood of connections must not grow this without bound; the health
      // loop meets whoever was left out.
      if (identQueue.size() >= kIdentifyQueueLimit) return;
      identQueue.push_back(identified{info.peer.ToString(), info.protocols});
    }
    identCv.notify_one();
  });
  go([this] { identifyLoop(); });
  if (options.peerEventLoop) go([this] { peerEventLoop(); });
  go([this] { healthLoop(); });
  return base::Ok();
}

void Transport::identifyLoop() {
  auto stop = life.StopToken();
  for (;;) {
    identified ev;
    {
      std::unique_lock lock(identMu);
      if (!identCv.wait(lock, stop, [&] { return !identQueue.empty(); })) return;
      ev = std::move(identQueue.front());
      identQueue.pop_front();
    }
    meet(ev.peer, ev.protocols);
  }
}

void Transport::peerEventLoop() {
  while (auto ev = node.PeerEvents().Pop(life)) {
    // Meeting is driven by identification, so only departures matter here.
    if (ev->Type == PeerEventType::PeerDisconnected) forgetPeer(ev->PeerID.ToString());
  }
}

void Transport::healthLoop() {
  do {
    checkConnections();
  } while (life.SleepFor(options.healthInterval));
}

void Transport::checkConnections() {
  std::set<std::string> connected;
  for (const auto& p : node.ConnectedPeers()) connected.insert(p.ToString());
  std::vector<std::string> gone, toMeet;
  {
    std::lock_guard lock(mu);
    for (const auto& [id, st] : peers)
      if (!connected.contains(id)) gone.push_back(id);
    std::erase_if(outdated, [&](const std::string& id) { return !connected.contains(id); });
    for (const auto& id : connected) {
      auto it = peers.find(id);
      if (it == peers.end() || !it->second.greeted) toMeet.push_back(id);
    }
  }
  for (const auto& id : gone) forgetPeer(id);
  for (const auto& id : toMeet) {
    auto pid = libp2p::PeerId::Parse(id);
    if (!pid) continue;
    auto protos = node.Host().Peerstore().Protocols(*pid);
    if (!protos.empty()) meet(id, protos);
  }
}

void Transport::meet(const std::string& peer, const std::vector<std::string>& protocols) {
  auto has = [&](std::string_view p) { return std::find(protocols.begin(), protocols.end(), p) != protocols.end(); };
  if (has(wire::kHelloProtocol)) {
    startGreet(peer);
    return;
  }
  if (has(wire::kIndexProtocolV2) || has(wire::kLegacyIndexProtocol)) {
    bool fresh;
    {
      std::lock_guard lock(mu);
      fresh = outdated.insert(peer).second;
    }
    if (fresh)
      base::Logf(
          "[PEER] %s runs a Velkaris version before v0.19, which this version does not sync with; it has to be "
          "updated",
          base::shortPeer(peer).c_str());
  }
  // Anything else (DHT nodes, relays) is no business of ours.
}

bool Transport::provedMember(const std::string& peer) const {
  std::lock_guard lock(mu);
  auto it = peers.find(peer);
  return it != peers.end() && !it->second.folders.empty();
}

wire::Hello Transport::ownHello(const std::string& peer) const {
  wire::Hello h;
  for (const auto& f : cfg.GetFolders()) h.Proofs.push_back(folderid::folderProof(f.ID, self, peer));
  return h;
}

std::vector<std::string> Transport::sharedFolders(const std::string& peer,
                                                  const std::vector<std::string>& proofs) const {
  std::unordered_set<std::string_view> got(proofs.begin(), proofs.end());
  std::vector<std::string> shared;
  // A proof is bound to the ordered pair (peer, this device): one made for
  // another device, or our own sent back, matches nothing here.
  for (const auto& f : cfg.GetFolders())
    if (got.contains(folderid::folderProof(f.ID, peer, self))) shared.push_back(f.ID);
  return shared;
}

void Transport::greet(const std::string& peer) {
  auto ctx = base::Context::WithTimeout(life, options.helloTimeout);
  auto answer = protocol->SayHello(ctx, peer, ownHello(peer));
  if (!answer) {
    if (node.IsConnected(peer)) base::Logf("[PEER] hello to %s failed: %s", base::shortPeer(peer).c_str(), answer.error().Text().c_str());
    return;
  }
  learnPeer(peer, sharedFolders(peer, answer->Proofs), answer->DeviceName, true);
}

wire::Hello Transport::handleHello(const std::string& peer, const wire::Hello& hello) {
  auto shared = sharedFolders(peer, hello.Proofs);
  wire::Hello answer = ownHello(peer);
  // Only a device that proved a shared folder learns our name.
  if (!shared.empty()) answer.DeviceName = cfg.GetDeviceName();
  go([this, peer, shared = std::move(shared)] { learnPeer(peer, shared, "", false); });
  return answer;
}

void Transport::learnPeer(const std::string& peer, const std::vector<std::string>& shared, const std::string& name,
                          bool greeted) {
  if (!node.IsConnected(peer)) return;
  size_t previous;
  std::vector<std::string> added, removed;
  std::string knownName;
  size_t cutFrom = 0;  // the length of a name cut to fit, to be logged
  {
    std::lock_guard lock(mu);
    auto& st = peers[peer];
    previous = st.folders.size();
    for (const auto& f : shared)
      if (std::find(st.folders.begin(), st.folders.end(), f) == st.folders.end()) added.push_back(f);
    for (const auto& f : st.folders)
      if (std::find(shared.begin(), shared.end(), f) == shared.end()) removed.push_back(f);
    st.folders = shared;
    // A peer's name is shown, stored and logged: it gets no room to flood any.
    if (auto fit = base::CapName(name, kMaxPeerName); !fit.empty()) {
      if (fit.size() < name.size()) {
        if (namesCut.size() >= kNamesCutRemembered) namesCut.clear();
        if (namesCut.insert(peer).second) cutFrom = name.size();
      }
      st.name = std::move(fit);
    }
    if (greeted) st.greeted = true;
    knownName = st.name;
  }
  if (cutFrom > 0)
    base::Logf("[PEER] %s sent a device name of %zu bytes; kept %s", base::shortPeer(peer).c_str(), cutFrom,
               base::Quote(knownName).c_str());
  // Before the passes below: a folder shared again starts from scratch.
  auto* pl = pulls.load();
  if (pl)
    for (const auto& f : added) pl->ResetPair(PairKey{peer, f});
  const bool changed = !added.empty() || !removed.empty();
  store::PeerStore* ps = engine.PeerStore();
  if (!shared.empty()) {
    if (ps) {
      store::PeerInfo info;
      info.ID = peer;
      info.Name = knownName;
      info.Connected = true;
      if (auto s = ps->UpsertPeer(info); !s)
        base::Logf("[PEER] storing %s: %s", base::shortPeer(peer).c_str(), s.error().Text().c_str());
      if (changed) (void)ps->SetPeerFolders(peer, shared);
    }
    if (previous == 0)
      base::Logf("[PEER] %s (%s) shares %d folder(s) with this device", base::shortPeer(peer).c_str(),
                 nameOrUnknown(knownName).c_str(), static_cast<int>(shared.size()));
  } else if (previous > 0) {
    if (ps) {
      (void)ps->SetPeerFolders(peer, {});
      (void)ps->SetPeerConnected(peer, false);
    }
    base::Logf("[PEER] %s no longer shares a folder with this device", base::shortPeer(peer).c_str());
  }
  for (const auto& f : removed) {
    const PairKey key{peer, f};
    if (pl) pl->CancelPasses([&](const PairKey& k) { return k == key; });
    engine.SetProblems(f, peer, {});
  }
  if (changed) peerEvent(shared.empty() ? PeerEventType::PeerDisconnected : PeerEventType::PeerConnected, peer);
  // The peer greeted us first: greet back to learn its name and confirm the
  // folders from this side.
  if (!greeted && !added.empty()) startGreet(peer);
  for (const auto& f : added) go([this, peer, f] { syncAndLog(peer, f); });
}

void Transport::forgetPeer(const std::string& peer) {
  std::optional<peerState> st;
  {
    std::lock_guard lock(mu);
    if (auto it = peers.find(peer); it != peers.end()) {
      st = std::move(it->second);
      peers.erase(it);
    }
    outdated.erase(peer);
  }
  if (auto* p = pulls.load()) p->CancelPasses([&](const PairKey& k) { return k.Peer == peer; });
  if (!st || st->folders.empty()) return;
  for (const auto& f : st->folders) engine.SetProblems(f, peer, {});
  if (auto* ps = engine.PeerStore()) (void)ps->SetPeerConnected(peer, false);
  base::Logf("[PEER] %s (%s) disconnected", base::shortPeer(peer).c_str(), nameOrUnknown(st->name).c_str());
  peerEvent(PeerEventType::PeerDisconnected, peer);
}

void Transport::startGreet(const std::string& peer) {
  {
    std::lock_guard lock(greetMu);
    auto [it, fresh] = greeting.try_emplace(peer, false);
    if (!fresh) {
      it->second = true;
      return;
    }
  }
  go([this, peer] {
    for (;;) {
      greet(peer);
      std::lock_guard lock(greetMu);
      auto it = greeting.find(peer);
      if (!it->second) {
        greeting.erase(it);
        return;
      }
      it->second = false;
    }
  });
}

void Transport::SetOnPeerEvent(std::function<void(PeerEventType, const std::string&)> fn) {
  std::lock_guard lock(cbMu);
  onPeerEvent = std::move(fn);
}

void Transport::peerEvent(PeerEventType type, const std::string& peer) {
  std::function<void(PeerEventType, const std::string&)> fn;
  {
    std::lock_guard lock(cbMu);
    fn = onPeerEvent;
  }
  if (fn) fn(type, peer);
}

void Transport::AnnounceFolders() {
  for (const auto& p : node.ConnectedPeers()) {
    if (!node.Host().Peerstore().SupportsProtocol(p, wire::kHelloProtocol)) continue;
    startGreet(p.ToString());
  }
}

void Transport::ApprovePeer(const std::string& folderID, const std::string& peer) {
  {
    std::lock_guard lock(pendingMu);
    if (auto it = pendingApprovals.find(folderID); it != pendingApprovals.end()) it->second.erase(peer);
  }
  cfg.UpdateFolder(folderID, [&](config::SyncFolder& f) {
    if (std::find(f.ApprovedPeers.begin(), f.ApprovedPeers.end(), peer) == f.ApprovedPeers.end())
      f.ApprovedPeers.push_back(peer);
  });
  // The approval holds in memory; the next successful save writes it.
  (void)cfg.Save(cfg.ConfigPath());
  if (!libp2p::PeerId::Parse(peer)) return;
  if (auto* p = pulls.load()) p->ResetPair(PairKey{peer, folderID});
  go([this, peer, folderID] { syncAndLog(peer, folderID); });
  broadcastIndex(folderID);
}

void Transport::RejectPeer(const std::string& folderID, const std::string& peer) {
  std::lock_guard lock(pendingMu);
  if (auto it = pendingApprovals.find(folderID); it != pendingApprovals.end()) it->second.erase(peer);
}

}  // namespace velkaris::p2p
