// What every build has, with or without the updater: the record the page reads,
// the server base, the pending update and the restart.
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "base/json.h"
#include "base/log.h"
#include "config/defaults.h"
#include "platform/files.h"
#include "platform/process.h"
#include "updater/updater.h"

namespace velkaris::updater {

#if defined(__linux__)
// Lower case, because findAsset compares it with lower-cased asset names.
const char kOS[] = "linux";
#elif defined(_WIN32)
const char kOS[] = "windows";
#else
#error "name this operating system for release asset names"
#endif
#if defined(__x86_64__)
// Release names say amd64 and arm64 where the compiler's macros say x86_64 and aarch64. Together
// with kOS this gives names such as "velkaris_linux_amd64.zip".
const char kArch[] = "amd64";
#elif defined(__aarch64__)
const char kArch[] = "arm64";
#else
#error "name this architecture for release asset names"
#endif

std::string ToJSON(const UpdateInfo& info) {
  base::json::OrderedJson j;
  j["available"] = info.Available;
  j["current_version"] = info.CurrentVersion;
  j["latest_version"] = info.LatestVersion;
  j["release_notes"] = info.ReleaseNotes;
  j["download_url"] = info.DownloadURL;
  return base::json::Dump(j);
}

std::string BaseForSignalingURL(const std::string& signalingURL) {
  if (signalingURL.empty()) return config::kDefaultUpdateBase;
  std::string base = signalingURL;
  if (base.ends_with("/ws")) base.resize(base.size() - 3);
  if (size_t at = base.find("wss://"); at != std::string::npos) base.replace(at, 6, "https://");
  if (size_t at = base.find("ws://"); at != std::string::npos) base.replace(at, 5, "http://");
  return base;
}

Updater::Updater(Options opts) : options(std::move(opts)) {}

std::string Updater::PendingUpdate() const {
  std::lock_guard lock(mu);
  return pending;
}

void Updater::dropPending() {
  std::string old;
  {
    // The path is taken out under the lock and the file deleted after it, so PendingUpdate never
    // waits for the disk and no longer returns a path that is about to go.
    std::lock_guard lock(mu);
    old.swap(pending);
  }
  if (!old.empty()) ::unlink(old.c_str());
}

base::Result<std::string> Updater::executable() const {
  std::string path = options.ExecutablePath;
  if (path.empty()) {
    auto self = platform::ExecutablePath();
    if (!self) return base::Fail(self.error().Wrap("get executable path"));
    path = *self;
  }
  // Links are followed so that staging and the later rename act on the real file and its
  // directory, not on a link that points to it.
  auto resolved = platform::ResolveSymlinks(path);
  if (!resolved) return base::Fail(resolved.error().Wrap("resolve executable path"));
  return *resolved;
}

void Updater::RestartApp() {
  auto exe = executable();
  if (!exe) {
    base::Logf("restart: cannot find executable: %s", exe.error().Text().c_str());
    return;
  }
  base::Logf("restart: relaunching %s", exe->c_str());
  // PendingUpdate takes `mu` itself, so it must be called without holding that lock.
  std::string staged = PendingUpdate();
  if (staged.empty()) {
    base::Logf("restart: no pending update binary, just restarting");
    if (auto s = platform::StartDetached(*exe); !s)
      base::Logf("restart: cannot start %s: %s", exe->c_str(), s.error().Text().c_str());
    platform::ExitNow(0);
  }
  // Staged in the executable's own directory, so this rename is atomic: the path
  // holds the old program or the new one, never a part of either.
  if (auto s = platform::ReplaceExecutable(staged, *exe); !s) {
    base::Logf("restart: cannot install update: %s", s.error().Text().c_str());
    (void)platform::RemoveFile(staged);
  } else {
    base::Logf("restart: update installed, starting %s", exe->c_str());
  }
  {
    // Cleared whether or not the install worked: the staged file has by now either been moved into
    // place or been removed.
    std::lock_guard lock(mu);
    pending.clear();
  }
  // Returns only on failure. After a failed install the path still holds the old program, so that
  // one is started again.
  base::Error failed = platform::ExecReplace(*exe);
  base::Logf("restart: cannot start %s: %s", exe->c_str(), failed.Text().c_str());
}

}  // namespace velkaris::updater
