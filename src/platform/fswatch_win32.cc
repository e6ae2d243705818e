// ReadDirectoryChangesW backend: one directory handle per watched directory,
// not one recursive watch, so that it reports exactly what the inotify backend
// does (the sync watcher builds the trees), and all of them completing on one
// I/O completion port that Next waits on.
//
// Invariants (under mu): byDir holds the live watches by path; a watch leaves it
// when removed, but its buffer stays alive in `retired` until the cancelled read
// has completed, since the system writes into it until then.
#include <cerrno>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "base/mutex.h"
#include "platform/fswatch.h"
#include "platform/windows_util.h"

namespace velkaris::platform {
namespace {

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_SIZE |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_ATTRIBUTES |
                          FILE_NOTIFY_CHANGE_CREATION | FILE_NOTIFY_CHANGE_SECURITY;
// The system keeps a buffer of this size per watched directory, in memory it
// cannot page out, so it stays small; what does not fit is reported as lost
// and the watcher scans again.
constexpr DWORD kBufferSize = 16 * 1024;
constexpr ULONG_PTR kWakeKey = 0;

bool underDir(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (path[dir.size()] == '/' || path[dir.size()] == '\\');
}

struct watch {
  std::string dir;
  win::Handle h;
  OVERLAPPED ov{};
  alignas(DWORD) unsigned char buf[kBufferSize];
  bool reading = false;
};

class Win32Watcher final : public DirWatcher {
 public:
  explicit Win32Watcher(win::Handle port) : port(std::move(port)) {}
  ~Win32Watcher() override {
    Close();
    std::lock_guard lock(mu);
    for (auto& [dir, w] : byDir) retireLocked(std::move(w));
    byDir.clear();
    // Every cancelled read completes on the port; its buffer may go only then.
    while (!retired.empty()) {
      DWORD n = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* ov = nullptr;
      if (!::GetQueuedCompletionStatus(port.get(), &n, &key, &ov, 5000) && ov == nullptr) break;
      if (ov) retired.erase(reinterpret_cast<watch*>(key));
    }
  }

