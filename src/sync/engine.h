// The local half of synchronisation: owns the stores, block manager and cache,
// scanner, index manager, conflict resolver and watcher; keeps one live status
// per configured folder; decides when each folder is scanned; tells the
// networking side when an index changed or a folder became ready; hands out the
// claims that keep the scanner away from paths a sync pass is writing.
//
// Invariants:
// - mu guards folderStatus and every status's fields. It is never held while a
//   callback, a scan or a store query runs, so callbacks may call back in.
// - A folder's scan lock serialises its scans and the clearing of its rows when
//   it is added or removed (a removal cancels the running scan first, so no row
//   is written after the clearing). Event-driven and periodic scans only try it;
//   RescanFolder waits.
// - A folder whose root lost its marker, or whose path is refused, has a problem
//   set and is neither scanned nor ready (so neither pulled into nor served).
// - claimMu guards only the claim set.
// - Timers are created under mu but destroyed only after mu is released: a
//   timer's destructor waits for a running callback, which may want mu.
//
// Threads: every public operation may be called from any thread, except that
// Stop must not be called from inside a callback or a scan.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/task.h"
#include "sync/index.h"
#include "sync/plan.h"
#include "sync/stored_entries.h"
#include "sync/scanner.h"
#include "sync/watcher.h"

namespace velkaris::base {
class Timer;
}
namespace velkaris::block {
class Manager;
class Cache;
}  // namespace velkaris::block
namespace velkaris::config {
class Config;
struct SyncFolder;
}  // namespace velkaris::config

namespace velkaris::sync {

class ConflictResolver;

// "idle", "scanning", "syncing" or "error".
using SyncState = std::string;
inline const SyncState kStateIdle = "idle";
inline const SyncState kStateScanning = "scanning";
inline const SyncState kStateSyncing = "syncing";
inline const SyncState kStateError = "error";

// Folder problems. The first two stop scans, pulls into the folder and serving
// its index; a full disk stops new fetches only.
inline const std::string kProblemMarkerMissing = "marker_missing";
inline const std::string kProblemPathRefused = "path_refused";
inline const std::string kProblemDiskFull = "disk_full";

struct FolderStatus {
  std::string FolderID;
  std::string Label;
  std::string Path;
  SyncState State = kStateIdle;
  int64_t FileCount = 0;  // live files, directories not counted
  int64_t TotalSize = 0;
  int64_t LastScan = 0;  // Unix seconds at the end of the last successful scan
  // The problem's text while Problem is set, else the last failed scan's error
  // (empty after a success).
  std::string Error;
  // A machine code while the folder cannot be synced safely ("marker_missing",
  // "path_refused", "disk_full"); the state is "error" while it is set.
  std::string Problem;
  bool ReadOnly = false;
  // Read-only folders: changes made here and kept here (never offered).
  int LocalChanges = 0;
  int SyncTotal = 0;
  int SyncDone = 0;
  int64_t SyncBytes = 0;
  int64_t SyncTotalBytes = 0;
  // Only in snapshots: every problem text once, keys in byte order.
  std::vector<std::string> SyncErrors;
};

// Durations and the clock, fixed by the engine in production and shortened by
// tests.
struct EngineOptions {
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds Tick{5000};           // periodic loop
  std::chrono::milliseconds MinRescan{5000};      // least gap between periodic scans
  int RescanFactor = 20;                          // next scan after this many scan durations
  std::chrono::milliseconds ErrorRetry{5000};     // after a failed scan
  std::chrono::milliseconds PeriodicSync{9000};   // least gap between OnPeriodicSync calls
  std::chrono::milliseconds Settle{2000};         // the scanner's settle time
  std::chrono::milliseconds PendingExtra{500};    // added to Settle for a pending rescan
  std::chrono::milliseconds IdleDelay{2000};      // "syncing" shown after the last pass
  // Monotonic time for scheduling; Unix seconds for LastScan.
  std::function<Clock::time_point()> Now;
  std::function<int64_t()> UnixNow;
  // Waits for the periodic loop's next tick; false once ctx has ended. Empty: a
  // tick every Tick, dropping those missed while the loop worked.
  std::function<bool(const base::Context& ctx)> WaitTick;
  // Replaces the scanner (tests); receives folder ID and root path.
  std::function<base::Result<ScanResult>(const std::string&, const std::string&)> Scan;
  // False: Start creates no watcher (tests that drive scans themselves).
  bool Watch = true;
  // Directories no folder may be or lie in (the data directory); a folder
  // found there at start is refused. The program sets them.
  std::vector<std::string> ReservedDirs;
};

class Engine : public ClaimChecker {
 public:
  using ReleaseFn = std::function<void()>;

