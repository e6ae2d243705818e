// The desktop window: a frameless GTK window whose whole content is the page,
// served from memory, with a message channel to the program.
//
// Every GTK call happens on the thread that runs Run; the other operations may
// be called from any thread and are carried over to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace velkaris::platform {

struct WindowAsset {
  std::string_view contentType;
  const unsigned char* data = nullptr;  // lives as long as the program
  std::size_t size = 0;
};

// The page's answer channel: exactly one reply per call, from any thread.
// ok: `value` is the result (null for none); not ok: `value` is the error text.
using WindowReply = std::function<void(bool ok, base::json::Json value)>;

struct WindowOptions {
  std::string title;
  int width = 0, height = 0;
  int minWidth = 0, minHeight = 0;
  bool frameless = false;
  uint8_t background[4] = {0, 0, 0, 255};  // red, green, blue, alpha

  // A built file by its path from the page root ("index.html", "assets/x.js").
  std::function<std::optional<WindowAsset>(std::string_view path)> asset;
  // One call from the page, on a task of its own (never the window's thread).
  std::function<void(const std::string& method, const base::json::Json& args, WindowReply reply)> call;
  // On the window's thread, once the window exists.
  std::function<void()> onCreated;
  // On the window's thread, at every close request; true keeps the window.
  std::function<bool()> onBeforeClose;
  // Whether a hidden window can still be reached (an icon in the notification
  // area); without one, hiding minimises instead.
  std::function<bool()> canHide;
};

struct WindowQuestion {
  std::string title, text, accept, reject;
};
enum class WindowAnswer { Accept, Reject, Dismissed };

class Window {
 public:
  virtual ~Window() = default;

  // Shows the window and runs the main loop until Quit lets it end. An error at
  // once when no display can be opened.
  virtual base::Status Run(WindowOptions options) = 0;

  // window.__velkarisEmit(name, ...values); `values` is a JSON array.
  virtual void Emit(std::string_view name, const base::json::Json& values) = 0;

  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Unminimise() = 0;
  virtual void Minimise() = 0;
  virtual void ToggleMaximise() = 0;
  // Consults onBeforeClose; ends the main loop unless it keeps the window.
  virtual void Quit() = 0;

  // Blocks until the user chose (the path) or cancelled (""). Not from the
  // window's own thread.
  virtual base::Result<std::string> SelectDirectory(std::string_view title) = 0;

  // A modal question over the window, answered before it returns. On the
  // window's thread only; Dismissed when there is no window.
  virtual WindowAnswer Ask(const WindowQuestion& q) = 0;
};

// Whether a display can be opened by this process. The first call initialises
// GTK and makes its thread the desktop thread: call it where Run will run.
bool DesktopAvailable();

bool OnDesktopThread();
// Queued for the desktop thread's main loop; dropped if the loop never runs again.
void RunOnDesktopThread(std::function<void()> fn);

std::unique_ptr<Window> NewWebKitWindow();

}  // namespace velkaris::platform
