// The transport: this device's dealings with other devices. It meets connected
// peers (each side sends one membership proof per folder, addressed to the other,
// and recognises the proofs of the folders it holds itself), keeps the table of
// peers and the folders each shares, applies the approval rule to every request,
// keeps the per-folder list of devices waiting for approval, answers index, block
// and file-transfer requests straight from the folders on disk, and announces a
// folder's new index to the peers that share it.
//
// The pulls are not its own: it asks them for passes through `Pulls` and shows
// them the peers through `PeerLink` (p2p/pull_link.h).
//
// Invariants:
// - mu guards peers and outdated; pendingMu guards pendingApprovals. The two are
//   never held together, and neither is held across network, database, engine,
//   configuration, pull or callback calls (PeerName takes mu, so it is called
//   before pendingMu is taken).
// - A peer's folder set is replaced as a whole under mu, so overlapping hellos
//   leave the last answer, never a half-updated set.
// - Nothing outside a shared folder is read for a peer: every path from a peer
//   passes IsSyncable and is opened beneath the folder's root without following
//   symbolic links.
//
// Threads: every public operation may be called from any thread. Background work
// (the identify, peer-event and health loops, greetings, announcements and the
// pulls they start) ends when the node stops; the destructor waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/task.h"
#include "config/config.h"
#include "p2p/node.h"
#include "p2p/pull_link.h"
#include "p2p/ratelimit.h"
#include "p2p/transfers.h"
#include "wire/protocol.h"
#include "wire/records.h"

namespace velkaris::store {
class PeerStore;
}

namespace velkaris::p2p {

// What the transport asks of the sync engine.
class EngineAccess {
 public:
  struct Encoded {
    std::shared_ptr<const std::string> Bytes;
    std::string ETag;
  };
  virtual ~EngineAccess() = default;
  // First scan done, configured and not paused.
  virtual bool FolderReady(const std::string& folderID) = 0;
  // Its disk is gone or its path is refused: none of its files may be served,
  // not even blocks a peer already knows the hashes of.
  virtual bool FolderUnavailable(const std::string& /*folderID*/) { return false; }
  // This device's encoded index of the folder and its ETag.
  virtual base::Result<Encoded> EncodedIndex(const std::string& folderID) = 0;
  // Null when the engine has none.
  virtual store::PeerStore* PeerStore() = 0;
  virtual void SetProblems(const std::string& folderID, const std::string& key,
                           std::vector<std::string> problems) = 0;
  // Installs the engine's callbacks; called once, by the transport's creation.
  virtual void SetCallbacks(std::function<void(const std::string&)> onIndexUpdate,
                            std::function<void(const std::string&)> onFolderReady,
                            std::function<void()> onPeriodicSync) = 0;
};

struct PendingPeer {
  std::string ID;
  std::string Name;
  std::chrono::system_clock::time_point RequestedAt;
};

struct TransportOptions {
  std::chrono::milliseconds healthInterval{15000};
  std::chrono::milliseconds helloTimeout{30000};
  std::chrono::milliseconds notifyTimeout{10000};
  // Off: the node's connect and disconnect events are never read, as if every
  // one was lost; the health loop alone keeps the table in step.
  bool peerEventLoop = true;
  wire::Protocol::Options protocol;
  // Sleeps between attempts to open a file another program holds.
  std::function<void(std::chrono::seconds)> sleep;
};

class Transport : private PeerLink {
 public:
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Removes leftover partial downloads, subscribes to identification events and
  // starts the identify, peer-event and health loops.
  base::Status Start();
  // Starts no more background work, cancels the running passes and returns once
  // every task has ended. The destructor does the same.
  void Stop();

  // "" when the text is not a peer ID or the peer has not been met.
  std::string PeerName(const std::string& peer) const;
  int OutdatedPeerCount() const;
  // Met peers that share at least one folder.
  int ConnectedPeerCount() const;
  // Oldest request first.
  std::vector<PendingPeer> GetPendingPeers(const std::string& folderID) const;
  // The user's decision on a pending peer. An approval is recorded in the
  // configuration (saved; a save error is ignored) and starts a pull at once.
  void ApprovePeer(const std::string& folderID, const std::string& peer);
  void RejectPeer(const std::string& folderID, const std::string& peer);
  // The folder list changed: greet again every connected peer that speaks our
  // hello protocol.
  void AnnounceFolders();

  // The peers whose known folder set contains the folder.
  std::vector<std::string> folderPeers(const std::string& folderID) const;
  bool sharesFolder(const std::string& peer, const std::string& folderID) const;
  // Tells the folder's peers the current ETag.
  void broadcastIndex(const std::string& folderID);
  // Starts a pull from every peer that shares the folder.
  void SyncFolder(const std::string& folderID);
  void syncAllPeers();
  // The folder is gone: its running passes stop and its pairs start afresh.
  void CancelFolder(const std::string& folderID);

  wire::Protocol& GetProtocol() { return *protocol; }

  // Who runs the pulls; none: no pull is started. Set before Start; `pulls` must
  // outlive this object.
  void SetPulls(Pulls* p) { pulls.store(p); }
  // The peers as the pulls see them.
  PeerLink& Link() { return *this; }

  // The files moving between this device and its peers right now.
  Transfers& Moving() { return transfers; }

  // The upload and download limits, set from the configuration at creation;
  // the page changes them while transfers run.
  Bandwidth* Limits() { return &bandwidth; }

