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

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "p2p/pull_link.h"
#include "pull/diskroom.h"
#include "sync/index.h"

namespace velkaris::sync {
class Engine;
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
  uint64_t localGen = 0;    // the folder's overall generation after an unsettled pass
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

 private:
  void reviewDisk(const std::string& folderID, const std::string& root);

  p2p::PeerLink& link;
  sync::Engine& engine;
  config::Config& cfg;

  base::Mutex mu;
  std::map<p2p::PairKey, pairState> pairs GUARDED_BY(mu);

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
