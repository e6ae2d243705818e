// The command line, read before anything else runs: no lock, no log, no thread.
#pragma once

#include <string>

namespace velkaris::app {

enum class CommandAction {
  Run,      // start the program
  Version,  // print VersionLine() on standard output, exit 0
  Help,     // print UsageText() on standard output, exit 0
  Refuse,   // print `problem` and UsageText() on standard error, exit 2
};

struct CommandLine {
  CommandAction action = CommandAction::Run;
  bool headless = false;  // --headless: the same as VELKARIS_HEADLESS=1
  std::string problem;    // for Refuse: which argument, in one line
};

// Reads argv[1..argc). Every argument is checked first, so a bad one is refused
// even next to --help; then --help wins over --version, and --version over a
// run. The program takes no operands: anything that is not an option is refused.
CommandLine ParseCommandLine(int argc, const char* const* argv);

// Makes the choices of a Run take effect. Call before any thread starts: it
// writes the environment, which a restart after an update also inherits (that
// start gets no arguments).
void ApplyCommandLine(const CommandLine& cl);

// "velkaris 0.19.0", with the version this executable reports.
std::string VersionLine();
std::string UsageText();

}  // namespace velkaris::app
