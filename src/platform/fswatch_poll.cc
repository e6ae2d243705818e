// Polling backend: keeps the last listing of every watched directory and reports
// the differences each round. It cannot tell a rename from a removal, so a name
// that vanished is always a removal.
#ifndef _WIN32
#include <dirent.h>
#include <sys/stat.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fsinfo.h"
#include "platform/fswatch.h"

namespace velkaris::platform {
namespace {

#ifdef _WIN32
// Windows has no mode, owner or change time to compare; a listing by handle
// gives the rest in one pass.
struct stamp {
  int64_t tv_sec = 0, tv_nsec = 0;
};
struct EntryState {
  uint64_t ino = 0;
  unsigned mode = 0;  // the kind only
  int64_t size = 0;
  stamp mtime{};
  stamp ctime{};
  unsigned uid = 0;
  unsigned gid = 0;
};
bool isDirMode(unsigned mode) { return mode == static_cast<unsigned>(FileKind::Directory); }

bool sameTime(const stamp& a, const stamp& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

using Listing = std::map<std::string, EntryState>;

int listDir(const std::string& dir, Listing& out) {
  auto entries = ReadDir(dir, true);
  if (!entries) return entries.error().Errno() ? entries.error().Errno() : EIO;
  out.clear();
  for (const auto& e : *entries) {
    if (e.StatErrno != 0) continue;
    EntryState st;
    st.ino = e.Info.ino;
    st.mode = static_cast<unsigned>(e.Info.kind);
    st.size = e.Info.size;
    st.mtime = {e.Info.mtimeSec, e.Info.mtimeNsec};
    out[e.Name] = st;
  }
  return 0;
}

int statDir(const std::string& dir) {
  auto info = Stat(dir, false);
  if (!info) return info.error().Errno() ? info.error().Errno() : EIO;
  return info->kind == FileKind::Directory ? 0 : ENOTDIR;
}
#else
struct EntryState {
  ino_t ino = 0;
  mode_t mode = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  uid_t uid = 0;
  gid_t gid = 0;
};

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool isDirMode(mode_t mode) { return S_ISDIR(mode); }

using Listing = std::map<std::string, EntryState>;

// The listing of dir, or the errno that stopped it.
int listDir(const std::string& dir, Listing& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errno;
  out.clear();
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::lstat((dir + "/" + name).c_str(), &st) != 0) continue;  // gone meanwhile
    out[name] = {st.st_ino, st.st_mode, st.st_size, st.st_mtim, st.st_ctim, st.st_uid, st.st_gid};
  }
  ::closedir(d);
  return 0;
}

int statDir(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}
#endif

class PollWatcher final : public DirWatcher {
 public:
  explicit PollWatcher(std::chrono::milliseconds interval)
      : interval(interval), thread([this] { loop(); }) {}
  ~PollWatcher() override {
    Close();
    if (thread.joinable()) thread.join();
  }

  base::Status Add(const std::string& dir) override {
    if (int err = statDir(dir); err != 0) return base::Fail(base::Error::FromErrno(err));
    Listing listing;
    if (int err = listDir(dir, listing); err != 0) return base::Fail(base::Error::FromErrno(err));
    std::lock_guard lock(mu);
    if (closed) return base::Fail("watcher closed", base::Kind::Closed);
    if (!dirs.contains(dir)) dirs[dir] = std::move(listing);
    return base::Ok();
  }

  base::Status Remove(const std::string& dir) override {
    std::lock_guard lock(mu);
    if (dirs.erase(dir) == 0) return base::Fail("not watched: " + dir, base::Kind::NotFound);
    return base::Ok();
  }

  std::optional<FsNotice> Next() override {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return closed || !queue.empty(); });
    if (closed) return std::nullopt;
    FsNotice n = std::move(queue.front());
    queue.pop_front();
    return n;
  }

  void Close() override {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }

 private:
  void loop() {
    std::unique_lock lock(mu);
    while (!closed) {
      cv.wait_for(lock, interval, [&] { return closed; });
      if (closed) break;
      std::vector<std::string> names;
      for (const auto& [dir, listing] : dirs) names.push_back(dir);
      lock.unlock();
      for (const auto& dir : names) round(dir);
      lock.lock();
    }
  }

  // Listing outside the lock keeps Add and Next responsive during a slow round.
  void round(const std::string& dir) {
    Listing now;
    int err = listDir(dir, now);
    std::lock_guard lock(mu);
    auto it = dirs.find(dir);
    if (it == dirs.end()) return;  // removed meanwhile
    if (err == ENOENT || err == ENOTDIR) {
      dirs.erase(it);  // the directory went away: nothing left to watch
      return;
    }
    if (err != 0) {
      queue.push_back({.error = base::Error::FromErrno(err, "list " + dir)});
      cv.notify_all();
      return;
    }
    Listing& before = it->second;
    auto push = [&](const std::string& name, unsigned ops) {
      queue.push_back({.event = FsEvent{dir + "/" + name, ops}});
    };
    for (const auto& [name, st] : now) {
      auto old = before.find(name);
      if (old == before.end() || old->second.ino != st.ino) {
        push(name, kFsCreate);
      } else if (isDirMode(st.mode)) {
        // A directory's times and size move with its entries, which its own
        // watch reports; only its attributes are its own.
        if (old->second.mode != st.mode || old->second.uid != st.uid || old->second.gid != st.gid)
          push(name, kFsAttrib);
      } else if (old->second.size != st.size || !sameTime(old->second.mtime, st.mtime)) {
        push(name, kFsWrite);
      } else if (old->second.mode != st.mode || old->second.uid != st.uid ||
                 old->second.gid != st.gid || !sameTime(old->second.ctime, st.ctime)) {
        push(name, kFsAttrib);
      }
    }
    for (const auto& [name, st] : before)
      if (!now.contains(name)) push(name, kFsRemove);
    before = std::move(now);
    cv.notify_all();
  }

  const std::chrono::milliseconds interval;
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  std::map<std::string, Listing> dirs;
  std::deque<FsNotice> queue;
  std::thread thread;  // last: starts after, and stops before, the members it uses
};

}  // namespace

base::Result<std::unique_ptr<DirWatcher>> NewPollDirWatcher(std::chrono::milliseconds interval) {
  return std::make_unique<PollWatcher>(interval);
}

}  // namespace velkaris::platform
