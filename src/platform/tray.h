// The notification-area icon on the Linux desktop: a StatusNotifierItem with
// its menu exported on D-Bus; where no StatusNotifier host runs, the library
// falls back to an XEmbed icon. All drawing happens on the desktop thread.
#pragma once

#include <functional>
#include <memory>

#include "systray/tray.h"

namespace velkaris::platform {

class TrayBackend : public systray::Backend {
 public:
  // Whether a hidden window could be brought back through the icon: a host
  // has taken the item, or an XEmbed tray exists. On the desktop thread.
  virtual bool Reachable() = 0;
};

// `choose` receives the menu commands, on the desktop thread.
std::unique_ptr<TrayBackend> NewAppIndicatorTray(std::function<void(int command)> choose);

// The Windows notification-area icon (Shell_NotifyIconW) on a hidden window of
// its own thread, which also hears of log-off and shutdown and raises the stop
// signal for them. `choose` receives the menu commands on that thread.
std::unique_ptr<TrayBackend> NewWin32Tray(std::function<void(int command)> choose);

}  // namespace velkaris::platform
