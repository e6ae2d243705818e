/*
 * Loads the JSON settings into a Config, serves them to other threads under a lock and writes them
 * back. Load starts from DefaultConfig and lets decoded values overwrite it; a file that cannot be
 * read or decoded goes through keepAside before the error is returned. The setters and folder
 * edits take mu exclusively and change memory alone, so a change reaches the disk with the next
 * Save. Save and the getters hold mu shared, and encode relies on Save already holding it.
 */
#include "config/config.h"

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "base/json.h"
#include "base/log.h"
#include "config/defaults.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace velkaris::config {

namespace {
namespace json = base::json;

constexpr int64_t kDefaultListenPort = 42000;
constexpr unsigned kDirMode = 0700;
constexpr unsigned kFileMode = 0600;

// An empty dir yields the bare relative name, such as ".velkaris", which is how DefaultDataDir
// still gives a result without a home directory.
std::string join(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

// A bare "config.json" has no parent part; "." stands in for it so that Save has a directory to
// hand to MkdirAll.
std::string parentDir(const std::string& path) {
  std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

// The error_code overload reports a failed lookup through ec, which is dropped here, instead of
// throwing out of DefaultDataDir.
bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Tries every start position and folds ASCII letters only; other bytes must match exactly. An
// empty needle matches at once, even in an empty haystack.
bool containsFold(std::string_view haystack, std::string_view needle) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (needle.size() > haystack.size()) return false;
  for (size_t i = 0; i + needle.size() <= haystack.size(); i++) {
    size_t k = 0;
    while (k < needle.size() && lower(haystack[i + k]) == lower(needle[k])) k++;
    if (k == needle.size()) return true;
  }
  return false;
}

base::Status decodeFolder(const json::Json& j, SyncFolder& f) {
  if (j.is_null()) return base::Ok();
  if (!j.is_object())
    return base::Fail(base::Sprintf("cannot unmarshal %s into a folder", j.type_name()));
  // The braced list runs all seven reads in order before the loop looks at a result, so a bad key
  // does not stop the later reads, and the error returned is the earliest one in list order.
  for (auto s : {json::Read(j, "id", f.ID), json::Read(j, "label", f.Label),
                 json::Read(j, "path", f.Path), json::Read(j, "read_only", f.ReadOnly),
                 json::Read(j, "paused", f.Paused),
                 json::Read(j, "auto_accept_peers", f.AutoAcceptPeers),
                 json::Read(j, "approved_peers", f.ApprovedPeers)})
    if (!s) return s;
  return base::Ok();
}

base::Status decodeFolders(const json::Json& obj, std::vector<SyncFolder>& out) {
  const json::Json* list = json::Field(obj, "sync_folders");
  if (!list || list->is_null()) return base::Ok();
  if (!list->is_array())
    return base::Fail(base::Sprintf("cannot unmarshal %s into field sync_folders", list->type_name()));
  // Entries collect in a local list, so a bad entry halfway through leaves out as it was.
  std::vector<SyncFolder> folders;
  for (const auto& item : *list) {
    SyncFolder f;
    if (auto s = decodeFolder(item, f); !s) return s;
    folders.push_back(std::move(f));
  }
  out = std::move(folders);
  return base::Ok();
}

// A file that failed to load may still hold the user's folders and keys: copy
// its bytes next to it (or, if they could not even be read, move the file) so
// that the save that follows a start with defaults cannot destroy them.
void keepAside(const std::string& path, const std::string* bytes) {
  const std::string aside = path + ".broken";
  base::Status kept;
  if (bytes) {
    // This makes a copy and leaves the original at path, so the next Load meets the same file
    // again unless a Save has replaced it by then.
    kept = platform::WriteFileAtomic(aside, *bytes, kFileMode);
  } else {
    // On POSIX a rename needs rights on the directory, not read permission on the file, so it can
    // work where reading failed. Afterwards nothing is left at path, and a later Load takes the
    // missing-file branch.
    std::error_code ec;
    std::filesystem::rename(path, aside, ec);
    if (ec) kept = base::Fail(base::Error::FromSystem(ec, "rename " + path));
  }
  // A failure here is logged and not returned, so Load still reports the error that made the file
  // unusable.
  if (!kept) {
    base::Logf("warning: could not keep the unreadable config file aside: %s",
               kept.error().Text().c_str());
    return;
  }
  base::Logf("warning: the config file that could not be loaded is kept as %s", aside.c_str());
}
}  // namespace

std::string DeviceNameFor(const base::Result<std::string>& hostName) {
  if (!hostName || hostName->empty()) return "Velkaris Device";
  return *hostName;
}

std::string DefaultDataDir() {
  const std::string home = platform::HomeDir();
  const std::string current = join(home, ".velkaris");
  if (exists(current)) return current;
  const std::string legacy = join(home, ".morrastavine");
  if (exists(legacy)) return legacy;
  return current;
}

std::unique_ptr<Config> DefaultConfig() {
  auto cfg = std::make_unique<Config>();
  cfg->DeviceName = DeviceNameFor(platform::HostName());
  cfg->ListenPort = kDefaultListenPort;
  cfg->DataDir = DefaultDataDir();
  return cfg;
}

base::Result<std::unique_ptr<Config>> Load(const std::string& path) {
  auto data = platform::ReadFile(path);
  if (!data) {
    // ENOENT alone means there is nothing to lose. Any other read error may hide a real file,
    // which the Save below would replace with defaults.
    if (data.error().Errno() == ENOENT) {
      auto cfg = DefaultConfig();
      // Save creates the parent of path, which need not be DataDir, so the data directory gets a
      // call of its own.
      cfg->ensureDataDir();
      if (auto s = cfg->Save(path); !s) return base::Fail(s.error());
      return cfg;
    }
    keepAside(path, nullptr);
    return base::Fail(data.error());
  }

  auto cfg = DefaultConfig();
  // Running the decoding as a lambda brings each of its early returns to the single check below,
  // where the bytes are kept aside.
  auto decoded = [&]() -> base::Status {
    auto doc = json::Parse(*data);
    if (!doc) return base::Fail(doc.error());
    // A document that is just null counts as an empty configuration: the defaults stand.
    if (doc->is_null()) return base::Ok();
    if (!doc->is_object())
      return base::Fail(base::Sprintf("cannot unmarshal %s into the configuration", doc->type_name()));
    std::vector<SyncFolder> folders;
    for (auto s : {json::Read(*doc, "device_name", cfg->DeviceName),
                   json::Read(*doc, "listen_port", cfg->ListenPort),
                   json::Read(*doc, "data_dir", cfg->DataDir), decodeFolders(*doc, folders),
                   json::Read(*doc, "max_upload_rate", cfg->MaxUploadRate),
                   json::Read(*doc, "max_download_rate", cfg->MaxDownloadRate),
                   json::Read(*doc, "signaling_url", cfg->SignalingURL),
                   json::Read(*doc, "language", cfg->Language),
                   json::Read(*doc, "update_public_key", cfg->UpdatePublicKey),
                   json::Read(*doc, "versions_keep_days", cfg->VersionsKeepDays)})
      if (!s) return s;
    // No other thread can see cfg yet, so this never waits; it satisfies the rule that syncFolders
    // is touched under mu.
    std::unique_lock lock(cfg->mu);
    cfg->syncFolders = std::move(folders);
    return base::Ok();
  }();
  if (!decoded) {
    keepAside(path, &*data);
    return base::Fail(decoded.error());
  }

  // This clears the value in memory. The file keeps the old URL until the next Save, where encode
  // leaves out the empty key.
  if (containsFold(cfg->SignalingURL, kRetiredSignalingHost)) cfg->SignalingURL.clear();
  cfg->ensureDataDir();
  return cfg;
}

std::string Config::ConfigPath() const { return join(DataDir, "config.json"); }

void Config::ensureDataDir() const { (void)platform::MkdirAll(DataDir, kDirMode); }

// Reads the fields directly, because the getters would lock mu a second time while Save holds it.
std::string Config::encode() const {
  json::OrderedJson doc;
  doc["device_name"] = DeviceName;
  doc["listen_port"] = ListenPort;
  doc["data_dir"] = DataDir;
  auto folders = json::OrderedJson::array();
  for (const auto& f : syncFolders) {
    json::OrderedJson o;
    o["id"] = f.ID;
    o["label"] = f.Label;
    o["path"] = f.Path;
    o["read_only"] = f.ReadOnly;
    o["paused"] = f.Paused;
    o["auto_accept_peers"] = f.AutoAcceptPeers;
    if (!f.ApprovedPeers.empty()) o["approved_peers"] = f.ApprovedPeers;
    folders.push_back(std::move(o));
  }
  doc["sync_folders"] = std::move(folders);
  doc["max_upload_rate"] = MaxUploadRate;
  doc["max_download_rate"] = MaxDownloadRate;
  if (!SignalingURL.empty()) doc["signaling_url"] = SignalingURL;
  if (!Language.empty()) doc["language"] = Language;
  if (!UpdatePublicKey.empty()) doc["update_public_key"] = UpdatePublicKey;
  // The default of 30 is left out and comes back from the member initialiser on loading. 0 differs
  // from 30, so it is written and the choice to keep no versions survives a restart.
  if (VersionsKeepDays != kDefaultVersionsKeepDays) doc["versions_keep_days"] = VersionsKeepDays;
  return json::DumpIndented(doc, 2);
}

base::Status Config::Save(const std::string& path) const {
  // Lock order is mu, then saveMu; code that takes both must keep it, or two threads could wait
  // for each other. Getters continue during the write, while setters wait until it ends. A second
  // save queued on saveMu already holds mu, so no setter can slip in between the two.
  std::shared_lock lock(mu);
  std::lock_guard writing(saveMu);
  if (auto s = platform::MkdirAll(parentDir(path), kDirMode); !s) return s;
  return platform::WriteFileAtomic(path, encode(), kFileMode);
}

std::string Config::GetDeviceName() const {
  std::shared_lock lock(mu);
  return DeviceName;
}

void Config::SetDeviceName(std::string name) {
  std::unique_lock lock(mu);
  DeviceName = std::move(name);
}

std::pair<int64_t, int64_t> Config::GetRates() const {
  std::shared_lock lock(mu);
  return {MaxUploadRate, MaxDownloadRate};
}

// Both rates change under one lock, so GetRates cannot return a new upload rate with an old
// download rate.
void Config::SetRates(int64_t upload, int64_t download) {
  std::unique_lock lock(mu);
  MaxUploadRate = upload;
  MaxDownloadRate = download;
}

std::string Config::GetLanguage() const {
  std::shared_lock lock(mu);
  return Language;
}

void Config::SetLanguage(std::string code) {
  std::unique_lock lock(mu);
  Language = std::move(code);
}

void Config::AddFolder(const SyncFolder& folder) {
  std::unique_lock lock(mu);
  syncFolders.push_back(folder);
}

void Config::RemoveFolder(const std::string& id) {
  std::unique_lock lock(mu);
  std::erase_if(syncFolders, [&](const SyncFolder& f) { return f.ID == id; });
}

std::vector<SyncFolder> Config::GetFolders() const {
  std::shared_lock lock(mu);
  return syncFolders;
}

std::optional<SyncFolder> Config::GetFolder(const std::string& id) const {
  std::shared_lock lock(mu);
  // With duplicate IDs the earliest entry is returned, the same one that UpdateFolder changes.
  for (const auto& f : syncFolders)
    if (f.ID == id) return f;
  return std::nullopt;
}

void Config::UpdateFolder(const std::string& id, const std::function<void(SyncFolder&)>& change) {
  std::unique_lock lock(mu);
  for (auto& f : syncFolders) {
    if (f.ID == id) {
      // The callback edits the stored entry itself, so its changes are visible to other threads
      // once the lock is released.
      change(f);
      return;
    }
  }
}

}  // namespace velkaris::config
