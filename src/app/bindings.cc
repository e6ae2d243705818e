/*
 * Answers the page's calls on App: folders, peers, versions, settings, updates and connection
 * state. boundMethods wraps each method under a name. A call's JSON array is counted and decoded
 * into the method's parameter types, the method runs, and its result or error text goes back as
 * JSON. The methods share the configuration, sync engine, transport and node, reached through
 * accessors that may give null before start-up, so they test them before use. Changes to the
 * folder list go to the engine first, then to peers and signaling, and last to the page as an
 * event.
 */
#include "app/bindings.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/app.h"
#include "app/filelog.h"
#include "app/inputs.h"
#include "base/names.h"
#include "app/os.h"
#include "base/context.h"
#include "base/log.h"
#include "base/version.h"
#include "config/config.h"
#include "config/folder_path.h"
#include "folderid/folderid.h"
#include "p2p/node.h"
#include "p2p/transport.h"
#include "platform/files.h"
#include "shell/shell.h"
#include "store/store.h"
#include "sync/engine.h"
#include "sync/local_changes.h"
#include "sync/versions.h"
#include "updater/updater.h"

namespace velkaris::app {

namespace fs = std::filesystem;
using shell::Json;

namespace {

base::Error notReady(const char* what) { return base::Error::New(std::string(what) + " is not running yet"); }

// Changes the configuration in memory and writes the whole file.
template <class Change>
base::Status saveChange(config::Config* c, Change change) {
  // Tested before change runs, so callers can pass Configuration() straight in and leave the null
  // case to this function.
  if (!c) return base::Fail(notReady("configuration"));
  // The change is in memory before the write is tried, and a failed Save does not undo it. Callers
  // get the write's error while the running program already uses the new value.
  change(*c);
  return c->Save(c->ConfigPath());
}

// Formats Unix seconds in the machine's time zone, such as "2024-03-05 14:07:09". localtime_r
// fills the caller's own struct, so concurrent calls do not share a buffer as they would with
// localtime. A time it cannot convert becomes an empty string.
std::string localTime(int64_t unix) {
  time_t t = static_cast<time_t>(unix);
  struct tm tm;
  if (!::localtime_r(&t, &tm)) return "";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Zero or a negative time stands for no known moment and becomes an empty string; without this
// test the page would show a date around 1970.
std::string lastSeen(int64_t unix) { return unix > 0 ? localTime(unix) : ""; }

// Names stored by earlier versions were not cut to fit: they are cut on the way out.
std::string displayName(const std::string& name, const std::string& id) {
  // The fallback is chosen after the cut, so a name that CapName reduces to nothing also ends up
  // as the short ID and the page has something to show.
  std::string fit = base::CapName(name, kMaxDeviceName);
  return fit.empty() ? shortID(id) : fit;
}

// Looks the path up on disk, following links, as a user's path is meant.
base::Result<bool> isDirectory(const std::string& path) {
  struct stat st;
  // A path that cannot be looked up is an error, not false. The callers rely on the difference:
  // JoinFolder creates the directory after an error but refuses a path that exists as something
  // else.
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, "stat " + path));
  return S_ISDIR(st.st_mode);
}

// Why no folder may be shared at path, compared with links resolved: a link to
// the data directory is the data directory.
std::optional<std::string> pathRefused(const config::Config& cfg, const std::string& path) {
  // Both the configured folders and the candidate are resolved before the comparison, so two
  // spellings of one place through links meet in the same form. The label travels along with each
  // path. An empty optional lets the caller go on; a text is handed to the user as the error.
  std::vector<config::FolderPlace> others;
  for (const auto& f : cfg.GetFolders()) others.push_back({f.Label, config::ResolveFolderPath(f.Path)});
  return config::FolderPathRefusal(config::ResolveFolderPath(path), config::ReservedDirs(cfg.DataDir), others);
}

config::SyncFolder newFolder(std::string id, const std::string& label, const std::string& path,
                             bool readOnly) {
  config::SyncFolder f;
  f.ID = std::move(id);
  f.Label = label;
  f.Path = path;
  f.ReadOnly = readOnly;
  f.Paused = false;
  // A new folder starts with automatic acceptance on and not paused, whether it was added or
  // joined; SetAutoAcceptPeers changes the first of these later.
  f.AutoAcceptPeers = true;
  return f;
}

}  // namespace

// Joins two sources by folder ID: the configuration decides which folders appear and in what
// order, and the engine supplies their state. A folder the engine reports no status for is still
// listed, with the status fields at their defaults.
base::Result<std::vector<FolderInfo>> App::GetFolders() {
  auto* c = Configuration();
  auto* e = SyncEngine();
  if (!c || !e) return base::Fail(notReady("sync engine"));
  std::map<std::string, sync::FolderStatus> statuses;
  // The key is copied from FolderID before the rest is moved, because a pair initialises its first
  // member before its second. Should an ID occur twice, emplace keeps the first status.
  for (auto& s : e->GetFolderStatuses()) statuses.emplace(s.FolderID, std::move(s));
  std::vector<FolderInfo> out;
  for (const auto& f : c->GetFolders()) {
    FolderInfo info;
    info.ID = f.ID;
    info.Label = f.Label;
    info.Path = f.Path;
    info.ReadOnly = f.ReadOnly;
    info.Paused = f.Paused;
    // The folder ID doubles as the share key: JoinFolder on another device uses the normalized key
    // as its folder's ID, which is how both sides come to mean the same folder.
    info.ShareKey = f.ID;
    info.AutoAcceptPeers = f.AutoAcceptPeers;
    if (auto* peers = e->GetPeerStore()) info.ConnectedPeers = peers->CountConnectedFolderPeers(f.ID);
    if (auto it = statuses.find(f.ID); it != statuses.end()) {
      const auto& s = it->second;
      info.State = s.State;
      info.FileCount = s.FileCount;
      info.TotalSize = s.TotalSize;
      info.LastScan = s.LastScan;
      info.Error = s.Error;
      info.Problem = s.Problem;
      info.SyncTotal = s.SyncTotal;
      info.SyncDone = s.SyncDone;
      info.SyncBytes = s.SyncBytes;
      info.SyncTotalBytes = s.SyncTotalBytes;
      info.SyncErrors = s.SyncErrors;
      info.LocalChanges = s.LocalChanges;
    }
    out.push_back(std::move(info));
  }
  return out;
}

