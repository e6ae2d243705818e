// The application object: builds the program's long-lived objects at start-up,
// in a fixed order (each receives the ones made before it), answers the page's
// calls, and stops everything again.
//
// The five objects are published through atomic pointers as start-up creates
// them: the page may call in from the shell's worker threads at any moment, also
// before start-up has made what a call needs. They are never replaced, and live
// until the App goes away, after the shell has stopped calling in.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/closing.h"
#include "app/records.h"
#include "base/error.h"
#include "sync/versions.h"

namespace velkaris::base {
class Timer;
class MemoryTrimmer;
}

namespace velkaris::config {
class Config;
}
namespace velkaris::store {
class DB;
}
namespace velkaris::sync {
class Engine;
}
namespace velkaris::p2p {
class Node;
class Transport;
class EngineAccess;
}  // namespace velkaris::p2p
namespace velkaris::pull {
class Puller;
}  // namespace velkaris::pull
namespace velkaris::shell {
class Shell;
struct Options;
}  // namespace velkaris::shell
namespace velkaris::updater {
class Updater;
struct UpdateInfo;
}  // namespace velkaris::updater
namespace velkaris::base {
class Context;
}

namespace velkaris::app {

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The window options with the three hooks and the bound methods of this App.
  shell::Options WindowOptions();

  // Runs once, on the shell's start-up task. Fatal failures end the process
  // with exit status 1. `ctx` may be null (no shell: nothing is shown).
  void startup(shell::Shell* ctx = nullptr);
  // Runs once, after startup; stops and closes what startup made.
  void shutdown();

  // Set by every quit request before the shell is asked to quit.
  std::atomic<bool> wantQuit{false};
  // The answer to "closing quits" where the window cannot hide; set on the
  // window's thread.
  std::atomic<CloseChoice> closeChoice{CloseChoice::None};

  config::Config* Configuration() const { return cfgPtr.load(std::memory_order_acquire); }
  store::DB* Database() const { return dbPtr.load(std::memory_order_acquire); }
  sync::Engine* SyncEngine() const { return enginePtr.load(std::memory_order_acquire); }
  p2p::Node* Node() const { return nodePtr.load(std::memory_order_acquire); }
  p2p::Transport* Transport() const { return transportPtr.load(std::memory_order_acquire); }
  updater::Updater* Updates() const { return updaterPtr.load(std::memory_order_acquire); }

  // Where the tray plugs in; unset, it is left out.
  struct TrayActions {
    std::function<void()> open, quit, openFolder;
  };
  std::function<void(const TrayActions&)> startTray;
  std::function<void()> cleanupTray;
  std::function<void()> updateTrayStatus;

  // The bindings. Errors carry the texts the page shows.
  base::Result<std::vector<FolderInfo>> GetFolders();
  base::Result<std::string> AddFolder(const std::string& label, const std::string& path, bool readOnly);
  base::Status JoinFolder(const std::string& shareKey, const std::string& label, const std::string& path,
                          bool readOnly);
  base::Status RemoveFolder(const std::string& folderID);
  base::Result<std::string> SelectFolder();
  base::Result<std::vector<FileDetail>> GetFolderFiles(const std::string& folderID);
  // The folder's kept versions, newest first.
  base::Result<std::vector<sync::FileVersion>> GetFileVersions(const std::string& folderID);
  // Puts a kept version's bytes back at its path as a change made here; the
  // file there now is kept as a version first. id comes from the page and is
  // refused unless it names a version inside the folder's versions directory.
  base::Status RestoreFileVersion(const std::string& folderID, const std::string& id);
  // The folder's live entries as GetFolderFiles lists them, only when its index
  // moved on from `tag` (the tag of an earlier answer; "" asks for the list).
  base::Result<FilesPage> GetFolderFilesIfChanged(const std::string& folderID, const std::string& tag);
  // Per configured folder, in configuration order: the devices ever met for it
  // and the conflict copies in it.
  base::Result<std::vector<FolderSummary>> GetFolderSummaries();
  // Pausing stops its passes and refuses its peers; resuming scans it and pulls.
  base::Status SetFolderPaused(const std::string& folderID, bool paused);
  // Scans the folder now; returns when the scan has run.
  base::Status RescanFolder(const std::string& folderID);
  base::Status SetFolderLabel(const std::string& folderID, const std::string& label);
  // The folder's conflict copies, each with the file it stands beside.
  base::Result<std::vector<ConflictInfo>> GetConflicts(const std::string& folderID);
  // keep: "original" (the copy goes to the versions), "copy" (the file goes to
  // the versions and the copy takes its name) or "both" (the copy gets a plain
  // name). copy comes from the page and must name a conflict copy in the folder.
  base::Status ResolveConflict(const std::string& folderID, const std::string& copy, const std::string& keep);
  // Every known device once: stored peers with their folders, and the devices
  // waiting for approval with the folders they wait for; waiting ones first.
  base::Result<std::vector<DeviceEntry>> GetDevices();
  // The files being fetched from or sent to other devices now, by device and
  // then the oldest first.
  base::Result<std::vector<TransferInfo>> GetTransfers();
  // The last 1,000 changes recorded in one folder ("" for all), newest first.
  base::Result<std::vector<ChangeEntry>> GetRecentChanges(const std::string& folderID);
  // Why the configuration file could not be read at start, if it could not.
  ConfigProblem GetConfigProblem() const;
  base::Result<std::vector<FolderPeerInfo>> GetFolderPeers(const std::string& folderID);
  base::Result<std::vector<PeerDisplayInfo>> GetPeers();
  base::Result<std::vector<PendingPeerInfo>> GetPendingPeers(const std::string& folderID);
  base::Status ApprovePeer(const std::string& folderID, const std::string& peerID);
  base::Status RejectPeer(const std::string& folderID, const std::string& peerID);
  base::Status SetAutoAcceptPeers(const std::string& folderID, bool on);
  // A read-only folder's changes kept on this device, in path order.
  base::Result<std::vector<LocalChangeInfo>> GetLocalChanges(const std::string& folderID);
  // Takes them all back (changed and created files kept as versions) and pulls
  // the received state again from the connected peers.
  base::Status RevertLocalChanges(const std::string& folderID);
  base::Result<DeviceInfo> GetDeviceInfo();
  base::Status SetDeviceName(const std::string& name);
  // The limits of file bytes to and from peers outside the local network.
  // Setting them saves the configuration and applies them to transfers under
  // way; negative rates are refused.
  base::Result<BandwidthLimits> GetBandwidthLimits();
  base::Status SetBandwidthLimits(int64_t upload, int64_t download);
  std::string GetPlatform() const { return "linux"; }
  void ShowWindow();
  void OpenFolderInExplorer(const std::string& path);
  base::Result<std::string> GetLanguage();
  base::Status SetLanguage(const std::string& code);
  void QuitApp();
  // What closing the window does now: "hide" (to the notification area),
  // "ask" (no icon: the user is told it quits), "quit", "minimise" (the user's
  // answer), or "" where there is no window (the page is in a browser).
  std::string GetCloseBehaviour();
  std::string GetVersion() const;
  std::string GetLogPath() const;
  ConnectionInfo GetConnectionInfo();
  std::string GetNodeAddr();
  base::Status ConnectToPeer(const std::string& addr);
  // The updater's answers and errors, unchanged, for this program's version and
  // the update server base chosen at start-up.
  base::Result<updater::UpdateInfo> CheckForUpdate();
  base::Result<std::string> ApplyUpdate();
  // Restarts the program, into the staged update if there is one; returns only
  // when it could not.
  void RestartApp();

