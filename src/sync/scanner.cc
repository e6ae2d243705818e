// One scan, in short: a path on disk with no row, or whose row is a tombstone, is
// new; a live row whose size or whole-second modification time differ is hashed,
// and modified only if its hash (or kind) differs; a live row not on disk and not
// protected by the skipped list or a claim is deleted. A file whose size and time
// match its row is never opened.
//
// State of one Scan (discarded at its end):
//   rows     every stored row of the folder, in path order, read once at the start
//   byPath   path -> index into rows; seen[i] is set when rows[i]'s path is on disk
//   skipped  paths whose subtree this scan could not judge; nothing at or below
//            them is marked deleted, and their presence blocks ConfirmAll
//   ahead    found entries in walk order whose files may still be hashing on
//            the hashers; taken off the front once done, so the order in which
//            they reach the batch never depends on which hasher was faster
//   batch    found entries not yet written, in walk order (so a directory's row
//            still lands before its contents'); written in one transaction per
//            batch, each entry judged alone, and always before recordMissing
//   readOnly  the folder only receives: nothing is written to its rows (but the
//            forgetting of unconfirmed ones); what differs goes to its local
//            changes instead. kept holds those stored before the scan, visited
//            the paths this scan judged or had to leave, and every kept change
//            of a path neither visited nor skipped is gone from disk and dropped.
#include "sync/scanner.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/log.h"
#include "block/block.h"
#include "folderid/folderid.h"
#include "pathutil/pathutil.h"
#include "platform/fswatch.h"
#include "store/store.h"

namespace velkaris::sync {

namespace {

using platform::DirEntry;
using platform::FileInfo;
using platform::FileKind;

std::chrono::system_clock::time_point modTime(const FileInfo& fi) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(fi.mtimeSec) + std::chrono::nanoseconds(fi.mtimeNsec)));
}

// value / 10^prec with the fraction's trailing zeros (and a bare dot) dropped.
std::string fraction(uint64_t value, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; i++) scale *= 10;
  std::string out = std::to_string(value / scale);
  uint64_t frac = value % scale;
  if (frac == 0) return out;
  std::string digits = std::to_string(frac);
  digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

// One file to hash, and what came of it.
struct HashJob {
  std::string abs;
  platform::FileInfo info;  // as the walk saw it
  std::optional<base::Result<block::FileBlocks>> split;
  std::optional<base::Result<FileInfo>> after;  // looked at again once hashed
  std::atomic<bool> done{false};

  void run(const block::Manager& m) {
    split = m.SplitFile(abs);
    if (*split) after = platform::Stat(abs, false);
    done.store(true);
  }
};

// Large files read through a buffer of a whole block and hash on two helper
// tasks of their own, so only a few are split at once.
constexpr int kMaxLargeAtOnce = 2;
constexpr int64_t kLarge = 1 << 20;

// A fixed set of threads hashing jobs in any order; the scan takes the results
// in its own order.
class Hashers {
 public:
  Hashers(const block::Manager& m, int n) : manager(m) {
    for (int i = 0; i < n; i++) threads.emplace_back([this] { work(); });
  }
  ~Hashers() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    wake.notify_all();
    for (auto& t : threads) t.join();
  }

  // Handed over in groups: a wake-up per file would cost about what hashing
  // a small file does.
  void Submit(std::vector<std::shared_ptr<HashJob>>& jobs) {
    if (jobs.empty()) return;
    int wakeups;
    {
      std::lock_guard lock(mu);
      for (auto& j : jobs) (j->info.size >= kLarge ? large : small).push_back(std::move(j));
      wakeups = std::min<int>(idle, static_cast<int>(jobs.size()));
    }
    jobs.clear();
    if (wakeups >= idleWakeAll())
      wake.notify_all();
    else
      for (int i = 0; i < wakeups; i++) wake.notify_one();
  }

  void Wait(const HashJob& j) {
    if (j.done.load()) return;
    std::unique_lock lock(mu);
    waiters++;
    finished.wait(lock, [&] { return j.done.load(); });
    waiters--;
  }

 private:
  int idleWakeAll() const { return static_cast<int>(threads.size()) / 2 + 1; }

  void work() {
    std::unique_lock lock(mu);
    for (;;) {
      idle++;
      wake.wait(lock, [&] {
        return stop || !small.empty() || (!large.empty() && largeRunning < kMaxLargeAtOnce);
      });
      idle--;
      if (stop) return;
      std::shared_ptr<HashJob> j;
      bool isLarge = !large.empty() && largeRunning < kMaxLargeAtOnce;
      if (isLarge) {
        j = std::move(large.front());
        large.pop_front();
        largeRunning++;
      } else {
        j = std::move(small.front());
        small.pop_front();
      }
      lock.unlock();
      j->run(manager);  // the scan reads the job only once it is done
      // done is set before waiters is read, and the scan counts itself a
      // waiter before it reads done: one of the two sees the other.
      if (waiters.load() > 0) {
        lock.lock();
        finished.notify_all();
      } else {
        lock.lock();
      }
      if (isLarge) {
        largeRunning--;
        if (!large.empty()) wake.notify_one();
      }
    }
  }

  const block::Manager& manager;
  std::mutex mu;
  std::condition_variable wake, finished;
  std::deque<std::shared_ptr<HashJob>> small, large;
  int largeRunning = 0;
  int idle = 0;
  std::atomic<int> waiters{0};
  bool stop = false;
  std::vector<std::thread> threads;
};

