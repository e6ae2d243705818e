// Pulling from peers: turns the many requests for a sync of a folder with a peer
// (folder ready, announcements, meeting, approval, the periodic timer, a pass
// that wants to continue) into passes, at most one per pair at a time; and the
// pass itself, which asks the peer for its index (offering ETags so an index that
// cannot lead to any action is not sent), plans and applies the actions.
//
// It owns the pair table, the registry of running passes and the scheduling; it
// installs itself as the transport's `Pulls` and sees the peers only through the
// transport's `PeerLink`.
//
// Invariants: mu guards pairs, cancelsMu the running passes; neither is held
// across a pass, a network call or a call into the transport.
//
// Threads: every public operation may be called from any thread. The transport
// must be destroyed first: its background work calls into this object. Made
// before the engine starts: it chains itself into the engine's periodic sync.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/ratelog.h"
#include "p2p/pull_link.h"
#include "pull/diskroom.h"
#include "sync/index.h"

namespace velkaris::sync {
class Engine;
class StoredEntries;
struct Action;
}  // namespace velkaris::sync
namespace velkaris::store {
class MetadataStore;
}
namespace velkaris::config {
class Config;
}
namespace velkaris::p2p {
class Transport;
}

namespace velkaris::pull {

// The scheduling state of one (peer, folder) pair.
struct pairState {
  std::string etag;
  bool valid = false;
  bool settled = false;
  base::TimePoint retryAt{};
  base::TimePoint notBefore{};
  uint64_t generation = 0;  // the folder's sync generation recorded with etag
  uint64_t localGen = 0;    // the folder's overall generation an unsettled pass planned against
  bool running = false;
  bool again = false;
  // Forgets what the last pass learnt, so the next pass starts from scratch and
  // is not held back.
  void reset() {
    etag.clear();
    valid = false;
    settled = false;
    retryAt = {};
    notBefore = {};
  }
};

struct runHooks;
class syncRun;

class Puller : public p2p::Pulls {
 public:
  Puller(p2p::Transport& t, sync::Engine& engine, config::Config& cfg);
  Puller(const Puller&) = delete;
  Puller& operator=(const Puller&) = delete;

  // Requests a pass now; it runs on the calling thread if one may start. A
  // request during a running pass is remembered and served 200 ms after it.
  base::Status SyncWithPeer(const std::string& peer, const std::string& folderID);

  // Pulls. Starting removes what earlier runs left of partial downloads.
  void Starting() override;
  base::Status RequestPass(const p2p::PairKey& pair) override { return SyncWithPeer(pair.Peer, pair.Folder); }
  void CancelPasses(const std::function<bool(const p2p::PairKey&)>& match) override;
  void CancelFolder(const std::string& folderID) override;
  void ResetPair(const p2p::PairKey& pair) override;
  void Announced(const p2p::PairKey& pair) override;
  // Why a pass must stop now, or "".
  std::string syncAbortReason(const base::Context& ctx, const std::string& peer, const std::string& folderID);
  // One pass; true: it made progress but left work, so run again soon.
  base::Result<bool> syncOnce(const std::string& peer, const std::string& folderID);

  // The pass SyncWithPeer runs; syncOnce unless a test schedules passes of its own.
  std::function<base::Result<bool>(const std::string& peer, const std::string& folderID)> pass;

  // Shows or clears the "disk_full" problem of every configured folder, as the
  // room on its disk says; the periodic sync calls it, with or without peers.
  void ReviewDiskSpace();
  // Room on the folders' disks, shared by every pass.
  DiskRoom room;

  // Since when (unix seconds) every peer that answered our index request for
  // the folder said we wait for its approval; 0 when none did or one let us in.
  int64_t AwaitingApprovalSince(const std::string& folderID);

 private:
  void reviewDisk(const std::string& folderID, const std::string& root);

  // The steps of syncOnce, in order.
  // The folder as configured, when a pass of it from the peer may run now.
  std::optional<config::SyncFolder> folderToPull(const std::string& peer, const std::string& folderID);
  // Makes the pass cancellable by CancelPasses while it runs.
  class passRegistration {
   public:
    passRegistration(Puller& p, const p2p::PairKey& key, base::Context& ctx);
    ~passRegistration();
    passRegistration(const passRegistration&) = delete;
    passRegistration& operator=(const passRegistration&) = delete;

   private:
    Puller& puller;
    const p2p::PairKey& key;
    base::Context& ctx;
  };
  base::Result<std::string> ownETag(const std::string& folderID);
  // Offers our ETag and, while what the pair's last pass learnt still holds,
  // the peer's ETag of that pass.
  wire::IndexRequest indexRequest(const p2p::PairKey& key, const std::string& publicID, const std::string& ownTag,
                                  uint64_t gen, store::MetadataStore& meta);
  // An answer without an index (unchanged, refused, not ready, unexpected) ends
  // the pass with the result returned, after noting it in the pair's state.
  std::optional<base::Result<bool>> answerWithoutIndex(const p2p::PairKey& key, const wire::IndexResponse& resp,
                                                       const std::string& ownTag, uint64_t gen, const std::string& tag);
  // Plans the peer's entries against ours as they are read; `kept`: how many
  // entries were read, `left`: how many of them were not planned once the plan
  // was full (the next pass plans them).
  base::Status planIndex(const p2p::PairKey& key, const std::string& tag, wire::IndexResponse& resp,
                         sync::StoredEntries& local, std::vector<std::unique_ptr<sync::Action>>& actions,
                         size_t& kept, size_t& left);
  // How the run asks whether to stop and fetches blocks from the peer.
  runHooks passHooks(const base::Context& ctx, const std::string& peer, const std::string& folderID,
                     const std::string& publicID);
  // After the run: statistics and the announcement, disk room, the summary
  // line, finished partial downloads.
  void reportRun(const p2p::PairKey& key, const config::SyncFolder& folder, const std::string& tag,
                 const syncRun& run, int todo, std::chrono::milliseconds elapsed, store::MetadataStore& meta);
  // The pair's state and the peer's problems after a run that was not stopped;
  // true: it made progress but left work.
  bool recordPass(const p2p::PairKey& key, const std::string& peerETag, uint64_t gen, uint64_t localGenPlanned,
                  const syncRun& run, store::MetadataStore& meta);

  // Streams that broke and were continued block by block, per folder.
  base::RateLimitedLog fallbackLog;

  p2p::PeerLink& link;
  sync::Engine& engine;
  config::Config& cfg;

  base::Mutex mu;
  std::map<p2p::PairKey, pairState> pairs GUARDED_BY(mu);
  // Per folder, each answering peer: true while it says we are pending.
  std::map<std::string, std::map<std::string, bool>> pendingAnswers GUARDED_BY(mu);
  std::map<std::string, int64_t> awaitingSince GUARDED_BY(mu);
  void noteApproval(const p2p::PairKey& key, bool pending);

  // Running passes; CancelPasses reads it without mu.
  base::Mutex cancelsMu;
  std::map<p2p::PairKey, std::function<void()>> cancels GUARDED_BY(cancelsMu);
};

// Drops entries no device may sync (and duplicates) and normalises the rest.
std::pair<std::vector<sync::FileIndex>, int> sanitizeRemoteIndex(const std::string& folderID,
                                                                 std::vector<sync::FileIndex> entries);
// The same for one entry: false when it is dropped. seen holds the paths kept so far.
bool sanitizeRemoteEntry(const std::string& folderID, sync::FileIndex& e, std::set<std::string>& seen);

}  // namespace velkaris::pull
