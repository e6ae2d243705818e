/*
 * Carries out the planned actions of one pass over a folder, recording what each step did in the
 * index. Records are written first in batches, then come moves, deletions (children before
 * parents), new directories and finally the fetches, which run on several workers. A step that
 * touches the disk claims its path, checks that the index row is still the one it was planned
 * from, changes the disk and then writes the new row under the same condition. Workers share one
 * mutex for counters, names, transfer budget and the queue of row writes, and a single thread at a
 * time commits that queue. Outcomes end in finish, which sorts them into applied, postponed and
 * failed.
 */
#include "pull/executor.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <ctime>
#include <cerrno>
#include <filesystem>
#include <map>

#include "base/fnv.h"
#include "base/fspath.h"
#include "base/log.h"
#include "base/ratelog.h"
#include "base/task.h"
#include "base/trim.h"
#include "block/block.h"
#include "pathutil/pathutil.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "pull/partials.h"
#include "store/store.h"
#include "sync/conflict.h"
#include "sync/scanner.h"

namespace velkaris::pull {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPostponed = "postponed";
constexpr size_t kRecordBatch = 500;
constexpr size_t kTrimEvery = 1000;
// Up to 64 fetches ask the store for their content one by one; from 65 on, runFetches takes one
// listing for the whole run.
constexpr size_t kListContentAbove = 64;
// Finished files whose rows wait for the next commit, at most.
constexpr size_t kQueuedWritesMax = 256;
// Problem texts a run keeps; the folder shows no more than this.
constexpr size_t kProblemsKept = 20;

// An action without a local entry was planned from an absent row. The empty value carries that on,
// so that a row which has appeared since counts as a change.
std::optional<store::FileMetadata> rowOf(const sync::FileIndex* e) {
  if (!e) return std::nullopt;
  return e->Metadata();
}

bool liveFile(const sync::FileIndex& e) { return !e.Deleted && !e.IsDir; }

// A content (hash and size) as 64 bits. A plan's contents are counted by these
// keys: sets of the strings themselves cost more than a hundred bytes per file
// of a large plan. Two contents that share a key only make a candidate or a
// cache entry more; nothing is taken without its hash checked.
uint64_t contentKey(std::string_view hash, int64_t size) {
  // The multiplication spreads the size, which the xor puts mostly into the low bits, over the
  // higher bits of the key.
  return (base::Fnv1a(hash) ^ static_cast<uint64_t>(size)) * base::kFnvPrime;
}

// The keys that occur more than once in sorted keys, sorted.
std::vector<uint64_t> repeatedKeys(const std::vector<uint64_t>& keys) {
  // Equal keys must be neighbours, so the input has to be sorted: {3, 3, 3, 7, 9, 9} gives {3, 9}.
  // Looking at out.back() keeps the third 3 from being added again, and the result stays sorted
  // for the binary searches made on it.
  std::vector<uint64_t> out;
  for (size_t i = 1; i < keys.size(); ++i)
    if (keys[i] == keys[i - 1] && (out.empty() || out.back() != keys[i])) out.push_back(keys[i]);
  return out;
}

// Marks an error as this device's own. finish reads the mark to choose the problem text and to
// leave the error out of peerFailures.
base::Error local(base::Error e) { return e.AsLocal(); }

}  // namespace

base::Error Postponed() { return base::Error::New(std::string(kPostponed), base::Kind::Postponed); }

// Goes by the kind of the error, not its text. A row that changed after planning counts as well:
// the plan is out of date, which is no failure of the file.
bool IsPostponed(const base::Error& e) {
  return e.Is(base::Kind::Postponed) || e.Is(base::Kind::IndexEntryChanged);
}

// Without a cause the result is a reference to e itself, so it must not be used after e is gone.
const base::Error& rootCause(const base::Error& e) {
  const base::Error* p = &e;
  while (p->Cause()) p = p->Cause();
  return *p;
}

// Decided by kind, size and modification time in whole seconds, without reading the file. An entry
// for a directory or a deletion gives false whatever is on the disk.
bool unchangedSince(const platform::FileInfo& info, const sync::FileIndex& entry) {
  return liveFile(entry) && info.kind == platform::FileKind::Regular && info.size == entry.Size &&
         info.mtimeSec == entry.ModTime;
}

// True means that nothing here stands against the deletion, not that the directory is gone: when
// entries remain, HoldsOnlyUnsynced gives the answer and the directory stays. One that does not
// exist gives true. keepJunk may be empty; if set, it has to take the file out of the directory,
// or RemoveDir could not succeed.
base::Result<bool> removeDirectory(const std::string& abs,
                                   const std::function<base::Status(const std::string& name)>& keepJunk) {
  auto list = platform::ReadDir(abs, true);
  if (!list) {
    if (list.error().Is(base::Kind::NotFound)) return true;
    return base::Fail(list.error());
  }
  std::vector<platform::DirEntry> remaining;
  for (auto& e : *list) {
    if (pathutil::IsJunk(e.Name) && e.Kind == platform::FileKind::Regular && keepJunk) {
      if (auto s = keepJunk(e.Name); !s) return base::Fail(s.error());
      continue;
    }
    // Junk that is not a regular file comes here even with keepJunk set. If it cannot be removed,
    // it falls through and counts as remaining, so the directory is not taken for empty.
    if (pathutil::IsJunk(e.Name) && e.Kind != platform::FileKind::Directory &&
        platform::RemoveFile(abs + "/" + e.Name))
      continue;
    remaining.push_back(std::move(e));
  }
  if (!remaining.empty()) return sync::HoldsOnlyUnsynced(remaining);
  if (auto s = platform::RemoveDir(abs); !s && !s.error().Is(base::Kind::NotFound)) return base::Fail(s.error());
  return true;
}

syncRun::syncRun(base::Context c, std::string peer, std::string id, std::string path, RunFolder& f,
                 nameCache n, runHooks h)
    : ctx(std::move(c)),
      peerID(std::move(peer)),
      folderID(std::move(id)),
      folderPath(std::move(path)),
      folder(f),
      names(std::move(n)),
      hooks(std::move(h)) {}

