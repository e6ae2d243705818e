/*
 * Turns folder summaries into the menu, a line of news and desktop bubbles, and turns menu choices
 * back into actions. UpdateStatus() builds the menu from its arguments, then under trayMu asks the
 * notice rule which counts rose, lets the limiter hold back bubbles, stores the menu and passes it
 * to the backend. Choose() maps a command to an action or, through the stored menu, to a folder's
 * path, and hands the work to the run action. trayMu and actionsMu are never held together, and
 * actions are started outside both.
 */
#include "systray/tray.h"

#include <mutex>

#include "base/log.h"
#include "base/task.h"

namespace velkaris::systray {

namespace {

// Bodies and the "new" lines are joined to a folder's label without a separator, so the colon and
// space are part of the text. Turkish nouns stay singular after a number, hence the equal forms
// for one and many.
constexpr Texts kTurkish{
    .appName = "Velkaris", .allIdle = "Güncel", .noFolders = "Klasör eklenmedi", .syncing = "Eşleniyor",
    .files = "dosya", .open = "Uygulamayı Aç", .quit = "Çıkış", .conflicts = "çakışma",
    .waiting = "cihaz onay bekliyor", .conflictOne = "çakışma", .waitingOne = "cihaz onay bekliyor",
    .newConflict = "Yeni çakışma: ", .newWaiting = "Onay bekleyen cihaz: ", .problems = "sorunlu klasör",
    .problemOne = "sorunlu klasör", .newProblem = "Sorun: ", .conflictTitle = "Yeni çakışma",
    .conflictBody = ": bir dosya iki cihazda birden değişti; iki sürüm de saklandı.",
    .waitingTitle = "Onay bekleyen cihaz",
    .waitingBody = ": bir cihaz klasöre katılmak istiyor. Onaylamak için Velkaris'i açın.",
    .problemTitle = "Klasörde sorun", .problemBody = ": Velkaris her şeyi eşitleyemiyor; ayrıntılar pencerede.",
    .openAction = "Aç"};
constexpr Texts kEnglish{
    .appName = "Velkaris", .allIdle = "Up to date", .noFolders = "No folders added", .syncing = "Syncing",
    .files = "files", .open = "Open App", .quit = "Quit", .conflicts = "conflicts",
    .waiting = "devices waiting for approval", .conflictOne = "conflict", .waitingOne = "device waiting for approval",
    .newConflict = "New conflict: ", .newWaiting = "Device waiting for approval: ",
    .problems = "folders with problems", .problemOne = "folder with problems", .newProblem = "Problem: ",
    .conflictTitle = "New conflict", .conflictBody = ": a file changed on two devices at once; both versions are kept.",
    .waitingTitle = "Device waiting for approval",
    .waitingBody = ": a device asks to join the folder. Open Velkaris to approve it.",
    .problemTitle = "Folder problem", .problemBody = ": Velkaris cannot sync everything; the window has the details.",
    .openAction = "Open"};

std::string str(std::string_view s) { return std::string(s); }

std::string counted(int n, std::string_view one, std::string_view many) {
  return base::Sprintf("%d %s", n, str(n == 1 ? one : many).c_str());
}

std::string noticeLine(const Texts& t, const News& n) {
  switch (n.kind) {
    case NewsKind::Conflict: return str(t.newConflict) + n.label;
    case NewsKind::Waiting: return str(t.newWaiting) + n.label;
    case NewsKind::Problem: break;
  }
  return str(t.newProblem) + n.label;
}

}  // namespace

const Texts& localized(std::string_view language) {
  return language == "tr" || language.empty() ? kTurkish : kEnglish;
}

std::string formatSize(int64_t n) {
  if (n < 1024) return base::Sprintf("%lld B", static_cast<long long>(n));
  int64_t div = 1024;
  int unit = 0;
  // m is n counted in the current unit, whose size is div: 5242880 gives m 5120, then 5, so div
  // ends at 1048576 and the text is "5.0 MB". The largest int64_t takes five rounds and ends at E,
  // the last letter of kUnits.
  for (int64_t m = n >> 10; m >= 1024; m >>= 10) {
    div *= 1024;
    ++unit;
  }
  static constexpr char kUnits[] = "KMGTPE";
  return base::Sprintf("%.1f %cB", static_cast<double>(n) / static_cast<double>(div), kUnits[unit]);
}

Menu InitialMenu() {
  const Texts& t = localized("tr");
  return Menu{str(t.appName), {}, str(t.open), str(t.quit)};
}

Menu BuildMenu(int activeCount, int folderCount, const std::vector<FolderSummary>& folders,
               std::string_view language) {
  const Texts& t = localized(language);
  Menu m;
  m.openLabel = str(t.open);
  m.quitLabel = str(t.quit);
  const std::string app = str(t.appName);
  if (activeCount > 0)
    m.status = base::Sprintf("%s — %s (%d)", app.c_str(), str(t.syncing).c_str(), activeCount);
  else if (folderCount > 0)
    m.status = base::Sprintf("%s — %s", app.c_str(), str(t.allIdle).c_str());
  else
    m.status = base::Sprintf("%s — %s", app.c_str(), str(t.noFolders).c_str());
  // The totals take in all folders, also those past the kMaxFolderItems listed below. troubled
  // counts folders, so one with seven problems adds 1.
  int conflicts = 0, waiting = 0, troubled = 0;
  for (const auto& f : folders) {
    conflicts += f.Conflicts;
    waiting += f.Waiting;
    if (f.Problems > 0) ++troubled;
  }
  if (conflicts > 0) m.status += " — " + counted(conflicts, t.conflictOne, t.conflicts);
  if (waiting > 0) m.status += " — " + counted(waiting, t.waitingOne, t.waiting);
  if (troubled > 0) m.status += " — " + counted(troubled, t.problemOne, t.problems);
  m.attention = conflicts > 0 || waiting > 0 || troubled > 0;

  for (std::size_t i = 0; i < folders.size() && i < kMaxFolderItems; ++i) {
    const FolderSummary& f = folders[i];
    std::string detail =
        f.Syncing ? str(t.syncing) + "..."
                  : base::Sprintf("%lld %s · %s", static_cast<long long>(f.FileCount), str(t.files).c_str(),
                                  formatSize(f.TotalSize).c_str());
    if (f.Conflicts > 0) detail += " · " + counted(f.Conflicts, t.conflictOne, t.conflicts);
    m.folders.push_back(FolderMenuItem{
        base::Sprintf("%s  %s  (%s)", f.Online ? "●" : "○", f.Label.c_str(), detail.c_str()), f.Path,
        f.Online});
  }
  return m;
}

// A rise gives one entry whatever its size. Conflict counts of 1, 2, 2, 0, 1 on successive looks
// give news at the second and the last. The marks are replaced as a whole, so a folder that
// vanishes and returns is compared with zeros.
std::vector<News> NoticeRule::Look(const std::vector<FolderSummary>& folders) {
  std::map<std::string, counts> now;
  std::vector<News> news;
  for (const auto& f : folders) {
    const std::string key = f.ID.empty() ? f.Path : f.ID;
    // Recorded even on the first look, which reports nothing; otherwise the second look would
    // announce conflicts that were there from the start.
    now[key] = {f.Conflicts, f.Waiting, f.Problems};
    if (!seeded) continue;
    // A folder first seen now (just added or joined) is news like any other.
    auto it = seen.find(key);
    const counts before = it == seen.end() ? counts{} : it->second;
    if (f.Conflicts > before.conflicts) news.push_back({NewsKind::Conflict, key, f.Label});
    if (f.Waiting > before.waiting) news.push_back({NewsKind::Waiting, key, f.Label});
    if (f.Problems > before.problems) news.push_back({NewsKind::Problem, key, f.Label});
  }
  // Forgetting a count that fell makes its next rise news again.
  seen = std::move(now);
  seeded = true;
  return news;
}

std::string NoticeRule::Next(const std::vector<FolderSummary>& folders, std::string_view language) {
  const Texts& t = localized(language);
  std::string out;
  for (const auto& n : Look(folders)) {
    out += (out.empty() ? "" : "; ") + noticeLine(t, n);
  }
  return out;
}

Notification NotificationFor(const News& n, std::string_view language) {
  const Texts& t = localized(language);
  Notification out;
  std::string_view title, body, kind;
  switch (n.kind) {
    case NewsKind::Conflict: title = t.conflictTitle, body = t.conflictBody, kind = "conflict"; break;
    case NewsKind::Waiting: title = t.waitingTitle, body = t.waitingBody, kind = "waiting"; break;
    case NewsKind::Problem: title = t.problemTitle, body = t.problemBody, kind = "problem"; break;
  }
  // The kind is a fixed word, not the translated title, so the key stays the same when the
  // language changes and the limiter still recognises it, as in "conflict:f1".
  out.key = str(kind) + ":" + n.folder;
  out.summary = str(title);
  out.body = n.label + str(body);
  out.openAction = str(t.openAction);
  return out;
}

// With the default limits, bubbles at 0, 10 and 20 seconds use up the burst; a fourth is refused
// until second 60, when the first leaves the window. It also needs 300 seconds since the last
// bubble of its own key. Refused bubbles are not recorded, so trying again does not lengthen the
// wait. now must not go backwards between calls, as expiry stops at the first recent entry still
// inside the window.
bool NotifyLimiter::Allow(const std::string& key, Clock::time_point now) {
  while (!recent.empty() && now - recent.front() >= limits.window) recent.pop_front();
  if (static_cast<int>(recent.size()) >= limits.burst) return false;
  if (auto it = lastByKey.find(key); it != lastByKey.end() && now - it->second < limits.perKey) return false;
  lastByKey[key] = now;
  recent.push_back(now);
  return true;
}

Tray::Tray(std::unique_ptr<Backend> b, std::function<NotifyLimiter::Clock::time_point()> clock)
    : backend(std::move(b)), now(std::move(clock)) {
  std::lock_guard l(trayMu);
  menu = InitialMenu();
}

Tray::~Tray() = default;

void Tray::Initialize(Actions a) {
  if (!a.run) a.run = [](std::function<void()> fn) { base::Go(std::move(fn)); };
  {
    std::lock_guard l(actionsMu);
    actions = std::move(a);
  }
  Menu now;
  {
    std::lock_guard l(trayMu);
    menu = InitialMenu();
    started = true;
    now = menu;
  }
  if (backend) backend->Start(now);
}

void Tray::UpdateStatus(int activeCount, int folderCount, const std::vector<FolderSummary>& folders,
                        std::string_view language) {
  Menu next = BuildMenu(activeCount, folderCount, folders, language);
  // The backend is updated under the lock, so two updates racing from engine
  // and transport threads cannot leave the older menu on screen.
  const Texts& t = localized(language);
  std::lock_guard l(trayMu);
  std::string line;
  std::vector<Notification> bubbles;
  for (const auto& n : notices.Look(folders)) {
    line += (line.empty() ? "" : "; ") + noticeLine(t, n);
    Notification b = NotificationFor(n, language);
    if (limiter.Allow(b.key, now())) bubbles.push_back(std::move(b));
  }
  // Without news the earlier line stays; it goes once no folder has anything left to attend to.
  if (!line.empty()) notice = std::move(line);
  if (!next.attention) notice.clear();
  next.notice = notice;
  menu = std::move(next);
  if (started && backend) {
    backend->Update(menu);
    for (const auto& b : bubbles) backend->Notify(b);
  }
}

void Tray::Cleanup() {
  {
    std::lock_guard l(trayMu);
    if (!started) return;
    // Cleared first, so later updates no longer reach the backend. Stop() is called without trayMu
    // because a backend thread may be inside Choose() waiting for that lock; a Stop() that joins
    // such a thread would then never end.
    started = false;
  }
  if (backend) backend->Stop();
}

Menu Tray::Current() const {
  std::lock_guard l(trayMu);
  return menu;
}

// Both functions are copied under the lock and called after it, so an action may take its time or
// use the tray itself. An action left unset does nothing.
void Tray::runAction(const std::function<void()> Actions::*which) {
  std::function<void()> fn;
  std::function<void(std::function<void()>)> run;
  {
    std::lock_guard l(actionsMu);
    fn = actions.*which;
    run = actions.run;
  }
  if (fn && run) run(std::move(fn));
}

void Tray::Choose(int command) {
  if (command == kCommandOpen) return runAction(&Actions::open);
  if (command == kCommandQuit) return runAction(&Actions::quit);
  // Checked before the subtraction below, which would turn a smaller command into a huge unsigned
  // position. kCommandStatus ends here too and does nothing.
  if (command < kCommandFolder || command > kCommandFolderLast) return;
  std::string path;
  {
    std::lock_guard l(trayMu);
    const std::size_t i = static_cast<std::size_t>(command - kCommandFolder);
    // Command 2002 is position 2, the third entry; a position past the list leaves path empty and
    // nothing is opened.
    if (i < menu.folders.size()) path = menu.folders[i].path;
  }
  if (path.empty()) return;
  std::function<void(const std::string&)> opener;
  std::function<void(std::function<void()>)> run;
  {
    std::lock_guard l(actionsMu);
    opener = actions.openPath;
    run = actions.run;
  }
  // Captured by value, since run may call this after Choose() has returned.
  if (opener && run) run([opener, path] { opener(path); });
}

}  // namespace velkaris::systray
