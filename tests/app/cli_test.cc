/*
 * Turns argument lists into an action, a headless flag and a problem text, and checks all three
 * without starting the program. The tables go through parse, which supplies the program name that
 * a real argv starts with. The last test carries a parsed line on into ApplyCommandLine, whose
 * effect shows up in shell::HeadlessWanted.
 */
#include "app/cli.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/version.h"
#include "shell/shell.h"
#include "testutil/scoped_env.h"

using namespace velkaris;
using app::CommandAction;

namespace {

app::CommandLine parse(std::vector<const char*> args) {
  // args is a copy, so the table row stays as it was. Without this entry the first real argument
  // would sit in the program name's place.
  args.insert(args.begin(), "velkaris");
  return app::ParseCommandLine(static_cast<int>(args.size()), args.data());
}

}  // namespace

TEST(CommandLine, ChoosesTheAction) {
  struct Case {
    const char* name;
    std::vector<const char*> args;
    CommandAction want;
    bool headless;
  };
  // Neither the order of the options nor a repeat matters: --headless is recorded beside whichever
  // action wins, so --headless --version gives Version with headless still true.
  const Case cases[] = {
      {"no arguments runs", {}, CommandAction::Run, false},
      {"headless runs without a window", {"--headless"}, CommandAction::Run, true},
      {"headless twice", {"--headless", "--headless"}, CommandAction::Run, true},
      {"version", {"--version"}, CommandAction::Version, false},
      {"long help", {"--help"}, CommandAction::Help, false},
      {"short help", {"-h"}, CommandAction::Help, false},
      {"help wins over version", {"--version", "--help"}, CommandAction::Help, false},
      {"version with headless", {"--headless", "--version"}, CommandAction::Version, true},
      {"a lone -- ends the options", {"--headless", "--"}, CommandAction::Run, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = parse(c.args);
    EXPECT_EQ(cl.action, c.want) << cl.problem;
    EXPECT_EQ(cl.headless, c.headless);
    // problem has to be empty for accepted lines, as it is the text for a refusal.
    EXPECT_TRUE(cl.problem.empty()) << cl.problem;
  }
}

TEST(CommandLine, RefusesWhatItDoesNotKnow) {
  struct Case {
    const char* name;
    std::vector<const char*> args;
    const char* problem;
  };
  // The argument is quoted as it was typed, and options match exactly, including case. After --
  // even a known option counts as a stray argument. The escape byte in the last row must come out
  // as the four characters \x1b, so that printing the message cannot drive the terminal.
  const Case cases[] = {
      {"unknown long option", {"--bogus"}, "velkaris: unknown option \"--bogus\""},
      {"unknown short option", {"-x"}, "velkaris: unknown option \"-x\""},
      {"option with a value", {"--version=1"}, "velkaris: unknown option \"--version=1\""},
      {"option in another case", {"--Help"}, "velkaris: unknown option \"--Help\""},
      {"single dash", {"--headless", "-"}, "velkaris: unexpected argument \"-\""},
      {"stray argument", {"/home/me/Sync"}, "velkaris: unexpected argument \"/home/me/Sync\""},
      {"empty argument", {""}, "velkaris: unexpected argument \"\""},
      {"option after --", {"--", "--help"}, "velkaris: unexpected argument \"--help\""},
      // asking for help does not hide a mistake next to it
      {"bad next to help", {"--help", "--bogus"}, "velkaris: unknown option \"--bogus\""},
      {"bad before version", {"stray", "--version"}, "velkaris: unexpected argument \"stray\""},
      {"control characters escaped", {"--\x1b[2J"}, "velkaris: unknown option \"--\\x1b[2J\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = parse(c.args);
    EXPECT_EQ(cl.action, CommandAction::Refuse);
    EXPECT_EQ(cl.problem, c.problem);
  }
}

TEST(CommandLine, TextsNameVersionOptionsAndEnvironment) {
  EXPECT_EQ(app::VersionLine(), std::string("velkaris ") + base::Version);
  const std::string usage = app::UsageText();
  for (const char* part : {"Usage: velkaris", "--headless", "--version", "-h, --help",
                           "~/.velkaris/config.json", "VELKARIS_HEADLESS=1", "VELKARIS_GUI_ADDR",
                           "127.0.0.1:42180"})
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  // The text ends its own last line, so a caller can print it as it is.
  EXPECT_EQ(usage.back(), '\n');
}

TEST(CommandLine, HeadlessOptionChoosesTheBridgeWithADisplay) {
  // With a display set, the lack of one cannot be what selects the bridge, so the second half
  // tests the option alone.
  testutil::ScopedEnv display("DISPLAY", ":0");
  testutil::ScopedEnv headless("VELKARIS_HEADLESS", "");
  // The plain line is applied first: what --headless sets applies to the whole process and would
  // still be there for this check.
  app::ApplyCommandLine(parse({}));
  EXPECT_FALSE(shell::HeadlessWanted());
  app::ApplyCommandLine(parse({"--headless"}));
  EXPECT_TRUE(shell::HeadlessWanted());
}
