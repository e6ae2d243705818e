/*
 * Answers null for both shell and icon in a build without the desktop.
 */
#include "platform/desktop_shell.h"

#include "shell/shell.h"

namespace velkaris::platform {

std::unique_ptr<shell::Shell> NewDesktopShell() { return nullptr; }
systray::Tray* DesktopTray(shell::Shell&) { return nullptr; }

}  // namespace velkaris::platform