// Shares a directory that must already exist and returns the new folder's ID. All checks come
// before the ID is generated and the engine is touched, so a refused call changes nothing.
base::Result<std::string> App::AddFolder(const std::string& label, const std::string& path, bool readOnly) {
  auto* c = Configuration();
  auto* e = SyncEngine();
  if (!c || !e) return base::Fail(notReady("sync engine"));
  if (auto s = CheckLabel(label); !s) return base::Fail(s.error());
  auto dir = isDirectory(path);
  if (!dir) return base::Fail(dir.error().Wrap("klasor bulunamadi"));
  if (!*dir) return base::Fail("belirtilen yol bir klasor degil: " + path);
  if (auto why = pathRefused(*c, path)) return base::Fail(*why);
  auto id = folderid::generateFolderID();
  if (!id) return base::Fail(id.error());
  if (auto s = e->AddFolder(newFolder(*id, label, path, readOnly)); !s) return base::Fail(s.error());
  // Runs after the engine has accepted the folder, so peers are told about a folder that is really
  // there; the event then makes the page's list follow.
  foldersChanged();
  emit("folders:updated");
  return *id;
}

// Adds a folder under an ID that came from elsewhere, where AddFolder makes a new one. It also
// differs in accepting a path that does not exist yet, which it creates.
base::Status App::JoinFolder(const std::string& shareKey, const std::string& label, const std::string& path,
                             bool readOnly) {
  auto* c = Configuration();
  auto* e = SyncEngine();
  if (!c || !e) return base::Fail(notReady("sync engine"));
  auto key = NormalizeShareKey(shareKey);
  if (!key) return base::Fail(key.error());
  if (auto s = CheckLabel(label); !s) return s;
  // The lookup uses the normalized key, the same form that is stored as the ID, so another
  // spelling of a key already in use is still caught here.
  if (c->GetFolder(*key)) return base::Fail("bu klasor zaten ekli");
  // Checked before MkdirAll below, so a refused path leaves no new directory behind.
  if (auto why = pathRefused(*c, path)) return base::Fail(*why);
  auto dir = isDirectory(path);
  // Any failed lookup leads here, not just a missing path. The lookup's own error is dropped, and
  // if the directory cannot be made the user sees the error from MkdirAll.
  if (!dir) {
    if (auto s = platform::MkdirAll(path, 0755); !s) return base::Fail(s.error().Wrap("klasor olusturulamadi"));
  } else if (!*dir) {
    return base::Fail("belirtilen yol bir klasor degil: " + path);
  }
  if (auto s = e->AddFolder(newFolder(*key, label, path, readOnly)); !s) return base::Fail(s.error());
  foldersChanged();
  emit("folders:updated");
  return base::Ok();
}

base::Status App::RemoveFolder(const std::string& folderID) {
  auto* e = SyncEngine();
  auto* c = Configuration();
  if (!e || !c) return base::Fail(notReady("sync engine"));
  if (auto s = CheckFolderKnown(*c, folderID); !s) return s;
  if (auto s = e->RemoveFolder(folderID); !s) return base::Fail(s.error());
  // Follows the engine's removal: if that fails, the method has already returned and the folder's
  // transfers are left running. Without a transport there is nothing to cancel.
  if (auto* t = Transport()) t->CancelFolder(folderID);
  foldersChanged();
  emit("folders:updated");
  return base::Ok();
}

// Tells connected peers and the signaling side that the set of folders has changed. Call it after
// the engine has taken the change. Either part may be absent, and the other is still informed.
void App::foldersChanged() {
  if (auto* t = Transport()) t->AnnounceFolders();
  if (auto* n = Node()) n->RefreshSignaling();
}

base::Result<std::string> App::SelectFolder() {
  auto* s = shellCtx();
  if (!s) return base::Fail(notReady("window"));
  return s->SelectDirectory("Sync Klasoru Sec");
}

// Lists the active files of a known folder from the metadata store. An unknown folder is an error
// for the page, but a failed store read is logged and answered with an empty list.
base::Result<std::vector<FileDetail>> App::GetFolderFiles(const std::string& folderID) {
  auto* e = SyncEngine();
  auto* c = Configuration();
  if (!e || !c) return base::Fail(notReady("sync engine"));
  if (auto s = CheckFolderKnown(*c, folderID); !s) return base::Fail(s.error());
  std::vector<FileDetail> out;
  auto files = e->GetMetaStore()->ListActiveFiles(folderID);
  if (!files) {
    base::Logf("error listing files of a folder: %s", files.error().Text().c_str());
    return out;
  }
  for (const auto& f : *files) {
    FileDetail d;
    d.Path = f.Path;
    // Paths use '/' as separator, and the name is what follows the last one: "docs/2024/a.txt"
    // gives "a.txt". Without a slash rfind returns npos and the whole path is the name.
    auto slash = f.Path.rfind('/');
    d.Name = slash == std::string::npos ? f.Path : f.Path.substr(slash + 1);
    d.Size = f.Size;
    d.ModTime = f.ModTime;
    d.IsDir = f.IsDir;
    out.push_back(std::move(d));
  }
  return out;
}

