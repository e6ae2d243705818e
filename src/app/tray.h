// Connects the notification-area icon of a desktop shell to the application.
#pragma once

namespace velkaris::shell {
class Shell;
}

namespace velkaris::app {

class App;

// Sets the App's tray hooks when `s` has an icon; otherwise leaves them unset.
void AttachTray(App& app, shell::Shell& s);

}  // namespace velkaris::app
