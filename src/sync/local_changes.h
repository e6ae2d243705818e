// Taking back what was changed on this device in a read-only folder: the
// changed and created files go to the versions directory, created ones leave
// the folder, and the rows of changed and deleted paths are forgotten, so the
// next pass fetches the version peers hold as if it were new.
//
// Threads: any thread. Each path is claimed while it is handled, so passes and
// scans leave it alone meanwhile; a claimed path is left for a later revert.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace velkaris::sync {

class Engine;

struct RevertResult {
  int Reverted = 0;  // local changes taken back
  int Left = 0;      // claimed by a pass, or failed (logged): still listed
};

// Every local change of the folder rooted at root, deepest paths first. A
// file that cannot be kept as a version stays where it is, with its change.
base::Result<RevertResult> RevertLocalChanges(Engine& engine, const std::string& folderID,
                                              const std::string& root, int64_t unixNow);

}  // namespace velkaris::sync
