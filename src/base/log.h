// The process-wide logger. Each call writes one whole line with a single write:
// "YYYY/MM/DD HH:MM:SS.micros message". No level, no source location; subsystems
// put their own tags into the message. Safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace velkaris::base {

void Logf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes the line, then ends the process with exit status 1 at once.
[[noreturn]] void Fatalf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogLine(std::string_view message);

// Points the logger at an open file descriptor it takes over (never closed). -1
// returns to standard error.
void SetLogFd(int fd);

// Tests capture lines here instead of the file descriptor; an empty function
// restores normal output. The sink receives each formatted line without prefix.
using LogSink = std::function<void(std::string_view message)>;
void SetLogSink(LogSink sink);

// The formatted prefix for a moment: "2026/12/20 05:29:29.123456 ".
std::string LogPrefixNow();

// printf into a std::string.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A double-quoted string with escapes, as a %q verb prints it.
std::string Quote(std::string_view s);

}  // namespace velkaris::base