// Here the run owns its folder. The reference `folder` binds to what ownFolder points to, and
// EngineFolder is built from the member folderID because `id` has been moved from, so the class
// must declare folderID, ownFolder and folder in that order.
syncRun::syncRun(base::Context c, std::string peer, std::string id, std::string path, sync::Engine& e,
                 nameCache n, runHooks h)
    : ctx(std::move(c)),
      peerID(std::move(peer)),
      folderID(std::move(id)),
      folderPath(std::move(path)),
      ownFolder(std::make_unique<EngineFolder>(e, folderID)),
      folder(*ownFolder),
      names(std::move(n)),
      hooks(std::move(h)) {}

std::string syncRun::abs(std::string_view rel) const {
  return base::Utf8FromPath(base::PathFromUtf8(folderPath) / base::PathFromUtf8(pathutil::ToOS(rel)));
}

// Reads problems without taking mu, so it belongs after execute has returned, when no worker adds
// to them.
std::vector<std::string> syncRun::problemList() const { return {problems.begin(), problems.end()}; }

// Compares the stored row with the one the action was planned from; absent on both sides is a
// planned state too. A difference gives an error that IsPostponed accepts.
base::Status syncRun::current(const sync::Action& a) {
  auto row = folder.Row(a.Remote.Path);
  if (!row) return base::Fail(local(row.error()));
  if (!store::SameState(*row, rowOf(a.Local))) return base::Fail(store::ErrIndexEntryChanged());
  return base::Ok();
}

// The row is checked after the claim is held, because a check made before it could be outdated by
// whoever held the path until then. On success the caller owns the release function and has to
// call it; on failure the claim has already been given back.
base::Result<syncRun::Release> syncRun::claim(const sync::Action& a) {
  auto [release, ok] = folder.Claim(a.Remote.Path);
  if (!ok) return base::Fail(Postponed());
  if (auto s = current(a); !s) {
    release();
    return base::Fail(s.error());
  }
  return release;
}

// Prev carries the row the action was planned from, so the store can refuse the write if the row
// has changed in the meantime. Without blocks, ReplaceBlocks stays false. In a read-only folder,
// actions other than Record also ask for the local change to be dropped.
store::RemoteWrite syncRun::writeOf(const sync::Action& a, sync::FileIndex entry, bool withBlocks) const {
  entry.FolderID = folderID;
  store::RemoteWrite w;
  if (withBlocks) w.Blocks = entry.StoredBlocks();
  w.Entry = entry.Metadata();
  w.Prev = rowOf(a.Local);
  w.ReplaceBlocks = withBlocks;
  w.DropLocalChange = readOnly && a.Kind != sync::ActionKind::Record;
  return w;
}

// Waits until the row is committed or refused. fetch uses commitLater instead, so that a worker
// need not wait for its own row.
base::Status syncRun::store(const sync::Action& a, sync::FileIndex entry, bool withBlocks) {
  return outcome(commit(writeOf(a, std::move(entry), withBlocks)));
}

// Turns a commit's result into a step's result and counts the write. A changed row is passed on as
// it is, so that finish sees a postponement; other errors are marked local. It locks mu, so the
// caller must not hold it.
base::Status syncRun::outcome(base::Status s) {
  if (!s) {
    if (s.error().Is(base::Kind::IndexEntryChanged)) return s;
    return base::Fail(local(s.error()));
  }
  std::lock_guard lock(mu);
  ++writes;
  return base::Ok();
}

// Writers that arrive while a transaction is being committed go into the next
// one together: one commit for many files, each row still checked against the
// row its action was planned from. Whoever finds no commit under way commits.
base::Status syncRun::commit(store::RemoteWrite w) {
  // Lives on this thread's stack while the queue points to it. That works because the function
  // does not return before the result is set; the null callback tells commitQueued that somebody
  // is waiting.
  pendingWrite me{std::move(w), std::nullopt, nullptr};
  std::unique_lock lock(mu);
  writeQueue.push_back(&me);
  if (!committing) {
    // This write is already in the queue, so the first round of commitQueued includes it and the
    // wait below ends at once.
    committing = true;
    commitQueued(lock);
  }
  while (!me.result) written.wait(lock);
  return std::move(*me.result);
}

// Hands the write over and reports through `then`, which runs without mu on whichever thread
// commits the batch. That may be this one, before commitLater returns, or another one after it has
// returned.
void syncRun::commitLater(store::RemoteWrite w, std::function<void(base::Status)> then) {
  auto me = std::make_unique<pendingWrite>(pendingWrite{std::move(w), std::nullopt, std::move(then)});
  std::unique_lock lock(mu);
  // workers run ahead of a slow commit only so far
  while (committing && writeQueue.size() >= kQueuedWritesMax) written.wait(lock);
  // The queue now owns the object through a plain pointer; commitQueued puts it back into a
  // unique_ptr.
  writeQueue.push_back(me.release());
  // The committing thread looks at the queue again before it stops, so a write added under the
  // lock is not left behind.
  if (committing) return;
  committing = true;
  commitQueued(lock);
}

// The caller holds the lock and has set committing. The lock is let go during the transaction and
// the callbacks, and held again on return. Writes that arrive meanwhile form the next round, until
// the queue is found empty.
void syncRun::commitQueued(std::unique_lock<std::mutex>& lock) {
  while (!writeQueue.empty()) {
    std::vector<pendingWrite*> batch(writeQueue.begin(), writeQueue.end());
    writeQueue.clear();
    lock.unlock();
    std::vector<store::RemoteWrite> rows;
    rows.reserve(batch.size());
    // The writes can be moved out without the lock: a waiting owner looks at its result and leaves
    // the write alone.
    for (auto* p : batch) rows.push_back(std::move(p->write));
    auto results = folder.PutRemoteBatch(rows);
    std::vector<std::pair<std::unique_ptr<pendingWrite>, base::Status>> later;
    lock.lock();
    for (size_t i = 0; i < batch.size(); ++i) {
      // An entry with a callback belongs to the queue and is taken over here. One without lies on
      // the stack of a waiting thread, which may return as soon as its result is set and mu is
      // free, so it is not touched after this loop.
      if (batch[i]->then)
        later.emplace_back(std::unique_ptr<pendingWrite>(batch[i]), std::move(results[i]));
      else
        batch[i]->result = std::move(results[i]);
    }
    // Wakes the writers whose results are set and also those in commitLater waiting for room,
    // since the queue was emptied for this batch.
    written.notify_all();
    // they count, log and release claims, which takes mu
    lock.unlock();
    for (auto& [p, r] : later) p->then(std::move(r));
    // Destroys the callbacks and what they captured while mu is still free.
    later.clear();
    lock.lock();
  }
  // Cleared after the last callbacks have run. runFetches waits for this together with an empty
  // queue, and may then free what the callbacks refer to.
  committing = false;
  written.notify_all();
}

