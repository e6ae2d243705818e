// Taking the program's executable out of a release archive.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velkaris::updater {

// Writes the first entry of the ZIP `archive` (in archive order) that is not a
// directory and whose name, lower-cased, ends with ".exe" or has a last path
// element without any "." to `destination` (created or truncated, mode 0600).
// The entry's own name and path are never used for the output, so a name such as
// "../../x" cannot write anywhere else. On a failed copy `destination` is removed.
// No such entry: "no executable found in zip".
base::Status ExtractBinaryFromZip(std::string_view archive, const std::string& destination);

}  // namespace velkaris::updater
