// Folders kept identical by real program processes: changes on either side,
// conflicts, late joiners, restarts, a crash in the middle of a download and a
// folder removed while it syncs. Every scenario compares whole trees, conflict
// copies included, and waits with bounded limits only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "base/log.h"
#include "system/device.h"
#include "testutil/testutil.h"

using namespace velkaris;
using systest::Device;
using systest::FileEntry;
using systest::Json;
using systest::ReadTree;
using systest::Tree;
using systest::WaitForTree;
namespace fs = std::filesystem;
using std::chrono::seconds;

namespace {

// The synced paths a folder should hold, kept next to the disk operations that
// produce them.
class Model {
 public:
  const std::map<std::string, std::string>& Want() const { return want; }

  void Write(const fs::path& dir, const std::string& rel, const std::string& content) {
    testutil::WriteFile(dir / rel, content);
    want[rel] = FileEntry(content);
    parents(rel);
  }
  void MkDir(const fs::path& dir, const std::string& rel) {
    fs::create_directories(dir / rel);
    want[rel] = "d";
    parents(rel);
  }
  void Remove(const fs::path& dir, const std::string& rel) {
    fs::remove_all(dir / rel);
    std::erase_if(want, [&](const auto& e) { return e.first == rel || e.first.starts_with(rel + "/"); });
  }
  void Rename(const fs::path& dir, const std::string& from, const std::string& to) {
    fs::create_directories((dir / to).parent_path());
    fs::rename(dir / from, dir / to);
    std::map<std::string, std::string> moved;
    std::erase_if(want, [&](const auto& e) {
      if (e.first == from) moved[to] = e.second;
      else if (e.first.starts_with(from + "/")) moved[to + e.first.substr(from.size())] = e.second;
      else return false;
      return true;
    });
    want.merge(moved);
    parents(to);
  }
  // Takes over what a conflict settled on, whoever won it.
  void Set(const std::string& rel, const std::string& entry) { want[rel] = entry; }

 private:
  void parents(const std::string& rel) {
    for (auto p = fs::path(rel).parent_path(); !p.empty(); p = p.parent_path()) want[p.generic_string()] = "d";
  }
  std::map<std::string, std::string> want;
};

// A file's modification time, set so that the scanner takes it at once (far
// from "just written") and so that the conflict rule's winner is known.
void setMTime(const fs::path& p, time_t t) {
  struct utimbuf times {t, t};
  ASSERT_EQ(::utime(p.c_str(), &times), 0) << p;
}

// The last log line holding `fragment`, "" when none does.
std::string lastLine(const std::string& log, const std::string& fragment) {
  const auto at = log.rfind(fragment);
  if (at == std::string::npos) return "";
  const auto start = log.rfind('\n', at);
  const auto end = log.find('\n', at);
  return log.substr(start == std::string::npos ? 0 : start + 1, end == std::string::npos ? end : end - start - 1);
}

// A conflict copy's name taken apart: the stem, the device name and the
// extension around ".sync-conflict-YYYYMMDD-HHMMSS-", with an optional "-N"
// after the device. None when the name does not have that form.
struct ConflictName {
  std::string stem, device, ext;
};
std::optional<ConflictName> parseConflict(const std::string& name) {
  const std::string mark = ".sync-conflict-";
  const auto at = name.find(mark);
  if (at == std::string::npos) return std::nullopt;
  const std::string rest = name.substr(at + mark.size());
  auto digits = [&](size_t from, size_t n) {
    if (rest.size() < from + n) return false;
    for (size_t i = from; i < from + n; i++)
      if (!std::isdigit(static_cast<unsigned char>(rest[i]))) return false;
    return true;
  };
  if (!digits(0, 8) || rest[8] != '-' || !digits(9, 6) || rest.size() < 16 || rest[15] != '-') return std::nullopt;
  ConflictName c;
  c.stem = name.substr(0, at);
  const std::string tail = rest.substr(16);
  const auto dot = tail.find('.');
  c.ext = dot == std::string::npos ? "" : tail.substr(dot);
  c.device = tail.substr(0, dot);
  if (auto dash = c.device.find('-'); dash != std::string::npos) c.device.resize(dash);
  return c;
}

class SyncScenarios : public ::testing::Test {
 protected:
  // Ports of their own, clear of the other system tests; one block of ten per
  // scenario so scenarios may run side by side.
  Device& NewDevice(const std::string& name, int base) {
    devices.push_back(std::make_unique<Device>(root.Path(), name, base + static_cast<int>(devices.size())));
    return *devices.back();
  }
  fs::path Dir(const Device& d) const { return root / ("sync-" + d.Name()); }

  // A shares Dir(a) (already filled), B joins it and dials A.
  std::string Pair(Device& a, Device& b) {
    const std::string key = a.Share(Dir(a));
    if (key.empty() || !b.Join(key, Dir(b)) || !b.Dial(a)) return "";
    return key;
  }

  // VELKARIS_KEEP_LOGS=DIR keeps every device's log there for a look afterwards.
  // Sanitizer builds report on standard error and may go on running.
  void CheckOutputs() {
    for (const auto& d : devices) {
      const std::string out = d->Output();
      for (const char* report : {"runtime error:", "AddressSanitizer", "LeakSanitizer"})
        if (auto at = out.find(report); at != std::string::npos)
          ADD_FAILURE() << d->Name() << ": " << out.substr(out.rfind('\n', at) + 1, 2000);
    }
  }