base::Result<std::vector<LocalChangeInfo>> App::GetLocalChanges(const std::string& folderID) {
  auto* e = SyncEngine();
  auto* c = Configuration();
  if (!e || !c) return base::Fail(notReady("sync engine"));
  if (!c->GetFolder(folderID)) return base::Fail("klasor bulunamadi");
  std::vector<LocalChangeInfo> out;
  auto changes = e->GetMetaStore()->ListLocalChanges(folderID);
  if (!changes) {
    base::Logf("error listing local changes of a folder: %s", changes.error().Text().c_str());
    return out;
  }
  // The braces fill LocalChangeInfo by position, so this order must follow its declaration. The
  // strings are moved out because the list is not used again.
  for (auto& ch : *changes) out.push_back({std::move(ch.Path), std::move(ch.Kind), ch.Size, ch.ModTime});
  return out;
}

// Drops changes made on this device in a read-only folder. sync::RevertLocalChanges does the work
// on disk, after which a rescan, a refresh of the statistics and a pull from peers bring the
// records and the content back in step.
base::Status App::RevertLocalChanges(const std::string& folderID) {
  auto* c = Configuration();
  auto* e = SyncEngine();
  if (!c || !e) return base::Fail(notReady("sync engine"));
  auto f = c->GetFolder(folderID);
  if (!f) return base::Fail("klasor bulunamadi");
  // In a folder that is not read-only, local edits are ordinary changes meant for the peers, so
  // there is nothing to revert and the call is refused before any file is touched.
  if (!f->ReadOnly) return base::Fail("klasor salt okunur degil");
  // These two problems mean that the path cannot be relied on to hold the folder's files, so
  // nothing is changed there. Other problems the engine may report do not block the call.
  if (const auto p = e->FolderProblem(folderID); p == sync::kProblemMarkerMissing || p == sync::kProblemPathRefused)
    return base::Fail("klasor su an kullanilamiyor");
  auto r = sync::RevertLocalChanges(*e, folderID, f->Path, static_cast<int64_t>(std::time(nullptr)));
  if (!r) {
    base::Logf("[SYNC] %s: reverting local changes: %s", folderid::Tag(folderID).c_str(), r.error().Text().c_str());
    return base::Fail(r.error().Wrap("yerel degisiklikler geri alinamadi"));
  }
  // the scan settles the list; the pull brings the received versions back
  e->RescanFolder(folderID);
  e->UpdateFolderStats(folderID);
  // Without a transport the pull is skipped, but the local revert and the rescan still count.
  if (auto* t = Transport()) t->SyncFolder(folderID);
  emit("folders:updated");
  // Tested last, since a partial revert is still a revert: what could be undone has been, the
  // rescan was requested and the page was notified. The error asks the user to repeat the call for
  // the files left over.
  if (r->Left > 0) return base::Fail("bazi dosyalar su an esitleniyor, biraz sonra tekrar deneyin");
  return base::Ok();
}

// Reads the kept versions through the folder's configured path, so it needs the configuration but
// not the engine. Unlike the file listing, a failed read is reported to the page.
base::Result<std::vector<sync::FileVersion>> App::GetFileVersions(const std::string& folderID) {
  auto* c = Configuration();
  if (!c) return base::Fail(notReady("configuration"));
  auto f = c->GetFolder(folderID);
  if (!f) return base::Fail("klasor bulunamadi");
  auto list = sync::ListVersions(f->Path);
  if (!list) return base::Fail(list.error().Wrap("surumler okunamadi"));
  return list;
}

// Puts a kept version back at its place in the folder. The path inside the version's name is
// claimed from the engine for the duration of the restore, and a rescan afterwards picks up the
// result.
base::Status App::RestoreFileVersion(const std::string& folderID, const std::string& id) {
  auto* c = Configuration();
  auto* e = SyncEngine();
  if (!c || !e) return base::Fail(notReady("sync engine"));
  auto f = c->GetFolder(folderID);
  if (!f) return base::Fail("klasor bulunamadi");
  if (const auto p = e->FolderProblem(folderID); p == sync::kProblemMarkerMissing || p == sync::kProblemPathRefused)
    return base::Fail("klasor su an kullanilamiyor");
  // The page sends a version ID, from which the path to claim is taken. A text that does not parse
  // stops here, before any claim or disk access.
  auto parts = sync::ParseVersionName(id);
  if (!parts) return base::Fail("gecersiz surum");
  // a pass writing the same path meanwhile would race the restore
  auto [release, ok] = e->Claim(folderID, parts->Path);
  // The claim was not obtained, so release is not called on this way out.
  if (!ok) return base::Fail("dosya su an esitleniyor, biraz sonra tekrar deneyin");
  auto restored = sync::RestoreVersion(f->Path, id, static_cast<int64_t>(std::time(nullptr)));
  // Released before the outcome is looked at, so the failure return below gives the path back as
  // well; otherwise later passes would find it still claimed.
  release();
  if (!restored) {
    base::Logf("[SYNC] %s: restoring version %s: %s", folderID.c_str(), id.c_str(), restored.error().Text().c_str());
    return base::Fail(restored.error().Wrap("surum geri yuklenemedi"));
  }
  base::Logf("[SYNC] %s: version %s restored", restored->c_str(), id.c_str());
  // the scanner records it as a change made here, which peers then pull
  e->RescanFolder(folderID);
  emit("folders:updated");
  return base::Ok();
}

