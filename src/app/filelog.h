// The log file: "velkaris.log" in the default data directory, started afresh at
// every start of the program.
#pragma once

#include <string>

namespace velkaris::app {

// Opens the log file and points the process-wide logger at it, then logs the
// banner. The log stays in the default data directory even when the
// configuration names another one. A failure is logged to standard error and the
// program runs on with its log there. The file is never closed.
void setupFileLogging();

// The log file's full path; empty until setupFileLogging has opened it.
std::string LogPath();

}  // namespace velkaris::app
