// The notification-area icon as the program sees it: the status line, the
// folder entries and the actions behind the menu, apart from the desktop
// library that draws it, so every text and choice can be checked without one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"

namespace velkaris::systray {

struct FolderSummary {
  std::string Label;
  std::string Path;
  int64_t FileCount = 0;
  int64_t TotalSize = 0;
  bool Syncing = false;  // syncing or scanning
  bool Online = false;   // at least one device of the folder is connected
  int Conflicts = 0;     // conflict copies in the folder
  int Waiting = 0;       // devices waiting for this device's approval in it
  std::string ID;        // what the notices know the folder by
};

struct FolderMenuItem {
  std::string label;  // the finished menu text
  std::string path;
  bool online = false;
  bool operator==(const FolderMenuItem&) const = default;
};

struct Texts {
  std::string_view appName, allIdle, noFolders, syncing, files, open, quit;
  std::string_view conflicts, waiting;           // after a count
  std::string_view conflictOne, waitingOne;      // after the count 1
  std::string_view newConflict, newWaiting;      // before a folder's label
};

// Turkish for "tr" and "", English for every other code.
const Texts& localized(std::string_view language);

// Below 1024 "%d B", else one decimal and the unit letter K to E.
std::string formatSize(int64_t n);

inline constexpr std::size_t kMaxFolderItems = 5;

// What the menu and the tooltip show.
struct Menu {
  std::string status;  // also the tooltip
  std::vector<FolderMenuItem> folders;
  std::string openLabel, quitLabel;
  bool attention = false;  // some folder has conflicts or a device waits for approval
  std::string notice;      // what last became new among those, while any remains
  bool operator==(const Menu&) const = default;
};

// Before the first status update: the application name and the Turkish labels.
Menu InitialMenu();

Menu BuildMenu(int activeCount, int folderCount, const std::vector<FolderSummary>& folders,
               std::string_view language);

// Tells, once, that a folder gained a conflict copy or a waiting device: only a
// count that rose since the last look is news. The first look only learns what
// is there; the mark shows that.
class NoticeRule {
 public:
  // "" when nothing is new.
  std::string Next(const std::vector<FolderSummary>& folders, std::string_view language);

 private:
  bool seeded = false;
  std::map<std::string, std::pair<int, int>> seen;  // folder ID -> conflicts, waiting
};

// Menu commands, as the backend reports a choice.
inline constexpr int kCommandStatus = 0;
inline constexpr int kCommandOpen = 1000;
inline constexpr int kCommandQuit = 1001;
inline constexpr int kCommandFolder = 2000;  // + position in Menu::folders
inline constexpr int kCommandFolderLast = 2099;

// Draws the icon and its menu. Update runs under the tray's lock and must only
// hand the menu over (never wait for the backend's thread); a backend may call
// Tray::Choose from its own thread at any time.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual void Start(const Menu& menu) = 0;
  virtual void Update(const Menu& menu) = 0;
  virtual void Stop() = 0;
};

struct Actions {
  std::function<void()> open, quit, openFolder;
  // Opens a folder entry's path in the file manager; the entries do this
  // themselves, so openFolder is kept but never called here.
  std::function<void(const std::string& path)> openPath;
  // Runs an action away from the backend's thread, so a quit that waits for
  // the window never stalls the menu. Defaults to a new task.
  std::function<void(std::function<void()>)> run;
};

class Tray {
 public:
  explicit Tray(std::unique_ptr<Backend> backend);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Stores the actions, resets the menu to InitialMenu and starts the backend.
  void Initialize(Actions actions);
  // From any thread, also before Initialize.
  void UpdateStatus(int activeCount, int folderCount, const std::vector<FolderSummary>& folders,
                    std::string_view language);
  void Cleanup();

  // A menu choice or a click on the icon (kCommandOpen).
  void Choose(int command);

  Menu Current() const;

 private:
  void runAction(const std::function<void()> Actions::*which);

  std::unique_ptr<Backend> backend;
  mutable base::Mutex trayMu;
  Menu menu GUARDED_BY(trayMu);
  NoticeRule notices GUARDED_BY(trayMu);
  std::string notice GUARDED_BY(trayMu);
  bool started GUARDED_BY(trayMu) = false;
  base::Mutex actionsMu;
  Actions actions GUARDED_BY(actionsMu);
};

}  // namespace velkaris::systray
