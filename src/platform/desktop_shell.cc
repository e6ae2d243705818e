/*
 * Runs the desktop version of the shell: a WebKit window, an app-indicator tray, and the wiring
 * between them and the program's hooks. Run turns the options into window callbacks and then stays
 * in the window's own Run until that returns. Calls from the page are looked up by name among the
 * bound methods and answered through a reply function. The start-up hook works on its own thread
 * once the window is created, and that thread is joined before the shutdown hook runs.
 */
#include "platform/desktop_shell.h"

#include <exception>
#include <thread>

#include "base/log.h"
#include "page_assets.h"
#include "platform/tray.h"
#include "platform/window.h"
#include "shell/shell.h"
#include "systray/tray.h"

namespace velkaris::platform {

namespace {

using base::json::Json;

class DesktopShell : public shell::Shell {
 public:
  DesktopShell() : window(NewWebKitWindow()) {
    // The callback looks at icon only when a command arrives, so it can be made before icon is. No
    // command may come before the constructor has set icon.
    auto b = NewAppIndicatorTray([this](int command) { icon->Choose(command); });
    backend = b.get();
    icon = std::make_unique<systray::Tray>(std::move(b));
  }
  ~DesktopShell() override {
    // Run returns without joining when the window fails, and destroying a joinable std::thread
    // would end the program.
    if (startup.joinable()) startup.join();
  }

  base::Status Run(shell::Options o) override;
  void EmitEvent(std::string_view name, std::vector<Json> data) override {
    window->Emit(name, Json(std::move(data)));
  }
  void Show() override { window->Show(); }
  void Hide() override { window->Hide(); }
  void Unminimise() override { window->Unminimise(); }
  void Minimise() override { window->Minimise(); }
  void ToggleMaximise() override { window->ToggleMaximise(); }
  void Quit() override { window->Quit(); }
  base::Result<std::string> SelectDirectory(std::string_view title) override {
    return window->SelectDirectory(title);
  }

  systray::Tray& Icon() { return *icon; }

 private:
  std::unique_ptr<Window> window;
  TrayBackend* backend = nullptr;  // owned by icon
  std::unique_ptr<systray::Tray> icon;
  std::thread startup;
};

// An unknown name, a failed result and a thrown std::exception all reach the page as a false reply
// with a text.
void answer(const shell::BoundObject& bound, const std::string& method, const Json& args, const WindowReply& reply) {
  auto it = bound.find(method);
  if (it == bound.end()) return reply(false, "unknown method: " + method);
  try {
    auto r = it->second(args);
    if (r) reply(true, std::move(*r));
    else reply(false, r.error().Text());
  } catch (const std::exception& e) {
    // A malformed argument the method did not check for; the page sees why.
    reply(false, std::string(e.what()));
  }
}

base::Status DesktopShell::Run(shell::Options o) {
  auto bound = std::make_shared<shell::BoundObject>(std::move(o.Bound));
  shell::Hooks hooks = std::move(o.Hooks);

  WindowOptions w;
  w.title = o.Title;
  w.width = o.Width;
  w.height = o.Height;
  w.minWidth = o.MinWidth;
  w.minHeight = o.MinHeight;
  w.frameless = o.Frameless;
  w.background[0] = o.BackgroundR;
  w.background[1] = o.BackgroundG;
  w.background[2] = o.BackgroundB;
  w.background[3] = o.BackgroundA;
  w.asset = [](std::string_view path) -> std::optional<WindowAsset> {
    const shell::PageAsset* a = shell::FindPageAsset(path);
    if (!a) return std::nullopt;
    return WindowAsset{a->content_type, a->data, a->size};
  };
  w.call = [bound](const std::string& method, const Json& args, WindowReply reply) {
    answer(*bound, method, args, reply);
  };
  // hooks is captured by reference, which holds because Run's frame outlives window->Run. The
  // thread takes its own copy of OnStartup, as it may still be running when Run returns early.
  w.onCreated = [this, &hooks] {
    if (hooks.OnStartup) startup = std::thread([this, fn = hooks.OnStartup] { fn(*this); });
  };
  w.onBeforeClose = [this, &hooks] { return hooks.OnBeforeClose && hooks.OnBeforeClose(*this); };
  w.canHide = [this] { return backend->Reachable(); };

  auto status = window->Run(std::move(w));
  if (!status) return status;
  // The shutdown hook closes what start-up made, so start-up must be over.
  if (startup.joinable()) startup.join();
  if (hooks.OnShutdown) hooks.OnShutdown(*this);
  return base::Ok();
}

}  // namespace

std::unique_ptr<shell::Shell> NewDesktopShell() {
  if (!DesktopAvailable()) return nullptr;
  return std::make_unique<DesktopShell>();
}

// Null when s is another kind of shell; otherwise the tray stays owned by s and lives no longer
// than it.
systray::Tray* DesktopTray(shell::Shell& s) {
  auto* d = dynamic_cast<DesktopShell*>(&s);
  return d ? &d->Icon() : nullptr;
}

}  // namespace velkaris::platform