// Lists the peers of one folder, with a short ID where a name is missing and an empty text where
// no last contact is known. A failed store read is logged and gives an empty list.
base::Result<std::vector<FolderPeerInfo>> App::GetFolderPeers(const std::string& folderID) {
  auto* e = SyncEngine();
  auto* c = Configuration();
  if (!e || !e->GetPeerStore() || !c) return base::Fail(notReady("sync engine"));
  if (auto s = CheckFolderKnown(*c, folderID); !s) return base::Fail(s.error());
  std::vector<FolderPeerInfo> out;
  auto peers = e->GetPeerStore()->GetFolderPeers(folderID);
  if (!peers) {
    base::Logf("error listing peers of a folder: %s", peers.error().Text().c_str());
    return out;
  }
  for (const auto& p : *peers)
    out.push_back({p.ID, displayName(p.Name, p.ID), p.Connected, lastSeen(p.LastSeen)});
  return out;
}

base::Result<std::vector<PeerDisplayInfo>> App::GetPeers() {
  auto* e = SyncEngine();
  if (!e || !e->GetPeerStore()) return base::Fail(notReady("sync engine"));
  std::vector<PeerDisplayInfo> out;
  auto peers = e->GetPeerStore()->ListPeers();
  if (!peers) {
    base::Logf("error listing peers: %s", peers.error().Text().c_str());
    return out;
  }
  // The first stored address stands for the peer. The emptiness test comes first because front()
  // on an empty list is undefined.
  for (const auto& p : *peers)
    out.push_back({p.ID, displayName(p.Name, p.ID), p.Connected, lastSeen(p.LastSeen),
                   p.Addresses.empty() ? "" : p.Addresses.front()});
  return out;
}

base::Result<std::vector<PendingPeerInfo>> App::GetPendingPeers(const std::string& folderID) {
  std::vector<PendingPeerInfo> out;
  auto* t = Transport();
  auto* c = Configuration();
  // Before start-up there can be no requests to show, so this answers an empty list where most of
  // the other getters report an error.
  if (!t || !c) return out;
  if (auto s = CheckFolderKnown(*c, folderID); !s) return base::Fail(s.error());
  for (const auto& p : t->GetPendingPeers(folderID)) {
    // Cuts the request time to whole seconds since its clock's epoch, which localTime reads as
    // Unix seconds: 1700000000.9 s becomes 1700000000.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(p.RequestedAt.time_since_epoch()).count();
    out.push_back({p.ID, p.Name, localTime(secs)});
  }
  return out;
}

// The approval is stored in the configuration: only a real peer ID of a
// configured folder gets there.
base::Status App::ApprovePeer(const std::string& folderID, const std::string& peerID) {
  // Normalized before anything else, so a malformed ID is an error even when there is no transport
  // yet. The normalized form is what the transport receives.
  auto id = NormalizePeerID(peerID);
  if (!id) return base::Fail(id.error());
  auto* t = Transport();
  auto* c = Configuration();
  // In this state GetPendingPeers lists nothing, so there is no request to decide on and the call
  // ends without effect.
  if (!t || !c) return base::Ok();
  if (auto s = CheckFolderKnown(*c, folderID); !s) return s;
  t->ApprovePeer(folderID, *id);
  emit("folders:updated");
  return base::Ok();
}

base::Status App::RejectPeer(const std::string& folderID, const std::string& peerID) {
  // Takes the same steps as ApprovePeer, so that approving and rejecting address a peer by the
  // same normalized ID.
  auto id = NormalizePeerID(peerID);
  if (!id) return base::Fail(id.error());
  auto* t = Transport();
  auto* c = Configuration();
  if (!t || !c) return base::Ok();
  if (auto s = CheckFolderKnown(*c, folderID); !s) return s;
  t->RejectPeer(folderID, *id);
  emit("folders:updated");
  return base::Ok();
}

base::Status App::SetAutoAcceptPeers(const std::string& folderID, bool on) {
  // A missing configuration skips the folder check here and is reported by saveChange below.
  if (auto* c = Configuration())
    if (auto s = CheckFolderKnown(*c, folderID); !s) return s;
  return saveChange(Configuration(), [&](config::Config& c) {
    c.UpdateFolder(folderID, [on](config::SyncFolder& f) { f.AutoAcceptPeers = on; });
  });
}

base::Result<DeviceInfo> App::GetDeviceInfo() {
  auto* c = Configuration();
  auto* n = Node();
  if (!c || !n) return base::Fail(notReady("P2P node"));
  return DeviceInfo{n->IDText(), c->GetDeviceName(), c->ListenPort};
}

base::Status App::SetDeviceName(const std::string& name) {
  // Checked before the configuration is changed, so a refused name is neither kept in memory nor
  // written.
  if (auto s = CheckDeviceName(name); !s) return s;
  return saveChange(Configuration(), [&](config::Config& c) { c.SetDeviceName(name); });
}

base::Result<BandwidthLimits> App::GetBandwidthLimits() {
  auto* c = Configuration();
  if (!c) return base::Fail(notReady("configuration"));
  auto [up, down] = c->GetRates();
  // The setter refuses negative rates, but one may still stand in the configuration; it is shown
  // as 0, so -1 becomes 0 and the page gets a value it can send back.
  return BandwidthLimits{std::max<int64_t>(up, 0), std::max<int64_t>(down, 0)};
}

