#include "systray/tray.h"

#include <mutex>

#include "base/log.h"
#include "base/task.h"

namespace velkaris::systray {

namespace {

constexpr Texts kTurkish{"Velkaris",      "Güncel",        "Klasör eklenmedi",  "Eşleniyor",
                         "dosya",         "Uygulamayı Aç", "Çıkış",             "çakışma",
                         "cihaz onay bekliyor", "çakışma",       "cihaz onay bekliyor",
                         "Yeni çakışma: ", "Onay bekleyen cihaz: "};
constexpr Texts kEnglish{"Velkaris", "Up to date", "No folders added", "Syncing", "files", "Open App", "Quit",
                         "conflicts", "devices waiting for approval", "conflict", "device waiting for approval",
                         "New conflict: ",
                         "Device waiting for approval: "};

std::string str(std::string_view s) { return std::string(s); }

std::string counted(int n, std::string_view one, std::string_view many) {
  return base::Sprintf("%d %s", n, str(n == 1 ? one : many).c_str());
}

}  // namespace

const Texts& localized(std::string_view language) {
  return language == "tr" || language.empty() ? kTurkish : kEnglish;
}

std::string formatSize(int64_t n) {
  if (n < 1024) return base::Sprintf("%lld B", static_cast<long long>(n));
  int64_t div = 1024;
  int unit = 0;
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
  int conflicts = 0, waiting = 0;
  for (const auto& f : folders) {
    conflicts += f.Conflicts;
    waiting += f.Waiting;
  }
  if (conflicts > 0) m.status += " — " + counted(conflicts, t.conflictOne, t.conflicts);
  if (waiting > 0) m.status += " — " + counted(waiting, t.waitingOne, t.waiting);
  m.attention = conflicts > 0 || waiting > 0;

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

std::string NoticeRule::Next(const std::vector<FolderSummary>& folders, std::string_view language) {
  const Texts& t = localized(language);
  std::map<std::string, std::pair<int, int>> now;
  std::vector<std::string> news;
  for (const auto& f : folders) {
    const std::string key = f.ID.empty() ? f.Path : f.ID;
    now[key] = {f.Conflicts, f.Waiting};
    if (!seeded) continue;
    // A folder first seen now (just added or joined) is news like any other.
    auto it = seen.find(key);
    const auto [c, w] = it == seen.end() ? std::pair{0, 0} : it->second;
    if (f.Conflicts > c) news.push_back(str(t.newConflict) + f.Label);
    if (f.Waiting > w) news.push_back(str(t.newWaiting) + f.Label);
  }
  // Forgetting a count that fell makes its next rise news again.
  seen = std::move(now);
  seeded = true;
  std::string out;
  for (const auto& n : news) out += (out.empty() ? "" : "; ") + n;
  return out;
}

Tray::Tray(std::unique_ptr<Backend> b) : backend(std::move(b)) {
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
  std::lock_guard l(trayMu);
  if (auto news = notices.Next(folders, language); !news.empty()) notice = std::move(news);
  if (!next.attention) notice.clear();
  next.notice = notice;
  menu = std::move(next);
  if (started && backend) backend->Update(menu);
}

void Tray::Cleanup() {
  {
    std::lock_guard l(trayMu);
    if (!started) return;
    started = false;
  }
  if (backend) backend->Stop();
}

Menu Tray::Current() const {
  std::lock_guard l(trayMu);
  return menu;
}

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
  if (command < kCommandFolder || command > kCommandFolderLast) return;
  std::string path;
  {
    std::lock_guard l(trayMu);
    const std::size_t i = static_cast<std::size_t>(command - kCommandFolder);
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
  if (opener && run) run([opener, path] { opener(path); });
}

}  // namespace velkaris::systray