namespace {
// Releases a claim when the step ends, whichever way.
struct releaser {
  std::function<void()> fn;
  ~releaser() {
    if (fn) fn();
  }
};
}  // namespace

// A file that is already missing is no error: the deletion is still recorded. What was changed
// here since planning postpones the step in a normal folder; in a read-only one it is kept as a
// version and the deletion goes on.
base::Status syncRun::del(const sync::Action& a) {
  auto c = claim(a);
  if (!c) return base::Fail(c.error());
  releaser r{*c};
  const std::string path = abs(a.Remote.Path);
  auto info = platform::Stat(path, false);
  if (!info && !info.error().Is(base::Kind::NotFound)) return base::Fail(local(info.error()));
  if (info) {
    if (a.Local && a.Local->IsDir) {
      // The plan saw a directory and something else has taken its place since, so it is treated as
      // a local change.
      if (info->kind != platform::FileKind::Directory) {
        if (!readOnly) return base::Fail(Postponed());
        if (auto s = keepChanged(a); !s) return s;
      }
      auto removed = removeDirectory(path, keepJunkOf(a.Remote.Path));
      if (!removed) return base::Fail(local(removed.error()));
      if (!*removed) return base::Fail(Postponed());
    } else {
      // A file the index did not know when the plan was made counts as changed here, since no
      // entry vouches for its content.
      const bool changedHere = !a.Local || !unchangedSince(*info, *a.Local);
      if (changedHere && !readOnly) return base::Fail(Postponed());
      // The newer deletion wins in a read-only folder; what was changed here is kept.
      if (changedHere) {
        if (auto s = keepChanged(a); !s) return s;
      } else if (versionsKeepDays > 0) {
        if (auto s = keepOld(a.Remote.Path, false); !s) return s;
      } else if (auto s = platform::RemoveFile(path); !s && !s.error().Is(base::Kind::NotFound)) {
        return base::Fail(local(s.error()));
      }
      base::Logf("[SYNC] %s: deleted (%s)", a.Remote.Path.c_str(), a.Reason.c_str());
    }
  }
  names.removed(a.Remote.Path);
  return store(a, a.Result(), false);
}

// With versions switched off it does nothing and leaves *id as it was, which dropUnreplaced reads
// as no version. `linked` is for a file that stays in place until the rename replaces it; without
// it the version takes the place of a removal.
base::Status syncRun::keepOld(const std::string& rel, bool linked, std::string* id) {
  if (versionsKeepDays <= 0) return base::Ok();
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  auto kept = linked ? sync::KeepVersionLinked(folderPath, rel, now) : sync::KeepVersion(folderPath, rel, now);
  if (!kept) return base::Fail(local(kept.error()));
  if (id) *id = *kept;
  return base::Ok();
}

// Undoes the linked version when the fetch failed after makeWay. If the rename did take place,
// path is a different file from the version, SameFile is false and the version stays.
void syncRun::dropUnreplaced(const std::string& path, const std::string& linked) {
  if (linked.empty()) return;
  const std::string version = base::Utf8FromPath(base::PathFromUtf8(folderPath) / sync::kVersionsDir /
                                                 base::PathFromUtf8(pathutil::ToOS(linked)));
  // the file the link was taken from is still in place: the version only repeats it
  auto now = platform::Stat(path, false);
  auto kept = platform::Stat(version, false);
  if (now && kept && now->SameFile(*kept)) (void)platform::RemoveFile(version);
}

// With versions off the hook is empty and removeDirectory deletes junk files itself.
std::function<base::Status(const std::string&)> syncRun::keepJunkOf(const std::string& dirRel) {
  if (versionsKeepDays <= 0) return {};
  return [this, dirRel](const std::string& name) { return keepOld(dirRel + "/" + name, false); };
}

base::Status syncRun::keepChanged(const sync::Action& a) {
  // Kept whatever the keep time: these bytes exist nowhere else.
  auto kept = sync::KeepVersion(folderPath, a.Remote.Path, static_cast<int64_t>(std::time(nullptr)));
  if (!kept) return base::Fail(local(kept.error()));
  if (!kept->empty())
    base::Logf("[SYNC] %s: changed here, kept as version %s (read-only folder)", a.Remote.Path.c_str(),
               kept->c_str());
  return base::Ok();
}

// Clears the way for a new file or directory. A file unchanged since planning is kept as an old
// version or removed; a changed one, or one the plan wants kept, becomes a conflict copy, or a
// version in a read-only folder. `linked` receives a version's name when an unchanged file is
// about to be replaced by different content, and may be null when the remote entry is a directory.
base::Status syncRun::makeWay(const sync::Action& a, const std::string& path, const platform::FileInfo& info,
                              std::string* linked) {
  if (info.kind != platform::FileKind::Regular)
    return base::Fail(local(base::Error::New("a link or special file is in the way")));
  const bool remoteFile = liveFile(a.Remote);
  if (!a.Local || !unchangedSince(info, *a.Local) || a.KeepLocalCopy) {
    // The same content arrived here by another way, so a conflict copy would only repeat it.
    if (remoteFile && sameContent(path, info, a.Remote)) return base::Ok();
    if (readOnly) return keepChanged(a);
    auto copy = folder.Conflicts().ResolveConflict(folderPath, pathutil::ToOS(a.Remote.Path));
    if (!copy) return base::Fail(local(copy.error()));
    if (!copy->empty()) {
      std::string rel = *copy;
      // Changes the name for the log line alone; there paths are written with forward slashes.
      std::replace(rel.begin(), rel.end(), '\\', '/');
      base::Logf("[SYNC] %s: local version kept as %s", a.Remote.Path.c_str(), rel.c_str());
    }
    return base::Ok();
  }
  if (remoteFile) {
    // replaced in place by the assembly's rename, which follows at once
    if (a.Local->Size == a.Remote.Size && a.Local->BlockHash == a.Remote.BlockHash) return base::Ok();
    return keepOld(a.Remote.Path, true, linked);
  }
  // The remote entry is not a live file here, so no rename will replace this one: it has to be
  // gone before the directory can be created.
  if (versionsKeepDays > 0) return keepOld(a.Remote.Path, false);
  if (auto s = platform::RemoveFile(path); !s && !s.error().Is(base::Kind::NotFound))
    return base::Fail(local(s.error()));
  return base::Ok();
}

