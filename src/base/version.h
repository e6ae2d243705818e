// The program's version, fixed at build time. Shown in the log banner and the
// window, and compared by the update check.
#pragma once

namespace velkaris::base {

// The release this tree builds.
inline constexpr char kReleaseVersion[] = "0.19.0";

// What this executable reports: kReleaseVersion, except in a test build that
// stands in for a later release (it links its own copy of version.cc, so only
// that one file is compiled again).
extern const char* const Version;

}  // namespace velkaris::base