  void TearDown() override {
    CheckOutputs();
    const char* keep = std::getenv("VELKARIS_KEEP_LOGS");
    if (!keep) return;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const fs::path dir = fs::path(keep) / info->name();
    fs::create_directories(dir);
    for (const auto& d : devices) testutil::WriteFile(dir / (d->Name() + ".log"), d->Log());
  }

  testutil::TempDir root;
  std::vector<std::unique_ptr<Device>> devices;
};

}  // namespace

// A tree of nested directories, an empty file, an empty directory and a file of
// a few MiB reaches a device that joins with the share key; afterwards edits,
// deletions (a whole directory too) and renames made on either device reach the
// other, a rename as a local move that downloads nothing.
TEST_F(SyncScenarios, ChangesConvergeBothWays) {
  Device& a = NewDevice("a", 44410);
  Device& b = NewDevice("b", 44410);
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  const fs::path dirA = Dir(a), dirB = Dir(b);
  Model m;
  m.Write(dirA, "readme.txt", "merhaba");
  m.Write(dirA, "empty.txt", "");
  m.Write(dirA, "docs/2024/report.txt", "first report");
  m.Write(dirA, "docs/notes.md", "# notes");
  m.Write(dirA, "Çalışma/ödev ve sınav.txt", "Türkçe adlar");
  for (int i = 0; i < 3; i++) m.Write(dirA, base::Sprintf("photos/p%d.jpg", i), std::string(200000 + i, 'p'));
  m.MkDir(dirA, "empty-dir/inner");
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 31 + i / 4096) & 0xff);
  m.Write(dirA, "media/big.bin", big);

  const std::string key = Pair(a, b);
  ASSERT_FALSE(key.empty());
  ASSERT_TRUE(WaitForTree({{&a, dirA}, {&b, dirB}}, m.Want()));

  struct Step {
    const char* name;
    bool onB;  // the device whose user makes the change
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Step> steps = {
      {"edit on A", false, [&](const fs::path& d) { m.Write(d, "docs/notes.md", "# notes, longer now"); }},
      {"edit on B", true, [&](const fs::path& d) { m.Write(d, "readme.txt", "merhaba dunya"); }},
      {"new file in a new directory on B", true,
       [&](const fs::path& d) { m.Write(d, "from-b/deep/er/x.txt", "from b"); }},
      {"delete a file on B", true, [&](const fs::path& d) { m.Remove(d, "empty.txt"); }},
      {"delete a directory tree on A", false, [&](const fs::path& d) { m.Remove(d, "docs"); }},
      {"delete an empty directory on B", true, [&](const fs::path& d) { m.Remove(d, "empty-dir"); }},
      {"a file becomes a directory on A", false,
       [&](const fs::path& d) {
         m.Remove(d, "readme.txt");
         m.Write(d, "readme.txt/inside.txt", "was a file");
       }},
      {"a directory becomes a file on B", true,
       [&](const fs::path& d) {
         m.Remove(d, "from-b");
         m.Write(d, "from-b", "was a directory");
       }},
      {"edit the big file's middle on B", true,
       [&](const fs::path& d) {
         std::string changed = big;
         for (size_t i = 1500000; i < 1500100; i++) changed[i] = 'x';
         m.Write(d, "media/big.bin", changed + "tail");
       }},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.change(s.onB ? dirB : dirA);
    ASSERT_TRUE(WaitForTree({{&a, dirA}, {&b, dirB}}, m.Want())) << s.name;
  }

  // Renames: the receiver moves its own copy instead of downloading it.
  struct Move {
    const char* name;
    Device* by;
    Device* receiver;
    std::string from, to;
  };
  const std::vector<Move> moves = {
      {"rename on A", &a, &b, "media/big.bin", "archive/big-renamed.bin"},
      {"rename on B", &b, &a, "archive/big-renamed.bin", "big-again.bin"},
      {"directory renamed on A", &a, &b, "photos/p1.jpg", "Fotoğraflar/p1.jpg"},
  };
  for (const auto& mv : moves) {
    SCOPED_TRACE(mv.name);
    if (mv.from.starts_with("photos/"))
      m.Rename(Dir(*mv.by), "photos", "Fotoğraflar");
    else
      m.Rename(Dir(*mv.by), mv.from, mv.to);
    ASSERT_TRUE(WaitForTree({{&a, dirA}, {&b, dirB}}, m.Want())) << mv.name;
    const std::string log = mv.receiver->Log();
    EXPECT_NE(log.find("[SYNC] " + mv.from + ": renamed on the other device to " + mv.to + ", moving"),
              std::string::npos)
        << log;
    EXPECT_NE(lastLine(log, "[DOWNLOAD] " + mv.to + ": ").find(" to_fetch=0"), std::string::npos)
        << "nothing is fetched for a move:\n" << log;
  }
  for (Device* d : {&a, &b}) EXPECT_TRUE(ReadTree(Dir(*d)).conflicts.empty()) << d->Name();
}

