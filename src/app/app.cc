#include "app/app.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "app/bindings.h"
#include "app/filelog.h"
#include "app/migrate.h"
#include "app/os.h"
#include "app/closing.h"
#include "app/tray.h"
#include "base/context.h"
#include "base/log.h"
#include "base/timer.h"
#include "base/trim.h"
#include "config/config.h"
#include "config/defaults.h"
#include "config/folder_path.h"
#include "folderid/folderid.h"
#include "p2p/engine_access.h"
#include "p2p/node.h"
#include "p2p/transport.h"
#include "platform/files.h"
#include "platform/instance.h"
#include "platform/signals.h"
#include "pull/syncrun.h"
#include "shell/headless.h"
#include "shell/shell.h"
#include "store/store.h"
#include "sync/engine.h"
#include "updater/updater.h"

namespace velkaris::app {

namespace fs = std::filesystem;

App::App() : updateCtx(std::make_unique<base::Context>(base::Context::WithCancel(base::Context::Background()))) {}
App::~App() = default;

std::unique_ptr<App> NewApp() { return std::make_unique<App>(); }

namespace {
std::mutex updateBaseMu;
std::string updateBase = config::kDefaultUpdateBase;

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

std::string UpdateBaseFor(const std::string& signalingURL) { return updater::BaseForSignalingURL(signalingURL); }

std::string UpdateServerBase() {
  std::lock_guard lock(updateBaseMu);
  return updateBase;
}

void SetUpdateServerBase(std::string base) {
  std::lock_guard lock(updateBaseMu);
  updateBase = std::move(base);
}

std::string shortID(const std::string& peer) {
  if (peer.size() <= 12) return peer;
  return peer.substr(0, 12) + "...";
}

void App::startup(shell::Shell* shellCtx) {
  ctx.store(shellCtx, std::memory_order_release);

  // The log first, so every later step's lines land in the file.
  setupFileLogging();

  // Configuration, always from the default data directory; saves later go to
  // the directory the file names.
  const std::string configPath =
      (fs::path(config::DefaultDataDir()) / "config.json").lexically_normal().string();
  loadConfig(configPath);
  // after a failed load the defaults hold nothing of the user's to migrate
  if (cfgLoaded) migrateAutoAccept(*cfg, configPath);

  openDatabase();
  createNode();
  const std::string deviceID = p2pNode->IDText();

  sync::EngineOptions engineOptions;
  // A folder found in the data directory at start is refused, not shared.
  engineOptions.ReservedDirs = config::ReservedDirs(cfg->DataDir);
  auto e = sync::NewEngine(*cfg, *db, deviceID, std::move(engineOptions));
  if (!e) base::Fatalf("failed to create sync engine: %s", e.error().Text().c_str());
  engine = std::move(*e);

  // Flags from the previous run would otherwise show devices as connected.
  if (auto* peers = engine->GetPeerStore()) (void)peers->ResetAllConnected();
  cleanStore();
  // Only now: a folder the page added in between would not be in the list that
  // cleanStore keeps, and its fresh index would go.
  enginePtr.store(engine.get(), std::memory_order_release);

  engineAccess = p2p::EngineAccessOf(*engine);
  transport = p2p::NewTransport(*p2pNode, *engineAccess, *cfg);
  transportPtr.store(transport.get(), std::memory_order_release);
  puller = std::make_unique<pull::Puller>(*transport, *engine, *cfg);
  pullerPtr.store(puller.get(), std::memory_order_release);

  if (auto s = p2pNode->Start(); !s)
    base::Logf("warning: P2P node start error: %s", s.error().Text().c_str());
  engine->OnStateChange = [this](const std::string&, const sync::SyncState&) { onStateChange(); };
  if (auto s = engine->Start(); !s)
    base::Logf("warning: sync engine start error: %s", s.error().Text().c_str());
  if (auto s = transport->Start(); !s)
    base::Logf("warning: transport start error: %s", s.error().Text().c_str());
  trimmer = std::make_unique<base::MemoryTrimmer>();
  trimmer->Start();

  if (!cfg->SignalingURL.empty()) SetUpdateServerBase(UpdateBaseFor(cfg->SignalingURL));
  // Published only now, so that no check can go to the built-in base before the
  // configured one is in place.
  updates = std::make_unique<updater::Updater>(updater::Options{.PublicKey = cfg->UpdatePublicKey});
  updaterPtr.store(updates.get(), std::memory_order_release);

  // The folder list can change while the client runs: read it at every call.
  config::Config* c = cfg.get();
  p2pNode->StartSignaling(cfg->SignalingURL.empty() ? std::string(config::kDefaultSignalingURL) : cfg->SignalingURL,
                          [c] {
                            std::vector<std::string> ids;
                            for (const auto& f : c->GetFolders()) ids.push_back(folderid::Public(f.ID));
                            return ids;
                          });

  transport->SetOnPeerEvent([this](p2p::PeerEventType kind, const std::string& peer) {
    if (kind == p2p::PeerEventType::PeerConnected) onPeerEvent(true, peer);
    else if (kind == p2p::PeerEventType::PeerDisconnected) onPeerEvent(false, peer);
  });

  base::Logf("Velkaris started. Device ID: %s", deviceID.c_str());
}

void App::loadConfig(const std::string& path) {
  auto loaded = config::Load(path);
  if (!loaded) {
    base::Logf("warning: could not load config: %s, using defaults", loaded.error().Text().c_str());
    cfg = config::DefaultConfig();
    cfgProblem.Broken = true;
    cfgProblem.Reason = loaded.error().Text();
    if (std::error_code ec; fs::exists(path + ".broken", ec)) cfgProblem.KeptAs = path + ".broken";
  } else {
    cfg = std::move(*loaded);
    cfgLoaded = true;
  }
  cfgPtr.store(cfg.get(), std::memory_order_release);
}

// Without its index the program can do nothing useful, so it stops here.
void App::openDatabase() {
  auto opened = store::Open(cfg->DataDir);
  if (!opened) base::Fatalf("failed to open database: %s", opened.error().Text().c_str());
  db = std::move(*opened);
  dbPtr.store(db.get(), std::memory_order_release);
}

constexpr int kPortRetries = 30;
constexpr std::chrono::milliseconds kPortRetryPause{100};

// The key file is the device's identity: read as it is (an empty or broken one
// is fatal rather than silently replaced), and written only where none exists.
void App::createNode() {
  const std::string keyPath = (fs::path(cfg->DataDir) / "private_key").string();
  std::optional<std::string> key = ReadKeyFile(keyPath);
  std::optional<libp2p::Bytes> keyBytes;
  if (key) keyBytes = libp2p::Bytes(key->begin(), key->end());
  auto n = p2p::NewNode(cfg->ListenPort, keyBytes);
  // A restart starts the new process just before the old one exits, and the
  // old one may still hold the port for a moment: only a port still taken
  // after that is a failure.
  for (int i = 0; !n && n.error().Errno() == EADDRINUSE && i < kPortRetries; ++i) {
    std::this_thread::sleep_for(kPortRetryPause);
    n = p2p::NewNode(cfg->ListenPort, keyBytes);
  }
  if (!n) base::Fatalf("failed to create P2P node: %s", n.error().Text().c_str());
  p2pNode = std::move(*n);
  nodePtr.store(p2pNode.get(), std::memory_order_release);
  if (!key) {
    if (auto fresh = p2pNode->PrivateKey(); fresh)
      (void)WriteNewKeyFile(keyPath, std::string(fresh->begin(), fresh->end()));
  }
}

void App::cleanStore() {
  // Defaults after a failed load name no folder, and cleaning against them would
  // delete the index and peers of every folder the unreadable file still holds.
  if (!cfgLoaded) return;
  std::vector<std::string> keep;
  for (const auto& f : cfg->GetFolders()) keep.push_back(f.ID);
  auto [removed, status] = engine->GetMetaStore()->KeepFolders(keep);
  if (!status) base::Logf("warning: cleaning index: %s", status.error().Text().c_str());
  else if (removed > 0) base::Logf("removed the index of %d folder(s) that are no longer synced", removed);
  if (auto* peers = engine->GetPeerStore()) {
    auto pruned = peers->Prune(keep);
    if (!pruned) base::Logf("warning: cleaning peers: %s", pruned.error().Text().c_str());
    else if (*pruned > 0)
      base::Logf("removed %d peer record(s) of devices that share no folder with this one", *pruned);
  }
}

// Two changes at the same moment may both refresh; a lost refresh is made up by
// the page's polling.
void App::onStateChange() {
  const int64_t now = nowMillis();
  if (now - lastRefresh.load() <= 500) {
    // The page polls and so catches up with a change dropped here; the
    // icon does not, so the last change of a burst must still reach it.
    std::lock_guard l(trayMu);
    if (updateTrayStatus && !trayStopped) {
      if (!trayCatchUp)
        trayCatchUp = base::Timer::After(std::chrono::milliseconds(600), [this] { updateTrayStatus(); });
      else if (!trayCatchUp->Pending())
        trayCatchUp->Reset(std::chrono::milliseconds(600));
    }
    return;
  }
  lastRefresh.store(now);
  emit("folders:updated");
  if (updateTrayStatus) updateTrayStatus();
}

void App::onPeerEvent(bool connected, const std::string& peer) {
  emit(connected ? "peer:connected" : "peer:disconnected", {shortID(peer)});
  emit("folders:updated");
  if (updateTrayStatus) updateTrayStatus();
}

void App::emit(const std::string& name, const std::vector<std::string>& data) {
  shell::Shell* s = shellCtx();
  if (!s) return;
  std::vector<shell::Json> values(data.begin(), data.end());
  s->EmitEvent(name, std::move(values));
}

void App::shutdown() {
  {
    std::lock_guard l(trayMu);
    trayStopped = true;
    if (trayCatchUp) trayCatchUp->Stop();
    if (trayTick) trayTick->Stop();
  }
  if (engine) engine->Stop();
  if (p2pNode) (void)p2pNode->Stop();
  // The passes the node's stop cancelled still write to the database and the
  // log; they end before either closes.
  if (transport) transport->Stop();
  if (db) (void)db->Close();
  base::Logf("Velkaris stopped");
}

shell::Options App::WindowOptions() {
  shell::Options o;
  o.Title = "Velkaris";
  o.Width = 1100;
  o.Height = 700;
  // the page keeps its whole layout down to this size (a small laptop screen,
  // half of a larger one)
  o.MinWidth = 640;
  o.MinHeight = 480;
  o.Frameless = true;
  o.BackgroundR = 9;
  o.BackgroundG = 9;
  o.BackgroundB = 11;
  o.BackgroundA = 255;
  o.Bound = boundMethods(*this);
  o.Hooks.OnStartup = [this](shell::Shell& s) {
    startup(&s);
    if (startTray) {
      TrayActions actions;
      actions.open = [&s] {
        s.Show();
        s.Unminimise();
      };
      actions.quit = [this, &s] {
        wantQuit = true;
        s.Quit();
      };
      actions.openFolder = [this] {
        if (auto* c = Configuration()) OpenFolderInExplorer(c->DataDir);
      };
      startTray(actions);
      // Start-up's own changes may all have come before the icon existed; an
      // idle program would otherwise show the bare name until the next change.
      if (updateTrayStatus) updateTrayStatus();
      // A device that starts waiting and a conflict copy counted late change no
      // folder state; the mark still has to follow them.
      std::lock_guard l(trayMu);
      if (updateTrayStatus && !trayStopped)
        trayTick = base::Timer::Every(std::chrono::seconds(10), [this] { updateTrayStatus(); });
    }
  };
  // Closing hides the window and synchronisation goes on until a real quit;
  // without an icon to bring it back, closing quits once the user knows.
  o.Hooks.OnBeforeClose = [this](shell::Shell& s) {
    for (;;) {
      if (wantQuit) {
        updateCtx->Cancel();
        return false;
      }
      switch (DecideClose(s.CanHide(), closeChoice)) {
        case CloseStep::Hide: s.Hide(); return true;
        case CloseStep::Minimise: s.Minimise(); return true;
        case CloseStep::Quit:
          base::Logf("window closed without a notification area icon: quitting");
          wantQuit = true;
          break;
        case CloseStep::Ask: {
          auto* c = Configuration();
          switch (s.Ask(CloseQuestion(LanguageFor(c ? c->GetLanguage() : "")))) {
            case shell::Answer::Accept: closeChoice = CloseChoice::Quit; break;
            case shell::Answer::Reject: closeChoice = CloseChoice::KeepRunning; break;
            case shell::Answer::Dismissed: return true;
          }
          break;
        }
      }
    }
  };
  o.Hooks.OnShutdown = [this](shell::Shell&) {
    if (cleanupTray) cleanupTray();
    shutdown();
  };
  return o;
}

std::string App::GetCloseBehaviour() {
  shell::Shell* s = shellCtx();
  if (!s || dynamic_cast<shell::Headless*>(s)) return "";
  switch (DecideClose(s->CanHide(), closeChoice)) {
    case CloseStep::Hide: return "hide";
    case CloseStep::Minimise: return "minimise";
    case CloseStep::Quit: return "quit";
    case CloseStep::Ask: break;
  }
  return "ask";
}

namespace {

using steadyClock = std::chrono::steady_clock;

// A restarted program starts just before the old one exits, and a quit may take
// a while to stop everything: the new start waits for the lock that long.
constexpr auto kTakeOverWait = std::chrono::seconds(30);
// A holder that does not answer is starting or ending; it has this long.
constexpr auto kSilentWait = std::chrono::seconds(5);
constexpr auto kAskLimit = std::chrono::seconds(15);

struct dataDirClaim {
  std::unique_ptr<platform::InstanceLock> lock;  // null also when locking is impossible
  std::optional<int> exitStatus;                 // set: another process has the directory
};

// Takes the default data directory for this process before anything in it is
// opened: a second run over the same log, database and key would truncate the
// running one's log and fight over its files. A start that finds another one
// running asks it to come forward (its window, or the page's address when it
// has none) and ends without having touched a file.
dataDirClaim claimDataDir() {
  const std::string dir = config::DefaultDataDir();
  // The lock file needs its directory; owner only, as the log set-up makes it.
  (void)platform::MkdirAll(dir, 0700);
  // Read before the first try: a restarted program is the old one's child until
  // that one exits, and the lock is free by the time it no longer is.
  const pid_t parent = platform::ParentPID();
  const auto start = steadyClock::now();
  std::optional<steadyClock::time_point> silentSince;
  bool quitting = false;  // once heard, only the overall wait ends this start's patience
  std::string lastError;
  for (;;) {
    pid_t holder = 0;
    auto tried = platform::TryLockInstance(dir, &holder);
    if (!tried) {
      // Without a lock file the program cannot tell; it runs, as it would without a log.
      base::Logf("warning: cannot lock the data directory: %s", tried.error().Text().c_str());
      return {};
    }
    if (*tried) return {std::move(*tried), std::nullopt};
    const auto now = steadyClock::now();
    if (now - start > kTakeOverWait) {
      std::fprintf(stderr, "Error: another Velkaris (process %d) still holds %s\n", static_cast<int>(holder),
                   dir.c_str());
      return {nullptr, 1};
    }
    if (holder == 0 || holder != parent) {
      auto answer = platform::AskInstance(dir, "show", kAskLimit);
      if (answer && *answer == "shown") return {nullptr, 0};
      if (answer && answer->starts_with("url ")) {
        std::printf("GUI: %s\n", answer->substr(4).c_str());
        std::fflush(stdout);
        return {nullptr, 0};
      }
      if (answer && *answer == "quitting") {
        quitting = true;
      } else {
        lastError = answer ? "answered " + base::Quote(*answer) : answer.error().Text();
        if (!silentSince) silentSince = now;
        if (!quitting && now - *silentSince > kSilentWait) {
          std::fprintf(stderr, "Error: another Velkaris (process %d) holds %s and does not answer: %s\n",
                       static_cast<int>(holder), dir.c_str(), lastError.c_str());
          return {nullptr, 1};
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// What a later start hears from this one.
std::string answerLaterStart(App& app, shell::Shell& sh, const std::string& request) {
  if (request != "show") return "unknown request";
  if (app.wantQuit) return "quitting";
  if (auto* bridge = dynamic_cast<shell::Headless*>(&sh)) {
    // Asked right at the start, the address may not be bound yet.
    const auto until = steadyClock::now() + std::chrono::seconds(10);
    while (bridge->Origin().empty() && steadyClock::now() < until && !app.wantQuit)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (app.wantQuit) return "quitting";
    if (bridge->Origin().empty()) return "not listening";
    return "url " + bridge->Origin() + "/#token=" + bridge->Token();
  }
  sh.Show();
  sh.Unminimise();
  return "shown";
}

}  // namespace

int Run() {
  // Before the signals are blocked, so a start that waits here can still be stopped.
  dataDirClaim claim = claimDataDir();
  if (claim.exitStatus) return *claim.exitStatus;
  // Before any thread starts, so every thread inherits the mask and the signals
  // wait for the thread below instead of killing the process mid-start.
  platform::BlockStopSignals();
  auto app = NewApp();
  auto sh = shell::NewShell();
  if (claim.lock) claim.lock->Serve([&](const std::string& req) { return answerLaterStart(*app, *sh, req); });
  AttachTray(*app, *sh);
  std::atomic<bool> over{false};
  // A stop signal is a quit: the shell ends its loop, waits for start-up to
  // finish and runs the shutdown hook.
  std::thread signals([&] {
    platform::WaitForStopSignal();
    if (over) return;
    app->wantQuit = true;
    sh->Quit();
  });
  auto status = sh->Run(app->WindowOptions());
  if (!status) std::fprintf(stderr, "Error: %s\n", status.error().Text().c_str());
  over = true;
  // Later starts now find nobody listening and wait for the lock, which goes
  // with this process.
  if (claim.lock) claim.lock->StopServing();
  // wakes the signal thread if nothing else has
  platform::RaiseStopSignal();
  signals.join();
  // The transport's last tasks may still report a peer leaving while the App
  // goes; the shell and its tray they report to must outlive them.
  app.reset();
  return 0;
}

}  // namespace velkaris::app
