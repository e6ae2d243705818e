// Pulling from peers: turns the many requests for a sync of a folder with a peer
// (folder ready, announcements, meeting, approval, the periodic timer, a pass
// that wants to continue) into passes, at most one per pair at a time; and the
// pass itself, which asks the peer for its index (offering ETags so an index that
// cannot lead to any action is not sent), plans and applies the actions.
//
// The pair table and its mutex live in the transport, which also resets pairs
// and cancels passes; this object installs itself as the transport's pull.
//
// Threads: every public operation may be called from any thread. The transport
// must be destroyed first: its background work calls into this object. Made
// before the engine starts: it chains itself into the engine's periodic sync.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pull/diskroom.h"
#include "sync/index.h"

namespace velkaris::sync {
class Engine;
}
namespace velkaris::p2p {
class Transport;
}

namespace velkaris::pull {

class Puller {
 public:
  Puller(p2p::Transport& t, sync::Engine& engine);
  Puller(const Puller&) = delete;
  Puller& operator=(const Puller&) = delete;

  // Requests a pass now; it runs on the calling thread if one may start. A
  // request during a running pass is remembered and served 200 ms after it.
  base::Status SyncWithPeer(const std::string& peer, const std::string& folderID);
  // Cancels the folder's running passes and resets its pairs.
  void CancelFolderSyncs(const std::string& folderID);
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

  p2p::Transport& t;
  sync::Engine& engine;
};

// Drops entries no device may sync (and duplicates) and normalises the rest.
std::pair<std::vector<sync::FileIndex>, int> sanitizeRemoteIndex(const std::string& folderID,
                                                                 std::vector<sync::FileIndex> entries);
// The same for one entry: false when it is dropped. seen holds the paths kept so far.
bool sanitizeRemoteEntry(const std::string& folderID, sync::FileIndex& e, std::set<std::string>& seen);

}  // namespace velkaris::pull