// B joins with a directory that already holds some of the files: the same
// ones are recognised without a transfer or a copy, a different version of one
// is a conflict that the later change wins, and B's own files travel to A.
TEST_F(SyncScenarios, JoinIntoAFilledDirectory) {
  Device& a = NewDevice("a", 44500);
  Device& b = NewDevice("b", 44500);
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  const fs::path dirA = Dir(a), dirB = Dir(b);
  const time_t past = ::time(nullptr) - 1000;
  Model m;
  // B's files are old enough to be scanned at once, so B knows them when the
  // devices first compare
  m.Write(dirA, "same.txt", "on both before they met");
  m.Write(dirB, "same.txt", "on both before they met");
  setMTime(dirB / "same.txt", past + 30);
  m.Write(dirA, "only-a.txt", "a's");
  m.Write(dirB, "only-b/x.txt", "b's");
  setMTime(dirB / "only-b/x.txt", past);
  testutil::WriteFile(dirA / "differs.txt", "A's older version");
  setMTime(dirA / "differs.txt", past);
  m.Write(dirB, "differs.txt", "B's newer version of it");
  setMTime(dirB / "differs.txt", past + 60);
  ASSERT_FALSE(Pair(a, b).empty());
  ASSERT_TRUE(WaitForTree({{&a, dirA}, {&b, dirB}}, m.Want()));
  ASSERT_TRUE(testutil::WaitFor([&] { return ReadTree(dirA).conflicts.size() == 1; }, seconds(30)));
  EXPECT_EQ(ReadTree(dirA).conflicts.begin()->second, FileEntry("A's older version"));
  EXPECT_TRUE(ReadTree(dirB).conflicts.empty());
  EXPECT_EQ(b.Log().find("same.txt: received"), std::string::npos) << "identical files need no transfer";
}

// Both users change the same file while B is not running; the later
// modification wins on every device, and the losing bytes survive as a conflict
// copy on the device that made them only. A third device that joins afterwards
// receives the same winner and no conflict copy.
TEST_F(SyncScenarios, ConcurrentEditOneWinnerEverywhere) {
  Device& a = NewDevice("a", 44420);
  Device& b = NewDevice("b", 44420);
  Device& c = NewDevice("c", 44420);
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  const fs::path dirA = Dir(a), dirB = Dir(b), dirC = Dir(c);
  Model m;
  m.Write(dirA, "plan.txt", "the plan");
  m.Write(dirA, "other.txt", "unrelated");
  const std::string key = Pair(a, b);
  ASSERT_FALSE(key.empty());
  ASSERT_TRUE(WaitForTree({{&a, dirA}, {&b, dirB}}, m.Want()));

  ASSERT_EQ(b.Quit() >> 8, 0);
  const time_t past = ::time(nullptr) - 1000;
  const std::string fromA = "the plan, as A sees it", fromB = "the plan, as B has it now";
  testutil::WriteFile(dirA / "plan.txt", fromA);
  setMTime(dirA / "plan.txt", past + 10);
  testutil::WriteFile(dirB / "plan.txt", fromB);
  setMTime(dirB / "plan.txt", past + 20);  // later: B's version wins
  // A must have recorded its version before B comes back, or there is no conflict
  ASSERT_TRUE(testutil::WaitFor([&] { return a.Log().find("plan.txt: modified") != std::string::npos; }, seconds(20)))
      << a.Log();
  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(b.Dial(a));
  m.Set("plan.txt", FileEntry(fromB));
  ASSERT_TRUE(WaitForTree({{&a, dirA}, {&b, dirB}}, m.Want()));
  ASSERT_TRUE(testutil::WaitFor([&] { return ReadTree(dirA).conflicts.size() == 1; }, seconds(30)));
  const Tree ta = ReadTree(dirA), tb = ReadTree(dirB);
  ASSERT_EQ(ta.conflicts.size(), 1u);
  const auto& [copyName, copyEntry] = *ta.conflicts.begin();
  EXPECT_EQ(copyEntry, FileEntry(fromA)) << "the loser's bytes";
  auto parts = parseConflict(copyName);
  ASSERT_TRUE(parts) << copyName;
  EXPECT_EQ(parts->stem, "plan");
  EXPECT_EQ(parts->device, "a") << "named after the device that made it";
  EXPECT_EQ(parts->ext, ".txt");
  EXPECT_TRUE(tb.conflicts.empty()) << "the winner's device keeps no copy";

  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(c.Join(key, dirC));
  ASSERT_TRUE(c.Dial(b));
  ASSERT_TRUE(WaitForTree({{&a, dirA}, {&b, dirB}, {&c, dirC}}, m.Want()));
  EXPECT_TRUE(ReadTree(dirC).conflicts.empty());
  EXPECT_EQ(ReadTree(dirA).conflicts.size(), 1u);
  EXPECT_TRUE(ReadTree(dirB).conflicts.empty());
}

