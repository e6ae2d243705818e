// What closing the window does. With an icon in the notification area the
// window hides and syncing goes on; without one a hidden window could never be
// brought back, so the user is told that closing quits, once, and can choose to
// keep the program running in a minimised window instead.
#pragma once

#include <string_view>

namespace velkaris::shell {
struct Question;
}

namespace velkaris::app {

enum class CloseStep { Hide, Minimise, Ask, Quit };
// What the user answered the question, for the rest of the run.
enum class CloseChoice { None, Quit, KeepRunning };

CloseStep DecideClose(bool canHide, CloseChoice chosen);

// The question, in the page's language ("tr" Turkish, anything else English).
// An underscore in a button's text marks the key that presses it with Alt.
shell::Question CloseQuestion(std::string_view language);

}  // namespace velkaris::app
