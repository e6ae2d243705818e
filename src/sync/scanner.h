// Brings the store's record of one folder in line with what is on disk: one call
// walks the tree once, records new and changed files and directories through the
// store's local writes (which bump the vector at this device's key) and marks
// vanished ones deleted. The only change it makes on disk is renaming a name that
// is not in composed form (NFC) to its composed form.
//
// Side by side with sync passes: paths a pass has claimed are left alone, files
// modified within the settle time are left for a later scan (unless their writer
// has closed them and no one has them open for writing), and every write names
// the row the scan read, so the store refuses it if a pass wrote meanwhile.
//
// Files are hashed on several threads, each file by one of them; what the scan
// writes, and in which order, is the same as if one thread had hashed them all.
//
// Threads: the scanner holds no lock; the caller must not scan one folder twice at
// once. Different folders may be scanned at the same time.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/fsinfo.h"

namespace velkaris::store {
class MetadataStore;
}
namespace velkaris::block {
class Manager;
}

namespace velkaris::sync {

// Answers whether a sync pass holds a claim on a path of a folder.
class ClaimChecker {
 public:
  virtual ~ClaimChecker() = default;
  virtual bool IsClaimed(const std::string& folderID, const std::string& relPath) = 0;
};

// Files the watcher saw closed after writing (or moved in), with how they
// looked just after. A file that still looks so and that no one has open for
// writing is complete: the scanner need not wait for it to settle. Entries are
// kept a short while, and only so many; a file without one waits as before.
class ClosedFiles {
 public:
  // A pull's renames into place are noted too: only so many, so a large
  // one costs little memory.
  static constexpr size_t kMaxEntries = 16384;
  static constexpr std::chrono::seconds kKeep{10};

  void Note(const std::string& folderID, const std::string& relPath, const platform::FileInfo& info);
  // Seen closed with this very size, modification time and identity.
  bool ClosedAs(const std::string& folderID, const std::string& relPath,
                const platform::FileInfo& info) const;
  void ForgetFolder(const std::string& folderID);

  // Rows keep whole seconds, so a file recorded within the second of its
  // modification time could be written again in that second at the same size
  // and look unchanged. Such a file is remembered as recorded until a scan sees
  // it unchanged after that second; false: no room, do not record it young.
  bool NoteRecorded(const std::string& folderID, const std::string& relPath,
                    const platform::FileInfo& info);
  // For a file whose row matches its size and second: false when it was
  // recorded young and differs now. turned: that second is over for good, so
  // a match needs remembering no longer.
  bool SameAsRecorded(const std::string& folderID, const std::string& relPath,
                      const platform::FileInfo& info, bool turned);
  bool AnyRecorded() const { return recordedCount.load() > 0; }

 private:
  struct Seen {
    platform::FileInfo info;
    std::chrono::steady_clock::time_point at;
  };
  mutable std::mutex mu;
  std::unordered_map<std::string, Seen> seen;  // folder ID, NUL, path
  std::unordered_map<std::string, platform::FileInfo> recorded;
  std::atomic<size_t> recordedCount{0};  // read without mu: most scans find none
};

struct ScanResult {
  std::string FolderID;
  int FilesNew = 0;      // files and directories recorded as new, re-created ones too
  int FilesUpdated = 0;  // files whose content changed
  int FilesDeleted = 0;  // entries marked deleted
  // Entries left alone that a later scan must look at again: claimed, still
  // settling, unreadable, changed while hashed, or refused by the store.
  int Pending = 0;
  std::vector<std::string> Problems;  // user-facing, at most 20
  std::chrono::nanoseconds Duration{0};
  // Read-only folders: the changes kept on this device after the scan. They
  // are not counted above: the index peers see does not change for them.
  int LocalChanges = 0;

  bool Changed() const { return FilesNew > 0 || FilesUpdated > 0 || FilesDeleted > 0; }
};

class Scanner {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  using DirReader =
      std::function<base::Result<std::vector<platform::DirEntry>>(const std::string& dir)>;

  static constexpr std::chrono::seconds kSettle{2};
  static constexpr size_t kMaxProblems = 20;
  // Found entries are written to the store in batches, one transaction each,
  // once this many are waiting or the oldest has waited this long (and always
  // before the scan judges missing rows).
  static constexpr size_t kBatchRows = 2048;
  static constexpr std::chrono::milliseconds kBatchAge{250};

  Scanner(store::MetadataStore* metaStore, const block::Manager* blockManager,
          std::string deviceKey);

  // One complete scan. An error only when the folder as a whole cannot be
  // scanned ("stat folder: ...", "not a directory: ...", "list existing files:
  // ...", "read folder: ..."); nothing has been written then. Per-entry failures
  // are counted, logged and reported as problems instead.
  base::Result<ScanResult> ScanFolder(const std::string& folderID, const std::string& root);
  // readOnly: the folder only receives. What differs on disk from its rows is
  // kept as local changes (store::LocalChange) instead; the rows stay the
  // versions last received, so nothing of it is offered to peers. A change
  // undone on disk is dropped.
  // cancel ends the walk at its next entry with a Kind::Cancelled error; rows
  // written before stay, and nothing is judged missing.
  base::Result<ScanResult> ScanFolder(const std::string& folderID, const std::string& root,
                                      bool readOnly, const base::Context& cancel = base::Context());

  // Set before scanning; not safe while a scan runs.
  void SetClaimChecker(ClaimChecker* checker) { claims = checker; }
  void SetClosedFiles(ClosedFiles* c) { closed = c; }
  // Threads that hash files during a scan; 1 hashes them on the scan's own.
  // The default is one per core, at most kMaxHashers.
  void SetHashers(int n) { hashers = n; }
  static constexpr int kMaxHashers = 8;
  // Zero turns the settle check off.
  void SetSettleTime(std::chrono::nanoseconds d) { settle = d; }
  // The time files' ages are measured against (tests move it on).
  void SetClock(WallClock c) { clock = std::move(c); }
  // Lists directories, with entry information, during the walk (tests inject
  // failures). The default is platform::ReadDir(dir, true).
  void SetDirReader(DirReader r) { readDir = std::move(r); }

 private:
  class Scan;

  store::MetadataStore* const metaStore;
  const block::Manager* const blockManager;
  const std::string device;
  ClaimChecker* claims = nullptr;
  ClosedFiles* closed = nullptr;
  int hashers = 0;
  std::chrono::nanoseconds settle = kSettle;
  WallClock clock;
  DirReader readDir;
};

// True when the listing holds, junk aside, at least one entry and nothing but
// hidden names, conflict copies and entries that are neither directories nor
// regular files: a directory that holds nothing worth syncing.
bool HoldsOnlyUnsynced(const std::vector<platform::DirEntry>& listing);

// The error an error wraps, or the error itself: the system's message without the
// step and path in front of it.
const base::Error& cause(const base::Error& err);

// A duration the way log lines show it: "850.2ms", "1m3.5s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace velkaris::sync