// Four devices change the same file while three of them are down. Every
// device ends with the latest version; each of the three others keeps its own
// bytes as one conflict copy, and the winner's device none.
TEST_F(SyncScenarios, FourDevicesOneWinner) {
  std::vector<Device*> ds;
  for (const char* n : {"a", "b", "c", "d"}) ds.push_back(&NewDevice(n, 44490));
  for (Device* d : ds) ASSERT_TRUE(d->Start());
  Model m;
  m.Write(Dir(*ds[0]), "team/plan.txt", "first draft");
  const std::string key = ds[0]->Share(Dir(*ds[0]));
  ASSERT_FALSE(key.empty());
  std::vector<std::pair<Device*, fs::path>> all;
  for (Device* d : ds) {
    if (d != ds[0]) {
      ASSERT_TRUE(d->Join(key, Dir(*d)) && d->Dial(*ds[0]));
    }
    all.emplace_back(d, Dir(*d));
  }
  ASSERT_TRUE(WaitForTree(all, m.Want()));

  for (size_t i = 1; i < ds.size(); i++) ASSERT_EQ(ds[i]->Quit() >> 8, 0);
  const time_t past = ::time(nullptr) - 1000;
  const int order[] = {10, 40, 20, 30};  // B's change is the latest
  std::vector<std::string> contents;
  for (size_t i = 0; i < ds.size(); i++) {
    contents.push_back("plan as written on " + ds[i]->Name() + std::string(i + 1, '!'));
    testutil::WriteFile(Dir(*ds[i]) / "team/plan.txt", contents.back());
    setMTime(Dir(*ds[i]) / "team/plan.txt", past + order[i]);
  }
  ASSERT_TRUE(testutil::WaitFor([&] { return ds[0]->Log().find("team/plan.txt: modified") != std::string::npos; },
                                seconds(20)));
  for (size_t i = 1; i < ds.size(); i++) ASSERT_TRUE(ds[i]->Start() && ds[i]->Dial(*ds[0]));
  m.Set("team/plan.txt", FileEntry(contents[1]));
  ASSERT_TRUE(WaitForTree(all, m.Want()));
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        for (size_t i = 0; i < ds.size(); i++)
          if (ReadTree(Dir(*ds[i])).conflicts.size() != (i == 1 ? 0u : 1u)) return false;
        return true;
      },
      seconds(30)));
  for (size_t i = 0; i < ds.size(); i++) {
    SCOPED_TRACE(ds[i]->Name());
    const Tree t = ReadTree(Dir(*ds[i]));
    if (i == 1) {
      EXPECT_TRUE(t.conflicts.empty());
      continue;
    }
    ASSERT_EQ(t.conflicts.size(), 1u);
    EXPECT_EQ(t.conflicts.begin()->second, FileEntry(contents[i])) << "its own bytes";
    const std::string name = t.conflicts.begin()->first;
    auto parts = parseConflict(name);
    ASSERT_TRUE(parts) << name;
    EXPECT_EQ(parts->stem, "team/plan");
    EXPECT_EQ(parts->device, ds[i]->Name());
    EXPECT_EQ(parts->ext, ".txt");
  }
}

// Both users keep working on files of their own while the devices sync: new
// files, edits, deletions and renames in quick succession on both sides. Once
// they stop, both trees hold every last change and nobody has a conflict copy.
TEST_F(SyncScenarios, BothSidesBusyAtOnce) {
  Device& a = NewDevice("a", 44520);
  Device& b = NewDevice("b", 44520);
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  const fs::path dirA = Dir(a), dirB = Dir(b);
  Model m;
  std::mutex modelMu;
  for (const char* who : {"a", "b"})
    for (int i = 0; i < 10; i++) m.Write(dirA, base::Sprintf("%s/%d/start%d.txt", who, i % 3, i), "initial");
  ASSERT_FALSE(Pair(a, b).empty());
  ASSERT_TRUE(WaitForTree({{&a, dirA}, {&b, dirB}}, m.Want()));

  // Each user changes only the files under its own name, so no change is a
  // conflict and the outcome is known.
  auto work = [&](const std::string& who, const fs::path& dir, unsigned seed) {
    std::vector<std::string> mine;
    for (int i = 0; i < 10; i++) mine.push_back(base::Sprintf("%s/%d/start%d.txt", who.c_str(), i % 3, i));
    for (int step = 0; step < 60; step++) {
      seed = seed * 1103515245 + 12345;
      const unsigned r = (seed >> 8) % 100;
      std::lock_guard lock(modelMu);
      if (r < 30 || mine.empty()) {
        const std::string rel = base::Sprintf("%s/%d/new%d.txt", who.c_str(), step % 4, step);
        m.Write(dir, rel, std::string(static_cast<size_t>(step * 37 + 1), 'n'));
        mine.push_back(rel);
      } else if (r < 65) {
        // every edit changes the size: within one second a same-size edit
        // is indistinguishable from no edit by size and time
        const std::string& rel = mine[(seed >> 4) % mine.size()];
        m.Write(dir, rel, testutil::ReadFile(dir / rel) + base::Sprintf(" edit%d", step));
      } else if (r < 85) {
        const size_t k = (seed >> 4) % mine.size();
        m.Remove(dir, mine[k]);
        mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(k));
      } else {
        const size_t k = (seed >> 4) % mine.size();
        const std::string to = base::Sprintf("%s/moved/m%d.txt", who.c_str(), step);
        m.Rename(dir, mine[k], to);
        mine[k] = to;
      }
      modelMu.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(40 + (seed >> 12) % 120));
      modelMu.lock();
    }
  };
  std::thread ta([&] { work("a", dirA, 7); });
  work("b", dirB, 11);
  ta.join();
  // directories emptied by deletions and renames stay on disk, and so in the
  // synced tree of both
  for (const auto& dir : {dirA, dirB})
    for (const auto& [path, entry] : ReadTree(dir).synced)
      if (entry == "d") m.Set(path, "d");
  ASSERT_TRUE(WaitForTree({{&a, dirA}, {&b, dirB}}, m.Want(), seconds(90)));
  for (Device* d : {&a, &b}) EXPECT_TRUE(ReadTree(Dir(*d)).conflicts.empty()) << d->Name();
}

