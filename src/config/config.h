// The configuration file, the data directory and the folder list.
//
// One Config lives for the whole process. Its folder list is guarded by an
// internal reader/writer lock; the scalar fields are set at start-up or by a
// single user action and are read without locking. Nothing here writes the file
// on its own: whoever changes the configuration calls Save afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace velkaris::config {

inline constexpr int64_t kDefaultVersionsKeepDays = 30;

// One configured folder; handed out by value.
struct SyncFolder {
  std::string ID;     // the share key; the folder's key everywhere
  std::string Label;
  std::string Path;
  bool ReadOnly = false;
  bool Paused = false;
  bool AutoAcceptPeers = false;
  std::vector<std::string> ApprovedPeers;  // device IDs, in the order approved

  bool operator==(const SyncFolder&) const = default;
};

class Config {
 public:
  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  std::string DeviceName;
  int64_t ListenPort = 0;
  std::string DataDir;
  int64_t MaxUploadRate = 0;    // bytes per second to peers; 0 or less: no limit
  int64_t MaxDownloadRate = 0;  // bytes per second from peers; likewise
  std::string SignalingURL;     // empty: the built-in server
  std::string Language;         // empty: taken from the environment
  // Base64 of the raw 32-byte Ed25519 key that release downloads must be signed
  // with; empty: the key built into the program.
  std::string UpdatePublicKey;
  // Days a deleted or replaced file stays in a folder's versions directory; 0
  // keeps none. Written only when it differs from the default.
  int64_t VersionsKeepDays = kDefaultVersionsKeepDays;

  // DeviceName and Language change while the program runs (bindings) and are
  // read by greetings, the tray and saves: once other threads can see this
  // Config, go through these.
  std::string GetDeviceName() const EXCLUDES(mu);
  void SetDeviceName(std::string name) EXCLUDES(mu);
  std::string GetLanguage() const EXCLUDES(mu);
  void SetLanguage(std::string code) EXCLUDES(mu);

  // The two rates change from the page while transfers read them.
  std::pair<int64_t, int64_t> GetRates() const EXCLUDES(mu);  // upload, download
  void SetRates(int64_t upload, int64_t download) EXCLUDES(mu);

  // DataDir joined with "config.json".
  std::string ConfigPath() const;

  // Writes the whole configuration to `path`: keys in a fixed order, two-space
  // indent, no newline at the end, file mode 0600, missing directories 0700. The
  // file is replaced atomically, so a failed save leaves the previous file whole.
  // Concurrent saves run one after the other.
  base::Status Save(const std::string& path) const EXCLUDES(mu, saveMu);

  // Appends a copy; callers keep IDs and paths unique.
  void AddFolder(const SyncFolder& folder) EXCLUDES(mu);
  // Removes every entry with this exact ID.
  void RemoveFolder(const std::string& id) EXCLUDES(mu);
  // A copy of the list, safe to iterate without any lock.
  std::vector<SyncFolder> GetFolders() const EXCLUDES(mu);
  std::optional<SyncFolder> GetFolder(const std::string& id) const EXCLUDES(mu);
  // Runs `change` on the first entry with this ID while the exclusive lock is
  // held, so `change` must not call back into this Config. No entry: nothing runs.
  void UpdateFolder(const std::string& id, const std::function<void(SyncFolder&)>& change)
      EXCLUDES(mu);

 private:
  friend base::Result<std::unique_ptr<Config>> Load(const std::string& path);

  // Creates DataDir (0700); a failure shows up later, when something is opened in it.
  void ensureDataDir() const;
  std::string encode() const REQUIRES_SHARED(mu);

  mutable base::RWMutex mu;
  // Held across encoding and writing: Save holds `mu` only shared, and two
  // writers of the same file must not overlap.
  mutable base::Mutex saveMu;
  std::vector<SyncFolder> syncFolders GUARDED_BY(mu);
};

// ".velkaris" in the home directory, or the legacy ".morrastavine" when only that
// exists. Never fails: without a home directory the result is relative.
std::string DefaultDataDir();

// A fresh configuration: the host name as device name ("Velkaris Device" when it
// is empty or unreadable), port 42000, DefaultDataDir, no folders.
std::unique_ptr<Config> DefaultConfig();

// Reads the file at `path` over the defaults; unknown keys are ignored and keys
// match without regard to letter case. A missing file is created with the
// defaults (the result is then the save's error, if any). A file that exists but
// cannot be read or decoded is kept aside as "<path>.broken" before the error is
// returned, so that no later save can destroy what the user had.
base::Result<std::unique_ptr<Config>> Load(const std::string& path);

// The device name to use for a host name lookup's result.
std::string DeviceNameFor(const base::Result<std::string>& hostName);

}  // namespace velkaris::config
