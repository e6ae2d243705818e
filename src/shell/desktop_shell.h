// The desktop window and the notification-area icon, as the program's window
// shell. Built in when GTK, WebKit and the indicator library are installed.
#pragma once

#include <memory>

namespace velkaris::systray {
class Tray;
}

namespace velkaris::shell {

class Shell;

// Null when no display can be opened or no desktop window is built in. Call it
// on the thread that will run the shell.
std::unique_ptr<Shell> NewDesktopShell();

// The icon of a shell made by NewDesktopShell; null for any other shell.
systray::Tray* DesktopTray(Shell& s);

}  // namespace velkaris::shell