// Both users keep saving the same few files at the same time. However the
// races fall, the devices end identical, each user's last version of every
// file survives on that user's device (as the file or as a conflict copy), and
// a conflict copy only ever holds bytes its own device wrote.
TEST_F(SyncScenarios, EditStormLosesNoLastVersion) {
  Device& a = NewDevice("a", 44530);
  Device& b = NewDevice("b", 44530);
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  const fs::path dirA = Dir(a), dirB = Dir(b);
  const std::vector<std::string> files = {"s/one.txt", "s/two.txt", "three.txt"};
  Model m;
  for (const auto& f : files) m.Write(dirA, f, "start");
  ASSERT_FALSE(Pair(a, b).empty());
  ASSERT_TRUE(WaitForTree({{&a, dirA}, {&b, dirB}}, m.Want()));

  std::map<std::string, std::set<std::string>> written[2];  // per device: file -> every version
  std::map<std::string, std::string> last[2];
  auto work = [&](int who, const fs::path& dir, unsigned seed) {
    for (int step = 0; step < 25; step++) {
      seed = seed * 1103515245 + 12345;
      const std::string& f = files[(seed >> 8) % files.size()];
      const std::string content = base::Sprintf("%s step %d ", who ? "b" : "a", step) + std::string(step * 13 + who, 'x');
      testutil::WriteFile(dir / f, content);
      written[who][f].insert(FileEntry(content));
      last[who][f] = FileEntry(content);
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + (seed >> 12) % 400));
    }
  };
  std::thread ta([&] { work(0, dirA, 3); });
  work(1, dirB, 5);
  ta.join();

  // settled: identical, and still identical after one more change has gone
  // through both devices' passes
  ASSERT_TRUE(testutil::WaitFor([&] { return ReadTree(dirA).synced == ReadTree(dirB).synced; }, seconds(60)));
  testutil::WriteFile(dirA / "marker.txt", "after the storm");
  ASSERT_TRUE(testutil::WaitFor([&] { return fs::exists(dirB / "marker.txt"); }, seconds(60)));
  ASSERT_TRUE(testutil::WaitFor([&] { return ReadTree(dirA).synced == ReadTree(dirB).synced; }, seconds(60)))
      << systest::Describe(ReadTree(dirA).synced) << systest::Describe(ReadTree(dirB).synced);

  const fs::path dirs[2] = {dirA, dirB};
  for (int who = 0; who < 2; who++) {
    SCOPED_TRACE(who ? "b" : "a");
    const Tree t = ReadTree(dirs[who]);
    for (const auto& f : files) {
      bool kept = t.synced.at(f) == last[who][f];
      for (const auto& [copy, entry] : t.conflicts) kept = kept || entry == last[who][f];
      EXPECT_TRUE(kept) << f << ": the last version saved here is gone";
    }
    for (const auto& [copy, entry] : t.conflicts) {
      auto parts = parseConflict(copy);
      ASSERT_TRUE(parts) << copy;
      const std::string original = parts->stem + parts->ext;
      EXPECT_TRUE(written[who][original].contains(entry)) << copy << " holds bytes this device never wrote";
    }
  }
}

// Both users save the same file at the same moment while connected. Which one
// wins depends on who got there first, but all devices agree, and the loser's
// bytes are kept exactly once, on the device that made them.
TEST_F(SyncScenarios, RacingEditsWhileConnectedLoseNothing) {
  Device& a = NewDevice("a", 44430);
  Device& b = NewDevice("b", 44430);
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  const fs::path dirA = Dir(a), dirB = Dir(b);
  Model m;
  m.Write(dirA, "shared.txt", "version 0");
  ASSERT_FALSE(Pair(a, b).empty());
  ASSERT_TRUE(WaitForTree({{&a, dirA}, {&b, dirB}}, m.Want()));

  const std::string fromA = "saved on A at the same time", fromB = "saved on B at the same moment!";
  std::thread wa([&] { testutil::WriteFile(dirA / "shared.txt", fromA); });
  testutil::WriteFile(dirB / "shared.txt", fromB);
  wa.join();

  std::string winner, loser;
  Device* maker = nullptr;
  Device* other = nullptr;
  bool settled = testutil::WaitFor(
      [&] {
        const Tree ta = ReadTree(dirA), tb = ReadTree(dirB);
        if (ta.synced != tb.synced) return false;
        auto it = ta.synced.find("shared.txt");
        if (it == ta.synced.end()) return false;
        if (it->second == FileEntry(fromA)) {
          winner = fromA, loser = fromB, maker = &b, other = &a;
        } else if (it->second == FileEntry(fromB)) {
          winner = fromB, loser = fromA, maker = &a, other = &b;
        } else {
          return false;
        }
        return ReadTree(Dir(*maker)).conflicts.size() == 1;
      },
      seconds(60));
  ASSERT_TRUE(settled) << "A:\n" << systest::Describe(ReadTree(dirA).synced) << "B:\n"
                       << systest::Describe(ReadTree(dirB).synced) << a.Log() << b.Log();
  const Tree tm = ReadTree(Dir(*maker)), to = ReadTree(Dir(*other));
  EXPECT_EQ(tm.conflicts.begin()->second, FileEntry(loser));
  auto parts = parseConflict(tm.conflicts.begin()->first);
  ASSERT_TRUE(parts) << tm.conflicts.begin()->first;
  EXPECT_EQ(parts->device, maker->Name());
  EXPECT_EQ(parts->ext, ".txt");
  EXPECT_TRUE(to.conflicts.empty()) << systest::Describe(to.conflicts);
  // and it stays that way: no pass undoes the outcome later
  m.Set("shared.txt", FileEntry(winner));
  m.Write(dirA, "after.txt", "a later change still syncs");
  ASSERT_TRUE(WaitForTree({{&a, dirA}, {&b, dirB}}, m.Want()));
  EXPECT_EQ(ReadTree(Dir(*maker)).conflicts.size(), 1u);
}

