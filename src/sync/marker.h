// The folder marker: a hidden file in a folder's root that says "this is the
// shared folder itself". A root that lost it (an unmounted disk's empty mount
// point, a detached drive, a directory made anew) must not be read as the user
// having deleted every file: peers would delete them too.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace velkaris::sync {

inline constexpr const char* kMarkerName = ".velkaris-folder";

enum class RootVerdict {
  Marked,    // the marker is there
  Adopt,     // no marker, but the root may be trusted: write one, then scan
  NoRoot,    // the configured path is missing or not a directory
  NoMarker,  // a root without marker whose rows say it should hold files
};

// The names of the folder's live top-level rows (files and directories), read
// only when the marker is missing.
using LiveTopNames = std::function<base::Result<std::vector<std::string>>()>;

// Judges a folder's root. Without a marker: a folder with no live rows has
// nothing to lose (Adopt); one with rows is adopted only when mayAdopt (it was
// not seen marked in this run) and at least half of its top-level names, and at
// least one, are on disk: a folder from before markers, not an empty or stray
// mount point.
base::Result<RootVerdict> JudgeRoot(const std::string& root, bool mayAdopt, const LiveTopNames& liveTop);

// Writes the marker into root; an existing marker is left alone.
base::Status WriteMarker(const std::string& root);

// True when root holds the marker.
bool HasMarker(const std::string& root);

}  // namespace velkaris::sync
