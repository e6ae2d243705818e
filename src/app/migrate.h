// One-time changes to a configuration written by an older version.
#pragma once

#include <string>

namespace velkaris::config {
class Config;
}

namespace velkaris::app {

// Name of the file beside config.json that records that the auto-accept switch
// of the configured folders has been turned on once; later choices of the user
// are left alone.
inline constexpr char kAutoAcceptMarker[] = ".auto_accept_migrated";

// Turns auto-accept on for every folder that has it off and saves `cfg` to
// `configPath`, unless that has been done once for this data directory. A failed
// save is logged and leaves nothing recorded, so the next start tries again.
void migrateAutoAccept(config::Config& cfg, const std::string& configPath);

}  // namespace velkaris::app