base::Status App::SetBandwidthLimits(int64_t upload, int64_t download) {
  // One negative value refuses the pair, so neither rate is changed.
  if (upload < 0 || download < 0) return base::Fail("hiz siniri negatif olamaz");
  auto saved = saveChange(Configuration(), [&](config::Config& c) { c.SetRates(upload, download); });
  // applied even when the save failed: the configuration in memory has them
  if (auto* t = Transport(); t && Configuration()) t->Limits()->SetRates(upload, download);
  return saved;
}

void App::ShowWindow() {
  if (auto* s = shellCtx()) s->Show();
}

// The path is its own element of the argument list, not part of a command line. The result is
// dropped and the method returns void, so the page gets null even if xdg-open could not be
// started.
void App::OpenFolderInExplorer(const std::string& path) { (void)SpawnDetached({"xdg-open", path}); }

// A configured language wins as it stands. Otherwise the environment is searched for Turkish, and
// anything else means English. A variable naming another language does not end the search:
// LANG=en_US.UTF-8 with LC_ALL=tr_TR.UTF-8 gives "tr".
std::string LanguageFor(const std::string& configured) {
  if (!configured.empty()) return configured;
  for (const char* name : {"LANG", "LC_ALL", "LC_MESSAGES", "LANGUAGE"}) {
    const char* v = std::getenv(name);
    // Guarantees that v[0] and v[1] below are both real characters; unset, empty and one-letter
    // values are passed over.
    if (!v || std::strlen(v) < 2) continue;
    // The casts matter because tolower is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    if (std::tolower(static_cast<unsigned char>(v[0])) == 't' &&
        std::tolower(static_cast<unsigned char>(v[1])) == 'r')
      return "tr";
  }
  return "en";
}

base::Result<std::string> App::GetLanguage() {
  auto* c = Configuration();
  if (!c) return base::Fail(notReady("configuration"));
  return LanguageFor(c->GetLanguage());
}

base::Status App::SetLanguage(const std::string& code) {
  return saveChange(Configuration(), [&](config::Config& c) { c.SetLanguage(code); });
}

void App::QuitApp() {
  // Set before Quit, so whatever runs during the shell's shutdown already sees that the user wants
  // to end the program. It is set even when there is no shell.
  wantQuit = true;
  if (auto* s = shellCtx()) s->Quit();
}

std::string App::GetVersion() const { return base::Version; }
std::string App::GetLogPath() const { return LogPath(); }

ConnectionInfo App::GetConnectionInfo() {
  ConnectionInfo out;
  auto* n = Node();
  // Without a node the default record goes out. Offline is cleared further down, once a node is
  // known to exist, and toJson picks the shape of the answer by that flag.
  if (!n) return out;
  auto info = n->GetConnectionInfo();
  out.Offline = false;
  out.PeerID = info.PeerID;
  out.ListenAddrs = info.ListenAddrs;
  out.ConnectedCnt = info.ConnectedCnt;
  out.DHTReady = info.DHTReady;
  out.SignalingOK = info.SignalingOK;
  // When a transport exists its peer count replaces the node's, and the number of outdated peers
  // is known from it alone.
  if (auto* t = Transport()) {
    out.ConnectedCnt = t->ConnectedPeerCount();
    out.OutdatedCnt = t->OutdatedPeerCount();
  }
  return out;
}

std::string App::GetNodeAddr() {
  auto* n = Node();
  return n ? n->GetFullAddr() : "";
}

base::Status App::ConnectToPeer(const std::string& addr) {
  auto* n = Node();
  if (!n) return base::Fail("P2P node is not running");
  return n->ConnectToPeer(addr);
}

base::Result<updater::UpdateInfo> App::CheckForUpdate() {
  auto* u = Updates();
  if (!u) return base::Fail(notReady("updater"));
  // updateCtx is dereferenced without a test of its own, so it has to be set whenever Updates()
  // gives an updater. ApplyUpdate depends on the same.
  return u->CheckForUpdate(*updateCtx, base::Version, UpdateServerBase());
}

base::Result<std::string> App::ApplyUpdate() {
  auto* u = Updates();
  if (!u) return base::Fail(notReady("updater"));
  return u->ApplyUpdate(*updateCtx, base::Version, UpdateServerBase());
}

void App::RestartApp() {
  // Prefers the running updater, which may hold a pending update. The return keeps the temporary
  // one below from restarting as well.
  if (auto* u = Updates()) return u->RestartApp();
  // Before start-up nothing can be pending: a plain restart.
  updater::Updater().RestartApp();
}

// Renders a size in steps of 1024 with one decimal. Values below 1024, negative ones included, are
// printed as whole bytes: 512 gives "512 B" and 1536 gives "1.5 KB".
std::string FormatBytes(int64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  int64_t div = 1024;
  int unit = 0;
  // m is n in the current unit, rounded down. For 5242880, m starts at 5120, one pass makes div
  // 1048576 and unit 1, m becomes 5, and the result is "5.0 MB". As m is cut and not rounded,
  // 1048575 stays in the first unit and prints "1024.0 KB".
  for (int64_t m = n >> 10; m >= 1024; m >>= 10) {
    div *= 1024;
    unit++;
  }
  // The largest int64_t takes five passes and ends at unit 5, the last letter here, so the index
  // stays inside the list.
  static const char units[] = "KMGTPE";
  return base::Sprintf("%.1f %cB", static_cast<double>(n) / static_cast<double>(div), units[unit]);
}

// ---------------------------------------------------------------------------
// The bound object: arguments from the page's JSON array, results into the
// records' JSON keys.

