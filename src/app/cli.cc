/*
 * Turns the arguments into one decision and supplies the texts that go with it. The parser fills a
 * CommandLine and touches nothing outside it. A Run's choices take effect once that value goes to
 * ApplyCommandLine, which passes them on through the environment. The version and usage texts are
 * returned as strings, so printing and exit codes stay with the caller.
 */
#include "app/cli.h"

#include <cstdlib>
#include <string_view>

#include "base/env.h"
#include "base/log.h"
#include "base/version.h"
#include "shell/headless.h"

namespace velkaris::app {

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine cl;
  bool help = false, version = false, optionsEnded = false;
  for (int i = 1; i < argc; i++) {
    // A null entry reads as an empty string, which matches no option and is refused as an
    // unexpected argument.
    const std::string_view arg = argv[i] ? argv[i] : "";
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && (arg == "--help" || arg == "-h")) {
      help = true;
    } else if (!optionsEnded && arg == "--version") {
      version = true;
    } else if (!optionsEnded && arg == "--headless") {
      cl.headless = true;
    } else if (!optionsEnded && arg.size() > 1 && arg.front() == '-') {
      // A lone "-" is too short for this branch and falls to the next; after "--" even "--help"
      // does.
      return {CommandAction::Refuse, false, "velkaris: unknown option " + base::Quote(arg)};
    } else {
      return {CommandAction::Refuse, false, "velkaris: unexpected argument " + base::Quote(arg)};
    }
  }
  // Decided after the loop, so order does not matter: "--version --help" gives Help.
  if (help) cl.action = CommandAction::Help;
  else if (version) cl.action = CommandAction::Version;
  return cl;
}

void ApplyCommandLine(const CommandLine& cl) {
  // Without the flag the variable is left alone, so a value already set stays.
  if (cl.headless) base::SetEnv("VELKARIS_HEADLESS", "1");
}

std::string VersionLine() { return std::string("velkaris ") + base::Version; }

std::string UsageText() {
  return std::string(
             "Usage: velkaris [--headless]\n"
             "       velkaris --version | --help\n"
             "\n"
             "Keeps folders identical across your devices.\n"
             "\n"
             "Options:\n"
             "  --headless   no window: serve the page over HTTP (as VELKARIS_HEADLESS=1)\n"
             "  --version    print the version and exit\n"
             "  -h, --help   print this text and exit\n"
             "\n"
             "The configuration lives in ~/.velkaris/config.json.\n"
             "\n"
             "Environment:\n"
             "  VELKARIS_HEADLESS=1        no window, as --headless; also chosen when\n"
             "                             neither DISPLAY nor WAYLAND_DISPLAY is set\n"
             "  VELKARIS_GUI_ADDR=ADDR     where the headless page listens, HOST:PORT or\n"
             "                             [V6]:PORT (default ") +
         shell::kDefaultGuiAddr + ")\n";
}

}  // namespace velkaris::app
