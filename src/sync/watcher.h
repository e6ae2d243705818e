// Turns file-system change notifications for the synced folders into batches of
// events, handed over once the folders have been quiet for the debounce delay. The
// engine uses a batch only to learn which folders to rescan, so the watcher need
// not be exact: the periodic scan catches whatever it misses.
//
// Threads: AddFolder, RemoveFolder and Stop may be called from any thread. The
// callback runs on a timer task, never with a watcher lock held.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "platform/fsinfo.h"

namespace velkaris::base {
class Timer;
}
namespace velkaris::platform {
class DirWatcher;
}

namespace velkaris::sync {

enum class FileOp : int { Create = 0, Modify = 1, Delete = 2, Rename = 3, Close = 4 };

// "create", "modify", "delete", "rename", "close"; "unknown" for any other value.
std::string_view String(FileOp op);

struct FileEvent {
  std::string FolderID;
  std::string Path;     // relative to the folder root, "/" separators, NFC
  std::string AbsPath;  // as notified
  FileOp Op = FileOp::Create;
  // A regular file closed after writing, or moved in, as it looked just after;
  // none when a later event of the path came since.
  std::optional<platform::FileInfo> Closed;
};

using WatcherCallback = std::function<void(std::vector<FileEvent>)>;

class Watcher {
 public:
  static constexpr std::chrono::milliseconds kDebounce{500};
  // A burst of many thousand changes (a pull, an unpacked archive) ends in one
  // scan of each folder whatever its batch holds, so past this many pending
  // paths only a folder's first event is kept; the rest are left to its scan.
  static constexpr size_t kMaxPending = 10000;

  Watcher(WatcherCallback callback, std::unique_ptr<platform::DirWatcher> dirs,
          std::chrono::milliseconds debounce, size_t maxPending = kMaxPending);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Starts the event loop on its own thread.
  void Start();
  // Ends the loop and the notification service; pending events are dropped.
  base::Status Stop();

  // Watches every directory of the tree below root except hidden subtrees. Only a
  // root that cannot be watched is an error; other directories are logged.
  base::Status AddFolder(const std::string& folderID, const std::string& root);
  // Forgets the folder; events still arriving from its directories are ignored.
  base::Status RemoveFolder(const std::string& folderID);

 private:
  struct Folder {
    std::string root;   // as given, without trailing separators
    std::string watch;  // the root with links resolved: the prefix of notified paths
  };

  void loop();
  void handle(const std::string& absPath, unsigned ops);
  void watchTree(const std::string& dir);
  void flushPending();

  const WatcherCallback callback;
  const std::unique_ptr<platform::DirWatcher> dirs;
  const std::chrono::milliseconds debounceMs;
  const size_t maxPending;

  base::Mutex mu;
  std::map<std::string, Folder> folders GUARDED_BY(mu);

  base::Mutex pendingMu;
  std::map<std::string, FileEvent> pending GUARDED_BY(pendingMu);
  std::set<std::string> pendingFolders GUARDED_BY(pendingMu);
  int leftOut GUARDED_BY(pendingMu) = 0;
  std::unique_ptr<base::Timer> debounceTimer GUARDED_BY(pendingMu);
  bool stopped GUARDED_BY(pendingMu) = false;

  std::thread eventLoop;
};

// The platform's notification service with the standard debounce.
base::Result<std::unique_ptr<Watcher>> NewWatcher(WatcherCallback callback);

}  // namespace velkaris::sync
