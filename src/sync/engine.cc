/*
 * Keeps the local index of each configured folder current and tracks the state shown for it.
 * Watcher events, rescan timers, the loop thread and direct calls all lead through a per-folder
 * scan slot into scanLocked, which checks the root, runs the scanner, stores the outcome in
 * folderStatus and then fires the callbacks. Folder state is guarded by mu, claims by claimMu,
 * timers and the stop flag by timersMu; callbacks run with mu released. Start fills folderStatus
 * before the loop thread exists, and Stop first blocks new work, then cancels, then waits for what
 * still runs.
 */
#include "sync/engine.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "base/log.h"
#include "base/timer.h"
#include "block/block.h"
#include "config/config.h"
#include "config/folder_path.h"
#include "folderid/folderid.h"
#include "store/store.h"
#include "sync/conflict.h"
#include "sync/marker.h"
#include "sync/versions.h"
#include "sync/watcher.h"
#include "vclock/vclock.h"

namespace velkaris::sync {

namespace {

constexpr int64_t kBlockSize = 1048576;
// 64 times kBlockSize, so 64 MiB.
constexpr int64_t kBlockCacheBytes = 67108864;
// Applies to each key given to SetProblems, not to the folder: two full keys can put 40 texts into
// SyncErrors.
constexpr size_t kMaxProblems = 20;

// The NUL byte keeps the two parts apart. Without it, folder "ab" with path "c" and folder "a"
// with path "bc" would share the key "abc" and block each other's claims.
std::string claimKey(const std::string& folderID, const std::string& relPath) {
  std::string key = folderID;
  key += '\0';
  key += relPath;
  return key;
}

std::string tag(const std::string& folderID) { return folderid::Tag(folderID); }

// A folder with such a problem may hold anything but its files (an unmounted
// disk's empty mount point): it is neither scanned, nor pulled into, nor served.
bool stopsSync(const std::string& code) {
  // Any other code still shows the folder in the error state but lets scans go on.
  return code == kProblemMarkerMissing || code == kProblemPathRefused;
}

// Both texts go out under the code kProblemMarkerMissing and differ only in whether the root
// itself was found; snapshotLocked hands them to the status as its error text.
const char* const kNoMarkerText = "klasör işareti (.velkaris-folder) eksik: disk takılı mı? Klasör taranmıyor ve eşitlenmiyor";
const char* const kNoRootText = "klasör bulunamadı: disk takılı mı? Klasör taranmıyor ve eşitlenmiyor";

// A tick every `every` of real time; ticks missed while the loop worked are
// dropped, not made up in a burst.
std::function<bool(const base::Context&)> realTicker(std::chrono::milliseconds every) {
  // The first tick comes one full period after this call. The period must be above zero, or the
  // catch-up loop below would not end.
  auto next = EngineOptions::Clock::now() + every;
  return [next, every](const base::Context& ctx) mutable {
    if (!ctx.SleepFor(next - EngineOptions::Clock::now())) return false;
    // Steps in whole periods, so the rhythm is kept. With a period of 10 s and a tick due at 10 s
    // that is only taken at 34 s, next moves over 20 and 30 to 40 s.
    const auto real = EngineOptions::Clock::now();
    while (next <= real) next += every;
    return true;
  };
}

}  // namespace

// deviceKey is computed from the member deviceID, because the parameter id has been moved from by
// then; deviceID must therefore stay declared before deviceKey. No thread starts here, that is
// left to Start.
Engine::Engine(config::Config& cfg, store::DB& db, std::string id, EngineOptions opts)
    : cfg(cfg),
      db(db),
      deviceID(std::move(id)),
      deviceKey(vclock::DeviceKey(deviceID)),
      options(std::move(opts)),
      ctx(base::Context::WithCancel(base::Context::Background())) {
  metaStore = store::NewMetadataStore(db);
  peerStore = store::NewPeerStore(db);
  blockManager = block::NewManager(kBlockSize);
  blockCache = block::NewCache(kBlockCacheBytes, block::Cache::kEntryCost);
  // The scanner gets plain pointers to the store, the block manager, closedFiles and the engine
  // itself, so these must outlive its last scan. As claim checker the engine answers through
  // IsClaimed.
  scanner = std::make_unique<Scanner>(metaStore.get(), blockManager.get(), deviceKey);
  scanner->SetSettleTime(options.Settle);
  scanner->SetClosedFiles(&closedFiles);
  scanner->SetClaimChecker(this);
  indexManager = NewIndexManager(metaStore.get());
  conflictResolver = std::make_unique<sync::ConflictResolver>(cfg.GetDeviceName());
}

// Threads, tasks and timers capture this, so they have to end before the members go. After an
// explicit Stop the second call returns at once.
Engine::~Engine() { Stop(); }

base::Result<std::unique_ptr<Engine>> NewEngine(config::Config& cfg, store::DB& db,
                                                const std::string& deviceID,
                                                EngineOptions options) {
  return std::make_unique<Engine>(cfg, db, deviceID, std::move(options));
}

// Scan due times and the periodic sync are measured on this clock; unixNow serves LastScan and the
// cleaning of versions.
Engine::TimePoint Engine::now() const {
  return options.Now ? options.Now() : EngineOptions::Clock::now();
}

int64_t Engine::unixNow() const {
  if (options.UnixNow) return options.UnixNow();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The watcher comes first because initFolder registers folders with it, and a failure to create it
// returns before anything runs. The loop thread comes last, when every folder has its status.
base::Status Engine::Start() {
  if (options.Watch) {
    auto w = NewWatcher([this](std::vector<FileEvent> events) { handleFileEvents(std::move(events)); });
    if (!w) return base::Fail(w.error());
    watcher = std::move(*w);
    watcher->Start();
  }
  // In configuration order, each folder against the ones accepted before it:
  // of two overlapping folders the one added later is refused.
  std::vector<std::string> reserved;
  // Resolved the same way as the folder paths below, so that both sides of the comparison have the
  // same form.
  for (const auto& r : options.ReservedDirs) reserved.push_back(config::ResolveFolderPath(r));
  std::vector<config::FolderPlace> accepted;
  for (const auto& f : cfg.GetFolders()) {
    std::string resolved = config::ResolveFolderPath(f.Path);
    if (auto why = config::FolderPathRefusal(resolved, reserved, accepted)) {
      base::Logf("[ENGINE] folder %s: %s (%s)", tag(f.ID).c_str(), kProblemPathRefused.c_str(),
                 why->c_str());
      // A refused folder still gets a status, so its problem can be shown, but it does not enter
      // accepted. It therefore cannot cause the refusal of a later folder.
      initFolder(f, kProblemPathRefused, *why);
      continue;
    }
    accepted.push_back({f.Label, std::move(resolved)});
    initFolder(f);
  }
  started = true;
  loop = std::thread([this] { runLoop(); });
  base::Logf("sync engine started");
  return base::Ok();
}

void Engine::Stop() {
  // Filled under timersMu but destroyed outside it: a rescan callback that is still running may
  // call schedulePendingRescan, which takes the same mutex, and destroying its timer waits for it.
  std::map<std::string, std::unique_ptr<base::Timer>> timers;
  {
    std::lock_guard lock(timersMu);
    if (stopped) return;
    // From here on background and schedulePendingRescan turn work away, so the waits below cover
    // all tasks and rescan timers there will be.
    stopped = true;
    timers.swap(rescanTimers);
  }
  ctx.Cancel();
  if (watcher) (void)watcher->Stop();
  if (loop.joinable()) loop.join();
  timers.clear();  // waits for a rescan already running
  tasks.Wait();
  // Moved out under mu and destroyed after its release, because an idle callback takes mu itself
  // and waiting for it with the lock held would deadlock.
  std::vector<std::unique_ptr<base::Timer>> idle;
  {
    std::unique_lock lock(mu);
    for (auto& [id, st] : folderStatus)
      if (st->idleTimer) idle.push_back(std::move(st->idleTimer));
  }
  idle.clear();
  if (started) base::Logf("sync engine stopped");
}

// The stop flag is tested and the task registered under one lock, so no task can slip in after
// Stop has begun waiting. After a stop, fn is dropped without being run.
void Engine::background(std::function<void()> fn) {
  std::lock_guard lock(timersMu);
  if (stopped) return;
  tasks.Go(std::move(fn));
}

void Engine::initFolder(const config::SyncFolder& folder, const std::string& problemCode,
                        const std::string& problemText) {
  auto st = std::make_shared<folderState>();
  // One context per status: it can be cancelled for this folder alone, on removal or replacement,
  // while cancelling the engine's context ends the scans of all folders.
  st->scanCtx = base::Context::WithCancel(ctx);
  st->problemCode = problemCode;
  st->problemText = problemText;
  st->status.FolderID = folder.ID;
  st->status.Label = folder.Label;
  st->status.Path = folder.Path;
  st->status.State = kStateIdle;
  st->status.ReadOnly = folder.ReadOnly;
  std::shared_ptr<folderState> old;
  {
    std::unique_lock lock(mu);
    auto& slot = folderStatus[folder.ID];
    // An existing status is replaced, not updated. A scan still running on the old one notices the
    // different object at its end and drops its result.
    old = std::move(slot);
    slot = std::move(st);
  }
  if (old) old->scanCtx.Cancel();
  old.reset();  // its idle timer may wait for a callback that wants mu
  if (watcher && !folder.Paused && !stopsSync(problemCode)) {
    if (auto s = watcher->AddFolder(folder.ID, folder.Path); !s)
      base::Logf("error watching folder %s: %s", tag(folder.ID).c_str(), s.error().Text().c_str());
  }
}

// The slot is made on first use and stays after RemoveFolder, so a folder added again under the
// same ID still waits for a scan of its predecessor.
std::shared_ptr<Engine::scanSlot> Engine::scanLock(const std::string& folderID) {
  std::lock_guard lock(scanLocksMu);
  auto& m = scanLocks[folderID];
  if (!m) m = std::make_shared<scanSlot>();
  return m;
}

// Does not wait: when a scan of the folder is running, the request is either dropped or, with
// again set, noted so that the running scan goes round once more. Several noted requests merge
// into one extra scan.
void Engine::scanFolder(const std::string& folderID, const std::string& path, bool again) {
  auto slot = scanLock(folderID);
  {
    // flagMu is held over both the attempt and the note. scanHeld reads the flag and unlocks mu
    // under the same mutex, so a request cannot fall between its last look and the unlock and get
    // lost.
    std::lock_guard flag(slot->flagMu);
    if (!slot->mu.try_lock()) {
      if (again) slot->again = true;
      return;
    }
    slot->again = false;  // this scan sees whatever came before it
  }
  // slot->mu is locked here and released inside scanHeld.
  scanHeld(*slot, folderID, path);
}

// The caller must hold slot.mu; it is released before the return. Each round scans once and then
// repeats if a request was noted meanwhile, so three noted during one scan cost one more scan.
void Engine::scanHeld(scanSlot& slot, const std::string& folderID, std::string path) {
  for (;;) {
    scanLocked(folderID, path);
    std::optional<std::string> now;
    {
      std::lock_guard flag(slot.flagMu);
      // The path is read afresh because the folder may have been re-added elsewhere; a removed
      // folder has none, which ends the loop. FolderPath takes mu under flagMu, so flagMu must not
      // be taken with mu held.
      if (slot.again && !ctx.Done()) now = FolderPath(folderID);
      slot.again = false;
      if (!now) {
        slot.mu.unlock();
        return;
      }
    }
    path = std::move(*now);
  }
}

// Unlike scanFolder, this waits for a running scan and then does its own, so on return a scan that
// began after the call has finished, unless the folder was unknown, refused or failed its root
// check.
void Engine::RescanFolder(const std::string& folderID) {
  auto path = FolderPath(folderID);
  if (!path) return;
  auto slot = scanLock(folderID);
  // Waits without flagMu, because the running scan needs flagMu to give mu back.
  slot->mu.lock();
  {
    std::lock_guard flag(slot->flagMu);
    slot->again = false;
  }
  scanHeld(*slot, folderID, *path);
}

// The order is the priority: a folder problem hides syncing, syncing hides scanning, and the last
// scan's error shows only when nothing runs. The caller holds mu.
SyncState Engine::derivedState(const folderState& st) {
  if (!st.problemCode.empty()) return kStateError;
  if (st.activeSyncs > 0) return kStateSyncing;
  if (st.scanning) return kStateScanning;
  if (!st.status.Error.empty()) return kStateError;
  return kStateIdle;
}

// Call it with mu released: a callback that asks for a folder's status takes mu again, and a
// shared_mutex must not be locked twice by one thread.
void Engine::notifyState(const std::string& folderID, const SyncState& state) {
  if (OnStateChange) OnStateChange(folderID, state);
}

// False means the folder must not be scanned now. If the root cannot be judged, the scan is
// skipped and the folder's problem is left as it was.
bool Engine::checkRoot(const std::string& folderID, const std::string& path, bool mayAdopt) {
  auto verdict = JudgeRoot(path, mayAdopt, [&]() -> base::Result<std::vector<std::string>> {
    auto rows = metaStore->ListFileStates(folderID);
    if (!rows) return base::Fail(rows.error());
    std::vector<std::string> top;
    // Only live entries directly in the root count: "a.txt" is listed, "docs/a.txt" is not.
    for (const auto& r : *rows)
      if (!r.Deleted && r.Path.find('/') == std::string::npos) top.push_back(r.Path);
    return top;
  });
  if (!verdict) {
    base::Logf("[ENGINE] folder %s: cannot judge its root: %s", tag(folderID).c_str(),
               verdict.error().Text().c_str());
    return false;
  }
  switch (*verdict) {
    case RootVerdict::NoRoot:
      SetFolderProblem(folderID, kProblemMarkerMissing, kNoRootText);
      return false;
    case RootVerdict::NoMarker:
      SetFolderProblem(folderID, kProblemMarkerMissing, kNoMarkerText);
      return false;
    case RootVerdict::Adopt:
      // Unwritable roots still scan: the next scan tries again.
      if (auto s = WriteMarker(path); !s)
        base::Logf("[ENGINE] folder %s: %s", tag(folderID).c_str(), s.error().Text().c_str());
      else
        base::Logf("[ENGINE] folder %s: folder marker written", tag(folderID).c_str());
      break;
    case RootVerdict::Marked:
      break;
  }
  {
    std::unique_lock lock(mu);
    auto it = folderStatus.find(folderID);
    if (it != folderStatus.end() && it->second->status.Path == path) it->second->markerKnown = true;
  }
  // Clears only the missing-marker problem; one with another code stays until whoever set it
  // clears it.
  if (FolderProblem(folderID) == kProblemMarkerMissing) SetFolderProblem(folderID, "", "");
  return true;
}

// Runs one scan; the caller holds the folder's slot. The status is checked twice, since checkRoot
// touches the disk and takes mu itself, so it runs between two locked sections and the folder may
// change in between.
void Engine::scanLocked(const std::string& folderID, const std::string& path) {
  if (ctx.Done()) return;
  bool mayAdopt = false;
  {
    std::shared_lock lock(mu);
    auto it = folderStatus.find(folderID);
    if (it == folderStatus.end() || it->second->status.Path != path) return;
    const folderState& st = *it->second;
    if (st.problemCode == kProblemPathRefused) return;
    // Adoption is ruled out once markerKnown is set or the marker has been reported missing.
    // Otherwise the empty mount point of an unplugged disk could be marked as the folder and its
    // files taken for deleted.
    mayAdopt = !st.markerKnown && st.problemCode != kProblemMarkerMissing;
  }
  // A scan would read a vanished root as the user deleting everything.
  if (!checkRoot(folderID, path, mayAdopt)) return;

  folderState* token = nullptr;  // identity of the status this scan began on
  SyncState state;
  bool readOnly = false;
  base::Context cancel;
  {
    std::unique_lock lock(mu);
    auto it = folderStatus.find(folderID);
    // Removed or re-added elsewhere meanwhile: this scan is not wanted.
    if (it == folderStatus.end() || it->second->status.Path != path) return;
    folderState& st = *it->second;
    if (stopsSync(st.problemCode)) return;
    // Only compared later, never dereferenced, as the status may be gone by the end of the scan.
    token = &st;
    cancel = st.scanCtx;
    st.scanning = true;
    if (st.activeSyncs == 0) st.status.State = kStateScanning;
    state = st.status.State;
    readOnly = st.status.ReadOnly;
  }
  notifyState(folderID, state);

  auto result = options.Scan ? options.Scan(folderID, path)
                             : scanner->ScanFolder(folderID, path, readOnly, cancel);
  // Read before mu is taken, so the query does not hold up status readers. If it fails, the
  // previous counts stay while the scan still counts as successful.
  std::optional<store::FolderStats> stats;
  if (result) {
    auto s = metaStore->GetFolderStats(folderID);
    if (s)
      stats = *s;
    else
      base::Logf("[ENGINE] folder stats of %s: %s", tag(folderID).c_str(),
                 s.error().Text().c_str());
  }

  bool changed = false, first = false, known = false;
  int64_t fileCount = 0;
  {
    std::unique_lock lock(mu);
    auto it = folderStatus.find(folderID);
    if (it != folderStatus.end() && it->second.get() == token) {
      known = true;
      folderState& st = *it->second;
      st.scanning = false;
      if (!result && result.error().Is(base::Kind::Cancelled)) {
        // The engine is stopping: no failure to show, the next start scans again.
        st.nextScan = now();
      } else if (!result) {
        // The counts and LastScan keep the values of the last good scan; only the error text and
        // the retry time change.
        st.status.Error = result.error().Text();
        st.nextScan = now() + options.ErrorRetry;
        base::Logf("[ENGINE] scan error for folder %s: %s", tag(folderID).c_str(),
                   result.error().Text().c_str());
      } else {
        st.status.Error.clear();
        if (stats) {
          st.status.FileCount = stats->Files;
          st.status.TotalSize = stats->Bytes;
        }
        st.status.LastScan = unixNow();
        st.status.LocalChanges = result->LocalChanges;
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(result->Duration);
        // Slow folders are scanned less often. With a factor of 20 and a minimum of 60 s, a scan
        // of 2 s gives max(40, 60) = 60 s, one of 10 s gives 200 s.
        st.nextScan = now() + std::max<std::chrono::milliseconds>(took * options.RescanFactor,
                                                                  options.MinRescan);
        changed = result->Changed();
        first = !st.ready;
        st.ready = true;
      }
      st.status.State = derivedState(st);
      state = st.status.State;
      fileCount = st.status.FileCount;
    }
  }
  if (!known) return;
  notifyState(folderID, state);
  if (!result) return;

  // An empty list clears what the previous scan reported; problems under other keys stay.
  SetProblems(folderID, "scan", result->Problems);
  if (result->Pending > 0) schedulePendingRescan(folderID);
  // A folder's first scan announces readiness, not an update: peers have not
  // been told of it at all yet.
  if (first && OnFolderReady) {
    base::Logf("[ENGINE] folder %s is ready (%lld files)", tag(folderID).c_str(),
               static_cast<long long>(fileCount));
    OnFolderReady(folderID);
  } else if (changed && OnIndexUpdate) {
    // Also reached by a first scan that found changes when OnFolderReady is not set.
    OnIndexUpdate(folderID);
  }
}

void Engine::schedulePendingRescan(const std::string& folderID) {
  std::lock_guard lock(timersMu);
  if (stopped) return;
  auto& t = rescanTimers[folderID];
  if (t && t->Pending()) return;  // an earlier rescan is due sooner
  auto delay = options.Settle + options.PendingExtra;
  if (t) {
    // This may be running inside that very timer's callback, by way of scanFolder. Replacing the
    // timer would destroy it there and make it wait for itself, so it is set again instead.
    t->Reset(delay);
    return;
  }
  // The path is looked up when the timer fires, so a folder removed in the meantime is left alone.
  t = base::Timer::After(delay, [this, folderID] {
    if (ctx.Done()) return;
    if (auto path = FolderPath(folderID)) scanFolder(folderID, *path);
  });
}

// All close notes are stored before the first scan is queued, so that scan can use them. Each
// folder is queued once per batch: five events in two folders make two scans.
void Engine::handleFileEvents(std::vector<FileEvent> events) {
  for (const auto& e : events)
    if (e.Closed) closedFiles.Note(e.FolderID, e.Path, *e.Closed);
  std::unordered_set<std::string> seen;
  for (const auto& e : events) {
    if (!seen.insert(e.FolderID).second) continue;
    auto path = FolderPath(e.FolderID);
    if (!path) continue;
    // Queued as a task so that a long scan does not hold up the delivery of further events.
    background([this, id = e.FolderID, p = *path] { scanFolder(id, p); });
  }
}

// Scans every folder that is not paused once, then works by ticks. The configuration is read again
// at each tick, so folders added, removed or paused later are taken into account.
void Engine::runLoop() {
  for (const auto& f : cfg.GetFolders()) {
    if (ctx.Done()) return;
    if (f.Paused) continue;
    scanFolder(f.ID, f.Path, false);
  }
  auto lastSync = now();
  auto waitTick = options.WaitTick ? options.WaitTick : realTicker(options.Tick);
  for (;;) {
    if (!waitTick(ctx)) return;

    auto t = now();
    for (const auto& f : cfg.GetFolders()) {
      if (ctx.Done()) return;
      if (f.Paused) continue;
      bool due = false;
      {
        // Only the decision is made under mu; scanFolder takes the lock itself.
        std::shared_lock lock(mu);
        auto it = folderStatus.find(f.ID);
        // A folder waiting for its marker looks again at every tick.
        due = it != folderStatus.end() && (it->second->nextScan <= t ||
                                           it->second->problemCode == kProblemMarkerMissing);
      }
      if (due) scanFolder(f.ID, f.Path, false);
    }
    if (ctx.Done()) return;
    CleanDueVersions(cfg, unixNow());
    if (OnPeriodicSync && now() - lastSync >= options.PeriodicSync) {
      // Set before the call, so the interval runs from start to start and the callback's own
      // duration does not lengthen it.
      lastSync = now();
      OnPeriodicSync();
    }
  }
}

base::Status Engine::AddFolder(const config::SyncFolder& folder) {
  {
    // Waits for a scan still running under this ID, whose rows would otherwise be written after
    // the clearing.
    auto m = scanLock(folder.ID);
    std::lock_guard lock(m->mu);
    // An old index under the same ID must never reach peers as this folder's.
    if (auto s = metaStore->DeleteFolder(folder.ID); !s)
      return base::Fail(s.error().Wrap("clear old index"));
  }
  // Comes before the configuration is touched, so a root that cannot be marked is not added.
  if (auto s = WriteMarker(folder.Path); !s) return base::Fail(s.error().Wrap("klasor isareti yazilamadi"));
  cfg.AddFolder(folder);
  if (auto s = cfg.Save(cfg.ConfigPath()); !s) return s;
  initFolder(folder);
  background([this, id = folder.ID, path = folder.Path] { scanFolder(id, path); });
  return base::Ok();
}

base::Status Engine::RemoveFolder(const std::string& folderID) {
  cfg.RemoveFolder(folderID);
  // Saved before the index is cleared; a failure here returns with the folder's status and index
  // still in place.
  if (auto s = cfg.Save(cfg.ConfigPath()); !s) return s;
  if (watcher) (void)watcher->RemoveFolder(folderID);
  std::shared_ptr<folderState> old;
  {
    std::unique_lock lock(mu);
    if (auto it = folderStatus.find(folderID); it != folderStatus.end()) {
      old = std::move(it->second);
      folderStatus.erase(it);
    }
  }
  // A scan still walking the folder stops at its next entry; its rows are
  // cleared only once it has, so none are written after the clearing.
  if (old) old->scanCtx.Cancel();
  old.reset();
  auto m = scanLock(folderID);
  std::lock_guard lock(m->mu);
  closedFiles.ForgetFolder(folderID);
  if (auto s = metaStore->DeleteFolder(folderID); !s)
    base::Logf("[ENGINE] clearing index of removed folder %s: %s", tag(folderID).c_str(),
               s.error().Text().c_str());
  indexManager->Forget(folderID);
  return base::Ok();
}

// The caller holds mu. A folder problem overrides state and error only in the copy, so the scan
// error underneath shows again once the problem is cleared.
FolderStatus Engine::snapshotLocked(const folderState& st) const {
  FolderStatus out = st.status;
  if (!st.problemCode.empty()) {
    out.Problem = st.problemCode;
    out.Error = st.problemText;
    out.State = kStateError;
  }
  out.SyncErrors.clear();
  // The views point into st.problems, not into out.SyncErrors, whose strings move as the vector
  // grows. Lists {A, B} and {B, C} give A, B, C.
  std::unordered_set<std::string_view> seen;
  for (const auto& [key, texts] : st.problems)  // std::map: keys in byte order
    for (const auto& t : texts)
      if (seen.insert(t).second) out.SyncErrors.push_back(t);
  return out;
}

std::vector<FolderStatus> Engine::GetFolderStatuses() const {
  std::shared_lock lock(mu);
  std::vector<FolderStatus> out;
  out.reserve(folderStatus.size());
  for (const auto& [id, st] : folderStatus) out.push_back(snapshotLocked(*st));
  return out;
}

std::optional<FolderStatus> Engine::GetFolderStatus(const std::string& folderID) const {
  std::shared_lock lock(mu);
  auto it = folderStatus.find(folderID);
  if (it == folderStatus.end()) return std::nullopt;
  return snapshotLocked(*it->second);
}

bool Engine::HasFolder(const std::string& folderID) const {
  std::shared_lock lock(mu);
  return folderStatus.contains(folderID);
}

std::optional<std::string> Engine::FolderPath(const std::string& folderID) const {
  std::shared_lock lock(mu);
  auto it = folderStatus.find(folderID);
  if (it == folderStatus.end()) return std::nullopt;
  return it->second->status.Path;
}

bool Engine::FolderReady(const std::string& folderID) const {
  std::string path;
  {
    std::shared_lock lock(mu);
    auto it = folderStatus.find(folderID);
    if (it == folderStatus.end() || !it->second->ready || stopsSync(it->second->problemCode))
      return false;
    // Copied so that the marker is looked up on disk without holding mu.
    path = it->second->status.Path;
  }
  auto f = cfg.GetFolder(folderID);
  // The marker is looked at here too, so a pass stops as soon as the disk is
  // gone, not only at the next scan.
  return f && !f->Paused && HasMarker(path);
}

void Engine::SetFolderProblem(const std::string& folderID, const std::string& code,
                              const std::string& text) {
  SyncState state;
  {
    std::unique_lock lock(mu);
    auto it = folderStatus.find(folderID);
    if (it == folderStatus.end()) return;
    folderState& st = *it->second;
    const std::string newText = code.empty() ? std::string() : text;
    // The root of a folder without its marker is checked at every tick; without this test each of
    // them would log and notify again.
    if (st.problemCode == code && st.problemText == newText) return;
    st.problemCode = code;
    st.problemText = newText;
    st.status.State = derivedState(st);
    state = st.status.State;
  }
  if (code.empty())
    base::Logf("[ENGINE] folder %s: problem cleared", tag(folderID).c_str());
  else
    base::Logf("[ENGINE] folder %s: %s (%s)", tag(folderID).c_str(), code.c_str(), text.c_str());
  notifyState(folderID, state);
}

std::string Engine::FolderProblem(const std::string& folderID) const {
  std::shared_lock lock(mu);
  auto it = folderStatus.find(folderID);
  return it == folderStatus.end() ? std::string() : it->second->problemCode;
}

void Engine::SetProblems(const std::string& folderID, const std::string& key,
                         std::vector<std::string> problems) {
  // Cut before comparing: 25 problems reported twice are stored as 20 and compared as 20, so the
  // repeat counts as unchanged.
  if (problems.size() > kMaxProblems) problems.resize(kMaxProblems);
  SyncState state;
  {
    std::unique_lock lock(mu);
    auto it = folderStatus.find(folderID);
    if (it == folderStatus.end()) return;
    auto& map = it->second->problems;
    auto old = map.find(key);
    // Must be worked out before the list is moved into the map. A key that is absent equals an
    // empty list.
    bool equal = old == map.end() ? problems.empty() : old->second == problems;
    if (problems.empty())
      map.erase(key);
    else
      map[key] = std::move(problems);
    if (equal) return;
    // Problem lists do not alter the state; the notification passes it on as it is, to signal that
    // the status has new content.
    state = it->second->status.State;
  }
  notifyState(folderID, state);
}

// The caller holds mu and must have moved any earlier timer out of st, since assigning over it
// here would destroy it under the lock its callback needs.
void Engine::startIdleTimerLocked(const std::string& folderID, folderState& st) {
  uint64_t seq = ++st.idleSeq;
  folderState* token = &st;
  st.idleTimer = base::Timer::After(options.IdleDelay, [this, folderID, token, seq] {
    {
      std::unique_lock lock(mu);
      auto it = folderStatus.find(folderID);
      if (it == folderStatus.end() || it->second.get() != token) return;
      folderState& cur = *it->second;
      // Catches a callback that was already waiting for mu when a new pass began. If it was
      // started with number 5, the pass has raised idleSeq to 6 and the callback leaves.
      if (cur.idleSeq != seq || cur.activeSyncs != 0) return;
      cur.status.State = derivedState(cur);
      cur.status.SyncTotal = cur.status.SyncDone = 0;
      cur.status.SyncBytes = cur.status.SyncTotalBytes = 0;
    }
    // Reloads the counts and also sends the notification that the folder has left the syncing
    // state.
    refreshStats(folderID);
  });
}

// Passes may overlap and are counted, so each call with true needs one with false. The end of the
// last pass does not change the state at once: the idle timer does so after IdleDelay, which keeps
// back-to-back passes from flickering.
void Engine::SetFolderSyncing(const std::string& folderID, bool syncing) {
  std::unique_ptr<base::Timer> old;  // destroyed after mu is released
  bool notify = false;
  {
    std::unique_lock lock(mu);
    auto it = folderStatus.find(folderID);
    if (it == folderStatus.end()) return;
    folderState& st = *it->second;
    if (syncing) {
      st.activeSyncs++;
      st.idleSeq++;
      old = std::move(st.idleTimer);
      // Only the first of overlapping passes resets the counters; later ones add to the running
      // totals.
      if (st.activeSyncs == 1) {
        st.status.SyncTotal = st.status.SyncDone = 0;
        st.status.SyncBytes = st.status.SyncTotalBytes = 0;
      }
      st.status.State = kStateSyncing;
      notify = true;
    } else {
      if (st.activeSyncs > 0) st.activeSyncs--;
      if (st.activeSyncs == 0) {
        old = std::move(st.idleTimer);
        startIdleTimerLocked(folderID, st);
      }
    }
  }
  old.reset();
  if (notify) notifyState(folderID, kStateSyncing);
}

void Engine::AddSyncWork(const std::string& folderID, int files, int64_t bytes) {
  {
    std::unique_lock lock(mu);
    auto it = folderStatus.find(folderID);
    if (it == folderStatus.end()) return;
    // Adds to the total because work is announced in portions: 3 files and then 2 make 5.
    it->second->status.SyncTotal += files;
    it->second->status.SyncTotalBytes += bytes;
  }
  notifyState(folderID, kStateSyncing);
}

void Engine::AddSyncProgress(const std::string& folderID, int files, int64_t bytes) {
  {
    std::unique_lock lock(mu);
    auto it = folderStatus.find(folderID);
    if (it == folderStatus.end()) return;
    it->second->status.SyncDone += files;
    it->second->status.SyncBytes += bytes;
  }
  notifyState(folderID, kStateSyncing);
}

void Engine::refreshStats(const std::string& folderID) {
  if (ctx.Done()) return;
  auto stats = metaStore->GetFolderStats(folderID);
  if (!stats) {
    base::Logf("[ENGINE] folder stats of %s: %s", tag(folderID).c_str(),
               stats.error().Text().c_str());
    return;
  }
  // A pass that put received versions over local changes, or a revert, moves
  // the count of a read-only folder.
  std::optional<int64_t> localChanges;
  // For other folders the count is not queried and the stored number stays, as it does when the
  // query fails.
  if (auto st = GetFolderStatus(folderID); st && st->ReadOnly) {
    auto n = metaStore->CountLocalChanges(folderID);
    if (n)
      localChanges = *n;
    else
      base::Logf("[ENGINE] local changes of %s: %s", tag(folderID).c_str(),
                 n.error().Text().c_str());
  }
  SyncState state;
  {
    std::unique_lock lock(mu);
    // Looked up again because the folder may have been removed while the store was being read.
    auto it = folderStatus.find(folderID);
    if (it == folderStatus.end()) return;
    it->second->status.FileCount = stats->Files;
    it->second->status.TotalSize = stats->Bytes;
    if (localChanges) it->second->status.LocalChanges = static_cast<int>(*localChanges);
    state = it->second->status.State;
  }
  notifyState(folderID, state);
}

void Engine::UpdateFolderStats(const std::string& folderID) { refreshStats(folderID); }

// Gives the caller sole use of a path, or a null function and false if it is already taken. The
// caller must call the returned function; merely destroying it leaves the path claimed.
std::pair<Engine::ReleaseFn, bool> Engine::Claim(const std::string& folderID,
                                                 const std::string& relPath) {
  std::string key = claimKey(folderID, relPath);
  {
    std::lock_guard lock(claimMu);
    if (!claims.insert(key).second) return {nullptr, false};
  }
  // Shared by all copies of the release function. Without it, a second call could free a claim
  // that someone else has taken on the same path since the first.
  auto released = std::make_shared<std::once_flag>();
  return {[this, key, released] {
            std::call_once(*released, [&] {
              std::lock_guard lock(claimMu);
              claims.erase(key);
            });
          },
          true};
}

bool Engine::IsClaimed(const std::string& folderID, const std::string& relPath) {
  std::lock_guard lock(claimMu);
  return claims.contains(claimKey(folderID, relPath));
}

base::Result<std::unique_ptr<StoredEntries>> Engine::LocalEntriesOf(const std::string& folderID) {
  return StoredEntries::Open(*metaStore, folderID);
}

base::Result<std::pair<std::vector<std::unique_ptr<Action>>, std::shared_ptr<LocalEntries>>> Engine::Plan(
    FolderIndex remote) {
  auto local = LocalEntriesOf(remote.FolderID);
  if (!local) return base::Fail(local.error());
  Planner planner(**local, deviceKey);
  for (auto& r : remote.Files) planner.Add(std::move(r));
  // Checked after all entries are added, so a failed read of the local index returns an error and
  // not a plan built on it.
  if ((*local)->Failure()) return base::Fail(*(*local)->Failure());
  // The local entries are handed out along with the actions and so live on after this call. Moving
  // the pointer leaves the object in place, so it does not matter which argument is evaluated
  // first.
  return std::make_pair(planner.TakeEach(), std::shared_ptr<LocalEntries>(std::move(*local)));
}

}  // namespace velkaris::sync
