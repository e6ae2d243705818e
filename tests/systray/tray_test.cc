/*
 * Checks the tray from its texts up to its calls on the desktop, without needing a real icon.
 * BuildMenu turns folder summaries into menu texts and an attention mark, while NoticeRule
 * compares each refresh with the one before it and reports the counts that rose. NotificationFor
 * words such news as a bubble, and NotifyLimiter decides from the bubble's key and the time
 * whether it may show. The Tray tests then run these rules together: UpdateStatus feeds a refresh
 * in, Choose feeds a menu command in, and FakeBackend records what reaches the desktop.
 * NoticeRule, NotifyLimiter and Tray keep state between calls, so the order of steps in their
 * tests is part of what is checked.
 */
#include "systray/tray.h"

#include <gtest/gtest.h>

#include <mutex>

namespace velkaris::systray {
namespace {

// The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays in KB,
// and 1023.999 rounds to "1024.0 KB". Plain bytes carry no decimal, and a negative count is
// printed as bytes. INT64_MAX is just under 2^63, which is 8 times 2^60, hence "8.0 EB".
TEST(FormatSize, Boundaries) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},           {1023, "1023 B"},         {1024, "1.0 KB"},
      {1536, "1.5 KB"},     {1048575, "1024.0 KB"},   {1048576, "1.0 MB"},
      {-5, "-5 B"},         {1610612736, "1.5 GB"},   {int64_t{1} << 40, "1.0 TB"},
      {int64_t{1} << 50, "1.0 PB"}, {INT64_MAX, "8.0 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatSize(c.n), c.want) << c.n;
}

TEST(Localized, TurkishOnlyForTrAndEmpty) {
  EXPECT_EQ(localized("tr").syncing, "Eşleniyor");
  EXPECT_EQ(localized("").open, "Uygulamayı Aç");
  // The code is matched exactly: "TR" and "tr_TR" get English, like a language that has no texts
  // here.
  for (const char* code : {"en", "de", "TR", "tr_TR"}) EXPECT_EQ(localized(code).quit, "Quit") << code;
}

// 1536 is the file count and 1610612736 the size in bytes, 1.5 * 2^30, which the menu shows as
// "1.5 GB".
FolderSummary photos(bool syncing, bool online) {
  return {"Photos", "/home/u/Photos", 1536, 1610612736, syncing, online};
}

// A folder count of 0 selects the "no folders" status; otherwise the active count decides between
// syncing, with its number, and up to date. Each folder line depends on that folder's own flags:
// syncing replaces the file count and size, and online picks the filled or hollow dot, so a folder
// can be both syncing and offline.
TEST(BuildMenu, StatusAndFolderTexts) {
  struct Case {
    const char* name;
    int active, count;
    std::vector<FolderSummary> folders;
    const char* lang;
    std::string status;
    std::vector<std::string> items;
    std::string open, quit;
  } cases[] = {
      {"no folders, Turkish", 0, 0, {}, "tr", "Velkaris — Klasör eklenmedi", {}, "Uygulamayı Aç", "Çıkış"},
      {"no folders, empty code", 0, 0, {}, "", "Velkaris — Klasör eklenmedi", {}, "Uygulamayı Aç", "Çıkış"},
      {"idle, English", 0, 2, {photos(false, true)}, "en", "Velkaris — Up to date",
       {"●  Photos  (1536 files · 1.5 GB)"}, "Open App", "Quit"},
      {"syncing, English", 1, 2, {photos(true, true)}, "en", "Velkaris — Syncing (1)",
       {"●  Photos  (Syncing...)"}, "Open App", "Quit"},
      {"offline, Turkish", 0, 1, {photos(false, false)}, "tr", "Velkaris — Güncel",
       {"○  Photos  (1536 dosya · 1.5 GB)"}, "Uygulamayı Aç", "Çıkış"},
      {"syncing, Turkish", 3, 3, {photos(true, false)}, "tr", "Velkaris — Eşleniyor (3)",
       {"○  Photos  (Eşleniyor...)"}, "Uygulamayı Aç", "Çıkış"},
      {"empty folder", 0, 1, {{"E", "/e", 0, 0, false, false}}, "en", "Velkaris — Up to date",
       {"○  E  (0 files · 0 B)"}, "Open App", "Quit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count is passed apart from the list and may differ from its length: the idle case says 2
    // but describes one folder.
    Menu m = BuildMenu(c.active, c.count, c.folders, c.lang);
    EXPECT_EQ(m.status, c.status);
    // Must stop the test on a mismatch, because the loop below indexes m.folders by the expected
    // items.
    ASSERT_EQ(m.folders.size(), c.items.size());
    for (std::size_t i = 0; i < c.items.size(); ++i) {
      EXPECT_EQ(m.folders[i].label, c.items[i]);
      EXPECT_EQ(m.folders[i].path, c.folders[i].Path);
      EXPECT_EQ(m.folders[i].online, c.folders[i].Online);
    }
    EXPECT_EQ(m.openLabel, c.open);
    EXPECT_EQ(m.quitLabel, c.quit);
  }
}

// An online, idle folder of one file and one byte, whose name and ID are the same text. Its line
// therefore starts as "●  A  (1 files · 1 B", and what follows comes from the marks under test.
FolderSummary marked(const std::string& id, int conflicts, int waiting) {
  FolderSummary f{id, "/" + id, 1, 1, false, true};
  f.ID = id;
  f.Conflicts = conflicts;
  f.Waiting = waiting;
  return f;
}

// Conflicts or waiting devices alone are enough to set attention. The status adds up conflicts
// over the folders, 2 + 1 giving "3 conflicts", while a folder's line shows just its own. Waiting
// devices appear in the status but not in the folder's line.
TEST(BuildMenu, ConflictsAndWaitingDevicesMarkTheIcon) {
  struct Case {
    const char* name;
    std::vector<FolderSummary> folders;
    const char* lang;
    bool attention;
    std::string status, firstItem;
  } cases[] = {
      {"nothing to ask", {marked("A", 0, 0)}, "en", false, "Velkaris — Up to date", "●  A  (1 files · 1 B)"},
      {"conflicts summed over folders", {marked("A", 2, 0), marked("B", 1, 0)}, "en", true,
       "Velkaris — Up to date — 3 conflicts", "●  A  (1 files · 1 B · 2 conflicts)"},
      {"a waiting device, Turkish", {marked("A", 0, 1)}, "tr", true, "Velkaris — Güncel — 1 cihaz onay bekliyor",
       "●  A  (1 dosya · 1 B)"},
      {"both", {marked("A", 1, 2)}, "en", true,
       "Velkaris — Up to date — 1 conflict — 2 devices waiting for approval", "●  A  (1 files · 1 B · 1 conflict)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Menu m = BuildMenu(0, static_cast<int>(c.folders.size()), c.folders, c.lang);
    EXPECT_EQ(m.attention, c.attention);
    EXPECT_EQ(m.status, c.status);
    ASSERT_FALSE(m.folders.empty());
    EXPECT_EQ(m.folders[0].label, c.firstItem);
  }
}

// Each step is one refresh; a notice only for a count that rose since the last.
TEST(NoticeRule, OncePerNewConflictOrWaitingDevice) {
  struct Step {
    const char* name;
    std::vector<FolderSummary> folders;
    const char* lang;
    std::string want;
  } steps[] = {
      {"the first look only learns", {marked("A", 1, 1)}, "en", ""},
      {"the same again", {marked("A", 1, 1)}, "en", ""},
      {"one more conflict", {marked("A", 2, 1)}, "en", "New conflict: A"},
      {"unchanged after it", {marked("A", 2, 1)}, "en", ""},
      {"a conflict resolved is no news", {marked("A", 1, 1)}, "en", ""},
      {"a new one after that is", {marked("A", 2, 1)}, "tr", "Yeni çakışma: A"},
      {"a second waiting device", {marked("A", 2, 2)}, "tr", "Onay bekleyen cihaz: A"},
      {"a folder joined with a waiting device", {marked("A", 2, 2), marked("B", 0, 1)}, "en",
       "Device waiting for approval: B"},
      {"both kinds in two folders at once", {marked("A", 3, 2), marked("B", 0, 2)}, "en",
       "New conflict: A; Device waiting for approval: B"},
      {"approved and gone", {marked("A", 3, 0), marked("B", 0, 0)}, "en", ""},
      {"waiting again after approval is news", {marked("A", 3, 1), marked("B", 0, 0)}, "en",
       "Device waiting for approval: A"},
  };
  // One rule lives through all steps, so each result depends on the steps before it. The
  // remembered count follows falls as well as rises: A goes from 2 conflicts to 1 silently, and
  // the next 2 is news again. A folder not seen before counts from zero once the first look is
  // over, so B is reported for its one waiting device.
  NoticeRule rule;
  for (const auto& s : steps) EXPECT_EQ(rule.Next(s.folders, s.lang), s.want) << s.name;
}

// Runs without a backend or Initialize: the menu from Current is kept up to date all the same. The
// first update with no conflicts is needed, since the first look raises no notice.
TEST(Tray, NoticeStaysWhileMarkedAndGoesWithTheMark) {
  Tray tray(nullptr);
  tray.UpdateStatus(0, 1, {marked("A", 0, 0)}, "en");
  tray.UpdateStatus(0, 1, {marked("A", 1, 0)}, "en");
  EXPECT_EQ(tray.Current().notice, "New conflict: A");
  tray.UpdateStatus(0, 1, {marked("A", 1, 0)}, "en");
  EXPECT_EQ(tray.Current().notice, "New conflict: A") << "kept, not raised again";
  EXPECT_TRUE(tray.Current().attention);
  tray.UpdateStatus(0, 1, {marked("A", 0, 0)}, "en");
  EXPECT_EQ(tray.Current().notice, "");
  EXPECT_FALSE(tray.Current().attention);
}

TEST(BuildMenu, OnlyTheFirstFiveFoldersInOrder) {
  std::vector<FolderSummary> seven;
  // Only name and path are given; the remaining fields keep their defaults.
  for (int i = 0; i < 7; ++i) seven.push_back({"F" + std::to_string(i), "/f" + std::to_string(i)});
  Menu m = BuildMenu(0, 7, seven, "en");
  ASSERT_EQ(m.folders.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(m.folders[i].path, "/f" + std::to_string(i));
}

// Records what the tray hands to the desktop.
struct FakeBackend : Backend {
  // Held while calls, last and bubbles are written.
  std::mutex mu;
  std::vector<std::string> calls;
  Menu last;
  void Start(const Menu& m) override { record("start", m); }
  void Update(const Menu& m) override { record("update", m); }
  // Stop is given no menu, so the last one is recorded again and last still shows what was drawn
  // before the stop.
  void Stop() override { record("stop", last); }
  std::vector<Notification> bubbles;
  void Notify(const Notification& n) override {
    std::lock_guard l(mu);
    bubbles.push_back(n);
  }
  void record(const char* what, const Menu& m) {
    std::lock_guard l(mu);
    calls.push_back(what);
    last = m;
  }
};

// A Tray already initialized, with actions that write their names to ran. The tray owns the
// backend; the raw pointer is declared first because the tray is built from it, and it must not be
// deleted here. The actions capture this, so a Fixture has to stay where it was built.
struct Fixture {
  FakeBackend* backend = new FakeBackend;
  Tray tray{std::unique_ptr<Backend>(backend)};
  std::vector<std::string> ran;  // actions, run inline
  Fixture() {
    Actions a;
    a.open = [this] { ran.push_back("open"); };
    a.quit = [this] { ran.push_back("quit"); };
    a.openFolder = [this] { ran.push_back("openFolder"); };
    a.openPath = [this](const std::string& p) { ran.push_back("path " + p); };
    // Running the function at once means ran is complete when Choose returns, so the tests need no
    // waiting.
    a.run = [](std::function<void()> fn) { fn(); };
    tray.Initialize(std::move(a));
  }
};

TEST(Tray, InitializeResetsAnEarlierUpdateToTheInitialMenu) {
  auto* backend = new FakeBackend;
  Tray tray{std::unique_ptr<Backend>(backend)};
  tray.UpdateStatus(0, 1, {photos(false, true)}, "en");
  EXPECT_TRUE(backend->calls.empty()) << "nothing to draw on before the icon exists";
  // Starts the backend with the initial menu, whose labels are Turkish, and drops the English
  // update made before it.
  tray.Initialize({});
  EXPECT_EQ(tray.Current(), InitialMenu());
  EXPECT_EQ(backend->last.status, "Velkaris");
  EXPECT_EQ(backend->last.openLabel, "Uygulamayı Aç");
  EXPECT_EQ(backend->last.quitLabel, "Çıkış");
  tray.UpdateStatus(0, 1, {photos(false, true)}, "en");
  EXPECT_EQ(backend->last.status, "Velkaris — Up to date");
  tray.Cleanup();
  // A second Cleanup must not reach the backend: the calls below hold a single "stop".
  tray.Cleanup();
  EXPECT_EQ(backend->calls, (std::vector<std::string>{"start", "update", "stop"}));
}

// Folder commands are positions counted from kCommandFolder in the list of the latest update: with
// two folders, +1 opens "/d" and +2 finds nothing. The status line and numbers outside the known
// commands run no action.
TEST(Tray, CommandsRunTheirActions) {
  Fixture f;
  std::vector<FolderSummary> two = {photos(false, true), {"Docs", "/d", 1, 1, false, false}};
  f.tray.UpdateStatus(0, 2, two, "en");
  struct Case {
    int command;
    std::vector<std::string> want;
  } cases[] = {
      {kCommandOpen, {"open"}},
      {kCommandQuit, {"quit"}},
      {kCommandFolder, {"path /home/u/Photos"}},
      {kCommandFolder + 1, {"path /d"}},
      {kCommandFolder + 2, {}},  // position no longer in the list
      {kCommandFolderLast, {}},
      {kCommandStatus, {}},
      {kCommandFolderLast + 1, {}},
  };
  for (const auto& c : cases) {
    // Without this, the actions of earlier cases would still be in the list.
    f.ran.clear();
    f.tray.Choose(c.command);
    EXPECT_EQ(f.ran, c.want) << c.command;
  }
}

// Conflicts and waiting stay 0, so whatever the menu or the rule reports comes from the problems
// alone.
FolderSummary troubled(const std::string& id, int problems) {
  FolderSummary f = marked(id, 0, 0);
  f.Problems = problems;
  return f;
}

// The status counts folders that have problems, not the problems: 3 and 0 give one folder, 1 and 2
// give two.
TEST(BuildMenu, AFolderWithProblemsMarksTheIcon) {
  Menu m = BuildMenu(0, 2, {troubled("A", 3), troubled("B", 0)}, "en");
  EXPECT_TRUE(m.attention);
  EXPECT_EQ(m.status, "Velkaris — Up to date — 1 folder with problems");
  m = BuildMenu(0, 2, {troubled("A", 1), troubled("B", 2)}, "tr");
  EXPECT_EQ(m.status, "Velkaris — Güncel — 2 sorunlu klasör");
}

TEST(NoticeRule, ProblemsThatAppearAreNews) {
  NoticeRule rule;
  EXPECT_TRUE(rule.Look({troubled("A", 1)}).empty()) << "the first look only learns";
  EXPECT_TRUE(rule.Look({troubled("A", 1)}).empty());
  EXPECT_EQ(rule.Look({troubled("A", 2)}), (std::vector<News>{{NewsKind::Problem, "A", "A"}}));
  EXPECT_TRUE(rule.Look({troubled("A", 0)}).empty()) << "problems gone is no news";
  // Next and Look share the remembered counts: the Look above left A at 0, so 1 is a rise here.
  EXPECT_EQ(rule.Next({troubled("A", 1)}, "en"), "Problem: A");
}

TEST(NotificationFor, TitleBodyAndKeyPerKind) {
  struct Case {
    NewsKind kind;
    const char* lang;
    Notification want;
  } cases[] = {
      {NewsKind::Conflict, "en",
       {"conflict:id1", "New conflict", "Photos: a file changed on two devices at once; both versions are kept.",
        "Open"}},
      {NewsKind::Waiting, "tr",
       {"waiting:id1", "Onay bekleyen cihaz",
        "Photos: bir cihaz klasöre katılmak istiyor. Onaylamak için Velkaris'i açın.", "Aç"}},
      {NewsKind::Problem, "en",
       {"problem:id1", "Folder problem", "Photos: Velkaris cannot sync everything; the window has the details.",
        "Open"}},
  };
  // The ID and the name differ on purpose: the key is built from the kind and the ID, the body
  // starts with the name. The key's prefix stays the same whatever the language.
  for (const auto& c : cases) EXPECT_EQ(NotificationFor({c.kind, "id1", "Photos"}, c.lang), c.want) << c.lang;
}

// Each step: seconds since the start, the key asked for, whether it may show.
TEST(NotifyLimiter, OncePerKeyAndFewAtATime) {
  using namespace std::chrono_literals;
  // At most three bubbles in 60 seconds, and the same key again only after 300. Refused requests
  // do not count: "a" refused at 299 does not delay "a" at 300, which also shows that exactly 300
  // seconds is enough. At 303 the bubbles of 300, 301 and 302 fill the window, so "g" is refused.
  NotifyLimiter lim({.perKey = 300s, .burst = 3, .window = 60s});
  const NotifyLimiter::Clock::time_point t0{};
  struct Step {
    int at;
    const char* key;
    bool want;
  } steps[] = {
      {0, "a", true},   {1, "a", false},  // the same thing again at once
      {2, "b", true},   {3, "c", true},   {4, "d", false},  // a fourth within the minute
      {61, "d", true},  // the minute has passed
      {299, "a", false}, {300, "a", true},  // five minutes after the first "a"
      {301, "e", true},  {302, "f", true}, {303, "g", false},
  };
  for (const auto& s : steps) EXPECT_EQ(lim.Allow(s.key, t0 + std::chrono::seconds(s.at)), s.want) << s.at << s.key;
}

TEST(Tray, NewsBecomesADesktopNotificationWithinTheLimits) {
  using namespace std::chrono_literals;
  auto* backend = new FakeBackend;
  NotifyLimiter::Clock::time_point clock{};
  // The tray reads the time through this function, so moving clock forward stands in for waiting.
  Tray tray{std::unique_ptr<Backend>(backend), [&] { return clock; }};
  tray.Initialize({});
  // Teaches the rule that A has no conflicts; without it the next update would be the first look
  // and raise nothing.
  tray.UpdateStatus(0, 1, {marked("A", 0, 0)}, "en");
  tray.UpdateStatus(0, 1, {marked("A", 1, 0)}, "en");
  ASSERT_EQ(backend->bubbles.size(), 1u);
  EXPECT_EQ(backend->bubbles[0].summary, "New conflict");
  EXPECT_EQ(backend->bubbles[0].key, "conflict:A");

  clock += 10s;
  tray.UpdateStatus(0, 1, {marked("A", 2, 0)}, "en");
  EXPECT_EQ(backend->bubbles.size(), 1u) << "a second conflict in the same folder soon after is not shown again";
  EXPECT_EQ(tray.Current().notice, "New conflict: A") << "the menu line still tells it";

  tray.UpdateStatus(0, 1, {marked("A", 2, 1)}, "tr");
  ASSERT_EQ(backend->bubbles.size(), 2u) << "another kind of news is its own bubble";
  EXPECT_EQ(backend->bubbles[1].summary, "Onay bekleyen cihaz");

  // Now 310 seconds after the first bubble, so the key "conflict:A" may show again.
  clock += 300s;
  tray.UpdateStatus(0, 1, {marked("A", 3, 1)}, "en");
  EXPECT_EQ(backend->bubbles.size(), 3u);
}

// The second update is a rise that would be news, but no bubble is sent while Initialize has not
// been called.
TEST(Tray, NoNotificationBeforeTheIconStarts) {
  auto* backend = new FakeBackend;
  Tray tray{std::unique_ptr<Backend>(backend)};
  tray.UpdateStatus(0, 1, {marked("A", 0, 0)}, "en");
  tray.UpdateStatus(0, 1, {marked("A", 1, 0)}, "en");
  EXPECT_TRUE(backend->bubbles.empty());
}

// The command does match a folder in the list; it is the empty path that keeps openPath from being
// run.
TEST(Tray, FolderWithEmptyPathDoesNothing) {
  Fixture f;
  f.tray.UpdateStatus(0, 1, {{"NoPath", "", 0, 0, false, false}}, "en");
  f.tray.Choose(kCommandFolder);
  EXPECT_TRUE(f.ran.empty());
}

}  // namespace
}  // namespace velkaris::systray