// The size is compared first because it costs no reading, and two empty files are equal without a
// hash. The hashed length must also match, which rules out a file that grew or shrank after the
// stat. If reading fails the answer is false and the local file is kept as different.
bool syncRun::sameContent(const std::string& path, const platform::FileInfo& info, const sync::FileIndex& remote) {
  if (info.size != remote.Size) return false;
  if (remote.Size == 0) return true;
  auto fb = folder.Blocks().SplitFile(path);
  return fb && fb->Hashed == remote.Size && fb->FileHash == remote.BlockHash;
}

// The assembly calls this just before its rename, when a long transfer may lie behind it. So the
// row and the disk are looked at once more instead of relying on what fetch saw at its start.
base::Status syncRun::prepareTarget(const sync::Action& a, const std::string& path, std::string* linked) {
  // A stopped pass (folder removed, peer gone) puts nothing more in place, even
  // with every block at hand: the partial file waits for the next pass.
  if (ctx.Done()) return base::Fail(Postponed());
  if (auto s = current(a); !s) return s;
  auto info = platform::Stat(path, false);
  if (!info) {
    if (info.error().Is(base::Kind::NotFound)) return base::Ok();
    return base::Fail(info.error());
  }
  if (info->kind != platform::FileKind::Directory) return makeWay(a, path, *info, linked);
  auto removed = removeDirectory(path, keepJunkOf(a.Remote.Path));
  if (!removed) return base::Fail(removed.error());
  if (!*removed) return base::Fail(Postponed());
  // removeDirectory may have answered true and left files that are not synced. Then this call
  // fails and the fetch ends before the rename; if the directory is already gone, NotFound is
  // fine.
  if (auto s = platform::RemoveDir(path); !s && !s.error().Is(base::Kind::NotFound))
    return base::Fail(s.error().Wrap("a directory with files that are not synced is in the way"));
  return base::Ok();
}

base::Status syncRun::mkdir(const sync::Action& a) {
  auto c = claim(a);
  if (!c) return base::Fail(c.error());
  releaser r{*c};
  // Taken without mu: directories are made one after another before the fetch workers start.
  if (auto alias = names.check(a.Remote.Path)) return base::Fail(alias->AsError());
  const std::string path = abs(a.Remote.Path);
  if (auto info = platform::Stat(path, false); info && info->kind != platform::FileKind::Directory)
    if (auto s = makeWay(a, path, *info); !s) return s;
  // noLinkOnTheWay leaves out the last element, so one is added: for "a/b" it gets "a/b/x" and
  // looks at both "a" and "a/b".
  if (auto s = noLinkOnTheWay(folderPath, a.Remote.Path + "/x"); !s) return base::Fail(local(s.error()));
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return base::Fail(local(base::Error::FromSystem(ec, "mkdir " + path)));
  names.created(a.Remote.Path);
  return store(a, a.Result(), false);
}

