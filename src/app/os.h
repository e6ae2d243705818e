// The few operating-system services the application object uses directly.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace velkaris::app {

// The whole file, also when empty; nothing when it cannot be read.
std::optional<std::string> ReadKeyFile(const std::string& path);
// Writes the key to `path` (0600) only if no file is there: an existing key,
// even one that could not be read, is never replaced. The file appears whole
// or not at all.
base::Status WriteNewKeyFile(const std::string& path, const std::string& key);

// Starts `argv[0]` (looked up in PATH) with exactly these arguments, without a
// shell and without waiting; the child is reaped in the background.
base::Status SpawnDetached(const std::vector<std::string>& argv);

}  // namespace velkaris::app