int defaultHashers() {
  unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp<unsigned>(n, 1, Scanner::kMaxHashers));
}

std::string closedKey(const std::string& folderID, const std::string& relPath) {
  std::string key = folderID;
  key += '\0';
  key += relPath;
  return key;
}

}  // namespace

void ClosedFiles::Note(const std::string& folderID, const std::string& relPath,
                       const platform::FileInfo& info) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu);
  if (seen.size() >= kMaxEntries)
    std::erase_if(seen, [&](const auto& kv) { return now - kv.second.at > kKeep; });
  std::string key = closedKey(folderID, relPath);
  // Full of fresh entries (a burst): the rest wait out the settle time.
  if (seen.size() >= kMaxEntries && !seen.contains(key)) return;
  seen.insert_or_assign(std::move(key), Seen{info, now});
}

bool ClosedFiles::ClosedAs(const std::string& folderID, const std::string& relPath,
                           const platform::FileInfo& info) const {
  std::lock_guard lock(mu);
  auto it = seen.find(closedKey(folderID, relPath));
  if (it == seen.end()) return false;
  const FileInfo& c = it->second.info;
  return c.kind == FileKind::Regular && c.SameFile(info) && c.size == info.size &&
         c.SameModTime(info);
}

void ClosedFiles::ForgetFolder(const std::string& folderID) {
  std::string prefix = closedKey(folderID, "");
  std::lock_guard lock(mu);
  std::erase_if(seen, [&](const auto& kv) { return kv.first.starts_with(prefix); });
  std::erase_if(recorded, [&](const auto& kv) { return kv.first.starts_with(prefix); });
  recordedCount = recorded.size();
}

bool ClosedFiles::NoteRecorded(const std::string& folderID, const std::string& relPath,
                               const platform::FileInfo& info) {
  std::string key = closedKey(folderID, relPath);
  std::lock_guard lock(mu);
  if (recorded.size() >= kMaxEntries && !recorded.contains(key)) return false;
  recorded.insert_or_assign(std::move(key), info);
  recordedCount = recorded.size();
  return true;
}

bool ClosedFiles::SameAsRecorded(const std::string& folderID, const std::string& relPath,
                                 const platform::FileInfo& info, bool turned) {
  std::lock_guard lock(mu);
  auto it = recorded.find(closedKey(folderID, relPath));
  if (it == recorded.end()) return true;
  const FileInfo& r = it->second;
  bool same = r.SameFile(info) && r.size == info.size && r.SameModTime(info);
  if (!same || turned) {
    recorded.erase(it);
    recordedCount = recorded.size();
  }
  return same;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + fraction(u, 3) + "\xc2\xb5s";
  if (u < 1000000000) return sign + fraction(u, 6) + "ms";
  uint64_t secs = u / 1000000000;
  std::string out = fraction((secs % 60) * 1000000000 + u % 1000000000, 9) + "s";
  uint64_t mins = secs / 60;
  if (mins > 0) {
    out = std::to_string(mins % 60) + "m" + out;
    if (mins / 60 > 0) out = std::to_string(mins / 60) + "h" + out;
  }
  return sign + out;
}