// A file deleted on one device while the other changes it: the change is kept
// everywhere, whether the two happen while the editing device is down or at
// the same time while both run.
TEST_F(SyncScenarios, DeletionRacingAnEditKeepsTheEdit) {
  Device& a = NewDevice("a", 44440);
  Device& b = NewDevice("b", 44440);
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  const fs::path dirA = Dir(a), dirB = Dir(b);
  Model m;
  m.Write(dirA, "offline.txt", "will be edited offline");
  m.Write(dirA, "online.txt", "will be edited while connected");
  m.Write(dirA, "dir/inside.txt", "its directory goes on A");
  ASSERT_FALSE(Pair(a, b).empty());
  ASSERT_TRUE(WaitForTree({{&a, dirA}, {&b, dirB}}, m.Want()));

  ASSERT_EQ(b.Quit() >> 8, 0);
  fs::remove(dirA / "offline.txt");
  fs::remove_all(dirA / "dir");
  ASSERT_TRUE(testutil::WaitFor([&] { return a.Log().find("offline.txt: deleted") != std::string::npos; }, seconds(20)));
  m.Write(dirB, "offline.txt", "edited on B while it was not running");
  m.Write(dirB, "dir/inside.txt", "edited on B, its directory deleted on A");
  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(b.Dial(a));
  ASSERT_TRUE(WaitForTree({{&a, dirA}, {&b, dirB}}, m.Want()));

  std::thread del([&] { fs::remove(dirA / "online.txt"); });
  m.Write(dirB, "online.txt", "edited on B as A deleted it");
  del.join();
  ASSERT_TRUE(WaitForTree({{&a, dirA}, {&b, dirB}}, m.Want()));
  for (Device* d : {&a, &b}) EXPECT_TRUE(ReadTree(Dir(*d)).conflicts.empty()) << d->Name();
}

// A device that was stopped comes back with its device ID and takes over what
// changed on the other device meanwhile; its own offline changes go the other
// way.
TEST_F(SyncScenarios, RestartCatchesUp) {
  Device& a = NewDevice("a", 44450);
  Device& b = NewDevice("b", 44450);
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  const fs::path dirA = Dir(a), dirB = Dir(b);
  Model m;
  m.Write(dirA, "keep.txt", "unchanged");
  m.Write(dirA, "edit.txt", "old");
  m.Write(dirA, "gone.txt", "deleted while B is down");
  ASSERT_FALSE(Pair(a, b).empty());
  ASSERT_TRUE(WaitForTree({{&a, dirA}, {&b, dirB}}, m.Want()));
  const std::string idB = b.ID();

  ASSERT_EQ(b.Quit() >> 8, 0);
  m.Write(dirA, "edit.txt", "new on A while B was down");
  m.Remove(dirA, "gone.txt");
  m.Write(dirA, "new/file.txt", "added while B was down");
  m.Write(dirB, "b-offline.txt", "made on B while it was not running");
  ASSERT_TRUE(b.Start());
  Json info = b.Call("GetDeviceInfo");
  EXPECT_EQ(info["id"], idB);
  // no dial: A knows B's address from before and B knows A's; the local
  // network finds them too
  ASSERT_TRUE(WaitForTree({{&a, dirA}, {&b, dirB}}, m.Want()));
}

namespace {

constexpr int64_t kMiB = 1 << 20;

// A large file whose every MiB differs, so no block comes from the block cache;
// `variant` changes one byte of the MiB at `at`.
void writeLarge(const fs::path& p, int64_t size, int64_t at = -1) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::string chunk(kMiB, '\0');
  for (int64_t off = 0; off < size; off += kMiB) {
    for (size_t i = 0; i < chunk.size(); i += 8) std::memcpy(&chunk[i], &off, 8);
    chunk[static_cast<size_t>((off / kMiB) % kMiB)] = off == at ? 'w' : 'v';
    out.write(chunk.data(), static_cast<std::streamsize>(std::min(kMiB, size - off)));
  }
}