  // Told when a peer starts or stops sharing folders. May be set at any time,
  // also after Start; called from many tasks at once, never with a lock held.
  void SetOnPeerEvent(std::function<void(PeerEventType, const std::string& peer)> fn);

 private:
  friend std::unique_ptr<Transport> NewTransport(Node& node, EngineAccess& engine, config::Config& cfg,
                                                 TransportOptions options);
  Transport(Node& node, EngineAccess& engine, config::Config& cfg, TransportOptions options,
            std::unique_ptr<wire::Protocol> protocol);

  struct peerState {
    std::string name;
    std::vector<std::string> folders;  // shared folder IDs, configuration order
    bool greeted = false;
  };
  struct authResult {
    std::optional<config::SyncFolder> folder;
    std::string_view status;
  };

  // Core.
  authResult authorize(const std::string& peer, const std::string& publicID, const std::string& proof);
  bool approved(const config::SyncFolder& folder, const std::string& peer);
  void addPendingPeer(const std::string& folderID, const std::string& peer);
  void go(std::function<void()> fn);
  void syncAndLog(const std::string& peer, const std::string& folderID);

  // PeerLink.
  wire::Protocol& Protocol() override { return *protocol; }
  bool Connected(const std::string& peer) override { return node.IsConnected(peer); }
  bool MayPull(const std::string& peer, const config::SyncFolder& folder) override;
  const std::string& SelfID() const override { return self; }
  const base::Context& Life() const override { return life; }
  void Announce(const std::string& folderID) override { broadcastIndex(folderID); }
  void RequestLater(const PairKey& pair, std::chrono::milliseconds delay) override;
  Transfers* ActiveTransfers() override { return &transfers; }

  // Meeting.
  void identifyLoop();
  void peerEventLoop();
  void healthLoop();
  void checkConnections();
  void meet(const std::string& peer, const std::vector<std::string>& protocols);
  wire::Hello ownHello(const std::string& peer) const;
  // The peer sent a proof of a folder this device holds.
  bool provedMember(const std::string& peer) const;
  std::vector<std::string> sharedFolders(const std::string& peer, const std::vector<std::string>& proofs) const;
  void greet(const std::string& peer);
  wire::Hello handleHello(const std::string& peer, const wire::Hello& hello);
  void learnPeer(const std::string& peer, const std::vector<std::string>& shared, const std::string& name,
                 bool greeted);
  void forgetPeer(const std::string& peer);
  // At most one hello to a peer at a time: a request while one is under way
  // sends one more after it, so a changed folder list is still announced but a
  // flood of announcements cannot pile up greetings.
  void startGreet(const std::string& peer);
  void peerEvent(PeerEventType type, const std::string& peer);

  // Serving.
  struct located {
    config::SyncFolder folder;
    std::string relPath;
  };
  base::Result<located> sharedFilePath(const std::string& peer, const std::string& publicID,
                                       const std::string& proof, const std::string& relPath);
  wire::IndexResponse handleIndexRequest(const std::string& peer, const wire::IndexRequest& req);
  base::Result<wire::BlockResponse> handleBlockRequest(const std::string& peer, const wire::BlockRequest& req);
  void handleFileTransfer(const std::string& peer, const wire::FileTransferRequest& req,
                          std::unique_ptr<wire::ByteStream> stream);
  void handleIndexNotify(const std::string& peer, const wire::IndexNotify& n);
  base::Result<std::string> handleDeltaRequest(const std::string& peer, const wire::DeltaRequest& req,
                                               std::string_view signatures);
  void handleFilesRequest(const std::string& peer, const wire::FilesRequest& req,
                          std::unique_ptr<wire::ByteStream> stream);
  void folderReady(const std::string& folderID);

  Node& node;
  EngineAccess& engine;
  config::Config& cfg;
  const TransportOptions options;
  Bandwidth bandwidth;  // used by serving streams: outlives the protocol object
  Transfers transfers;  // likewise
  const std::string self;  // this device's ID text
  std::unique_ptr<wire::Protocol> protocol;
  base::Context life;  // ends with the node, or when this object goes away

  mutable base::Mutex mu;
  std::map<std::string, peerState> peers GUARDED_BY(mu);
  std::set<std::string> outdated GUARDED_BY(mu);
  std::set<std::string> namesCut GUARDED_BY(mu);  // peers whose overlong name was logged
  std::atomic<Pulls*> pulls{nullptr};

  mutable base::Mutex pendingMu;
  std::map<std::string, std::map<std::string, PendingPeer>> pendingApprovals GUARDED_BY(pendingMu);

  // Identification events, handed from the host's network thread to the loop.
  struct identified {
    std::string peer;
    std::vector<std::string> protocols;
  };
  base::Mutex identMu;
  std::condition_variable_any identCv;
  std::deque<identified> identQueue GUARDED_BY(identMu);
  uint64_t identifySub = 0;
  bool started = false;

  base::Mutex greetMu;
  std::map<std::string, bool> greeting GUARDED_BY(greetMu);  // peer -> another one wanted

  base::Mutex cbMu;
  std::function<void(PeerEventType, const std::string&)> onPeerEvent GUARDED_BY(cbMu);

  base::Mutex goMu;
  bool closing GUARDED_BY(goMu) = false;
  base::WaitGroup tasks;
};

std::unique_ptr<Transport> NewTransport(Node& node, EngineAccess& engine, config::Config& cfg,
                                        TransportOptions options = {});

}  // namespace velkaris::p2p