  Engine(config::Config& cfg, store::DB& db, std::string deviceID, EngineOptions options);
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Creates the watcher, initialises every configured folder and starts the task
  // that scans each folder once and then runs the periodic loop.
  base::Status Start();
  // Cancels background work, stops the watcher and timers, and waits for running
  // scans to end.
  void Stop();

  // Clears any stored rows of this ID, writes the folder marker into its root,
  // adds the folder to the configuration and saves it, then starts watching and
  // scanning it.
  base::Status AddFolder(const config::SyncFolder& folder);
  // Removes the folder from the configuration (saved), its status, watch, rows
  // and cached index; a scan of it stops at its next entry and is waited for.
  // Cancelling its sync passes is the caller's business.
  base::Status RemoveFolder(const std::string& folderID);

  std::vector<FolderStatus> GetFolderStatuses() const;
  std::optional<FolderStatus> GetFolderStatus(const std::string& folderID) const;
  bool HasFolder(const std::string& folderID) const;
  std::optional<std::string> FolderPath(const std::string& folderID) const;
  // Scanned successfully at least once, configured, not paused, and no problem
  // that stops its syncing.
  bool FolderReady(const std::string& folderID) const;

  // Sets the folder's problem (an empty code clears it) with its user-facing
  // text; reports the change through OnStateChange. Unknown folders are ignored.
  void SetFolderProblem(const std::string& folderID, const std::string& code,
                        const std::string& text);
  // The folder's problem code, empty when none (or the folder is unknown).
  std::string FolderProblem(const std::string& folderID) const;

  // Status updates from sync passes; unknown folders are ignored.
  void SetProblems(const std::string& folderID, const std::string& key,
                   std::vector<std::string> problems);
  void SetFolderSyncing(const std::string& folderID, bool syncing);
  void AddSyncWork(const std::string& folderID, int files, int64_t bytes);
  void AddSyncProgress(const std::string& folderID, int files, int64_t bytes);

  // Not re-entrant: a second claim of the same path is refused until released.
  std::pair<ReleaseFn, bool> Claim(const std::string& folderID, const std::string& relPath);
  bool IsClaimed(const std::string& folderID, const std::string& relPath) override;

  // Waits for the folder's scan lock, then scans.
  void RescanFolder(const std::string& folderID);
  void UpdateFolderStats(const std::string& folderID);

  // Plans the remote index against this device's side of its folder; the
  // remote entries are moved into the actions, which point into the local side
  // given beside them.
  base::Result<std::pair<std::vector<std::unique_ptr<Action>>, std::shared_ptr<LocalEntries>>> Plan(
      FolderIndex remote);
  // This device's side of the folder for planning entry by entry, read from
  // the store as it is asked for.
  base::Result<std::unique_ptr<StoredEntries>> LocalEntriesOf(const std::string& folderID);

  block::Manager* GetBlockManager() { return blockManager.get(); }
  block::Cache* GetBlockCache() { return blockCache.get(); }
  store::MetadataStore* GetMetaStore() { return metaStore.get(); }
  store::PeerStore* GetPeerStore() { return peerStore.get(); }
  IndexManager* GetIndexManager() { return indexManager.get(); }
  sync::ConflictResolver* ConflictResolver() { return conflictResolver.get(); }
  const std::string& DeviceID() const { return deviceID; }
  const std::string& DeviceKey() const { return deviceKey; }