// Calls `done` once on every way out. After a successful assembly that happens when the row's
// commit is settled, perhaps on another thread and after fetch has returned, so the action must
// live until then.
void syncRun::fetch(const sync::Action& a, std::function<void(const base::Status&)> done) {
  auto c = claim(a);
  if (!c) return done(base::Fail(c.error()));
  // Every way out: the claim goes back, then the outcome is reported.
  auto settle = [release = std::move(*c), done = std::move(done)](const base::Status& s) {
    release();
    done(s);
  };
  std::optional<aliasError> alias;
  {
    std::lock_guard lock(mu);
    alias = names.check(a.Remote.Path);
  }
  if (alias) return settle(base::Fail(alias->AsError()));
  const std::string path = abs(a.Remote.Path);

  // What a partial file of this content already holds needs no more room.
  const std::string partial = partialPath(folderPath, a.Remote).path;
  // With 100 MB to come and a partial file of 60 MB, 40 MB are needed. A partial file larger than
  // the content gives 0, not a negative need.
  int64_t need = a.Remote.Size;
  if (auto pi = platform::Stat(partial, false); pi && pi->kind == platform::FileKind::Regular)
    need = std::max<int64_t>(0, need - pi->size);
  // Counts the fetches held back for lack of room and remembers the smallest need among them: 50,
  // 20 and 80 MB leave 20.
  auto holdBack = [this, need] {
    std::lock_guard lock(mu);
    heldNeed = held++ == 0 ? need : std::min(heldNeed, need);
  };
  DiskRoom::Reservation room;
  if (hooks.room) {
    auto r = hooks.room->Reserve(folderPath, need);
    if (!r) {
      holdBack();
      return settle(base::Fail(r.error()));
    }
    room = std::move(*r);
  }

  assembly as;
  as.folderPath = folderPath;
  as.file = a.Remote;
  as.file.FolderID = folderID;
  as.cache = folder.BlockCache();
  as.worthCaching = [this](const block::BlockInfo& b) {
    // Read without mu: runFetches fills and sorts this list before the workers start and leaves it
    // alone while they run.
    return std::binary_search(blocksWantedTwice.begin(), blocksWantedTwice.end(), contentKey(b.Hash, b.Size));
  };
  if (hooks.fetcher) {
    FetchFn one = limitedFetch(hooks.fetcher(as.file));
    std::optional<size_t> pos;
    if (batches)
      if (auto it = batchPos.find(&a); it != batchPos.end()) pos = it->second;
    if (pos) {
      // A batch's bytes go through the same check as any fetched block; a file
      // left out or not matching is fetched on its own.
      one = [this, p = *pos, one = std::move(one)](const base::Context& c, const std::vector<block::BlockInfo>& bl,
                                                  const ReceiveFn& rx) -> base::Status {
        if (bl.size() == 1)
          if (auto bytes = batches->take(c, p); bytes && rx(0, wire::ReceivedBlock(std::move(*bytes))))
            return base::Ok();
        // A stopped pass can also be why the batch gave nothing, so the peer is not asked again
        // then.
        if (c.Done()) return base::Fail(c.Err());
        return one(c, bl, rx);
      };
    }
    as.fetch = std::move(one);
  }
  if (hooks.delta) as.delta = limitedDelta(hooks.delta(as.file));
  as.onProgress = [this](int64_t bytes) { folder.AddProgress(0, bytes); };
  std::string linked;  // the replaced file's version, if one was kept
  // The captured references stay valid because as.run calls this before it returns.
  as.beforeReplace = [this, &a, &path, &linked] { return prepareTarget(a, path, &linked); };
  if (a.Local && liveFile(*a.Local)) as.localBlocks = a.Local->Blocks;
  as.keepTempDir = true;  // runFetches removes it once every fetch is over
  as.copySources = copySources(a);
  as.io = hooks.io;
  auto ran = as.run(ctx);
  // The file's place in the batch is given up on success and on failure, also when the block was
  // found locally and the batch was not asked.
  if (batches)
    if (auto it = batchPos.find(&a); it != batchPos.end()) batches->drop(it->second);
  if (auto s = std::move(ran); !s) {
    dropUnreplaced(path, linked);
    if (IsDiskFull(s.error()) && need > 0) {
      // A disk another program filled meanwhile gets back what this fetch
      // wrote; the file is fetched again once there is room.
      (void)platform::RemoveFile(partial);
      holdBack();
    }
    return settle(s);
  }
  // The file's bytes are on the disk by now, so the reservation need not last until the row is
  // committed.
  room.Release();
  {
    std::lock_guard lock(mu);
    names.created(a.Remote.Path);
  }

  sync::FileIndex entry = a.Result();
  // Stores the time the file system reports, which may be coarser than the one asked for;
  // otherwise unchangedSince would see a local change next time. If the stat fails, the planned
  // time stays.
  if (auto info = platform::Stat(path, false)) entry.ModTime = info->mtimeSec;
  // The claim is let go only once the row's outcome is known.
  commitLater(writeOf(a, std::move(entry), true), [this, &a, settle = std::move(settle)](base::Status written) {
    auto s = outcome(std::move(written));
    // Must come before settle, whose callback may free the action that `a` refers to.
    if (s) received(a);
    settle(s);
  });
}

// Offers the finished file as a copy source to later fetches of the same content, if the plan
// holds that content more than once. INT64_MAX stands where listed rows have their ID and ranks
// the file behind them.
void syncRun::received(const sync::Action& a) {
  if (a.Remote.Size > 0) {
    std::lock_guard lock(mu);
    if (byContent &&
        std::binary_search(wantedTwice.begin(), wantedTwice.end(), contentKey(a.Remote.BlockHash, a.Remote.Size)))
      (*byContent)[{a.Remote.BlockHash, a.Remote.Size}].emplace_back(INT64_MAX, a.Remote.Path);
  }
  base::Logf("[SYNC] %s: received (%lld bytes, %s)", a.Remote.Path.c_str(), static_cast<long long>(a.Remote.Size),
             a.Reason.c_str());
}

// Gives at most two paths; the target's own path is skipped and does not count towards the two.
// Empty files and contents without a hash have no sources.
std::vector<std::string> syncRun::copySources(const sync::Action& a) {
  std::vector<std::string> out;
  if (a.Remote.Size <= 0 || a.Remote.BlockHash.empty()) return out;
  std::vector<std::string> paths;
  {
    // The paths are copied out under the lock because received, on another worker, may add to the
    // same list.
    std::lock_guard lock(mu);
    if (byContent) {
      if (auto it = byContent->find({a.Remote.BlockHash, a.Remote.Size}); it != byContent->end())
        for (const auto& [id, path] : it->second) paths.push_back(path);
    }
  }
  if (!byContent) {
    if (auto same = folder.FindByContent(a.Remote.BlockHash, a.Remote.Size))
      for (const auto& m : *same) paths.push_back(m.Path);
  }
  for (const auto& p : paths) {
    if (p == a.Remote.Path) continue;
    out.push_back(abs(p));
    if (out.size() == 2) break;
  }
  return out;
}

// Turns the file that is to be deleted into the partial file of the one to be fetched, so the
// later fetch finds its blocks in place. The deleted path alone is claimed here; fetch claims the
// new one.
base::Status syncRun::stage(const sync::Action& f, const sync::Action& d) {
  auto c = claim(d);
  if (!c) return base::Fail(c.error());
  releaser r{*c};
  const std::string from = abs(d.Remote.Path);
  auto info = platform::Stat(from, false);
  // A file whose content may no longer be the planned one is not used. It stays where it is, and
  // del decides about it later.
  if (!info || !d.Local || !unchangedSince(*info, *d.Local)) return base::Fail(Postponed());
  sync::FileIndex target = f.Remote;
  const partialPaths pp = partialPath(folderPath, target);
  if (auto s = ensureTempDir(pp.dir); !s) return base::Fail(local(s.error()));
  if (auto s = platform::SystemFileIO().Rename(from, pp.path, true); !s)
    return base::Fail(local(s.error().Wrap("move to partial file")));
  names.removed(d.Remote.Path);
  // If this write fails, the file has already moved. The deletion is then not counted as moved,
  // and del finds the path missing and records it again.
  return store(d, d.Result(), false);
}