// Records every moment a path exists with anything but the wanted content.
class TargetWatch {
 public:
  TargetWatch(fs::path target, int64_t size) : target(std::move(target)), size(size) {
    thread = std::thread([this] { run(); });
  }
  ~TargetWatch() { Stop(); }
  void Want(std::string entry) {
    std::lock_guard lock(mu);
    want = std::move(entry);
  }
  void Stop() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }

 private:
  void run() {
    struct stat last {};
    while (!stop) {
      struct stat t {};
      if (::lstat(target.c_str(), &t) == 0 &&
          (t.st_ino != last.st_ino || t.st_size != last.st_size || t.st_mtim.tv_sec != last.st_mtim.tv_sec)) {
        last = t;
        std::string bad;
        if (t.st_size != size) {
          bad = "size " + std::to_string(t.st_size);
        } else {
          const std::string got = ReadTree(target.parent_path()).synced[target.filename().string()];
          std::lock_guard lock(mu);
          if (got != want && got != "") bad = "content " + got;
        }
        if (!bad.empty()) {
          std::lock_guard lock(mu);
          if (seen.size() < 20) seen.push_back(bad);
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  const fs::path target;
  const int64_t size;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::string want;
  std::vector<std::string> seen;
};

// The size of the largest partial file in a folder's temporary directory; -1
// when there is none.
int64_t partialSize(const fs::path& folder) {
  std::error_code ec;
  int64_t biggest = -1;
  for (fs::directory_iterator it(folder / ".velkaris-tmp", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    auto n = fs::file_size(it->path(), e);
    if (!e) biggest = std::max(biggest, static_cast<int64_t>(n));
  }
  return biggest;
}

}  // namespace

// A large download is interrupted: the receiving process is killed, the sending
// one is killed, or the sender's user changes the file meanwhile. Throughout, the
// target path never shows a partial, truncated or stale file; afterwards the
// file is identical to the sender's latest, blocks already written are resumed,
// and leftovers stay inside the hidden temporary directory.
TEST_F(SyncScenarios, InterruptedLargeDownloadNeverShowsPartialFile) {
  enum class Interrupt { KillReceiver, KillSender, EditOnSender, ReceiverQuits };
  struct Case {
    const char* name;
    Interrupt what;
    int port;
  };
  const Case cases[] = {
      {"receiver killed", Interrupt::KillReceiver, 44460},
      {"sender killed", Interrupt::KillSender, 44463},
      {"sender's file changed", Interrupt::EditOnSender, 44466},
      {"receiver quits", Interrupt::ReceiverQuits, 44510},
  };
  constexpr int64_t kSize = 640 * kMiB + 12345;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckOutputs();
    devices.clear();
    Device& a = NewDevice(std::string("a") + std::to_string(c.port), c.port);
    Device& b = NewDevice(std::string("b") + std::to_string(c.port), c.port);
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(b.Start());
    const fs::path dirA = Dir(a), dirB = Dir(b);
    fs::create_directories(dirA);
    writeLarge(dirA / "large.bin", kSize);
    std::string want = ReadTree(dirA).synced.at("large.bin");
    TargetWatch watch(dirB / "large.bin", kSize);
    watch.Want(want);

    ASSERT_FALSE(Pair(a, b).empty());
    // part of the file written and part still to come
    ASSERT_TRUE(testutil::WaitFor([&] { return partialSize(dirB) >= 8 * kMiB; }, seconds(60))) << b.Log();
    // the window shows the transfer while it runs, not only as it starts
    if (c.what == Interrupt::KillReceiver) {
      Json f = b.Call("GetFolders")[0];
      EXPECT_EQ(f["state"], "syncing") << f;
      EXPECT_EQ(f["sync_total_bytes"], kSize) << f;
    }
    switch (c.what) {
      case Interrupt::KillReceiver: b.Kill(); break;
      case Interrupt::KillSender: a.Kill(); break;
      case Interrupt::ReceiverQuits: {
        const int status = b.Quit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << status << "\n" << b.Output();
        std::string log = b.Log();
        while (!log.empty() && log.back() == '\n') log.pop_back();
        EXPECT_TRUE(log.ends_with(" Velkaris stopped")) << "the last line: " << log.substr(log.rfind('\n') + 1);
        break;
      }
      case Interrupt::EditOnSender: {
        writeLarge(dirA / "large.bin", kSize, 300 * kMiB);
        want = ReadTree(dirA).synced.at("large.bin");
        watch.Want(want);
        break;
      }
    }
    ASSERT_FALSE(fs::exists(dirB / "large.bin")) << "the file was complete before the interruption; make it larger";
    for (Device* d : {&a, &b}) {
      if (!d->Running()) {
        ASSERT_TRUE(d->Start());
      }
    }
    ASSERT_TRUE(b.Dial(a));
    ASSERT_TRUE(WaitForTree({{&a, dirA}, {&b, dirB}}, {{"large.bin", want}}, seconds(120)));
    watch.Stop();
    auto seen = watch.Seen();
    EXPECT_TRUE(seen.empty()) << "the target was seen as: " << seen.front();
    // a partial of an older version is dropped, never resumed
    const std::string log = b.Log();
    const std::string line = lastLine(log, "[DOWNLOAD] large.bin: ");
    // a pass begun again resumes; over QUIC a receiver whose sender came back
    // may also carry its first pass to the end on the new connection
    const bool passAgain = log.find("[DOWNLOAD] large.bin: ") != log.rfind("[DOWNLOAD] large.bin: ");
    if (c.what != Interrupt::EditOnSender && (passAgain || c.what != Interrupt::KillSender)) {
      EXPECT_EQ(line.find("resumed=0 "), std::string::npos) << "what was written before is kept: " << line;
    }
    const Tree tb = ReadTree(dirB);
    EXPECT_TRUE(tb.conflicts.empty());
    for (const auto& [path, entry] : tb.hidden)
      EXPECT_TRUE(path.starts_with(".velkaris-tmp") || path == ".velkaris-folder") << path;
  }
}

// The receiver is killed while it takes over many small files; after the
// restart both trees are identical and nobody keeps a conflict copy.
TEST_F(SyncScenarios, KillAmongManySmallFiles) {
  Device& a = NewDevice("a", 44475);
  Device& b = NewDevice("b", 44475);
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  const fs::path dirA = Dir(a), dirB = Dir(b);
  Model m;
  for (int i = 0; i < 3000; i++)
    m.Write(dirA, base::Sprintf("d%02d/f%04d.txt", i % 30, i), base::Sprintf("small file %d ", i) + std::string(i % 700, 's'));
  ASSERT_FALSE(Pair(a, b).empty());
  // Counted by name only: reading the whole tree at each look took long enough
  // for a fast receiver to have everything before the kill.
  auto arrived = [&] {
    size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dirB, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with(".velkaris")) it.disable_recursion_pending();
      else if (it->is_regular_file(ec) && it->path().extension() == ".txt") ++n;
    return n;
  };
  ASSERT_TRUE(testutil::WaitFor([&] { return arrived() >= 200; }, seconds(60))) << b.Log();
  b.Kill();
  ASSERT_LT(ReadTree(dirB).synced.size(), m.Want().size()) << "all arrived before the kill";
  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(b.Dial(a));
  ASSERT_TRUE(WaitForTree({{&a, dirA}, {&b, dirB}}, m.Want()));
  // the index agrees with the disk as well: a change made now still travels
  m.Write(dirB, "d00/f0000.txt", "changed after the crash");
  ASSERT_TRUE(WaitForTree({{&a, dirA}, {&b, dirB}}, m.Want()));
  for (Device* d : {&a, &b}) EXPECT_TRUE(ReadTree(Dir(*d)).conflicts.empty()) << d->Name();
}

// Removing a folder while it receives files stops its sync and touches no file:
// what arrived stays, complete, and nothing arrives afterwards.
TEST_F(SyncScenarios, RemoveFolderWhileSyncingKeepsFiles) {
  Device& a = NewDevice("a", 44470);
  Device& b = NewDevice("b", 44470);
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  const fs::path dirA = Dir(a), dirB = Dir(b);
  Model m;
  std::string chunk(4 << 20, 'r');
  for (int i = 0; i < 60; i++) {
    chunk[static_cast<size_t>(i)] = 'x';
    m.Write(dirA, base::Sprintf("f%02d.bin", i), chunk);
  }
  const std::string key = Pair(a, b);
  ASSERT_FALSE(key.empty());
  ASSERT_TRUE(testutil::WaitFor([&] { return ReadTree(dirB).synced.size() >= 3; }, seconds(60))) << b.Log();
  // each pass ends with one summary line, " to do, " in it
  auto passesEnded = [&] {
    const std::string log = b.Log();
    size_t n = 0;
    for (size_t at = log.find(" to do, "); at != std::string::npos; at = log.find(" to do, ", at + 1)) ++n;
    return n;
  };
  const size_t endedBefore = passesEnded();
  std::string err;
  b.Call("RemoveFolder", Json::array({key}), &err);
  ASSERT_EQ(err, "");
  EXPECT_TRUE(b.Call("GetFolders").empty());
  // The running pass ends (its files in flight included): cut short, or with
  // what it had not begun postponed when the folder went first; and A learns
  // that B has left. From then on B cannot pull anything.
  ASSERT_TRUE(testutil::WaitFor([&] { return passesEnded() > endedBefore; }, seconds(30))) << b.Log();
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return a.Log().find("no longer shares a folder with this device") != std::string::npos; }, seconds(30)))
      << a.Log();
  const Tree before = ReadTree(dirB);
  ASSERT_LT(before.synced.size(), m.Want().size()) << "the removal came after the sync had finished";
  for (const auto& [path, entry] : before.synced) EXPECT_EQ(entry, m.Want().at(path)) << path << " is incomplete";
  m.Write(dirA, "late.txt", "after the removal");
  ASSERT_TRUE(testutil::WaitFor([&] { return a.Log().find("late.txt: new file") != std::string::npos; }, seconds(20)));
  EXPECT_EQ(ReadTree(dirB).synced, before.synced);
  EXPECT_TRUE(fs::is_directory(dirB));

  // Joined again, the files already there are recognised, not copied aside.
  ASSERT_TRUE(b.Join(key, dirB));
  ASSERT_TRUE(WaitForTree({{&a, dirA}, {&b, dirB}}, m.Want()));
  for (Device* d : {&a, &b}) EXPECT_TRUE(ReadTree(Dir(*d)).conflicts.empty()) << d->Name();
}

