#include "shell/desktop_shell.h"

#include "shell/shell.h"

namespace velkaris::shell {

std::unique_ptr<Shell> NewDesktopShell() { return nullptr; }
systray::Tray* DesktopTray(Shell&) { return nullptr; }

}  // namespace velkaris::shell