// Pairs a fetch with a deletion of the same hash and size, and uses a deletion for one fetch at
// most. With two fetches and one deletion of a content, the second fetch finds the group empty and
// takes its usual way.
std::set<const sync::Action*> syncRun::stageMoves(const std::vector<const sync::Action*>& fetches,
                                                  const std::vector<const sync::Action*>& deletes) {
  std::set<const sync::Action*> moved;
  if (fetches.empty() || deletes.empty()) return moved;
  std::map<std::pair<std::string, int64_t>, std::vector<const sync::Action*>> groups;
  for (const auto* d : deletes)
    if (d->Local && liveFile(*d->Local) && d->Local->Size > 0 && !d->Local->BlockHash.empty())
      groups[{d->Local->BlockHash, d->Local->Size}].push_back(d);
  // pop_back then hands out deletions in the order of `deletes`.
  for (auto& [k, v] : groups) std::reverse(v.begin(), v.end());  // take from the back
  for (const auto* f : fetches) {
    if (f->Remote.Size <= 0) continue;
    auto it = groups.find({f->Remote.BlockHash, f->Remote.Size});
    if (it == groups.end() || it->second.empty()) continue;
    const sync::Action* d = it->second.back();
    it->second.pop_back();
    if (auto s = stage(*f, *d); s) {
      moved.insert(d);
      // No lock is needed: the workers have not started. This counts the deletion; the fetch is
      // counted separately when it ends.
      ++applied;
      folder.AddProgress(1, 0);
      base::Logf("[SYNC] %s: renamed on the other device to %s, moving", d->Remote.Path.c_str(),
                 f->Remote.Path.c_str());
    } else if (!IsPostponed(s.error())) {
      base::Logf("[SYNC] %s: cannot be moved from %s, downloading instead: %s", f->Remote.Path.c_str(),
                 d->Remote.Path.c_str(), s.error().Text().c_str());
    }
  }
  return moved;
}

// The order of the tests matters. Once the pass is stopped or the peer is gone, an error of
// whatever kind counts as postponed, so that one lost connection does not show as a failure of
// many files.
void syncRun::finish(const sync::Action& a, const base::Status& s) {
  if (s) {
    std::lock_guard lock(mu);
    ++applied;
    return;
  }
  const base::Error& err = s.error();
  if (IsPostponed(err) || ctx.Done() || (hooks.peerConnected && !hooks.peerConnected())) {
    std::lock_guard lock(mu);
    ++postponed;
    return;
  }
  // The folder's problem tells the user; a full disk would otherwise write a
  // line and a problem text for every file of every pass.
  if (IsDiskFull(err)) {
    {
      std::lock_guard lock(mu);
      ++postponed;
    }
    static base::RateLimitedLog fallback;
    (hooks.room ? hooks.room->Log : fallback)
        .Logf("disk:" + folderID, "[SYNC] %s: %s waits for free disk space (%s)",
                           a.Remote.Path.c_str(), sync::String(a.Kind).c_str(), err.Text().c_str());
    return;
  }
  std::lock_guard lock(mu);
  // Counted before the comparison below: with failuresLogged at 5, the fifth failure still gets
  // its line and the sixth adds to unlogged.
  ++failed;
  const std::string& path = a.Remote.Path;
  const std::string kind = sync::String(a.Kind);
  // A pass over a large list may fail thousands of files: the first few are
  // told one by one, the summary counts the rest, and the problems shown stay few.
  const bool logIt = failed <= limits.failuresLogged;
  if (!logIt) ++unlogged;
  const bool keepProblem = problems.size() < kProblemsKept;
  // An alias gets a problem text but no log line here, and does not count as the peer's failure.
  if (err.Is(base::Kind::Alias)) {
    if (keepProblem) problems.insert(err.Text());
  } else if (err.IsLocal()) {
    if (logIt) base::Logf("[SYNC] %s: %s failed on this device: %s", path.c_str(), kind.c_str(), err.Text().c_str());
    if (keepProblem)
      problems.insert(base::Sprintf("%s: bu cihaza yazılamadı (%s)", path.c_str(), rootCause(err).Text().c_str()));
  } else {
    ++peerFailures;
    if (logIt) base::Logf("[SYNC] %s: %s failed: %s", path.c_str(), kind.c_str(), err.Text().c_str());
    if (keepProblem)
      problems.insert(base::Sprintf("%s: aktarılamadı (%s)", path.c_str(), rootCause(err).Text().c_str()));
  }
}

// Runs the steps in an order they depend on: moves before deletions, which would destroy their
// source, and deletions before directories and fetches, which may need the freed names. An abort
// reason found between two steps ends the run there, and the remaining actions are not counted.
void syncRun::execute(std::vector<std::unique_ptr<sync::Action>>& actions) {
  std::vector<const sync::Action*> records, mkdirs, fetches, deletes;
  std::vector<size_t> fetchPos;  // positions in `actions`, sorted like `fetches`
  int64_t bytes = 0;
  for (size_t i = 0; i < actions.size(); ++i) {
    const sync::Action* a = actions[i].get();
    switch (a->Kind) {
      case sync::ActionKind::Record: records.push_back(a); break;
      case sync::ActionKind::Mkdir: mkdirs.push_back(a); break;
      case sync::ActionKind::Fetch:
        fetchPos.push_back(i);
        bytes += a->Remote.Size;
        break;
      default: deletes.push_back(a); break;
    }
  }
  auto byPath = [](const sync::Action* x, const sync::Action* y) { return x->Remote.Path < y->Remote.Path; };
  // Descending order puts "a/b" before "a", so a directory is emptied before its own turn comes.
  std::stable_sort(deletes.begin(), deletes.end(), [&](auto* x, auto* y) { return byPath(y, x); });
  // Ascending order puts "a" before "a/b", so a parent exists, with its own row, before its
  // children.
  std::stable_sort(mkdirs.begin(), mkdirs.end(), byPath);
  std::stable_sort(fetchPos.begin(), fetchPos.end(),
                   [&](size_t x, size_t y) { return byPath(actions[x].get(), actions[y].get()); });
  fetches.reserve(fetchPos.size());
  for (size_t p : fetchPos) fetches.push_back(actions[p].get());

  const int work = static_cast<int>(deletes.size() + mkdirs.size() + fetches.size());
  // Not copyable: a destroyed temporary copy would end the syncing state early.
  struct syncingGuard {
    RunFolder* f = nullptr;
    syncingGuard() = default;
    syncingGuard(const syncingGuard&) = delete;
    syncingGuard& operator=(const syncingGuard&) = delete;
    ~syncingGuard() {
      if (f) f->SetSyncing(false);
    }
  } guard;
  if (work > 0) {
    folder.SetSyncing(true);
    // Set after SetSyncing(true), so the guard ends a state that was really begun; the early
    // returns below end it too.
    guard.f = &folder;
    folder.AddWork(work, bytes);
  }

  // Records only touch the database: a few hundred per transaction.
  for (size_t from = 0; from < records.size(); from += kRecordBatch) {
    const size_t to = std::min(records.size(), from + kRecordBatch);
    std::vector<store::RemoteWrite> rows;
    for (size_t i = from; i < to; ++i) {
      sync::FileIndex e = records[i]->Result();
      e.FolderID = folderID;
      // A record changes no content, so it brings no blocks and asks for none to be replaced. The
      // planned row is still the condition for the write.
      rows.push_back(store::RemoteWrite{e.Metadata(), {}, rowOf(records[i]->Local), false});
    }
    auto results = folder.PutRemoteBatch(rows);
    for (size_t i = from; i < to; ++i) finish(*records[i], outcome(std::move(results[i - from])));
  }

  const auto moved = stageMoves(fetches, deletes);

  // Runs one step and reports it. False means that an abort reason was found and the step was not
  // begun.
  auto step = [&](const sync::Action* a, base::Status (syncRun::*fn)(const sync::Action&)) {
    if (std::string why = hooks.abortReason ? hooks.abortReason() : ""; !why.empty()) {
      aborted = why;
      return false;
    }
    finish(*a, (this->*fn)(*a));
    folder.AddProgress(1, 0);
    return true;
  };
  for (const auto* a : deletes)
    if (!moved.contains(a) && !step(a, &syncRun::del)) return;
  for (const auto* a : mkdirs)
    if (!step(a, &syncRun::mkdir)) return;
  // Frees an action as soon as its fetch is settled, so a long plan shrinks as it is worked off.
  // The pointer left in `fetches` must not be used after that.
  runFetches(fetches, [&](size_t i) { actions[fetchPos[i]].reset(); });
}