  // Window events.
  void emit(const std::string& name, const std::vector<std::string>& data = {});
  void foldersChanged();

 private:
  void loadConfig(const std::string& path);
  void openDatabase();
  void createNode();
  void cleanStore();
  void onStateChange();
  void onPeerEvent(bool connected, const std::string& peer);
  shell::Shell* shellCtx() const { return ctx.load(std::memory_order_acquire); }

  std::atomic<shell::Shell*> ctx{nullptr};
  std::unique_ptr<config::Config> cfg;
  bool cfgLoaded = false;  // false: running on defaults after a failed load
  // Set with cfg, before cfgPtr publishes it; read only after cfgPtr is seen.
  ConfigProblem cfgProblem;
  std::unique_ptr<store::DB> db;
  std::unique_ptr<p2p::Node> p2pNode;
  std::unique_ptr<sync::Engine> engine;
  std::unique_ptr<p2p::EngineAccess> engineAccess;
  // Declared before the transport so it outlives the transport's background
  // work, which calls into it.
  std::unique_ptr<pull::Puller> puller;
  std::unique_ptr<p2p::Transport> transport;
  std::unique_ptr<updater::Updater> updates;
  // Ends a running check or download when the program quits, which would
  // otherwise wait for it (up to the download's 600 seconds).
  std::unique_ptr<base::Context> updateCtx;
  // Hands memory back after bursts of work.
  std::unique_ptr<base::MemoryTrimmer> trimmer;

  std::atomic<config::Config*> cfgPtr{nullptr};
  std::atomic<store::DB*> dbPtr{nullptr};
  std::atomic<sync::Engine*> enginePtr{nullptr};
  std::atomic<p2p::Node*> nodePtr{nullptr};
  std::atomic<p2p::Transport*> transportPtr{nullptr};
  std::atomic<pull::Puller*> pullerPtr{nullptr};
  std::atomic<updater::Updater*> updaterPtr{nullptr};

  // Milliseconds since the Unix epoch of the last refresh caused by a folder
  // state change.
  std::atomic<int64_t> lastRefresh{0};
  // Conflict copies are not indexed: counted on disk, again when the folder's
  // rows moved on or the count grew old.
  struct conflictCount {
    uint64_t generation = 0;
    int64_t countedAtMs = 0;
    int count = 0;
  };
  std::mutex conflictMu;
  std::map<std::string, conflictCount> conflictCounts;  // guarded by conflictMu
  int conflictCopies(const std::string& folderID, const std::string& path);
  void forgetConflictCount(const std::string& folderID);
  // A device key as the user knows it: this device's name, a peer's, or the key.
  std::string deviceNameOf(const std::string& deviceKey);
  std::mutex trayMu;
  std::unique_ptr<base::Timer> trayCatchUp;  // guarded by trayMu
  std::unique_ptr<base::Timer> trayTick;     // guarded by trayMu
  bool trayStopped = false;                  // guarded by trayMu
};

std::unique_ptr<App> NewApp();

// The process entry: runs the shell until the program quits (from the page or
// by SIGINT or SIGTERM). Returns the exit status.
int Run();

// The update server's base for a configured signaling URL: without a "/ws"
// ending, under the matching HTTP scheme. An empty URL gives the built-in base.
std::string UpdateBaseFor(const std::string& signalingURL);
// The process-wide update server base that the updater reads.
std::string UpdateServerBase();
void SetUpdateServerBase(std::string base);

base::Error notReadyError(const char* what);

// The first 12 characters of a peer ID and "...", or the whole ID when shorter.
std::string shortID(const std::string& peer);
// "%d B" below 1024, else one decimal and the unit ("1.5 KB").
std::string FormatBytes(int64_t n);
// The configured language, else "tr" when the environment asks for Turkish,
// else "en".
std::string LanguageFor(const std::string& configured);

}  // namespace velkaris::app
