// The window shell as the application sees it: it runs the main loop, calls the
// three lifecycle hooks, exposes one bound object to the page, delivers events to
// the page and carries out window operations. The desktop window and the headless
// bridge are two implementations; the application never knows which one runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace velkaris::shell {

class Shell;

using Json = base::json::Json;

// One method of the bound object: takes the page's arguments (a JSON array, in
// the method's order) and answers a JSON value or an error whose text the page
// shows. A malformed call (wrong count or type of arguments) is BadArguments.
using Method = std::function<base::Result<Json>(const Json& args)>;
using BoundObject = std::map<std::string, Method, std::less<>>;

// Marks a call whose arguments do not fit the method.
base::Error BadArguments(std::string text);
bool IsBadArguments(const base::Error& e);

struct Hooks {
  // Once, on a task of its own, as soon as the window exists.
  std::function<void(Shell&)> OnStartup;
  // On every close request, also a quit asked by the program. True keeps the
  // window open (the hook may have hidden it).
  std::function<bool(Shell&)> OnBeforeClose;
  // Once, after the main loop ended and start-up is done.
  std::function<void(Shell&)> OnShutdown;
};

struct Options {
  std::string Title;
  int Width = 0, Height = 0;
  int MinWidth = 0, MinHeight = 0;
  bool Frameless = false;
  uint8_t BackgroundR = 0, BackgroundG = 0, BackgroundB = 0, BackgroundA = 255;
  BoundObject Bound;
  shell::Hooks Hooks;
};

// A question the shell puts to the user in a modal dialog over the window.
struct Question {
  std::string Title, Text;
  // The two buttons, Accept the default; "_" marks the letter of a button's
  // keyboard shortcut.
  std::string Accept, Reject;
};
enum class Answer { Accept, Reject, Dismissed };

class Shell {
 public:
  virtual ~Shell() = default;

  // Returns when the main loop has ended (after the shutdown hook), or at once
  // with an error when the window cannot be created.
  virtual base::Status Run(Options options) = 0;

  // Delivered to every subscription of `name` in the page; safe from any thread.
  virtual void EmitEvent(std::string_view name, std::vector<Json> data = {}) = 0;

  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Unminimise() = 0;
  virtual void Minimise() = 0;
  virtual void ToggleMaximise() = 0;
  // Consults the before-close hook; ends the main loop unless it keeps the window.
  virtual void Quit() = 0;

  // The chosen directory, "" when the user cancelled, or an error.
  virtual base::Result<std::string> SelectDirectory(std::string_view title) = 0;

  // Whether a hidden window can be brought back (an icon in the notification
  // area). A shell without a window has nothing to hide. From any thread.
  virtual bool CanHide() { return true; }
  // Asks and waits for the answer; on the window's thread only (the hooks run
  // there). Dismissed where there is no window to ask in.
  virtual Answer Ask(const Question&) { return Answer::Dismissed; }
};

// Called from inside a bound method: runs `fn` once the method's answer has
// been sent, where the shell can tell (the bridge: after the reply is written),
// else at once. For a method that ends or replaces the process, so that its
// caller still hears back.
void AfterReply(std::function<void()> fn);

// VELKARIS_HEADLESS=1, or neither DISPLAY nor WAYLAND_DISPLAY set.
bool HeadlessWanted();

// The desktop window when one can be shown and is built in, else the headless
// bridge.
std::unique_ptr<Shell> NewShell();

}  // namespace velkaris::shell
