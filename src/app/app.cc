#include "app/app.h"

#include <filesystem>

#include "app/filelog.h"
#include "base/log.h"
#include "config/config.h"
#include "platform/files.h"
#include "platform/signals.h"

namespace velkaris::app {

namespace fs = std::filesystem;

App::App() = default;
App::~App() = default;

std::unique_ptr<App> NewApp() { return std::make_unique<App>(); }

void App::startup() {
  // The log first, so every later step's lines land in the file.
  setupFileLogging();

  // Configuration, always from the default data directory; saves later go to
  // the directory the file names.
  const std::string configPath =
      (fs::path(config::DefaultDataDir()) / "config.json").lexically_normal().string();
  loadConfig(configPath);
  migrateAutoAccept(configPath);

  // Database: opened in cfg->DataDir once the store exists; a failure is fatal.

  // Node, engine, transport and signaling come here, in that order.
}

void App::loadConfig(const std::string& path) {
  auto loaded = config::Load(path);
  if (!loaded) {
    base::Logf("warning: could not load config: %s, using defaults", loaded.error().Text().c_str());
    cfg = config::DefaultConfig();
    return;
  }
  cfg = std::move(*loaded);
  cfgLoaded = true;
}

// Folders from before device approval existed have the switch off; turn it on
// for them once. The marker keeps a user's later "off" from being undone at the
// next start. Nothing else uses the configuration yet, so no lock is needed
// beyond the folder operations' own.
void App::migrateAutoAccept(const std::string& path) {
  if (!cfgLoaded) return;  // defaults after a failed load: nothing of the user's to migrate
  const std::string marker =
      (fs::path(path).parent_path() / kAutoAcceptMarker).lexically_normal().string();
  std::error_code ec;
  if (fs::exists(marker, ec)) return;

  bool changed = false;
  for (const auto& f : cfg->GetFolders()) {
    if (f.AutoAcceptPeers) continue;
    cfg->UpdateFolder(f.ID, [](config::SyncFolder& folder) { folder.AutoAcceptPeers = true; });
    changed = true;
  }
  if (changed) {
    if (auto s = cfg->Save(path); !s) {
      // no marker: the next start tries again
      base::Logf("warning: config migration save failed: %s", s.error().Text().c_str());
      return;
    }
  }
  if (auto s = platform::WriteFileAtomic(marker, "", 0600); !s)
    base::Logf("warning: cannot record the config migration: %s", s.error().Text().c_str());
}

void App::shutdown() {
  // Engine, node and database stop here, in that order, once they exist.
  base::Logf("Velkaris stopped");
}

int Run() {
  // Before any thread starts, so every thread inherits the mask and the signals
  // wait for the loop below instead of killing the process mid-start.
  platform::BlockStopSignals();
  auto app = NewApp();
  app->startup();
  platform::WaitForStopSignal();
  app->shutdown();
  return 0;
}

}  // namespace velkaris::app
