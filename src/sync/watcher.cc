/*
 * Turns raw directory notifications into batches of folder events. One thread runs loop(), which
 * passes events to handle(); there each is matched to a folder, given a relative path and merged
 * by absolute path into the pending map. A timer, set back by further events, then lets
 * flushPending() hand the batch to the callback. Two locks split the state: mu covers the folder
 * table, pendingMu covers the pending events, the timer and the stop mark, and no code here holds
 * both at once.
 */
#include "sync/watcher.h"

#include <cstdlib>

#include "base/log.h"
#include "base/timer.h"
#include "pathutil/pathutil.h"
#include "platform/fsinfo.h"
#include "platform/fswatch.h"
#include "platform/process.h"

namespace velkaris::sync {
namespace {

std::string trimSeparators(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Hidden names and conflict copies never sync, so nothing below them is news.
bool ignoredPath(std::string_view rel) {
  size_t start = 0;
  for (;;) {
    size_t end = rel.find('/', start);
    std::string_view elem = rel.substr(start, end == std::string_view::npos ? end : end - start);
    if (pathutil::IsHidden(elem) || pathutil::IsConflictFile(elem)) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

bool isDirNoFollow(const std::string& path) {
  auto info = platform::Stat(path, false);
  return info && info->kind == platform::FileKind::Directory;
}

}  // namespace

std::string_view String(FileOp op) {
  switch (op) {
    case FileOp::Create: return "create";
    case FileOp::Modify: return "modify";
    case FileOp::Delete: return "delete";
    case FileOp::Rename: return "rename";
    case FileOp::Close: return "close";
  }
  return "unknown";
}

Watcher::Watcher(WatcherCallback cb, std::unique_ptr<platform::DirWatcher> d,
                 std::chrono::milliseconds debounce, size_t maxPendingPaths)
    : callback(std::move(cb)), dirs(std::move(d)), debounceMs(debounce), maxPending(maxPendingPaths) {}

// A joinable std::thread must not be destroyed, so the loop is joined here if nobody called
// Stop().
Watcher::~Watcher() { (void)Stop(); }

void Watcher::Start() {
  if (eventLoop.joinable()) return;
  eventLoop = std::thread([this] { loop(); });
}

base::Status Watcher::Stop() {
  std::unique_ptr<base::Timer> timer;
  {
    std::lock_guard lock(pendingMu);
    if (stopped) return base::Ok();
    stopped = true;
  }
  // handle() checks the mark under pendingMu, so from here on no event is queued and no timer
  // armed. Closing dirs has to come before the join, as loop() ends only when Next() comes back
  // empty.
  dirs->Close();
  if (eventLoop.joinable()) eventLoop.join();
  {
    std::lock_guard lock(pendingMu);
    timer = std::move(debounceTimer);
    pending.clear();
  }
  if (timer) timer->Stop();  // outside pendingMu: a running flush takes it
  return base::Ok();
}

base::Status Watcher::AddFolder(const std::string& folderID, const std::string& root) {
  Folder f;
  f.root = trimSeparators(root);
  auto resolved = platform::ResolveSymlinks(f.root);
  f.watch = resolved ? *resolved : f.root;
  {
    std::lock_guard lock(mu);
    // Registered before the watches exist, so that the first events already find their folder in
    // handle().
    folders[folderID] = f;
  }
  if (auto s = dirs->Add(f.watch); !s) return s;
  watchTree(f.watch);
  return base::Ok();
}

base::Status Watcher::RemoveFolder(const std::string& folderID) {
  std::string watch;
  {
    std::lock_guard lock(mu);
    auto it = folders.find(folderID);
    if (it == folders.end()) return base::Ok();
    watch = it->second.watch;
    folders.erase(it);
  }
  return dirs->Remove(watch);
}

// Watches every subdirectory below dir (not dir itself), skipping hidden subtrees.
void Watcher::watchTree(const std::string& dir) {
  auto entries = platform::ReadDir(dir);
  if (!entries) return;
  std::vector<std::string> subdirs;
  for (const auto& e : *entries) {
    if (pathutil::IsHidden(e.Name) || e.Kind != platform::FileKind::Directory) continue;
    subdirs.push_back(dir + "/" + e.Name);
  }
  for (const auto& sub : subdirs) {
    if (auto s = dirs->Add(sub); !s)
      base::Logf("[WATCHER] cannot watch %s: %s", sub.c_str(), s.error().Text().c_str());
    watchTree(sub);
  }
}

void Watcher::loop() {
  while (auto notice = dirs->Next()) {
    if (notice->error) base::Logf("watcher error: %s", notice->error->Text().c_str());
    if (notice->event) handle(notice->event->path, notice->event->ops);
  }
}

void Watcher::handle(const std::string& absPath, unsigned ops) {
  if (ignoredPath(pathutil::BaseName(absPath))) return;

  FileEvent ev;
  {
    std::lock_guard lock(mu);
    for (const auto& [id, f] : folders) {
      // The closing slash keeps "/data/ab/x" out of a folder at "/data/a"; "/" has one already. An
      // event of the root itself is shorter than the prefix and matches nothing.
      std::string prefix = f.watch == "/" ? "/" : f.watch + "/";
      if (absPath.size() > prefix.size() && absPath.compare(0, prefix.size(), prefix) == 0) {
        ev.FolderID = id;
        ev.Path = pathutil::Normalize(std::string_view(absPath).substr(prefix.size()));
        break;
      }
    }
  }
  // Only the part below the root is tested, so a folder that lies inside a hidden directory still
  // reports its events.
  if (ev.FolderID.empty() || ev.Path.empty() || ignoredPath(ev.Path)) return;
  ev.AbsPath = absPath;

  // ops is a bit set and the first match wins: create together with write becomes Create.
  if (ops & platform::kFsCreate) {
    ev.Op = FileOp::Create;
  } else if (ops & platform::kFsWrite) {
    ev.Op = FileOp::Modify;
  } else if (ops & platform::kFsRemove) {
    ev.Op = FileOp::Delete;
  } else if (ops & platform::kFsRename) {
    ev.Op = FileOp::Rename;
  } else if (ops & platform::kFsClose) {
    ev.Op = FileOp::Close;
  } else {
    return;  // metadata alone changes nothing that syncs
  }

  // Looked at now, as close to the writer's close as the watcher gets: the
  // scanner settles the file at once only if it still looks so.
  if ((ops & platform::kFsClose) || (ops & platform::kFsMovedIn)) {
    if (auto fi = platform::Stat(absPath, false); fi && fi->kind == platform::FileKind::Regular)
      ev.Closed = *fi;
  }

  // Subdirectories made before the new watch was in place send no notice, so the tree is walked
  // after adding it. This runs before pendingMu is taken, which keeps the disk work out of that
  // lock.
  if (ev.Op == FileOp::Create && isDirNoFollow(absPath)) {
    if (auto s = dirs->Add(absPath); !s)
      base::Logf("[WATCHER] cannot watch %s: %s", absPath.c_str(), s.error().Text().c_str());
    watchTree(absPath);
  }

  std::lock_guard lock(pendingMu);
  if (stopped) return;
  // The newest event replaces the older one, Closed included: Modify then Close leaves Modify with
  // the file's look, and a further Modify clears that look again.
  if (auto it = pending.find(absPath); it != pending.end()) {
    // The close ends the writes already pending; it tells nothing new of its own.
    if (ev.Op == FileOp::Close) ev.Op = it->second.Op;
    it->second = std::move(ev);
  } else if (pending.size() < maxPending || !pendingFolders.contains(ev.FolderID)) {
    // A folder's first event gets in even when the map is full, so the batch still names that
    // folder, and pending can grow past maxPending by such entries.
    pendingFolders.insert(ev.FolderID);
    pending.emplace(absPath, std::move(ev));
  } else {
    leftOut++;
  }
  if (debounceTimer) {
    debounceTimer->Reset(debounceMs);
  } else {
    debounceTimer = base::Timer::After(debounceMs, [this] { flushPending(); });
  }
}

void Watcher::flushPending() {
  std::vector<FileEvent> batch;
  int more = 0;
  {
    std::lock_guard lock(pendingMu);
    if (pending.empty()) return;
    batch.reserve(pending.size());
    // The batch comes out in order of absolute path, not of arrival.
    for (auto& [path, ev] : pending) batch.push_back(std::move(ev));
    pending.clear();
    pendingFolders.clear();
    std::swap(more, leftOut);
  }
  base::Logf("[WATCHER] flushing %d events", static_cast<int>(batch.size()));
  if (more > 0) base::Logf("[WATCHER] %d more events left to the folders' scans", more);
  // Called after pendingMu is released, so handle() can go on collecting while the callback works.
  if (callback) callback(std::move(batch));
}

base::Result<std::unique_ptr<Watcher>> NewWatcher(WatcherCallback callback) {
  auto dirs = platform::NewDirWatcher();
  if (!dirs) return base::Fail(dirs.error());
  return std::make_unique<Watcher>(std::move(callback), std::move(*dirs), Watcher::kDebounce);
}

}  // namespace velkaris::sync
