// The desktop module: the shell that shows the page in a window with an icon in
// the notification area. Everything here is reached only through the entry at
// the end, so nothing of it can be confused with the program's own names.
#include <chrono>
#include <exception>
#include <future>
#include <thread>

#include "base/log.h"
#include "page_assets.h"
#include "shell/desktop_module.h"
#include "platform/tray.h"
#include "platform/window.h"
#include "shell/shell.h"
#include "systray/tray.h"

namespace velkaris::shell {

namespace {

using base::json::Json;

class DesktopShell : public Shell {
 public:
  explicit DesktopShell(const DesktopHost& host) : host(host), window(platform::NewWebKitWindow()) {
    auto b = platform::NewAppIndicatorTray([this](int command) { icon->Choose(command); });
    backend = b.get();
    icon = std::make_unique<systray::Tray>(std::move(b));
  }
  ~DesktopShell() override {
    if (startup.joinable()) startup.join();
  }

  base::Status Run(Options o) override;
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

  bool CanHide() override {
    if (platform::OnDesktopThread()) return backend->Reachable();
    // The icon's state lives on the desktop thread; a binding asks it there.
    auto answer = std::make_shared<std::promise<bool>>();
    auto reachable = answer->get_future();
    platform::RunOnDesktopThread([this, answer] { answer->set_value(backend->Reachable()); });
    try {
      if (reachable.wait_for(std::chrono::seconds(2)) == std::future_status::ready) return reachable.get();
    } catch (const std::future_error&) {
      // the loop ended before it got there
    }
    return true;
  }
  Answer Ask(const Question& q) override {
    switch (window->Ask({q.Title, q.Text, q.Accept, q.Reject})) {
      case platform::WindowAnswer::Accept: return Answer::Accept;
      case platform::WindowAnswer::Reject: return Answer::Reject;
      case platform::WindowAnswer::Dismissed: break;
    }
    return Answer::Dismissed;
  }

  systray::Tray& Icon() { return *icon; }

 private:
  DesktopHost host;
  std::unique_ptr<platform::Window> window;
  platform::TrayBackend* backend = nullptr;  // owned by icon
  std::unique_ptr<systray::Tray> icon;
  std::thread startup;
};

void answer(const BoundObject& bound, const std::string& method, const Json& args,
            const platform::WindowReply& reply) {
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

base::Status DesktopShell::Run(Options o) {
  auto bound = std::make_shared<BoundObject>(std::move(o.Bound));
  Hooks hooks = std::move(o.Hooks);

  platform::WindowOptions w;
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
  w.asset = [find = host.findAsset](std::string_view path) -> std::optional<platform::WindowAsset> {
    const PageAsset* a = find(path);
    if (!a) return std::nullopt;
    return platform::WindowAsset{a->content_type, a->data, a->size};
  };
  w.call = [bound](const std::string& method, const Json& args, platform::WindowReply reply) {
    answer(*bound, method, args, reply);
  };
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

Shell* newShell(const DesktopHost& host) {
  if (!platform::DesktopAvailable()) return nullptr;
  return new DesktopShell(host);
}

systray::Tray* trayOf(Shell& s) {
  auto* d = dynamic_cast<DesktopShell*>(&s);
  return d ? &d->Icon() : nullptr;
}

constexpr DesktopModule kModule{&newShell, &trayOf};

}  // namespace

}  // namespace velkaris::shell

extern "C" __attribute__((visibility("default"))) const velkaris::shell::DesktopModule* velkaris_desktop_module() {
  return &velkaris::shell::kModule;
}
