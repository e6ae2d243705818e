#include "app/app.h"

#include <filesystem>

#include "app/filelog.h"
#include "app/migrate.h"
#include "base/log.h"
#include "config/config.h"
#include "platform/signals.h"
#include "store/store.h"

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
  // after a failed load the defaults hold nothing of the user's to migrate
  if (cfgLoaded) migrateAutoAccept(*cfg, configPath);

  openDatabase();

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

// Without its index the program can do nothing useful, so it stops here.
void App::openDatabase() {
  auto opened = store::Open(cfg->DataDir);
  if (!opened) base::Fatalf("failed to open database: %s", opened.error().Text().c_str());
  db = std::move(*opened);
}

void App::shutdown() {
  // The engine and the node stop here first, once they exist.
  if (db) (void)db->Close();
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
