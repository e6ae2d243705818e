// The transport's peer table, the approval rule, the pending list and index
// announcements.
#include "p2p/transport.h"

#include <algorithm>

#include "base/log.h"
#include "base/names.h"
#include "folderid/folderid.h"
#include "store/store.h"

namespace velkaris::p2p {

// life is derived from the node's context, so it ends with the node or when Stop cancels it,
// whichever comes first. The LAN test keeps a reference to the node, which must therefore outlive
// this object.
Transport::Transport(Node& n, EngineAccess& e, config::Config& c, TransportOptions o,
                     std::unique_ptr<wire::Protocol> p)
    : node(n),
      engine(e),
      cfg(c),
      options(std::move(o)),
      bandwidth(c.GetRates().first, c.GetRates().second),
      self(n.IDText()),
      protocol(std::move(p)),
      life(base::Context::WithCancel(n.Context())) {
  bandwidth.SetLanTest([&n](const std::string& peer) { return PeerOnLan(n, peer); });
}

std::unique_ptr<Transport> NewTransport(Node& node, EngineAccess& engine, config::Config& cfg,
                                        TransportOptions options) {
  // The protocol options are read here, before the whole options object is moved into the
  // transport.
  auto proto = wire::NewProtocol(node.Streams(), options.protocol);
  // Creating the protocol object only registers handlers; it does not fail.
  std::unique_ptr<Transport> t(new Transport(node, engine, cfg, std::move(options), std::move(*proto)));
  // The handlers and engine callbacks below capture this raw pointer. It stays good after the
  // return, because handing over the unique_ptr does not move the object itself.
  Transport* tp = t.get();
  tp->protocol->SetHelloHandler([tp](const std::string& peer, const wire::Hello& h) { return tp->handleHello(peer, h); });
  tp->protocol->SetIndexRequestHandler(
      [tp](const std::string& peer, const wire::IndexRequest& r) { return tp->handleIndexRequest(peer, r); });
  tp->protocol->SetBlockRequestHandler(
      [tp](const std::string& peer, const wire::BlockRequest& r) { return tp->handleBlockRequest(peer, r); });
  tp->protocol->SetFileTransferHandler(
      [tp](const std::string& peer, const wire::FileTransferRequest& r, std::unique_ptr<wire::ByteStream> s) {
        tp->handleFileTransfer(peer, r, std::move(s));
      });
  tp->protocol->SetDeltaRequestHandler(
      [tp](const std::string& peer, const wire::DeltaRequest& r, std::string_view sigs) {
        return tp->handleDeltaRequest(peer, r, sigs);
      });
  tp->protocol->SetFilesRequestHandler(
      [tp](const std::string& peer, const wire::FilesRequest& r, std::unique_ptr<wire::ByteStream> s) {
        tp->handleFilesRequest(peer, r, std::move(s));
      });
  tp->protocol->SetIndexNotifyHandler(
      [tp](const std::string& peer, const wire::IndexNotify& n) { tp->handleIndexNotify(peer, n); });
  tp->protocol->SetMemberCheck([tp](const std::string& peer) { return tp->provedMember(peer); });
  tp->protocol->SetReceiveLimit({[tp](const std::string& peer) { return tp->bandwidth.DownloadLimited(peer); },
                                 [tp](const base::Context& ctx, const std::string& peer, int64_t n) {
                                   return tp->bandwidth.Download(ctx, peer, n);
                                 }});
  tp->protocol->SetSendLimit({[tp](const std::string& peer) { return tp->bandwidth.UploadLimited(peer); },
                              [tp](const base::Context& ctx, const std::string& peer, int64_t n) {
                                return tp->bandwidth.Upload(ctx, peer, n);
                              }});
  engine.SetCallbacks([tp](const std::string& f) { tp->broadcastIndex(f); },
                      [tp](const std::string& f) { tp->folderReady(f); }, [tp] { tp->syncAllPeers(); });
  return t;
}

Transport::~Transport() {
  // Zero means no subscription was made. Unsubscribing comes before Stop, ahead of the teardown of
  // the queue that identification events are handed to.
  if (identifySub) node.Host().UnsubscribeIdentify(identifySub);
  // Tasks use the protocol object; the serving handlers it waits for start no
  // task once closing is set.
  Stop();
  protocol.reset();
}

// The order matters: closing is set first so that no task can be added behind the wait, then the
// contexts, the identify queue and the running passes are told to end, and only then are the tasks
// awaited. Must not run inside a task started by go, which would wait for itself.
void Transport::Stop() {
  {
    // Released before the wait, since a running task may itself call go and would otherwise block
    // on goMu forever.
    std::lock_guard lock(goMu);
    closing = true;
  }
  life.Cancel();
  identCv.notify_all();
  if (auto* p = pulls.load()) p->CancelPasses([](const PairKey&) { return true; });
  tasks.Wait();
}

// The check and the start share one lock, so a task is either counted before closing is set, and
// waited for by Stop, or silently dropped. Callers get no sign of a drop.
void Transport::go(std::function<void()> fn) {
  std::lock_guard lock(goMu);
  if (closing) return;
  tasks.Go(std::move(fn));
}

std::string Transport::PeerName(const std::string& peer) const {
  if (!libp2p::PeerId::Parse(peer)) return "";
  std::lock_guard lock(mu);
  auto it = peers.find(peer);
  return it == peers.end() ? "" : it->second.name;
}

int Transport::OutdatedPeerCount() const {
  std::lock_guard lock(mu);
  return static_cast<int>(outdated.size());
}

int Transport::ConnectedPeerCount() const {
  std::lock_guard lock(mu);
  return static_cast<int>(std::count_if(peers.begin(), peers.end(), [](const auto& p) { return !p.second.folders.empty(); }));
}

// Returns a copy, so callers can reach the network or the engine for each peer without holding mu.
std::vector<std::string> Transport::folderPeers(const std::string& folderID) const {
  std::vector<std::string> out;
  std::lock_guard lock(mu);
  for (const auto& [id, st] : peers)
    if (std::find(st.folders.begin(), st.folders.end(), folderID) != st.folders.end()) out.push_back(id);
  return out;
}

bool Transport::sharesFolder(const std::string& peer, const std::string& folderID) const {
  std::lock_guard lock(mu);
  auto it = peers.find(peer);
  return it != peers.end() &&
         std::find(it->second.folders.begin(), it->second.folders.end(), folderID) != it->second.folders.end();
}

// Finds the folder by deriving the public ID of each configured one, then checks the proof, then
// the approval. The proof comes before approved because that call may record the peer as pending:
// a peer with a wrong proof gets the unknown status and leaves no entry. The folder is returned
// only with the OK status.
Transport::authResult Transport::authorize(const std::string& peer, const std::string& publicID,
                                           const std::string& proof) {
  std::optional<config::SyncFolder> match;
  for (auto& f : cfg.GetFolders()) {
    if (folderid::Public(f.ID) == publicID) {
      match = std::move(f);
      break;
    }
  }
  // A wrong proof and an absent folder look the same to the asker.
  if (!match || !folderid::validProof(match->ID, peer, self, proof)) return {std::nullopt, wire::kStatusUnknown};
  if (!approved(*match, peer)) return {std::nullopt, wire::kStatusPending};
  return {std::move(match), wire::kStatusOK};
}

// Not a pure query: a refusal also puts the peer on the folder's pending list.
bool Transport::approved(const config::SyncFolder& folder, const std::string& peer) {
  if (folder.AutoAcceptPeers) return true;
  if (std::find(folder.ApprovedPeers.begin(), folder.ApprovedPeers.end(), peer) != folder.ApprovedPeers.end())
    return true;
  addPendingPeer(folder.ID, peer);
  return false;
}

void Transport::addPendingPeer(const std::string& folderID, const std::string& peer) {
  // The name is settled before pendingMu is taken, since PeerName locks mu and the store is a
  // database. The peer table is tried first, then the stored row, then a shortened ID.
  std::string name = PeerName(peer);
  if (name.empty()) {
    if (auto* ps = engine.PeerStore()) {
      auto row = ps->GetPeer(peer);
      if (row && *row) name = (*row)->Name;
    }
  }
  if (name.empty()) name = base::shortPeer(peer);
  bool added = false;
  {
    std::lock_guard lock(pendingMu);
    auto& waiting = pendingApprovals[folderID];
    // A repeated request changes nothing: a peer that asks at 10:00 and again at 10:05 keeps its
    // 10:00 entry, and the log gets one line.
    if (!waiting.contains(peer)) {
      waiting.emplace(peer, PendingPeer{peer, name, std::chrono::system_clock::now()});
      added = true;
    }
  }
  if (added)
    base::Logf("[PEER] %s is waiting for approval on folder %s", name.c_str(), folderid::Tag(folderID).c_str());
}

std::vector<PendingPeer> Transport::GetPendingPeers(const std::string& folderID) const {
  std::vector<PendingPeer> out;
  {
    std::lock_guard lock(pendingMu);
    auto it = pendingApprovals.find(folderID);
    if (it == pendingApprovals.end()) return out;
    for (const auto& [id, p] : it->second) out.push_back(p);
  }
  // The map yields peers in ID order, so they are sorted by time here, outside the lock; equal
  // times keep the ID order.
  std::stable_sort(out.begin(), out.end(),
                   [](const PendingPeer& a, const PendingPeer& b) { return a.RequestedAt < b.RequestedAt; });
  return out;
}

// The index is encoded once, and only if some peer shares the folder and the folder is ready. If
// encoding fails, no peer is notified.
void Transport::broadcastIndex(const std::string& folderID) {
  auto targets = folderPeers(folderID);
  if (targets.empty()) return;
  if (!engine.FolderReady(folderID)) return;
  auto enc = engine.EncodedIndex(folderID);
  if (!enc) {
    base::Logf("[SYNC] building index of %s: %s", folderid::Tag(folderID).c_str(), enc.error().Text().c_str());
    return;
  }
  const std::string publicID = folderid::Public(folderID);
  for (const auto& peer : targets) {
    // One task per peer, so a slow peer delays no other.
    go([this, peer, folderID, publicID, etag = enc->ETag] {
      // Derived from life, so Stop cuts a pending notification short instead of waiting out the
      // timeout, 10 seconds by default.
      auto ctx = base::Context::WithTimeout(life, options.notifyTimeout);
      // The proof names sender then receiver, the order authorize checks on arrival, so each
      // target needs its own.
      wire::IndexNotify n{publicID, folderid::folderProof(folderID, self, peer), etag};
      // A failure is logged only if the peer is still connected; one that has left is expected to
      // fail.
      if (auto s = protocol->NotifyIndexUpdate(ctx, peer, n); !s && node.IsConnected(peer))
        base::Logf("[SYNC] notifying %s about %s: %s", base::shortPeer(peer).c_str(), folderid::Tag(folderID).c_str(),
                   s.error().Text().c_str());
    });
  }
}

// Does nothing until SetPulls has supplied someone to run the passes.
void Transport::syncAndLog(const std::string& peer, const std::string& folderID) {
  auto* p = pulls.load();
  if (!p) return;
  auto s = p->RequestPass(PairKey{peer, folderID});
  if (!s && node.IsConnected(peer))
    base::Logf("[SYNC] %s with %s: %s", folderid::Tag(folderID).c_str(), base::shortPeer(peer).c_str(),
               s.error().Text().c_str());
}

void Transport::SyncFolder(const std::string& folderID) {
  for (const auto& peer : folderPeers(folderID)) go([this, peer, folderID] { syncAndLog(peer, folderID); });
}

void Transport::syncAllPeers() {
  std::vector<std::pair<std::string, std::string>> all;
  {
    // The pairs are copied under mu and the tasks started after its release. A peer sharing two
    // folders and another sharing one give three tasks.
    std::lock_guard lock(mu);
    for (const auto& [id, st] : peers)
      for (const auto& f : st.folders) all.emplace_back(id, f);
  }
  for (auto& [peer, folder] : all) go([this, peer, folder] { syncAndLog(peer, folder); });
}

void Transport::CancelFolder(const std::string& folderID) {
  if (auto* p = pulls.load()) p->CancelFolder(folderID);
}

bool Transport::MayPull(const std::string& peer, const config::SyncFolder& folder) {
  // The sharing test runs first, so a peer not known to share the folder never reaches approved
  // and is not listed as pending.
  return sharesFolder(peer, folder.ID) && approved(folder, peer);
}

// The delay is spent inside a task, so Stop waits for it; cancelling life is what ends the sleep
// early, and the pull is then skipped.
void Transport::RequestLater(const PairKey& pair, std::chrono::milliseconds delay) {
  go([this, pair, delay] {
    if (life.SleepFor(delay)) syncAndLog(pair.Peer, pair.Folder);
  });
}

}  // namespace velkaris::p2p