namespace {
// Every leading part of a relative path: "a", "a/b", "a/b/c".
std::vector<std::string> prefixes(const std::string& rel) {
  std::vector<std::string> out;
  for (size_t i = rel.find('/'); i != std::string::npos; i = rel.find('/', i + 1)) out.push_back(rel.substr(0, i));
  out.push_back(rel);
  return out;
}
}  // namespace

// Keeps two workers from using different spellings of one folded name at once: while "Docs/a" is
// in work, "docs/b" waits, but "Docs/b" goes ahead as a second user. The parts are taken together
// once none clashes, so a waiting worker holds no part and two cannot block each other.
void syncRun::holdSpelling(const std::string& rel) {
  const auto parts = prefixes(rel);
  std::unique_lock lock(mu);
  auto clash = [&] {
    for (const auto& p : parts)
      if (auto it = spellings.find(pathutil::SimpleFold(p)); it != spellings.end() && it->second.first != p)
        return true;
    return false;
  };
  while (clash()) changed.wait(lock);
  for (const auto& p : parts) {
    auto& [spelling, users] = spellings[pathutil::SimpleFold(p)];
    spelling = p;
    ++users;
  }
}

void syncRun::releaseSpelling(const std::string& rel) {
  {
    std::lock_guard lock(mu);
    for (const auto& p : prefixes(rel))
      if (auto it = spellings.find(pathutil::SimpleFold(p)); it != spellings.end() && --it->second.second == 0)
        spellings.erase(it);
  }
  // Wakes all waiters because those for transfer room use the same condition; a single wake-up
  // could reach the wrong one.
  changed.notify_all();
}

// Wraps a fetch so that it waits for a free transfer and for memory, and takes one request from
// the pass's budget. What it took is given back whether the transfer succeeds or fails.
FetchFn syncRun::limitedFetch(FetchFn inner) {
  return [this, inner = std::move(inner)](const base::Context& c, const std::vector<block::BlockInfo>& blocks,
                                          const ReceiveFn& rx) -> base::Status {
    // A transfer holds up to five blocks in memory at a time (two read ahead
    // and hashing, one being checked, two queued for writing), so large blocks
    // take more of the budget.
    int64_t largest = 0;
    for (const auto& b : blocks) largest = std::max(largest, b.Size);
    // Capped at the whole budget: with 64 MB allowed, 16 MB blocks would weigh 80 MB and could
    // never start. Capped to 64, the transfer runs once nothing else holds memory.
    const int64_t weight = std::min(limits.transferBytes, 5 * largest);
    {
      std::unique_lock lock(mu);
      while (transfersOpen >= limits.transfers || transferBytesHeld + weight > limits.transferBytes) {
        if (c.Done()) return base::Fail(c.Err());
        // The timeout lets the loop notice a stopped context, which does not signal this
        // condition.
        changed.wait_for(lock, std::chrono::milliseconds(50));
      }
      // Fetches already under way when the budget ran out ask nothing either.
      if (requestsSpent()) return base::Fail(Postponed());
      ++requested;
      ++transfersOpen;
      transferBytesHeld += weight;
    }
    auto s = inner(c, blocks, rx);
    {
      std::lock_guard lock(mu);
      --transfersOpen;
      transferBytesHeld -= weight;
    }
    changed.notify_all();
    return s;
  };
}

// Like limitedFetch, but a delta takes no transfer slot: it uses memory and one request. A 4 MB
// block weighs 12 MB, again capped at the budget.
DeltaFn syncRun::limitedDelta(DeltaFn inner) {
  return [this, inner = std::move(inner)](const base::Context& c, const block::BlockInfo& want,
                                          std::string_view have) -> base::Result<std::string> {
    // The base held by the caller, the instructions and the rebuilt block.
    const int64_t weight = std::min(limits.transferBytes, 3 * want.Size);
    {
      std::unique_lock lock(mu);
      while (transferBytesHeld + weight > limits.transferBytes) {
        if (c.Done()) return base::Fail(c.Err());
        changed.wait_for(lock, std::chrono::milliseconds(50));
      }
      if (requestsSpent()) return base::Fail(Postponed());
      ++requested;
      transferBytesHeld += weight;
    }
    auto r = inner(c, want, have);
    {
      std::lock_guard lock(mu);
      transferBytesHeld -= weight;
    }
    changed.notify_all();
    return r;
  };
}

