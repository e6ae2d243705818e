// Carrying out a planned list of actions against one peer's index. Written for a
// folder that the user and other passes change at the same time: a path is
// claimed before it is touched, the database row must still be the one planned
// from, and the file on disk must still be the version that row describes;
// anything else is postponed to a later pass rather than overwritten. Local
// versions that would be lost are renamed aside as conflict copies first.
//
// Threads: one syncRun per pass, driven from that pass's thread. Fetches run on
// a few workers at once (so one file's transfer, hashing and disk flush overlap
// another's); everything else runs on the pass's thread. The counters, problems
// and the name guard are shared by the workers under mu.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <optional>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/fsinfo.h"
#include "pull/diskroom.h"
#include "pull/download.h"
#include "pull/names.h"
#include "pull/run_folder.h"
#include "pull/small_files.h"
#include "store/store.h"
#include "sync/plan.h"
#include "sync/versions.h"

namespace velkaris::sync {
class Engine;
}

namespace velkaris::pull {

// What a run needs from the transport.
struct runHooks {
  // Why the pass must stop now ("cancelled", "peer disconnected", ...), or "".
  std::function<std::string()> abortReason;
  std::function<bool()> peerConnected;
  // The fetcher of one file's blocks from the peer.
  std::function<FetchFn(const sync::FileIndex&)> fetcher;
  // Holds fetches back that would take the folder's disk past its floor; none:
  // every fetch starts.
  DiskRoom* room = nullptr;
  // Small files many to a request; none: each on its own.
  BatchFn batch;
  // Changed blocks as deltas against the current file; none: whole.
  std::function<DeltaFn(const sync::FileIndex&)> delta;
  // The file I/O of every assembly; none: the system's files.
  platform::FileIO* io = nullptr;
};

// The refusal of an action that cannot be done safely now.
base::Error Postponed();
bool IsPostponed(const base::Error& e);
// The innermost error of a chain: what problem texts show.
const base::Error& rootCause(const base::Error& e);

// The file on disk is the live file version the entry records.
bool unchangedSince(const platform::FileInfo& info, const sync::FileIndex& entry);

// Removes a directory deleted on the peer. Junk files go with it (handed to
// keepJunk by name, when given, instead of being deleted; its failure is
// returned); one left with only unsynced things (hidden files, conflict copies)
// counts as removed although it stays. False: it still holds synced things.
base::Result<bool> removeDirectory(const std::string& abs,
                                   const std::function<base::Status(const std::string& name)>& keepJunk = {});

class syncRun {
 public:
  // folder is the pass's view of the folder it writes into; it must outlive the run.
  syncRun(base::Context ctx, std::string peerID, std::string folderID, std::string folderPath,
          RunFolder& folder, nameCache names, runHooks hooks);
  // The same over the engine's folder of that ID.
  syncRun(base::Context ctx, std::string peerID, std::string folderID, std::string folderPath,
          sync::Engine& engine, nameCache names, runHooks hooks);

  // A fetch's action is freed (its slot emptied) as soon as the fetch is over,
  // so a large plan gives its memory back while it runs.
  void execute(std::vector<std::unique_ptr<sync::Action>>& actions);
  std::vector<std::string> problemList() const;
  std::string abs(std::string_view rel) const;

  // Read them once execute has returned.
  int applied = 0;
  int writes = 0;
  int postponed = 0;
  int failed = 0;
  std::set<std::string> problems;
  std::string aborted;
  // Fetches held back for lack of disk room (also those that ran out of it),
  // and the fewest bytes one of them needed.
  int held = 0;
  int64_t heldNeed = 0;
  // Requests for blocks made to the peer (a batch of small files counts once);
  // failures that got no line of their own.
  int requested = 0;
  int unlogged = 0;
  // Entries of the peer's list the pass did not plan (set by the puller).
  int unplanned = 0;

  // Files fetched at once, and the bounds on their transfers: streams open to
  // the peer at once, and the block bytes those transfers may hold in memory.
  //
  // A pass also makes at most `requestsPerPass` requests for blocks (one per
  // file, or one per batch of small files), and
  // starts none after `peerFailuresPerPass` of its files failed on the peer's
  // side: a peer listing far more than it can serve costs a bounded number of
  // requests per pass. The fetches left wait for the next pass (postponed).
  // Only the first `failuresLogged` failures get a line of their own; the
  // pass's summary counts them all.
  struct Limits {
    int workers = 16;
    int transfers = 12;
    int64_t transferBytes = 64LL << 20;
    int requestsPerPass = 10000;
    int peerFailuresPerPass = 100;
    int failuresLogged = 10;
  };
  Limits limits;
  // The folder only receives: a change made here gives way to the received
  // version (its bytes kept as a version first) instead of being postponed or
  // kept as a conflict copy, and each write of what is now on disk drops the
  // path's local change.
  bool readOnly = false;
  // Days the files that the pass deletes or replaces are kept in the folder's
  // versions directory; 0: they are not kept.
  int versionsKeepDays = sync::kDefaultVersionsKeepDays;

 private:
  using Release = std::function<void()>;