// State changes come in bursts while a folder is scanned; the window hears of
// them at most once every 500 ms.
TEST_F(SyncScenarios, FolderRefreshIsThrottled) {
  Device& a = NewDevice("a", 44480);
  ASSERT_TRUE(a.Start());
  const fs::path dirA = Dir(a);
  fs::create_directories(dirA);
  a.WatchEvents();
  ASSERT_FALSE(a.Share(dirA).empty());
  // the bindings' own refreshes are not throttled; count from the first scan on
  ASSERT_TRUE(testutil::WaitFor([&] { return a.Log().find(" is ready (") != std::string::npos; }, seconds(20)));
  const auto added = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  // each write starts a scan: two state changes apiece; an old modification
  // time lets the scan take the file at once
  const time_t past = ::time(nullptr) - 1000;
  for (int i = 0; i < 10; i++) {
    const fs::path p = dirA / base::Sprintf("n%d.txt", i);
    testutil::WriteFile(p, std::string(static_cast<size_t>(i + 1), 'n'));
    setMTime(p, past);
    ASSERT_TRUE(testutil::WaitFor(
        [&, i] { return a.Log().find(base::Sprintf("n%d.txt: new file", i)) != std::string::npos; }, seconds(20)));
  }
  std::vector<std::chrono::steady_clock::time_point> refreshes;
  for (const auto& e : a.EventLines())
    if (e.line.find("\"folders:updated\"") != std::string::npos && e.at > added) refreshes.push_back(e.at);
  ASSERT_GE(refreshes.size(), 2u) << "scans are shown at all";
  for (size_t i = 1; i < refreshes.size(); i++)
    // the stream's own delivery may bunch two a little closer than they left
    EXPECT_GE(refreshes[i] - refreshes[i - 1], std::chrono::milliseconds(400)) << "refresh " << i;
}