const base::Error& cause(const base::Error& err) {
  const base::Error* inner = err.Cause();
  return inner ? *inner : err;
}

bool HoldsOnlyUnsynced(const std::vector<DirEntry>& listing) {
  bool any = false;
  for (const auto& e : listing) {
    if (pathutil::IsJunk(e.Name)) continue;
    any = true;
    bool unsynced = pathutil::IsHidden(e.Name) || pathutil::IsConflictFile(e.Name) ||
                    (e.Kind != FileKind::Directory && e.Kind != FileKind::Regular);
    if (!unsynced) return false;
  }
  return any;
}

Scanner::Scanner(store::MetadataStore* m, const block::Manager* b, std::string deviceKey)
    : metaStore(m), blockManager(b), device(std::move(deviceKey)) {}

class Scanner::Scan {
 public:
  Scan(Scanner& s, const std::string& folderID, const std::string& root, bool readOnly,
       const base::Context& cancel)
      : sc(s), folderID(folderID), root(root), readOnly(readOnly), cancel(cancel) {
    result.FolderID = folderID;
  }
  // A cancelled scan too returns only once its last batch is written: no row
  // is written after it.
  ~Scan() { stopWriter(); }

  base::Result<ScanResult> Run() {
    auto start = std::chrono::steady_clock::now();
    auto rootInfo = platform::Stat(root, true);
    if (!rootInfo) return base::Fail(rootInfo.error().Wrap("stat folder"));
    if (rootInfo->kind != FileKind::Directory) return base::Fail("not a directory: " + root);

    auto listed = sc.metaStore->ListFileStates(folderID);
    if (!listed) return base::Fail(listed.error().Wrap("list existing files"));
    rows = std::move(*listed);
    byPath.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); i++) byPath.emplace(rows[i].Path, i);
    seen.assign(rows.size(), false);
    if (readOnly) {
      auto changes = sc.metaStore->ListLocalChanges(folderID, true);
      if (!changes) return base::Fail(changes.error().Wrap("list existing files"));
      for (auto& c : *changes) {
        std::string path = c.Path;
        kept.emplace(std::move(path), std::move(c));
      }
    }

    auto listing = list(root);
    if (!listing) return base::Fail(listing.error().Wrap("read folder"));

    walk("", root, *listing);
    // A walk cut short has not seen the rest of the tree: judging rows missing
    // now would delete them.
    if (cancelled) return base::Fail(base::Error::New("scan cancelled", base::Kind::Cancelled));
    drain(true);
    flush();
    finishWrites();  // ConfirmAll must see the refused entries counted pending
    recordMissing();
    if (readOnly) storeLocalChanges();

    if (skipped.empty() && result.Pending == 0) {
      if (auto s = sc.metaStore->ConfirmAll(folderID); !s)
        base::Logf("[SCANNER] %s: confirming index: %s", folderid::Tag(folderID).c_str(),
                   s.error().Text().c_str());
    }

    result.Duration = std::chrono::steady_clock::now() - start;
    if (result.Changed() || result.Pending > 0 || !result.Problems.empty()) {
      base::Logf("[SCANNER] folder=%s new=%d updated=%d deleted=%d pending=%d problems=%d elapsed=%s",
                 folderid::Tag(folderID).c_str(), result.FilesNew, result.FilesUpdated,
                 result.FilesDeleted, result.Pending, static_cast<int>(result.Problems.size()),
                 FormatDuration(result.Duration).c_str());
    }
    return std::move(result);
  }

 private:
  base::Result<std::vector<DirEntry>> list(const std::string& dir) {
    return sc.readDir ? sc.readDir(dir) : platform::ReadDir(dir, true);
  }

  std::chrono::system_clock::time_point now() const {
    return sc.clock ? sc.clock() : std::chrono::system_clock::now();
  }

  const store::FileState* row(const std::string& rel) const {
    auto it = byPath.find(rel);
    return it == byPath.end() ? nullptr : &rows[it->second];
  }

  // The whole stored row a write is based on, read again now; only the state
  // the listing showed will do, else the path waits for the next scan (the
  // write would have been refused as stale anyway). False: leave the path.
  bool prevOf(const store::FileState* r, std::optional<store::FileMetadata>& prev) {
    prev.reset();
    if (!r) return true;
    auto got = sc.metaStore->GetFile(folderID, r->Path);
    if (!got) {
      failed(r->Path, got.error());
      return false;
    }
    if (!*got || store::StateFingerprint(**got) != r->Fingerprint) {
      result.Pending++;
      return false;
    }
    prev = std::move(*got);
    return true;
  }

  void problem(std::string text) {
    if (result.Problems.size() < kMaxProblems) result.Problems.push_back(std::move(text));
  }

  void walk(const std::string& relDir, const std::string& absDir,
            const std::vector<DirEntry>& listing) {
    for (const auto& entry : listing) {
      if (cancelled || (cancelled = cancel.Done())) return;
      if (!batch.empty() && std::chrono::steady_clock::now() - batchStart >= kBatchAge) {
        drain(false);
        flush();
      }
      const std::string& name = entry.Name;
      if (pathutil::IsHidden(name) || pathutil::IsConflictFile(name)) continue;
      std::string abs = absDir + "/" + name;
      if (entry.StatErrno != 0) {
        // Entries that vanished are not listed; a failure to read one (no search
        // permission, say) says nothing about whether it still exists.
        skipped.push_back(pathutil::Join({relDir, pathutil::NFC(name)}));
        continue;
      }
      const FileInfo* info = &entry.Info;
      if (info->kind != FileKind::Directory && info->kind != FileKind::Regular) continue;

      std::string composed;
      if (!composedName(relDir, absDir, name, *info, composed, abs)) continue;
      std::string rel = relDir.empty() ? composed : relDir + "/" + composed;
      if (auto it = byPath.find(rel); it != byPath.end()) seen[it->second] = true;

      if (sc.claims && sc.claims->IsClaimed(folderID, rel)) {
        result.Pending++;
        visited.insert(rel);
        if (info->kind == FileKind::Directory) skipped.push_back(rel);
        continue;
      }

      if (info->kind == FileKind::Directory) {
        auto sub = list(abs);
        if (!sub) {
          base::Logf("[SCANNER] %s: cannot read directory: %s", rel.c_str(),
                     sub.error().Text().c_str());
          skipped.push_back(rel);
          problem(base::Sprintf("%s: klasör okunamıyor (%s)", rel.c_str(),
                                cause(sub.error()).Text().c_str()));
          continue;
        }
        directory(rel, composed, *info, *sub);
        walk(rel, abs, *sub);
      } else {
        file(rel, composed, abs, *info);
      }
    }
  }

  // Decides the name the entry is recorded under, renaming it on disk to its
  // composed form when needed. False: leave the entry out of this scan.
  bool composedName(const std::string& relDir, const std::string& absDir, const std::string& name,
                    const FileInfo& info, std::string& composed, std::string& abs) {
    composed = pathutil::NFC(name);
    if (composed == name) return true;
    std::string target = absDir + "/" + composed;
    auto existing = platform::Stat(target, false);
    if (existing && existing->SameFile(info)) {  // the file system folds both spellings
      abs = target;
      return true;
    }
    std::string joined = pathutil::Join({relDir, composed});
    if (!existing) {
      // Never replace: a file of the composed name may appear at the last moment.
      auto renamed = platform::RenameNoReplace(abs, target);
      if (renamed) {
        abs = target;
        return true;
      }
      std::string oldRel = relDir.empty() ? name : relDir + "/" + name;
      base::Logf("[SCANNER] %s: cannot rename to composed form: %s", oldRel.c_str(),
                 renamed.error().Text().c_str());
      skipped.push_back(joined);
      problem(base::Sprintf("%s: dosya adı düzeltilemedi (%s)", joined.c_str(),
                            cause(renamed.error()).Text().c_str()));
      return false;
    }
    problem(base::Sprintf("%s: aynı adın iki farklı Unicode yazımı var, biri eşitlenmiyor",
                          joined.c_str()));
    return false;
  }

  void directory(const std::string& rel, const std::string& name, const FileInfo& info,
                 const std::vector<DirEntry>& listing) {
    const store::FileState* listed = row(rel);
    if (readOnly) return localDirectory(rel, info, listing, listed);
    if (listed && !listed->Deleted && listed->IsDir) return;
    // Peers deleted it, but it could not be removed because it holds things that
    // never sync: bringing it back would undo their deletion for nothing.
    if (listed && listed->Deleted && HoldsOnlyUnsynced(listing)) return;
    std::optional<store::FileMetadata> prev;
    if (!prevOf(listed, prev)) return;

    store::FileMetadata entry;
    entry.FolderID = folderID;
    entry.Path = rel;
    entry.Name = name;
    entry.ModTime = info.mtimeSec;
    entry.IsDir = true;
    push({std::move(entry), std::move(prev), listed, nullptr});
  }

  void file(const std::string& rel, const std::string& name, const std::string& abs,
            const FileInfo& info) {
    const store::FileState* listed = row(rel);
    const bool asListed = listed && !listed->Deleted && !listed->IsDir &&
                          listed->Size == info.size && listed->ModTime == info.mtimeSec &&
                          sameAsRecorded(rel, info);
    if (readOnly && asListed) return unchangedHere(rel);
    if (asListed) return;
    if (readOnly) {
      // Already judged at this size and time: no need to hash it again.
      auto k = kept.find(rel);
      if (k != kept.end() && !k->second.IsDir && k->second.Kind != store::kChangeDeleted &&
          k->second.Size == info.size && k->second.ModTime == info.mtimeSec &&
          sameAsRecorded(rel, info)) {
        visited.insert(rel);
        return;
      }
    }

    if (sc.settle > std::chrono::nanoseconds::zero()) {
      auto age = now() - modTime(info);
      if (age > -sc.settle && age < sc.settle) {
        if (!closedAndQuiet(rel, abs, info) ||
            (young(info) && !sc.closed->NoteRecorded(folderID, rel, info))) {
          result.Pending++;
          visited.insert(rel);
          settling.insert({info.size, info.mtimeSec});
          return;
        }
      }
    }

    std::optional<store::FileMetadata> prev;
    if (!readOnly && !prevOf(listed, prev)) return;

    store::FileMetadata entry;
    entry.FolderID = folderID;
    entry.Path = rel;
    entry.Name = name;
    entry.Size = info.size;
    entry.ModTime = info.mtimeSec;
    std::shared_ptr<HashJob> job;
    if (info.size > 0) {
      job = std::make_shared<HashJob>();
      job->abs = abs;
      job->info = info;
      if (info.size >= kThreadedMin && pool()) {
        toHash.push_back(job);
        if (toHash.size() >= kHandOver) hashers->Submit(toHash);
      } else {
        job->run(*sc.blockManager);
      }
    }
    push({std::move(entry), std::move(prev), listed, std::move(job)});
  }

  // Written and closed by its writer, unchanged since, and open for writing
  // nowhere: complete, however young. Anything else, or a file system that
  // cannot tell, waits out the settle time.
  bool closedAndQuiet(const std::string& rel, const std::string& abs, const FileInfo& info) {
    if (!sc.closed || !sc.closed->ClosedAs(folderID, rel, info)) return false;
    return platform::OpenForWriting(abs) == false;
  }

  // Within the second of its modification time, or so close after it that a
  // write now could still be stamped with it (file times come from a clock
  // that lags by up to a tick).
  bool young(const FileInfo& info) const {
    auto t = std::chrono::duration_cast<std::chrono::seconds>(
        (now() - std::chrono::milliseconds(50)).time_since_epoch());
    return info.mtimeSec >= t.count();
  }

  bool sameAsRecorded(const std::string& rel, const FileInfo& info) {
    if (!sc.closed || !sc.closed->AnyRecorded()) return true;
    return sc.closed->SameAsRecorded(folderID, rel, info, !young(info));
  }

  Hashers* pool() {
    if (!hashersChosen) {
      hashersChosen = true;
      int n = sc.hashers > 0 ? sc.hashers : defaultHashers();
      if (n > 1) hashers = std::make_unique<Hashers>(*sc.blockManager, n);
    }
    return hashers.get();
  }

  // An entry found by the walk, its file maybe still being hashed.
  struct Ahead {
    store::FileMetadata entry;
    std::optional<store::FileMetadata> prev;
    const store::FileState* listed;
    std::shared_ptr<HashJob> job;  // none: nothing to hash
  };
  // Entries waiting on their hashes, at most this many, while the walk goes on;
  // past it the walk waits until half of them are through.
  static constexpr size_t kMaxAhead = 4096;
  static constexpr size_t kHandOver = 32;  // files handed to the hashers at once
  // Smaller files are hashed here: reading them costs about what handing them
  // over does, and the store's writing thread, not hashing, sets the pace.
  static constexpr int64_t kThreadedMin = 16 * 1024;

  void push(Ahead a) {
    ahead.push_back(std::move(a));
    drain(false);
  }

  // Passes on the entries at the front whose hashes are done; all: waits for
  // every one.
  void drain(bool all) {
    bool wait = all || ahead.size() > kMaxAhead;
    while (!ahead.empty()) {
      Ahead& front = ahead.front();
      if (front.job && !front.job->done.load()) {
        if (!wait) return;
        hashers->Submit(toHash);  // never wait on a file not handed over
        hashers->Wait(*front.job);
        if (!all && ahead.size() <= kMaxAhead / 2) wait = false;
      }
      Ahead a = std::move(front);
      ahead.pop_front();
      found(std::move(a));
    }
  }

  void found(Ahead a) {
    store::FileMetadata& entry = a.entry;
    const std::string& rel = entry.Path;
    std::vector<store::FileBlock> blocks;
    if (a.job) {
      const FileInfo& info = a.job->info;
      auto& split = *a.job->split;
      if (!split) {
        base::Logf("[SCANNER] %s: cannot read: %s", rel.c_str(), split.error().Text().c_str());
        result.Pending++;
        visited.insert(rel);
        return;
      }
      // Written while being read: hash it again once it has settled.
      const auto& after = *a.job->after;
      if (!after || after->size != info.size || !after->SameModTime(info) ||
          split->Hashed != info.size) {
        result.Pending++;
        visited.insert(rel);
        return;
      }
      entry.BlockHash = std::move(split->FileHash);
      blocks.reserve(split->Blocks.size());
      for (auto& b : split->Blocks)
        blocks.push_back({.BlockIndex = b.Index, .Offset = b.Offset, .Size = b.Size,
                          .Hash = std::move(b.Hash)});
    }
    if (readOnly && !entry.IsDir) return localFile(entry, a.listed);
    enqueue(std::move(entry), std::move(blocks), std::move(a.prev));
  }

  // --- read-only folders: differences are kept here, rows stay as received

  void unchangedHere(const std::string& rel) {
    visited.insert(rel);
    if (kept.count(rel)) drop.push_back(rel);
  }

  // Stores the change unless the same one is stored already.
  void keepLocal(store::LocalChange c) {
    visited.insert(c.Path);
    auto k = kept.find(c.Path);
    if (k != kept.end() && k->second.Kind == c.Kind && k->second.IsDir == c.IsDir &&
        k->second.Size == c.Size && k->second.ModTime == c.ModTime &&
        k->second.BlockHash == c.BlockHash)
      return;
    if (c.Kind != store::kChangeTouched)
      base::Logf("[SCANNER] %s%s: %s here, kept on this device (read-only folder)", c.Path.c_str(),
                 c.IsDir ? "/" : "", c.Kind.c_str());
    put.push_back(std::move(c));
  }

  void localDirectory(const std::string& rel, const FileInfo& info,
                      const std::vector<DirEntry>& listing, const store::FileState* listed) {
    if (listed && !listed->Deleted && listed->IsDir) return unchangedHere(rel);
    if (listed && listed->Deleted && HoldsOnlyUnsynced(listing)) return unchangedHere(rel);
    std::string kind(listed && !listed->Deleted ? store::kChangeModified : store::kChangeCreated);
    // A directory's time moves with its contents; the change itself does not.
    auto k = kept.find(rel);
    if (k != kept.end() && k->second.IsDir && k->second.Kind == kind) {
      visited.insert(rel);
      return;
    }
    keepLocal({rel, std::move(kind), 0, info.mtimeSec, true, ""});
  }

  void localFile(const store::FileMetadata& entry, const store::FileState* listed) {
    const std::string& rel = entry.Path;
    store::LocalChange c{rel, std::string(store::kChangeCreated), entry.Size, entry.ModTime, false,
                         entry.BlockHash};
    if (listed && !listed->Deleted) {
      c.Kind = store::kChangeModified;
      if (!listed->IsDir) {
        auto got = sc.metaStore->GetFile(folderID, rel);
        if (!got) {
          failed(rel, got.error());
          visited.insert(rel);
          return;
        }
        // The bytes received, under another time: undone, or only touched.
        if (*got && !(*got)->Deleted && !(*got)->IsDir && (*got)->BlockHash == entry.BlockHash &&
            (*got)->Size == entry.Size)
          c.Kind = store::kChangeTouched;
      }
    }
    keepLocal(std::move(c));
  }

  // recordMissing's part for a read-only folder: the row stays, the deletion
  // is this device's own.
  void deletedHere(const store::FileState& r) {
    auto k = kept.find(r.Path);
    if (k != kept.end() && k->second.Kind == store::kChangeDeleted) {
      visited.insert(r.Path);
      return;
    }
    keepLocal({r.Path, std::string(store::kChangeDeleted), r.Size, r.ModTime, r.IsDir, ""});
  }

  void storeLocalChanges() {
    for (const auto& [path, c] : kept)
      if (!visited.count(path) && !isSkipped(path)) drop.push_back(path);
    if (auto s = sc.metaStore->UpdateLocalChanges(folderID, put, drop); !s) {
      base::Logf("[SCANNER] %s: keeping local changes: %s", folderid::Tag(folderID).c_str(),
                 s.error().Text().c_str());
      result.Pending++;
      for (const auto& [path, c] : kept)
        if (c.Kind != store::kChangeTouched) result.LocalChanges++;
      return;
    }
    for (const auto& p : drop) kept.erase(p);
    for (auto& c : put) {
      std::string path = c.Path;
      kept.insert_or_assign(std::move(path), std::move(c));
    }
    for (const auto& [path, c] : kept)
      if (c.Kind != store::kChangeTouched) result.LocalChanges++;
  }

  void enqueue(store::FileMetadata entry, std::vector<store::FileBlock> blocks,
               std::optional<store::FileMetadata> prev) {
    if (batch.empty()) batchStart = std::chrono::steady_clock::now();
    batch.push_back({std::move(entry), std::move(blocks), std::move(prev)});
    if (batch.size() >= kBatchRows || std::chrono::steady_clock::now() - batchStart >= kBatchAge)
      flush();
  }

  // Hands the batch to the writing thread, which writes one batch while the
  // walk and the hashers go on with the next: the same transactions in the
  // same order, no longer in the walk's way.
  void flush() {
    if (batch.empty()) return;
    std::unique_lock lock(writeMu);
    if (!writer.joinable()) writer = std::thread([this] { writeLoop(); });
    writeCv.wait(lock, [&] { return !writing; });
    writing = std::move(batch);
    batch.clear();
    writeCv.notify_all();
  }

  // Waits for the batch being written; its outcomes count from here on.
  void finishWrites() {
    std::unique_lock lock(writeMu);
    writeCv.wait(lock, [&] { return !writing; });
    result.FilesNew += written.FilesNew;
    result.FilesUpdated += written.FilesUpdated;
    result.Pending += written.Pending;
    written = {};
  }

  void stopWriter() {
    {
      std::unique_lock lock(writeMu);
      writeCv.wait(lock, [&] { return !writing; });
      writerStop = true;
      writeCv.notify_all();
    }
    if (writer.joinable()) writer.join();
  }

  void writeLoop() {
    std::unique_lock lock(writeMu);
    for (;;) {
      writeCv.wait(lock, [&] { return writerStop || writing; });
      if (!writing) return;
      std::vector<store::LocalWrite> b = std::move(*writing);
      lock.unlock();
      writeBatch(b);
      lock.lock();
      writing.reset();
      writeCv.notify_all();
    }
  }

  // On the writing thread: touches only `written` of the scan's state.
  void writeBatch(const std::vector<store::LocalWrite>& b) {
    auto outcomes = sc.metaStore->PutLocalBatch(b, sc.device);
    for (size_t i = 0; i < b.size(); i++) {
      const store::LocalWrite& w = b[i];
      const std::string& rel = w.Entry.Path;
      auto& put = outcomes[i];
      if (!put) {
        written.Pending++;
        // A sync pass got there first; the next scan sees what it wrote.
        if (!put.error().Is(base::Kind::IndexEntryChanged))
          base::Logf("[SCANNER] %s: updating index: %s", rel.c_str(), put.error().Text().c_str());
        continue;
      }
      if (w.Entry.IsDir) {
        base::Logf("[SCANNER] %s/: new directory", rel.c_str());
        written.FilesNew++;
        continue;
      }
      if (!*put) continue;  // same content: only the time or size record was refreshed
      auto size = static_cast<long long>(w.Entry.Size);
      if (!w.Prev || w.Prev->Deleted) {
        base::Logf("[SCANNER] %s: new file (%lld bytes)", rel.c_str(), size);
        written.FilesNew++;
      } else {
        base::Logf("[SCANNER] %s: modified (%lld bytes)", rel.c_str(), size);
        written.FilesUpdated++;
      }
    }
  }

  bool isSkipped(const std::string& path) const {
    for (const auto& s : skipped) {
      if (path.size() == s.size() && path == s) return true;
      if (path.size() > s.size() && path.compare(0, s.size(), s) == 0 && path[s.size()] == '/')
        return true;
    }
    return false;
  }

  void recordMissing() {
    for (size_t i = 0; i < rows.size(); i++) {
      const store::FileState& r = rows[i];
      if (r.Deleted || seen[i] || isSkipped(r.Path)) continue;
      if (sc.claims && sc.claims->IsClaimed(folderID, r.Path)) {
        result.Pending++;
        visited.insert(r.Path);
        continue;
      }
      // A file moved keeps its size and time: if it waits to settle under its
      // new name, its old name waits with it, so that peers learn of both in
      // one index and move their copy instead of deleting it.
      if (!r.IsDir && settling.contains({r.Size, r.ModTime})) {
        result.Pending++;
        visited.insert(r.Path);
        continue;
      }
      if (readOnly && !r.Unconfirmed) {
        deletedHere(r);
        continue;
      }
      std::optional<store::FileMetadata> prev;
      if (!prevOf(&r, prev)) continue;
      if (r.Unconfirmed) {
        // Carried over from before version vectors: peers never learnt of it as
        // ours, so its absence is no deletion to announce.
        if (auto s = sc.metaStore->Forget(folderID, r.Path, prev); !s) {
          failed(r.Path, s.error());
        } else {
          base::Logf("[SCANNER] %s: in the old index but not on disk, forgotten", r.Path.c_str());
        }
        continue;
      }
      if (auto s = sc.metaStore->DeleteLocal(folderID, r.Path, prev, sc.device); !s) {
        failed(r.Path, s.error());
      } else {
        base::Logf("[SCANNER] %s: deleted", r.Path.c_str());
        result.FilesDeleted++;
      }
    }
  }

  void failed(const std::string& rel, const base::Error& err) {
    result.Pending++;
    // A sync pass got there first; the next scan sees what it wrote.
    if (err.Is(base::Kind::IndexEntryChanged)) return;
    base::Logf("[SCANNER] %s: updating index: %s", rel.c_str(), err.Text().c_str());
  }

  Scanner& sc;
  const std::string& folderID;
  const std::string& root;
  const bool readOnly;
  const base::Context& cancel;
  bool cancelled = false;
  std::unordered_map<std::string, store::LocalChange> kept;
  std::unordered_set<std::string> visited;
  std::vector<store::LocalChange> put;
  std::vector<std::string> drop;
  std::vector<store::FileState> rows;
  std::unordered_map<std::string_view, size_t> byPath;
  std::vector<bool> seen;
  std::vector<std::string> skipped;
  std::set<std::pair<int64_t, int64_t>> settling;  // size and second of files left settling
  std::vector<store::LocalWrite> batch;
  std::chrono::steady_clock::time_point batchStart;
  std::mutex writeMu;
  std::condition_variable writeCv;
  std::optional<std::vector<store::LocalWrite>> writing;  // the batch being written
  bool writerStop = false;
  struct {
    int FilesNew = 0, FilesUpdated = 0, Pending = 0;
  } written;  // outcomes of the batches written so far, the writing thread's own
  std::thread writer;
  ScanResult result;
  std::deque<Ahead> ahead;
  std::vector<std::shared_ptr<HashJob>> toHash;  // not yet handed to the hashers
  bool hashersChosen = false;
  std::unique_ptr<Hashers> hashers;  // last: its threads end before anything above goes
};

base::Result<ScanResult> Scanner::ScanFolder(const std::string& folderID, const std::string& root) {
  return Scan(*this, folderID, root, false, base::Context()).Run();
}

base::Result<ScanResult> Scanner::ScanFolder(const std::string& folderID, const std::string& root,
                                             bool readOnly, const base::Context& cancel) {
  return Scan(*this, folderID, root, readOnly, cancel).Run();
}

}  // namespace velkaris::sync
