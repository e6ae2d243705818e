/*
 * Feeds the desktop tray from the application's state. Attaching fills three hooks on the App:
 * start, cleanup and status update. Each update joins the configured folders with engine statuses
 * and per-folder summaries by folder ID, then hands the tray one complete list. Folders without a
 * match are still listed, with those fields at their defaults.
 */
#include "app/tray.h"

#include <map>

#include "app/app.h"
#include "app/os.h"
#include "config/config.h"
#include "shell/desktop_shell.h"
#include "store/store.h"
#include "sync/engine.h"
#include "systray/tray.h"

namespace velkaris::app {

namespace {

bool busy(const std::string& state) { return state == sync::kStateSyncing || state == sync::kStateScanning; }

// Only reads shared state, so engine threads and transport tasks may all
// refresh at once; the tray serialises what it changes.
void refresh(App& app, systray::Tray& tray) {
  auto* cfg = app.Configuration();
  if (!cfg) return;
  auto* engine = app.SyncEngine();
  std::map<std::string, sync::FolderStatus> statuses;
  int active = 0;
  if (engine) {
    for (auto& s : engine->GetFolderStatuses()) {
      if (busy(s.State)) ++active;
      // Comes after the busy check, since the move empties the status.
      statuses.emplace(s.FolderID, std::move(s));
    }
  }
  store::PeerStore* peers = engine ? engine->GetPeerStore() : nullptr;
  std::vector<systray::FolderSummary> summaries;
  const auto folders = cfg->GetFolders();
  std::map<std::string, FolderSummary> marks;
  // Fails while the engine or its peer store is missing; the folders are then shown without these
  // counts. It may also walk folders on disk to recount conflict copies, so a refresh can take a
  // while.
  if (auto sums = app.GetFolderSummaries())
    for (auto& m : *sums) marks.emplace(m.ID, m);
  for (const auto& f : folders) {
    systray::FolderSummary s;
    s.ID = f.ID;
    if (auto it = marks.find(f.ID); it != marks.end()) {
      s.Conflicts = it->second.Conflicts;
      s.Waiting = it->second.Waiting;
    }
    s.Label = f.Label;
    s.Path = f.Path;
    if (auto it = statuses.find(f.ID); it != statuses.end()) {
      s.FileCount = it->second.FileCount;
      s.TotalSize = it->second.TotalSize;
      s.Syncing = busy(it->second.State);
      const auto& st = it->second;
      // The folder's own fault (disk full, marker gone, unreadable) counts once.
      const bool fault = !st.Problem.empty() || st.State == sync::kStateError;
      // Two sync errors on a folder in the error state give 3; without a fault they give 2.
      s.Problems = static_cast<int>(st.SyncErrors.size()) + (fault ? 1 : 0);
    }
    s.Online = peers && peers->CountConnectedFolderPeers(f.ID) > 0;
    summaries.push_back(std::move(s));
  }
  tray.UpdateStatus(active, static_cast<int>(folders.size()), summaries, LanguageFor(cfg->GetLanguage()));
}

}  // namespace

// The hooks keep a reference to the App and a bare tray pointer, so both must outlive them.
void AttachTray(App& app, shell::Shell& s) {
  systray::Tray* tray = shell::DesktopTray(s);
  if (!tray) return;
  app.startTray = [tray](const App::TrayActions& a) {
    systray::Actions actions;
    actions.open = a.open;
    actions.quit = a.quit;
    actions.openFolder = a.openFolder;
    // The path travels as one argument without a shell, so spaces need no quoting.
    actions.openPath = [](const std::string& path) { (void)SpawnDetached({"xdg-open", path}); };
    tray->Initialize(std::move(actions));
  };
  app.cleanupTray = [tray] { tray->Cleanup(); };
  app.updateTrayStatus = [&app, tray] { refresh(app, *tray); };
}

}  // namespace velkaris::app