namespace {

Json toJson(const FolderInfo& f) {
  Json j{{"id", f.ID},
         {"label", f.Label},
         {"path", f.Path},
         {"read_only", f.ReadOnly},
         {"paused", f.Paused},
         {"state", f.State},
         {"file_count", f.FileCount},
         {"total_size", f.TotalSize},
         {"last_scan", f.LastScan},
         {"error", f.Error},
         {"share_key", f.ShareKey},
         {"connected_peers", f.ConnectedPeers},
         {"sync_total", f.SyncTotal},
         {"sync_done", f.SyncDone},
         {"sync_bytes", f.SyncBytes},
         {"sync_total_bytes", f.SyncTotalBytes},
         {"auto_accept_peers", f.AutoAcceptPeers}};
  // These keys are present just when they have something to say, so the page must read a missing
  // key as no errors, no problem or no local changes.
  if (!f.SyncErrors.empty()) j["sync_errors"] = f.SyncErrors;
  if (!f.Problem.empty()) j["problem"] = f.Problem;
  if (f.LocalChanges != 0) j["local_changes"] = f.LocalChanges;
  return j;
}
Json toJson(const LocalChangeInfo& c) {
  return {{"path", c.Path}, {"kind", c.Kind}, {"size", c.Size}, {"mod_time", c.ModTime}};
}
Json toJson(const FileDetail& f) {
  return {{"path", f.Path}, {"name", f.Name}, {"size", f.Size}, {"mod_time", f.ModTime}, {"is_dir", f.IsDir}};
}
Json toJson(const sync::FileVersion& v) {
  return {{"id", v.ID}, {"path", v.Path}, {"size", v.Size}, {"kept_at", v.KeptAt}, {"mod_time", v.ModTime}};
}
Json toJson(const FolderPeerInfo& p) {
  return {{"id", p.ID}, {"name", p.Name}, {"connected", p.Connected}, {"last_seen", p.LastSeen}};
}
Json toJson(const PeerDisplayInfo& p) {
  return {{"id", p.ID},
          {"name", p.Name},
          {"connected", p.Connected},
          {"last_seen", p.LastSeen},
          {"address", p.Address}};
}
Json toJson(const PendingPeerInfo& p) {
  return {{"id", p.ID}, {"name", p.Name}, {"requested_at", p.RequestedAt}};
}
Json toJson(const BandwidthLimits& b) {
  return {{"max_upload_rate", b.Upload}, {"max_download_rate", b.Download}};
}
Json toJson(const DeviceInfo& d) { return {{"id", d.ID}, {"name", d.Name}, {"listen_port", d.ListenPort}}; }
Json toJson(const ConnectionInfo& c) {
  // The offline answer has a shape of its own, a single "status" key, so the page must test for it
  // before reading the other keys.
  if (c.Offline) return {{"status", "offline"}};
  return {{"peer_id", c.PeerID},
          {"listen_addrs", c.ListenAddrs},
          {"connected_cnt", c.ConnectedCnt},
          {"dht_ready", c.DHTReady},
          {"signaling_ok", c.SignalingOK},
          {"outdated_cnt", c.OutdatedCnt}};
}
Json toJson(const FilesPage& p) {
  Json j{{"tag", p.Tag}, {"changed", p.Changed}};
  // "files" is sent when the listing changed, even if it is now empty. Left out, it differs from
  // an empty array: the page's earlier listing still holds.
  if (p.Changed) {
    Json files = Json::array();
    for (const auto& f : p.Files) files.push_back(toJson(f));
    j["files"] = std::move(files);
  }
  return j;
}
Json toJson(const FolderSummary& s) {
  return {{"id", s.ID}, {"known_peers", s.KnownPeers}, {"conflicts", s.Conflicts}, {"waiting", s.Waiting},
          {"awaiting_approval_since", s.AwaitingApprovalSince}};
}
Json toJson(const ConflictInfo& c) {
  Json j{{"copy", c.Copy},           {"path", c.Path},          {"copy_device", c.CopyDevice},
         {"copy_size", c.CopySize},  {"copy_time", c.CopyTime}, {"original_exists", c.OriginalExists},
         {"original_device", c.OriginalDevice}, {"original_size", c.OriginalSize},
         {"original_time", c.OriginalTime}};
  return j;
}
Json toJson(const ChangeEntry& c) {
  return {{"folder_id", c.FolderID}, {"folder_label", c.FolderLabel}, {"path", c.Path},  {"kind", c.Kind},
          {"device", c.Device},      {"time", c.Time},                {"size", c.Size},  {"is_dir", c.IsDir}};
}
Json toJson(const FolderRef& f) { return {{"id", f.ID}, {"label", f.Label}}; }
Json toJson(const DeviceEntry& d) {
  // Created as arrays so that a device without folders gives [] and not null.
  Json folders = Json::array(), waiting = Json::array();
  for (const auto& f : d.Folders) folders.push_back(toJson(f));
  for (const auto& f : d.Waiting) waiting.push_back(toJson(f));
  return {{"id", d.ID},           {"name", d.Name},        {"connected", d.Connected}, {"last_seen", d.LastSeen},
          {"address", d.Address}, {"folders", folders},   {"waiting", waiting}};
}
Json toJson(const TransferInfo& t) {
  return {{"peer", t.Peer},       {"peer_name", t.PeerName}, {"folder_id", t.FolderID},
          {"folder_label", t.FolderLabel}, {"path", t.Path}, {"direction", t.Direction},
          {"done", t.Done},       {"total", t.Total},        {"elapsed_ms", t.ElapsedMs}};
}
Json toJson(const ConfigProblem& p) {
  return {{"broken", p.Broken}, {"reason", p.Reason}, {"kept_as", p.KeptAs}};
}
Json toJson(const updater::UpdateInfo& u) {
  return {{"available", u.Available},
          {"current_version", u.CurrentVersion},
          {"latest_version", u.LatestVersion},
          {"release_notes", u.ReleaseNotes},
          {"download_url", u.DownloadURL}};
}
// Converts a list element by element. The element overloads must be declared above this template:
// they sit in an unnamed namespace, which argument-dependent lookup does not reach, so ordinary
// lookup at this point has to find them. The same holds for result and answer below.
template <class T>
Json toJson(const std::vector<T>& list) {
  Json a = Json::array();
  for (const auto& v : list) a.push_back(toJson(v));
  return a;
}

// Typed access to a call's arguments. It refers to the JSON array without owning it, so the array
// must outlive the reader. check() has to succeed before an element is read, because the readers
// index without a bounds test.
struct argReader {
  const Json& args;
  size_t want;
  base::Status check() const {
    // The count must match exactly: a method has no optional arguments here, and extra ones are
    // refused too.
    if (args.size() != want)
      return base::Fail(shell::BadArguments(base::Sprintf("want %zu argument(s), got %zu", want, args.size())));
    return base::Ok();
  }
  base::Result<std::string> str(size_t i) const {
    if (!args[i].is_string())
      return base::Fail(shell::BadArguments(base::Sprintf("argument %zu must be a string", i + 1)));
    return args[i].get<std::string>();
  }
  base::Result<bool> boolean(size_t i) const {
    if (!args[i].is_boolean())
      return base::Fail(shell::BadArguments(base::Sprintf("argument %zu must be a boolean", i + 1)));
    return args[i].get<bool>();
  }
  base::Result<int64_t> integer(size_t i) const {
    const Json& v = args[i];
    if (v.is_number_integer()) return v.get<int64_t>();
    // JavaScript has one number type, so a whole number may arrive as a float. The round trip
    // through int64_t accepts 5.0 as 5, while 2.5 becomes 2, no longer compares equal and is
    // refused.
    if (v.is_number_float()) {
      double d = v.get<double>();
      if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
    }
    return base::Fail(shell::BadArguments(base::Sprintf("argument %zu must be a whole number", i + 1)));
  }
};

base::Result<Json> done() { return Json(nullptr); }
// Only the page's text crosses over; a kind picked up on the way (a peer's
// protocol error, say) must not make the shell take the answer for a malformed
// call.
base::Error forPage(const base::Error& e) { return base::Error::New(e.Text()); }
// Success carries no value, so the page gets null, the same answer as for a method returning void.
base::Result<Json> status(const base::Status& s) {
  if (!s) return base::Fail(forPage(s.error()));
  return Json(nullptr);
}
template <class T>
base::Result<Json> result(const base::Result<T>& r) {
  if (!r) return base::Fail(forPage(r.error()));
  // A string becomes a JSON value directly, as there is no toJson for it. The choice is made at
  // compile time, so the toJson call is not even compiled for strings.
  if constexpr (std::is_same_v<T, std::string>) return Json(*r);
  else return toJson(*r);
}

// The page's arguments in a method's parameter types. Only these three cross
// the bridge; a method with another parameter type does not compile.
template <class T>
base::Result<T> argAs(const argReader& in, size_t i);
template <>
base::Result<std::string> argAs(const argReader& in, size_t i) { return in.str(i); }
template <>
base::Result<bool> argAs(const argReader& in, size_t i) { return in.boolean(i); }
template <>
base::Result<int64_t> argAs(const argReader& in, size_t i) { return in.integer(i); }

// Checks the count, then decodes in order: the first argument that does not
// fit is the one reported.
template <class... P>
base::Result<std::tuple<P...>> decodeArgs(const Json& args) {
  argReader in{args, sizeof...(P)};
  if (auto s = in.check(); !s) return base::Fail(s.error());
  // The tuple is built with default values and then filled slot by slot, so parameter types must
  // be default-constructible. It is returned only if all slots were filled.
  std::tuple<P...> out;
  std::optional<base::Error> bad;
  // Decodes argument i into its slot. The slot's type, stripped of its reference, selects the
  // argAs specialization; a misfit is stored in bad and the false ends the sequence.
  auto one = [&](size_t i, auto& slot) {
    auto v = argAs<std::decay_t<decltype(slot)>>(in, i);
    if (!v) {
      bad = v.error();
      return false;
    }
    slot = std::move(*v);
    return true;
  };
  // The fold over && runs left to right and stops at the first false. For AddFolder, which takes
  // two strings and a boolean, ["Docs", 5, "x"] fills slot 0, fails with argument 2 and does not
  // look at the third. With no parameters the fold is empty and nothing is decoded.
  [&]<size_t... I>(std::index_sequence<I...>) { (void)(one(I, std::get<I>(out)) && ...); }(
      std::index_sequence_for<P...>{});
  if (bad) return base::Fail(*bad);
  return out;
}

// Tells answer whether a return type is a base::Result of something; the specialization below
// turns it true for those.
template <class T>
constexpr bool isResult = false;
template <class T>
constexpr bool isResult<base::Result<T>> = true;

// Chooses the conversion by the method's return type: Status and Result can carry an error, while
// plain strings and records go straight to JSON. A method returning some other type needs a toJson
// overload before it can be bound.
template <class T>
base::Result<Json> answer(const T& r) {
  if constexpr (std::is_same_v<T, base::Status>) return status(r);
  else if constexpr (isResult<T>) return result(r);
  else if constexpr (std::is_same_v<T, std::string>) return Json(r);
  else return toJson(r);
}

// A method of the page from a callable taking P...; one without a result
// answers null.
template <class... P, class F>
shell::Method methodOf(F call) {
  // The returned closure owns the callable, since it outlives this function. Arguments are decoded
  // completely before the call, so a misfit means the method does not run at all.
  return [call = std::move(call)](const Json& args) -> base::Result<Json> {
    auto in = decodeArgs<P...>(args);
    if (!in) return base::Fail(in.error());
    return std::apply(
        [&](const P&... v) -> base::Result<Json> {
          // A void call cannot be passed on as an argument, so it is made as a statement of its
          // own and answered with null.
          if constexpr (std::is_void_v<decltype(call(v...))>) {
            call(v...);
            return done();
          } else {
            return answer(call(v...));
          }
        },
        *in);
  };
}

// Derives the argument types from the method's signature. decay_t turns const std::string& into
// std::string, so the decoded tuple owns its values while the method still takes references to
// them. The App is captured by reference and must outlive the bound object.
template <class R, class... P>
shell::Method bound(App& a, R (App::*fn)(P...)) {
  return methodOf<std::decay_t<P>...>([&a, fn](const std::decay_t<P>&... v) { return (a.*fn)(v...); });
}
// A pointer to a const method has a different type and would not match the overload above;
// GetVersion and GetLogPath come through here.
template <class R, class... P>
shell::Method bound(App& a, R (App::*fn)(P...) const) {
  return methodOf<std::decay_t<P>...>([&a, fn](const std::decay_t<P>&... v) { return (a.*fn)(v...); });
}
// For free functions, which need no App.
template <class R, class... P>
shell::Method bound(R (*fn)(P...)) {
  return methodOf<std::decay_t<P>...>(fn);
}

}  // namespace

