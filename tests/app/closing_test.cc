/*
 * Checks what happens when the user closes the window: first the pure decision, then the
 * question's texts, then the real close hook. The hook is taken from a new app and called with a
 * FakeShell, which plays back scripted answers and logs the calls made on it. Its result tells
 * whether the window stays, and the app's wantQuit tells whether the program is to end.
 */
#include "app/closing.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "app/app.h"
#include "shell/shell.h"

namespace velkaris::app {
namespace {

// Covers all six combinations. Whether the window can be hidden is asked first and overrides an
// earlier answer; that answer counts when hiding is impossible, and with none the user is asked.
TEST(DecideClose, HidesOnlyWhereTheWindowCanComeBack) {
  struct Case {
    bool canHide;
    CloseChoice chosen;
    CloseStep want;
  } cases[] = {
      {true, CloseChoice::None, CloseStep::Hide},
      {true, CloseChoice::Quit, CloseStep::Hide},  // an icon came up since: hide after all
      {true, CloseChoice::KeepRunning, CloseStep::Hide},
      {false, CloseChoice::None, CloseStep::Ask},
      {false, CloseChoice::Quit, CloseStep::Quit},
      {false, CloseChoice::KeepRunning, CloseStep::Minimise},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DecideClose(c.canHide, c.chosen), c.want) << c.canHide << static_cast<int>(c.chosen);
}

TEST(CloseQuestion, SaysClosingQuitsInTheChosenLanguage) {
  // "de" stands for a language without texts of its own, which gets the English ones.
  const shell::Question tr = CloseQuestion("tr"), en = CloseQuestion("en"), other = CloseQuestion("de");
  EXPECT_EQ(tr.Accept, "Çı_k");
  EXPECT_NE(tr.Text.find("Velkaris'ten çıkar"), std::string::npos);
  EXPECT_EQ(en.Accept, "_Quit");
  EXPECT_EQ(en.Reject, "_Keep running minimised");
  EXPECT_NE(en.Text.find("Closing the window quits Velkaris"), std::string::npos);
  EXPECT_EQ(other.Title, en.Title);
}

// A window shell that records what the close hook asked of it and answers
// its questions from a script.
class FakeShell : public shell::Shell {
 public:
  bool canHide = false;
  // Used up from the front, one answer for each question.
  std::deque<shell::Answer> answers;
  // The calls in order. A question is logged with its Accept label, which also shows the language
  // it was asked in.
  std::vector<std::string> did;

  // Does nothing, because the tests call the hook themselves and need no window loop.
  base::Status Run(shell::Options) override { return base::Ok(); }
  void EmitEvent(std::string_view, std::vector<shell::Json>) override {}
  void Show() override { did.push_back("show"); }
  void Hide() override { did.push_back("hide"); }
  void Unminimise() override {}
  void Minimise() override { did.push_back("minimise"); }
  void ToggleMaximise() override {}
  void Quit() override {}
  base::Result<std::string> SelectDirectory(std::string_view) override { return std::string(); }
  bool CanHide() override { return canHide; }
  shell::Answer Ask(const shell::Question& q) override {
    did.push_back("ask " + q.Accept);
    // front on an empty deque is undefined, so a case has to supply at least as many answers as
    // the questions it provokes.
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
};

// Each case: close requests one after another; true keeps the window.
TEST(CloseHook, AsksOnceWithoutAnIconThenFollowsTheAnswer) {
  struct Case {
    const char* name;
    bool canHide;
    std::vector<shell::Answer> answers;
    int closes;
    // One entry per close request, so its length must equal closes.
    std::vector<bool> kept;
    std::vector<std::string> did;
    bool quits;
  } cases[] = {
      {"an icon: every close hides", true, {}, 2, {true, true}, {"hide", "hide"}, false},
      {"no icon, quit chosen: the first close quits", false, {shell::Answer::Accept}, 1, {false}, {"ask _Quit"}, true},
      {"no icon, kept running: minimised, never asked again", false, {shell::Answer::Reject}, 2, {true, true},
       {"ask _Quit", "minimise", "minimise"}, false},
      {"no icon, dismissed: nothing happens, the next close asks again", false,
       {shell::Answer::Dismissed, shell::Answer::Accept}, 2, {true, false}, {"ask _Quit", "ask _Quit"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The app remembers the user's choice between closes, so each case needs a new one or it would
    // inherit the previous answer.
    auto app = NewApp();
    auto hooks = app->WindowOptions().Hooks;
    FakeShell s;
    s.canHide = c.canHide;
    s.answers.assign(c.answers.begin(), c.answers.end());
    std::vector<bool> kept;
    // In the dismissed case the first close gives true and stores no choice, so the second asks
    // again; Accept then gives false and sets wantQuit.
    for (int i = 0; i < c.closes; ++i) kept.push_back(hooks.OnBeforeClose(s));
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(s.did, c.did);
    EXPECT_EQ(app->wantQuit.load(), c.quits);
  }
}

TEST(CloseHook, AQuitAskedForNeverAsks) {
  auto app = NewApp();
  auto hooks = app->WindowOptions().Hooks;
  FakeShell s;
  // Stands for a quit requested elsewhere. The shell cannot hide and has no answers, so the empty
  // log shows that the hook let the close through without asking or minimising.
  app->wantQuit = true;
  EXPECT_FALSE(hooks.OnBeforeClose(s));
  EXPECT_TRUE(s.did.empty());
}

}  // namespace
}  // namespace velkaris::app
