// Checks of what the page hands the bindings to name things: share keys, peer
// IDs, labels and device names. Each answers the text the page shows, in the
// bindings' plain ASCII Turkish, and changes nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velkaris::config {
class Config;
}

namespace velkaris::app {

inline constexpr size_t kMaxLabel = 128;      // code points
inline constexpr size_t kMaxDeviceName = 64;  // code points; peers cap what they receive alike

// The key as it is stored: surrounding blanks dropped and capital letters
// lowered, since every key made by this program is 32 lower-case hexadecimal
// characters and a key differing in case proves nothing to its peers. Keys
// already configured are never rewritten; only what the user types goes
// through here.
base::Result<std::string> NormalizeShareKey(std::string_view typed);

// A libp2p peer ID in its canonical base58 text form; another form of the
// same ID (a CID) is answered in that form.
base::Result<std::string> NormalizePeerID(std::string_view typed);

base::Status CheckLabel(std::string_view label);
base::Status CheckDeviceName(std::string_view name);

// "klasor bulunamadi" unless the folder is configured.
base::Status CheckFolderKnown(const config::Config& cfg, const std::string& folderID);

}  // namespace velkaris::app
