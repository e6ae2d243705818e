// What passes between the program and the desktop module: the window and the
// icon, built against GTK and WebKit, are a shared object that the program
// carries inside itself and loads only when it shows a window. A program that
// never shows one (headless, or without a display) never maps those libraries.
#pragma once

#include <span>
#include <string_view>

namespace velkaris::systray {
class Tray;
}

namespace velkaris::shell {

class Shell;
struct PageAsset;

// What the program lends the module. The page stays in the program only.
struct DesktopHost {
  const PageAsset* (*findAsset)(std::string_view path);
};

struct DesktopModule {
  // A new shell owned by the caller; null when no display can be opened. On
  // the thread that will run the shell.
  Shell* (*newShell)(const DesktopHost& host);
  // The icon of a shell that newShell made; null for any other shell.
  systray::Tray* (*tray)(Shell& s);
};

// The module's one exported name, a function returning its DesktopModule.
inline constexpr char kDesktopModuleEntry[] = "velkaris_desktop_module";

// The module's bytes, compiled into the program (empty when none is built).
std::span<const unsigned char> DesktopModuleBytes();

}  // namespace velkaris::shell