  // Optional; set before Start. Called from many threads, never with mu held.
  std::function<void(const std::string& folderID)> OnIndexUpdate;
  std::function<void(const std::string& folderID)> OnFolderReady;
  std::function<void()> OnPeriodicSync;
  std::function<void(const std::string& folderID, const SyncState& state)> OnStateChange;

 private:
  using TimePoint = EngineOptions::Clock::time_point;

  struct folderState {
    FolderStatus status;
    int activeSyncs = 0;
    std::unique_ptr<base::Timer> idleTimer;
    uint64_t idleSeq = 0;  // a fired idle timer acts only if this has not moved on
    bool ready = false;
    bool scanning = false;
    TimePoint nextScan{};
    std::map<std::string, std::vector<std::string>> problems;
    std::string problemCode, problemText;  // see FolderStatus::Problem
    // Seen with its marker in this run: losing it now is never an old folder's
    // first marker-less start.
    bool markerKnown = false;
    base::Context scanCtx;  // cancelled when the folder is removed or replaced
  };

  void initFolder(const config::SyncFolder& folder, const std::string& problemCode = "",
                  const std::string& problemText = "");
  // Judges the root before a scan; false: the folder must not be scanned now.
  bool checkRoot(const std::string& folderID, const std::string& path, bool mayAdopt);
  struct scanSlot {
    base::Mutex mu;      // held by a scan, and while the folder's rows are cleared
    base::Mutex flagMu;  // guards again, and orders it with taking and leaving mu
    bool again = false;  // a change came while mu was held: scan once more
  };
  // Scans unless a scan of the folder runs; again: that scan, which may have
  // walked past the change already, then scans once more.
  void scanFolder(const std::string& folderID, const std::string& path, bool again = true);
  // With slot.mu held: scans, and again while changes came meanwhile; then
  // releases slot.mu.
  void scanHeld(scanSlot& slot, const std::string& folderID, std::string path);
  void scanLocked(const std::string& folderID, const std::string& path);
  void handleFileEvents(std::vector<FileEvent> events);
  void runLoop();
  void refreshStats(const std::string& folderID);
  void schedulePendingRescan(const std::string& folderID);
  void startIdleTimerLocked(const std::string& folderID, folderState& st) REQUIRES(mu);
  std::shared_ptr<scanSlot> scanLock(const std::string& folderID);
  void notifyState(const std::string& folderID, const SyncState& state);
  void background(std::function<void()> fn);
  static SyncState derivedState(const folderState& st);
  FolderStatus snapshotLocked(const folderState& st) const REQUIRES_SHARED(mu);
  TimePoint now() const;
  int64_t unixNow() const;

  config::Config& cfg;
  store::DB& db;
  const std::string deviceID;
  const std::string deviceKey;
  const EngineOptions options;

  std::unique_ptr<store::MetadataStore> metaStore;
  std::unique_ptr<store::PeerStore> peerStore;
  std::unique_ptr<block::Manager> blockManager;
  std::unique_ptr<block::Cache> blockCache;
  std::unique_ptr<Scanner> scanner;
  std::unique_ptr<IndexManager> indexManager;
  std::unique_ptr<sync::ConflictResolver> conflictResolver;
  std::unique_ptr<Watcher> watcher;

  base::Context ctx;

  mutable base::RWMutex mu;
  std::map<std::string, std::shared_ptr<folderState>> folderStatus GUARDED_BY(mu);

  base::Mutex scanLocksMu;
  std::map<std::string, std::shared_ptr<scanSlot>> scanLocks GUARDED_BY(scanLocksMu);
  ClosedFiles closedFiles;

  base::Mutex claimMu;
  std::set<std::string> claims GUARDED_BY(claimMu);

  base::Mutex timersMu;
  std::map<std::string, std::unique_ptr<base::Timer>> rescanTimers GUARDED_BY(timersMu);
  bool stopped GUARDED_BY(timersMu) = false;

  base::WaitGroup tasks;
  std::atomic<bool> started{false};
  std::thread loop;
};

// Engine with the production durations and clocks.
base::Result<std::unique_ptr<Engine>> NewEngine(config::Config& cfg, store::DB& db,
                                                const std::string& deviceID,
                                                EngineOptions options = {});

}  // namespace velkaris::sync
