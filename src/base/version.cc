/*
 * Defines the version string the program reports, which a build macro can replace.
 */
#include "base/version.h"

namespace velkaris::base {

#ifdef VELKARIS_REPORTED_VERSION
const char* const Version = VELKARIS_REPORTED_VERSION;
#else
const char* const Version = kReleaseVersion;
#endif

}  // namespace velkaris::base