  base::Result<Release> claim(const sync::Action& a);
  // Read-only folders: moves the file changed here out of the received
  // version's way, into the versions directory.
  base::Status keepChanged(const sync::Action& a);
  base::Status current(const sync::Action& a);
  store::RemoteWrite writeOf(const sync::Action& a, sync::FileIndex entry, bool withBlocks) const;
  base::Status store(const sync::Action& a, sync::FileIndex entry, bool withBlocks);
  base::Status commit(store::RemoteWrite w);
  // The same write without waiting for it: `then` gets its outcome, on whichever
  // thread commits it.
  void commitLater(store::RemoteWrite w, std::function<void(base::Status)> then);
  // Commits what is queued until nothing is; `committing` is set and `lock` held.
  void commitQueued(std::unique_lock<std::mutex>& lock);
  // Counts a successful write; a failure other than a changed row is this device's.
  base::Status outcome(base::Status s);
  base::Status del(const sync::Action& a);
  base::Status mkdir(const sync::Action& a);
  // Calls done exactly once with the outcome, possibly later and on another
  // thread: the worker goes on to its next file while the row is committed.
  void fetch(const sync::Action& a, std::function<void(const base::Status&)> done);
  // A fetched file's row is written: it may serve as a copy source now.
  void received(const sync::Action& a);
  // Keeps the file at rel as a version before the pass removes it (a rename) or
  // replaces it (linked: a hard link, the name stays until the replacing
  // rename); linked gets the version's id. A version that cannot be kept fails
  // the step: nothing is deleted unkept.
  base::Status keepOld(const std::string& rel, bool linked, std::string* id = nullptr);
  // Junk files of a removed directory kept like that; empty when nothing is kept.
  std::function<base::Status(const std::string& name)> keepJunkOf(const std::string& dirRel);
  // Removes a version linked to path when the replacing rename did not happen.
  void dropUnreplaced(const std::string& path, const std::string& linked);
  // linked, when given, gets the id of a version linked to a file about to be replaced.
  base::Status makeWay(const sync::Action& a, const std::string& path, const platform::FileInfo& info,
                       std::string* linked = nullptr);
  bool sameContent(const std::string& path, const platform::FileInfo& info, const sync::FileIndex& remote);
  base::Status prepareTarget(const sync::Action& a, const std::string& path, std::string* linked = nullptr);
  std::set<const sync::Action*> stageMoves(const std::vector<const sync::Action*>& fetches,
                                           const std::vector<const sync::Action*>& deletes);
  base::Status stage(const sync::Action& fetch, const sync::Action& del);
  void finish(const sync::Action& a, const base::Status& s);
  // release(i) once fetches[i] is over.
  void runFetches(const std::vector<const sync::Action*>& fetches, const std::function<void(size_t i)>& release);
  FetchFn limitedFetch(FetchFn inner);
  // A delta request under the same memory budget and request count as fetches.
  DeltaFn limitedDelta(DeltaFn inner);
  // Waits until no fetch under way spells a prefix of rel differently but
  // folds to the same name: the name guard can only see names already on disk.
  void holdSpelling(const std::string& rel);
  void releaseSpelling(const std::string& rel);

  base::Context ctx;
  std::string peerID, folderID, folderPath;
  std::unique_ptr<RunFolder> ownFolder;  // set when made over an engine
  RunFolder& folder;
  nameCache names;  // under mu while fetches run
  runHooks hooks;

  std::mutex mu;
  std::condition_variable changed;  // a spelling or a transfer slot was given back
  std::map<std::string, std::pair<std::string, int>> spellings;  // folded prefix -> spelling, users
  struct pendingWrite {
    store::RemoteWrite write;
    std::optional<base::Status> result;
    std::function<void(base::Status)> then;  // set: nobody waits for this one
  };
  std::deque<pendingWrite*> writeQueue;
  bool committing = false;
  std::condition_variable written;
  // For a large plan: live files of the folder by content (hash, size), each
  // with its row ID and path in row order, read once instead of once per fetch.
  std::optional<std::map<std::pair<std::string, int64_t>, std::vector<std::pair<int64_t, std::string>>>>
      byContent;
  // Contents that more than one fetch of the plan wants: only a file received
  // with one of them can serve a later fetch, so only those are added above.
  std::vector<uint64_t> wantedTwice;  // content keys, sorted
  // Blocks (hash, size) that the plan's fetches want more than once; only those
  // are worth the block cache.
  std::vector<uint64_t> blocksWantedTwice;  // content keys, sorted
  std::vector<std::string> copySources(const sync::Action& a);
  // Set while runFetches runs with batches: each batched fetch's place in them.
  smallFiles* batches = nullptr;
  std::map<const sync::Action*, size_t> batchPos;
  int transfersOpen = 0;
  int64_t transferBytesHeld = 0;
  int peerFailures = 0;  // failed files the peer is to blame for
  // No further fetch may ask the peer for anything.
  bool requestsSpent() const { return requested >= limits.requestsPerPass || peerFailures >= limits.peerFailuresPerPass; }
};

}  // namespace velkaris::pull