// Works off the fetches in list order on several threads and returns when their rows are settled
// as well. `release` is called for a fetch that has ended or was left over when the requests ran
// out, not for those an abort leaves behind.
void syncRun::runFetches(const std::vector<const sync::Action*>& fetches,
                         const std::function<void(size_t i)>& release) {
  {
    std::vector<uint64_t> keys;
    for (const auto* a : fetches)
      for (const auto& b : a->Remote.Blocks) keys.push_back(contentKey(b.Hash, b.Size));
    std::sort(keys.begin(), keys.end());
    // The same block twice in one file counts too, so it goes into the cache as well.
    blocksWantedTwice = repeatedKeys(keys);
  }
  // Asking the store per fetch reads the folder's rows each time; for many
  // fetches one listing serves them all. The sources are only candidates: every
  // block taken from one is checked against its hash.
  if (fetches.size() > kListContentAbove) {
    std::vector<uint64_t> wanted;
    for (const auto* a : fetches)
      if (a->Remote.Size > 0 && !a->Remote.BlockHash.empty())
        wanted.push_back(contentKey(a->Remote.BlockHash, a->Remote.Size));
    std::sort(wanted.begin(), wanted.end());
    wantedTwice = repeatedKeys(wanted);
    // If the listing fails, byContent stays unset and copySources asks the store for each fetch
    // instead.
    if (auto rows = folder.ListActiveFiles()) {
      byContent.emplace();
      for (const auto& m : *rows)
        if (!m.IsDir && !m.BlockHash.empty() &&
            std::binary_search(wanted.begin(), wanted.end(), contentKey(m.BlockHash, m.Size)))
          (*byContent)[{m.BlockHash, m.Size}].emplace_back(m.ID, m.Path);
      // Sorted by row ID, so copySources, which stops at two, gets the lowest IDs first.
      for (auto& [k, v] : *byContent) std::sort(v.begin(), v.end());
    }
  }
  std::optional<smallFiles> batched;
  if (hooks.batch) {
    std::vector<smallFile> plan;
    for (const auto* a : fetches) {
      const auto& r = a->Remote;
      // Takes files whose single block is the whole content, from 1 byte up to kSmallFileSize; the
      // rest go through their own transfer.
      if (r.Blocks.size() != 1 || r.Size < 1 || r.Size > kSmallFileSize || r.Blocks[0].Size != r.Size) continue;
      batchPos.emplace(a, plan.size());
      plan.push_back(smallFile{r.Path, r.Blocks[0]});
    }
    if (plan.size() > 1) {
      // A batch is one request of the pass's budget.
      BatchFn counted = [this, inner = hooks.batch](const base::Context& c, const std::vector<smallFile>& files,
                                                    const ReceiveFn& got) -> base::Status {
        {
          std::lock_guard lock(mu);
          if (requestsSpent()) return base::Fail(Postponed());
          ++requested;
        }
        return inner(c, files, got);
      };
      batched.emplace(ctx, std::move(counted), std::move(plan));
      batches = &*batched;
    } else {
      // One small file alone gains nothing from a batch. Clearing the positions lets it be fetched
      // like the others.
      batchPos.clear();
    }
  }
  // Guards next and stop. Workers take mu while holding it, so code that holds mu must not lock
  // qmu.
  std::mutex qmu;
  size_t next = 0;
  bool stop = false;
  std::atomic<size_t> done{0};
  auto worker = [&] {
    for (;;) {
      const sync::Action* a = nullptr;
      size_t i = 0;
      {
        std::lock_guard lock(qmu);
        if (stop || next == fetches.size()) return;
        if (std::string why = hooks.abortReason ? hooks.abortReason() : ""; !why.empty()) {
          stop = true;
          std::lock_guard l(mu);
          aborted = why;
          return;
        }
        bool spent;
        {
          std::lock_guard l(mu);
          spent = requestsSpent();
          // With 100 fetches and next at 40, the 60 not yet begun are counted as postponed in one
          // go. Those under way report for themselves.
          if (spent) postponed += static_cast<int>(fetches.size() - next);
        }
        if (spent) {
          // the rest waits for the next pass, untouched
          folder.AddProgress(static_cast<int>(fetches.size() - next), 0);
          for (size_t k = next; k < fetches.size(); ++k) release(k);
          next = fetches.size();
          stop = true;
          return;
        }
        i = next++;
        a = fetches[i];
      }
      // done may free the action before fetch returns
      const std::string rel = a->Remote.Path;
      holdSpelling(rel);
      fetch(*a, [this, a, i, &release](const base::Status& s) {
        // finish reads the action, so it comes before release, which frees it.
        finish(*a, s);
        release(i);
        folder.AddProgress(1, 0);
      });
      // The spelling is held while the file is put in place; the row's commit may still be
      // outstanding.
      releaseSpelling(rel);
      // Many small files leave freed memory spread over every worker's heap;
      // hand it back now and then rather than letting the peak grow with the
      // number of files.
      if (++done % kTrimEvery == 0) base::ReleaseFreeMemory();
    }
  };
  // Eight workers and three fetches give three threads. A setting of 0 counts as one, and without
  // fetches the caller's thread finds the list at its end and returns.
  const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(std::max(1, limits.workers)), fetches.size()));
  if (n <= 1) {
    worker();
  } else {
    base::WaitGroup wg;
    for (int i = 0; i < n; ++i) wg.Go(worker);
    wg.Wait();
  }
  // Cleared before the object it points to is destroyed; the workers, its users, have ended.
  batches = nullptr;
  batched.reset();
  batchPos.clear();
  {
    // rows a commit of another step took along are settled before the actions go
    std::unique_lock lock(mu);
    written.wait(lock, [this] { return !committing && writeQueue.empty(); });
  }
  // Empty once nothing is left to resume (errors ignored: it may hold partials).
  if (!fetches.empty()) (void)platform::RemoveDir(folderPath + "/" + std::string(kTempDirName));
}

}  // namespace velkaris::pull
