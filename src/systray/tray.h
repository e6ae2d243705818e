// The notification-area icon as the program sees it: the status line, the
// folder entries and the actions behind the menu, apart from the desktop
// library that draws it, so every text and choice can be checked without one.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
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
  int Problems = 0;      // a fault of the folder itself and the files it could not sync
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
  std::string_view problems, problemOne;         // after a count of folders
  std::string_view newProblem;                   // before a folder's label
  // Desktop notifications: a title, and a line after the folder's label.
  std::string_view conflictTitle, conflictBody;
  std::string_view waitingTitle, waitingBody;
  std::string_view problemTitle, problemBody;
  std::string_view openAction;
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
  bool attention = false;  // conflicts, a device waiting for approval, or a folder with problems
  std::string notice;      // what last became new among those, while any remains
  bool operator==(const Menu&) const = default;
};

// Before the first status update: the application name and the Turkish labels.
Menu InitialMenu();

Menu BuildMenu(int activeCount, int folderCount, const std::vector<FolderSummary>& folders,
               std::string_view language);

enum class NewsKind { Conflict, Waiting, Problem };

// One thing that became new in one folder.
struct News {
  NewsKind kind = NewsKind::Conflict;
  std::string folder;  // the folder's ID (its path when it has none)
  std::string label;
  bool operator==(const News&) const = default;
};

// A bubble on the desktop.
struct Notification {
  // The same folder and kind again replaces the earlier bubble.
  std::string key;
  std::string summary, body;
  std::string openAction;  // the label of the action that opens the window
  bool operator==(const Notification&) const = default;
};

Notification NotificationFor(const News& news, std::string_view language);

// Tells, once, that a folder gained a conflict copy, a waiting device or a
// problem: only a count that rose since the last look is news. The first look
// only learns what is there; the mark shows that.
class NoticeRule {
 public:
  std::vector<News> Look(const std::vector<FolderSummary>& folders);
  // The news of Look as one line; "" when nothing is new.
  std::string Next(const std::vector<FolderSummary>& folders, std::string_view language);

 private:
  struct counts {
    int conflicts = 0, waiting = 0, problems = 0;
  };
  bool seeded = false;
  std::map<std::string, counts> seen;  // by folder
};

// Keeps bubbles from flooding the desktop: the same folder and kind at most
// once per `perKey`, and no more than `burst` bubbles in any `window`. What is
// held back still shows as the icon's mark and its menu line.
class NotifyLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    std::chrono::seconds perKey{300};
    int burst = 3;
    std::chrono::seconds window{60};
  };
  NotifyLimiter() = default;
  explicit NotifyLimiter(Limits l) : limits(l) {}
  bool Allow(const std::string& key, Clock::time_point now);

 private:
  Limits limits;
  std::map<std::string, Clock::time_point> lastByKey;
  std::deque<Clock::time_point> recent;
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
  // Shows a desktop notification, if the desktop has a service for them; says
  // nothing when it has none.
  virtual void Notify(const Notification&) {}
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
  explicit Tray(std::unique_ptr<Backend> backend,
                std::function<NotifyLimiter::Clock::time_point()> now = &NotifyLimiter::Clock::now);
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
  NotifyLimiter limiter GUARDED_BY(trayMu);
  std::function<NotifyLimiter::Clock::time_point()> now;
  std::string notice GUARDED_BY(trayMu);
  bool started GUARDED_BY(trayMu) = false;
  base::Mutex actionsMu;
  Actions actions GUARDED_BY(actionsMu);
};

}  // namespace velkaris::systray