// Builds the table of calls open to the page. The key is the name the page uses, and the C++
// signature fixes the arguments: GetFolders needs an empty array, AddFolder exactly three values.
// Changing a signature therefore changes what the page has to send.
shell::BoundObject boundMethods(App& a) {
  shell::BoundObject m;
  m["GetFolders"] = bound(a, &App::GetFolders);
  m["AddFolder"] = bound(a, &App::AddFolder);
  m["JoinFolder"] = bound(a, &App::JoinFolder);
  m["RemoveFolder"] = bound(a, &App::RemoveFolder);
  m["SelectFolder"] = bound(a, &App::SelectFolder);
  m["GetFolderFiles"] = bound(a, &App::GetFolderFiles);
  m["GetLocalChanges"] = bound(a, &App::GetLocalChanges);
  m["RevertLocalChanges"] = bound(a, &App::RevertLocalChanges);
  m["GetFileVersions"] = bound(a, &App::GetFileVersions);
  m["RestoreFileVersion"] = bound(a, &App::RestoreFileVersion);
  m["GetFolderPeers"] = bound(a, &App::GetFolderPeers);
  m["GetPeers"] = bound(a, &App::GetPeers);
  m["GetPendingPeers"] = bound(a, &App::GetPendingPeers);
  m["ApprovePeer"] = bound(a, &App::ApprovePeer);
  m["RejectPeer"] = bound(a, &App::RejectPeer);
  m["SetAutoAcceptPeers"] = bound(a, &App::SetAutoAcceptPeers);
  m["GetDeviceInfo"] = bound(a, &App::GetDeviceInfo);
  m["SetDeviceName"] = bound(a, &App::SetDeviceName);
  m["GetBandwidthLimits"] = bound(a, &App::GetBandwidthLimits);
  m["SetBandwidthLimits"] = bound(a, &App::SetBandwidthLimits);
  m["GetPlatform"] = bound(a, &App::GetPlatform);
  m["ShowWindow"] = bound(a, &App::ShowWindow);
  m["OpenFolderInExplorer"] = bound(a, &App::OpenFolderInExplorer);
  m["GetLanguage"] = bound(a, &App::GetLanguage);
  m["SetLanguage"] = bound(a, &App::SetLanguage);
  m["QuitApp"] = bound(a, &App::QuitApp);
  m["GetVersion"] = bound(a, &App::GetVersion);
  m["GetLogPath"] = bound(a, &App::GetLogPath);
  m["CheckForUpdate"] = bound(a, &App::CheckForUpdate);
  m["ApplyUpdate"] = bound(a, &App::ApplyUpdate);
  // The caller hears back before the process is replaced or ends.
  m["RestartApp"] = methodOf<>([&a] { shell::AfterReply([&a] { a.RestartApp(); }); });
  m["GetConnectionInfo"] = bound(a, &App::GetConnectionInfo);
  m["GetNodeAddr"] = bound(a, &App::GetNodeAddr);
  m["ConnectToPeer"] = bound(a, &App::ConnectToPeer);
  m["FormatBytes"] = bound(&FormatBytes);
  m["GetFolderFilesIfChanged"] = bound(a, &App::GetFolderFilesIfChanged);
  m["GetFolderSummaries"] = bound(a, &App::GetFolderSummaries);
  m["SetFolderPaused"] = bound(a, &App::SetFolderPaused);
  m["RescanFolder"] = bound(a, &App::RescanFolder);
  m["SetFolderLabel"] = bound(a, &App::SetFolderLabel);
  m["GetConfigProblem"] = bound(a, &App::GetConfigProblem);
  m["GetConflicts"] = bound(a, &App::GetConflicts);
  m["GetDevices"] = bound(a, &App::GetDevices);
  m["GetTransfers"] = bound(a, &App::GetTransfers);
  m["GetCloseBehaviour"] = bound(a, &App::GetCloseBehaviour);
  m["GetRecentChanges"] = bound(a, &App::GetRecentChanges);
  m["ResolveConflict"] = bound(a, &App::ResolveConflict);
  return m;
}

}  // namespace velkaris::app
