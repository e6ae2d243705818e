#include "app/migrate.h"

#include <filesystem>

#include "base/log.h"
#include "config/config.h"
#include "platform/files.h"

namespace velkaris::app {

namespace fs = std::filesystem;

// Folders from before device approval existed have the switch off; turn it on
// for them once. The marker keeps a user's later "off" from being undone at the
// next start. Nothing else uses the configuration yet, so no lock is needed
// beyond the folder operations' own.
void migrateAutoAccept(config::Config& cfg, const std::string& path) {
  const std::string marker =
      (fs::path(path).parent_path() / kAutoAcceptMarker).lexically_normal().string();
  std::error_code ec;
  if (fs::exists(marker, ec)) return;

  bool changed = false;
  for (const auto& f : cfg.GetFolders()) {
    if (f.AutoAcceptPeers) continue;
    cfg.UpdateFolder(f.ID, [](config::SyncFolder& folder) { folder.AutoAcceptPeers = true; });
    changed = true;
  }
  if (changed) {
    if (auto s = cfg.Save(path); !s) {
      // no marker: the next start tries again
      base::Logf("warning: config migration save failed: %s", s.error().Text().c_str());
      return;
    }
  }
  if (auto s = platform::WriteFileAtomic(marker, "", 0600); !s)
    base::Logf("warning: cannot record the config migration: %s", s.error().Text().c_str());
}

}  // namespace velkaris::app