  base::Status Add(const std::string& dir) override {
    std::lock_guard lock(mu);
    if (closed) return base::Fail("watcher closed", base::Kind::Closed);
    if (byDir.contains(dir)) return base::Ok();
    auto w = std::make_unique<watch>();
    w->dir = dir;
    // Sharing everything: a watched directory can still be renamed and removed,
    // and its entries opened by anyone. A link is opened as itself.
    w->h.reset(::CreateFileW(win::FilePath(dir).c_str(), FILE_LIST_DIRECTORY,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!w->h.valid()) return base::Fail(win::LastError());
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (::GetFileInformationByHandleEx(w->h.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
      if (win::IsLink(tag.FileAttributes, tag.ReparseTag)) return base::Fail(base::Error::FromErrno(ELOOP));
      if (!(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return base::Fail(base::Error::FromErrno(ENOTDIR));
    }
    if (!::CreateIoCompletionPort(w->h.get(), port.get(), reinterpret_cast<ULONG_PTR>(w.get()), 0))
      return base::Fail(win::LastError("completion port"));
    if (auto s = readLocked(*w); !s) return s;
    byDir.emplace(dir, std::move(w));
    return base::Ok();
  }

  base::Status Remove(const std::string& dir) override {
    std::lock_guard lock(mu);
    auto it = byDir.find(dir);
    if (it == byDir.end()) return base::Fail("not watched: " + dir, base::Kind::NotFound);
    retireLocked(std::move(it->second));
    byDir.erase(it);
    return base::Ok();
  }

  std::optional<FsNotice> Next() override {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (closed) return std::nullopt;
        if (!queue.empty()) {
          FsNotice n = std::move(queue.front());
          queue.pop_front();
          return n;
        }
      }
      DWORD n = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* ov = nullptr;
      BOOL ok = ::GetQueuedCompletionStatus(port.get(), &n, &key, &ov, INFINITE);
      DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
      if (ov == nullptr) {
        if (key == kWakeKey && ok) continue;  // Close: the loop top answers none
        return FsNotice{.error = win::Fail(err, "wait for changes")};
      }
      completed(reinterpret_cast<watch*>(key), n, err);
    }
  }

  void Close() override {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    ::PostQueuedCompletionStatus(port.get(), 0, kWakeKey, nullptr);
  }

 private:
  base::Status readLocked(watch& w) REQUIRES(mu) {
    w.ov = OVERLAPPED{};
    if (!::ReadDirectoryChangesW(w.h.get(), w.buf, kBufferSize, FALSE, kFilter, nullptr, &w.ov, nullptr)) {
      w.reading = false;
      return base::Fail(win::LastError("watch"));
    }
    w.reading = true;
    return base::Ok();
  }

  void retireLocked(std::unique_ptr<watch> w) REQUIRES(mu) {
    if (!w->reading) return;
    ::CancelIoEx(w->h.get(), &w->ov);
    w->h.reset();
    watch* raw = w.get();
    retired.emplace(raw, std::move(w));
  }

  void completed(watch* key, DWORD n, DWORD err) {
    std::lock_guard lock(mu);
    if (auto it = retired.find(key); it != retired.end()) {
      retired.erase(it);
      return;
    }
    auto it = byDir.find(key->dir);
    if (it == byDir.end() || it->second.get() != key) return;
    watch& w = *key;
    w.reading = false;
    if (err == ERROR_ACCESS_DENIED || err == ERROR_DELETE_PENDING || err == ERROR_FILE_NOT_FOUND) {
      byDir.erase(it);  // the directory itself is gone
      return;
    }
    if (err == ERROR_NOTIFY_ENUM_DIR || (err == ERROR_SUCCESS && n == 0)) {
      // The system's buffer ran over and dropped what it held.
      queue.push_back({.error = base::Error::New("event queue overflowed, changes were lost")});
    } else if (err != ERROR_SUCCESS) {
      queue.push_back({.error = win::Fail(err, "read events " + w.dir)});
      byDir.erase(it);
      return;
    } else {
      parseLocked(w, n);
    }
    if (auto s = readLocked(w); !s) {
      queue.push_back({.error = s.error()});
      byDir.erase(key->dir);
    }
  }

  void parseLocked(const watch& w, DWORD n) REQUIRES(mu) {
    std::vector<std::string> gone;
    // The header without its one-character name array: a record with a
    // one-letter name is shorter than sizeof(FILE_NOTIFY_INFORMATION).
    constexpr DWORD kHeader = offsetof(FILE_NOTIFY_INFORMATION, FileName);
    for (DWORD off = 0; off + kHeader <= n;) {
      const auto* e = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(w.buf + off);
      if (off + kHeader + e->FileNameLength > n) break;
      std::string name = win::Narrow(std::wstring_view(e->FileName, e->FileNameLength / sizeof(wchar_t)));
      unsigned ops = 0;
      switch (e->Action) {
        case FILE_ACTION_ADDED: ops = kFsCreate; break;
        case FILE_ACTION_REMOVED: ops = kFsRemove; break;
        case FILE_ACTION_MODIFIED: ops = kFsWrite; break;
        case FILE_ACTION_RENAMED_OLD_NAME: ops = kFsRename; break;
        case FILE_ACTION_RENAMED_NEW_NAME: ops = kFsCreate | kFsMovedIn; break;
        default: break;
      }
      if (ops != 0 && !name.empty()) {
        std::string path = w.dir + "/" + name;
        // A watch follows its directory when it moves; the watcher adds it
        // again under the new name when that appears.
        if (ops & (kFsRename | kFsRemove)) gone.push_back(path);
        queue.push_back({.event = FsEvent{std::move(path), ops}});
      }
      if (e->NextEntryOffset == 0) break;
      off += e->NextEntryOffset;
    }
    for (const auto& dir : gone) dropTreeLocked(dir);
  }

  void dropTreeLocked(const std::string& dir) REQUIRES(mu) {
    for (auto it = byDir.begin(); it != byDir.end();) {
      if (it->first == dir || underDir(it->first, dir)) {
        // The watch whose completion is being handled is never below its own entry.
        retireLocked(std::move(it->second));
        it = byDir.erase(it);
      } else {
        ++it;
      }
    }
  }

  const win::Handle port;
  base::Mutex mu;
  bool closed GUARDED_BY(mu) = false;
  std::map<std::string, std::unique_ptr<watch>> byDir GUARDED_BY(mu);
  std::map<watch*, std::unique_ptr<watch>> retired GUARDED_BY(mu);
  std::deque<FsNotice> queue GUARDED_BY(mu);
};

}  // namespace

// Windows cannot tell without taking the file from its writer for a moment (an
// open that refuses to share writing makes the writer's next open fail), which
// no probe may do to a user's program: the caller waits out the settle time.
std::optional<bool> OpenForWriting(const std::string&) { return std::nullopt; }

base::Result<std::unique_ptr<DirWatcher>> NewDirWatcher() {
  win::Handle port(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
  if (!port.valid()) return base::Fail(win::LastError("completion port"));
  return std::make_unique<Win32Watcher>(std::move(port));
}

}  // namespace velkaris::platform
