// The bindings that tell the page a folder's whole state and act on a folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <vector>

#include "app/app.h"
#include "app/bindings.h"
#include "base/log.h"
#include "config/config.h"
#include "p2p/transfers.h"
#include "p2p/transport.h"
#include "shell/shell.h"
#include "sync/engine.h"
#include "sync/versions.h"
#include "testutil/scoped_env.h"
#include "testutil/testutil.h"

using namespace velkaris;
namespace fs = std::filesystem;

namespace {

// Runs a real app against a HOME of its own, so a test never touches the user's settings, and
// reaches it as the page does, by method name with a JSON array of arguments. Member order
// matters: env and dataDir are built from root, and members die in reverse, so the destructor body
// shuts the app down while it, its HOME and its directory still exist, and the directory goes
// last.
struct Started {
  testutil::TempDir root;
  testutil::ScopedEnv env{"HOME", (root / "home").string()};
  fs::path dataDir = root / "home" / ".velkaris";
  std::unique_ptr<app::App> a;
  shell::BoundObject bound;

  // The config has to be on disk before the app is made and started, since that is when it is
  // read. A test may pass broken text here to see how startup copes.
  explicit Started(const std::string& config = R"({"listen_port": 43201})") {
    testutil::WriteFile(dataDir / "config.json", config);
    a = app::NewApp();
    a->startup();
    base::SetLogFd(-1);
    bound = app::boundMethods(*a);
  }
  ~Started() { a->shutdown(); }
  base::Result<shell::Json> call(const char* method, shell::Json args) { return bound.at(method)(args); }
};

// The scanner leaves a file alone until it has been still for a while.
void writeSettled(const fs::path& p, const std::string& bytes) {
  testutil::WriteFile(p, bytes);
  // The time is set back after the write, because writing stamps the file with the current time
  // and would undo it. Five minutes counts as still, so the next rescan takes the file in without
  // the test having to sleep.
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(5));
}

}  // namespace

TEST(PageBindings, FilesListedOnlyWhenTheIndexMovedOn) {
  Started s;
  const fs::path dir = s.root / "d";
  writeSettled(dir / "a.txt", "a");
  auto id = s.a->AddFolder("d", dir.string(), false);
  ASSERT_TRUE(id) << id.error().Text();
  s.a->SyncEngine()->RescanFolder(*id);

  auto first = s.call("GetFolderFilesIfChanged", shell::Json::array({*id, ""}));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ((*first)["changed"], true);
  ASSERT_EQ((*first)["files"].size(), 1u);
  EXPECT_EQ((*first)["files"][0]["path"], "a.txt");
  // The tag stands for the state of the index at this call. The page hands it back next time, and
  // gets the list again only if the index has moved on since.
  const std::string tag = (*first)["tag"];
  ASSERT_FALSE(tag.empty());

  auto same = s.call("GetFolderFilesIfChanged", shell::Json::array({*id, tag}));
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)["changed"], false);
  EXPECT_FALSE(same->contains("files")) << "an unchanged index sends no list";

  writeSettled(dir / "b" / "c.txt", "c");
  s.a->SyncEngine()->RescanFolder(*id);
  auto moved = s.call("GetFolderFilesIfChanged", shell::Json::array({*id, tag}));
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)["changed"], true);
  EXPECT_NE((*moved)["tag"], tag);
  // Directories are entries too: a.txt, the new directory b and b/c.txt make 3, although only two
  // files were written. The whole list is sent again, not just what was added.
  EXPECT_EQ((*moved)["files"].size(), 3u) << moved->dump();

  auto unknown = s.call("GetFolderFilesIfChanged", shell::Json::array({"nope", ""}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "klasor bulunamadi");
}

TEST(PageBindings, SummariesCountConflictCopiesAndDevicesMet) {
  Started s;
  const fs::path dir = s.root / "d";
  writeSettled(dir / "plan.txt", "ours");
  // Conflict copies are known by the marker in their names. This one keeps its extension after the
  // marker and the next has none and sits in a subdirectory; both count, while plan.txt does not,
  // which gives the 2 expected below.
  writeSettled(dir / "plan.sync-conflict-20240131-154502-ABCDEFGH.txt", "theirs");
  writeSettled(dir / "sub" / "x.sync-conflict-20240131-154502-ABCDEFGH", "theirs");
  auto id = s.a->AddFolder("d", dir.string(), false);
  ASSERT_TRUE(id) << id.error().Text();
  s.a->SyncEngine()->RescanFolder(*id);
  auto list = s.call("GetFolderSummaries", shell::Json::array());
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["id"], *id);
  EXPECT_EQ((*list)[0]["known_peers"], 0);
  EXPECT_EQ((*list)[0]["conflicts"], 2) << list->dump();
  EXPECT_EQ((*list)[0]["awaiting_approval_since"], 0) << "no device answered, so none keeps it waiting";
}

TEST(PageBindings, PauseLabelAndRescanAreSavedAndChecked) {
  Started s;
  const fs::path dir = s.root / "d";
  fs::create_directories(dir);
  auto id = s.a->AddFolder("d", dir.string(), false);
  ASSERT_TRUE(id) << id.error().Text();
  // Loads the config file afresh on each call, so it shows what was really written to disk and not
  // what the running app holds in memory. A failed load is recorded and gives a default folder, so
  // the test goes on; the folder itself must be in the file, as the lookup is used unchecked.
  auto saved = [&] {
    auto c = config::Load((s.dataDir / "config.json").string());
    EXPECT_TRUE(c);
    return c ? *(*c)->GetFolder(*id) : config::SyncFolder{};
  };

  ASSERT_TRUE(s.call("SetFolderPaused", shell::Json::array({*id, true})));
  EXPECT_TRUE((*s.a->GetFolders())[0].Paused);
  EXPECT_TRUE(saved().Paused);
  // A paused folder refuses a rescan with an error instead of quietly doing nothing, so the page
  // can tell the user why.
  auto refused = s.call("RescanFolder", shell::Json::array({*id}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "klasor duraklatildi");

  // Written while the folder is paused and never rescanned by hand. The count of 1 read right
  // after resuming therefore shows that the resume call itself scans, and has finished before it
  // returns.
  writeSettled(dir / "while-paused.txt", "x");
  ASSERT_TRUE(s.call("SetFolderPaused", shell::Json::array({*id, false})));
  EXPECT_FALSE(saved().Paused);
  EXPECT_EQ((*s.a->GetFolders())[0].FileCount, 1) << "resuming scans what changed meanwhile";

  ASSERT_TRUE(s.call("SetFolderLabel", shell::Json::array({*id, "Yeni ad"})));
  EXPECT_EQ(saved().Label, "Yeni ad");
  EXPECT_EQ((*s.a->GetFolders())[0].Label, "Yeni ad");
  ASSERT_TRUE(s.call("RescanFolder", shell::Json::array({*id})));

  struct Case {
    const char* method;
    shell::Json args;
    std::string want;
  };
  // An unknown folder gives the same message from each of the three methods. The last row uses a
  // real folder with a label of 129 characters, which is too long; its empty want means that only
  // the refusal is checked, not its wording.
  const Case cases[] = {
      {"SetFolderPaused", shell::Json::array({"nope", true}), "klasor bulunamadi"},
      {"RescanFolder", shell::Json::array({"nope"}), "klasor bulunamadi"},
      {"SetFolderLabel", shell::Json::array({"nope", "x"}), "klasor bulunamadi"},
      {"SetFolderLabel", shell::Json::array({*id, std::string(129, 'a')}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args.dump());
    auto out = s.call(c.method, c.args);
    ASSERT_FALSE(out);
    if (!c.want.empty()) {
      EXPECT_EQ(out.error().Text(), c.want);
    }
  }
  EXPECT_EQ(saved().Label, "Yeni ad") << "a refused label changes nothing";
}

TEST(PageBindings, ConfigProblemTellsWhyTheFileWasNotRead) {
  {
    // The inner block ends this app before the next one starts. Both set HOME for the whole
    // process, so their lifetimes must not overlap.
    Started s;
    auto p = s.call("GetConfigProblem", shell::Json::array());
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)["broken"], false);
  }
  // The text stops inside the sync_folders array, so it cannot be parsed. Startup must still
  // finish, with the problem left for the page to ask about and the unreadable file kept beside
  // the config under the name checked below.
  Started s(R"({"listen_port": 43201, "sync_folders": [)");
  auto p = s.call("GetConfigProblem", shell::Json::array());
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)["broken"], true);
  EXPECT_FALSE((*p)["reason"].get<std::string>().empty());
  EXPECT_EQ((*p)["kept_as"], (s.dataDir / "config.json.broken").string());
  EXPECT_TRUE(fs::exists(s.dataDir / "config.json.broken"));
}

TEST(PageBindings, ConflictsAreListedAndResolvedWithoutLosingBytes) {
  // The name carries all that the listing reports: without the marker, the time stamp and the
  // device it gives docs/plan.txt, and the part after the stamp gives the device, laptop.
  const std::string copyName = "docs/plan.sync-conflict-20240131-154502-laptop.txt";
  struct Case {
    const char* keep;
    // what the folder holds afterwards, by relative path, and what the versions hold
    std::map<std::string, std::string> files;
    // The contents of the stored versions, not their names. The side that loses its place must
    // turn up here, so no choice destroys bytes.
    std::vector<std::string> versions;
  };
  // Keeping the original sends the copy's bytes to the versions; keeping the copy puts its bytes
  // at docs/plan.txt and sends the former ones there. Keeping both stores no version, since
  // nothing is replaced: the copy only gets a plain name, built from its device and time stamp,
  // that no longer counts as a conflict.
  const Case cases[] = {
      {"original", {{"docs/plan.txt", "winner"}}, {"loser"}},
      {"copy", {{"docs/plan.txt", "loser"}}, {"winner"}},
      {"both", {{"docs/plan.txt", "winner"}, {"docs/plan (laptop 20240131-154502).txt", "loser"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    Started s;
    const fs::path dir = s.root / "d";
    writeSettled(dir / "docs" / "plan.txt", "winner");
    writeSettled(dir / copyName, "loser");
    auto id = s.a->AddFolder("d", dir.string(), false);
    ASSERT_TRUE(id) << id.error().Text();
    s.a->SyncEngine()->RescanFolder(*id);
    EXPECT_EQ((*s.call("GetFolderSummaries", shell::Json::array()))[0]["conflicts"], 1);

    auto list = s.call("GetConflicts", shell::Json::array({*id}));
    ASSERT_TRUE(list) << list.error().Text();
    ASSERT_EQ(list->size(), 1u);
    const auto& ci = (*list)[0];
    EXPECT_EQ(ci["copy"], copyName);
    EXPECT_EQ(ci["path"], "docs/plan.txt");
    EXPECT_EQ(ci["copy_device"], "laptop");
    // The sizes tell the two sides apart: "loser" has 5 bytes and "winner" has 6, so mixing them
    // up would fail here.
    EXPECT_EQ(ci["copy_size"], 5);
    EXPECT_EQ(ci["original_exists"], true);
    EXPECT_EQ(ci["original_size"], 6);
    EXPECT_FALSE(ci["original_device"].get<std::string>().empty()) << "the scan made it here";

    auto r = s.call("ResolveConflict", shell::Json::array({*id, copyName, c.keep}));
    ASSERT_TRUE(r) << r.error().Text();
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      const std::string rel = fs::relative(e.path(), dir).generic_string();
      // The path is relative to the folder, so this leaves out a top-level dot directory with
      // everything below it, but a dot file deeper down would still be compared.
      if (e.is_regular_file() && !rel.starts_with(".")) files[rel] = testutil::ReadFile(e.path());
    }
    EXPECT_EQ(files, c.files);
    auto versions = sync::ListVersions(dir.string());
    ASSERT_TRUE(versions);
    std::vector<std::string> kept;
    // A version's ID is its path below the versions directory, so joining the two finds the stored
    // bytes.
    for (const auto& v : *versions) kept.push_back(testutil::ReadFile(dir / sync::kVersionsDir / v.ID));
    EXPECT_EQ(kept, c.versions);
    EXPECT_TRUE(s.call("GetConflicts", shell::Json::array({*id}))->empty());
    // There is no rescan between resolving and this call, so the resolution itself has to bring
    // the index up to date.
    EXPECT_EQ((*s.call("GetFolderSummaries", shell::Json::array()))[0]["conflicts"], 0) << "the count follows at once";
  }
}

TEST(PageBindings, ConflictResolutionRefusesWhatIsNotACopyInTheFolder) {
  Started s;
  const fs::path dir = s.root / "d";
  writeSettled(dir / "plan.txt", "mine");
  // A well-formed copy name just outside the folder. The ../ row below points straight at this
  // file, so a check of the name alone would let it through.
  writeSettled(s.root / "plan.sync-conflict-20240131-154502-x.txt", "outside");
  auto id = s.a->AddFolder("d", dir.string(), false);
  ASSERT_TRUE(id) << id.error().Text();
  struct Case {
    std::string copy, keep, want;
  };
  // In turn: a name without the marker, a path that climbs out of the folder, an absolute path, a
  // proper name with no file behind it, and an unknown choice. The last two rows name the same
  // absent copy, yet the last reports the choice, so the choice is checked before the file is
  // looked for.
  const Case cases[] = {
      {"plan.txt", "original", "gecersiz cakisma kopyasi"},
      {"../plan.sync-conflict-20240131-154502-x.txt", "original", "gecersiz cakisma kopyasi"},
      {"/etc/plan.sync-conflict-20240131-154502-x.txt", "copy", "gecersiz cakisma kopyasi"},
      {"plan.sync-conflict-20240131-154502-x.txt", "original", "cakisma kopyasi bulunamadi"},
      {"plan.sync-conflict-20240131-154502-x.txt", "delete", "gecersiz secim"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.copy + " " + c.keep);
    auto r = s.call("ResolveConflict", shell::Json::array({*id, c.copy, c.keep}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
  EXPECT_EQ(testutil::ReadFile(s.root / "plan.sync-conflict-20240131-154502-x.txt"), "outside");
  EXPECT_EQ(testutil::ReadFile(dir / "plan.txt"), "mine");
}

TEST(PageBindings, DevicesAreListedOnceWithTheirFolders) {
  Started s;
  const fs::path dir = s.root / "d";
  fs::create_directories(dir);
  auto id = s.a->AddFolder("Belgeler", dir.string(), false);
  ASSERT_TRUE(id) << id.error().Text();
  auto* peers = s.a->SyncEngine()->GetPeerStore();
  const std::string laptop = "12D3KooWLaptopPeerIdentifierAbcdefghijklmnopqrstuv";
  const std::string phone = "12D3KooWPhonePeerIdentifierZyxwvutsrqponmlkjihgfed";
  ASSERT_TRUE(peers->UpsertPeer({laptop, "Dizustu", {"/ip4/10.0.0.2/tcp/22000"}, 0, true}));
  ASSERT_TRUE(peers->UpsertPeer({phone, "", {}, 0, false}));
  ASSERT_TRUE(peers->AddPeerFolder(laptop, *id));
  // The peer store accepts a folder that the config does not have. The device list has to drop it,
  // which leaves laptop with one folder.
  ASSERT_TRUE(peers->AddPeerFolder(laptop, "not-configured"));

  auto list = s.call("GetDevices", shell::Json::array());
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 2u) << list->dump();
  const auto& first = (*list)[0];
  EXPECT_EQ(first["id"], laptop) << "online first";
  EXPECT_EQ(first["name"], "Dizustu");
  EXPECT_EQ(first["connected"], true);
  EXPECT_EQ(first["address"], "/ip4/10.0.0.2/tcp/22000");
  ASSERT_EQ(first["folders"].size(), 1u) << "only configured folders";
  EXPECT_EQ(first["folders"][0]["label"], "Belgeler");
  EXPECT_TRUE(first["waiting"].empty());
  // The short form is the first 12 characters of the ID followed by three dots.
  EXPECT_EQ((*list)[1]["name"], "12D3KooWPhon...") << "no name: the short ID";
  // Two devices are stored but only laptop was tied to this folder, so phone does not count.
  EXPECT_EQ((*s.call("GetFolderSummaries", shell::Json::array()))[0]["known_peers"], 1);
}

TEST(PageBindings, TransfersUnderWayWithTheirFolderAndDevice) {
  Started s;
  const fs::path dir = s.root / "d";
  fs::create_directories(dir);
  auto id = s.a->AddFolder("Belgeler", dir.string(), false);
  ASSERT_TRUE(id) << id.error().Text();
  const std::string laptop = "12D3KooWLaptopPeerIdentifierAbcdefghijklmnopqrstuv";
  auto& moving = s.a->Transport()->Moving();
  // The flag gives the direction, false for a download and true for an upload, and the last value
  // is the total in bytes. A transfer is listed for as long as its handle lives, so all three are
  // held in named variables.
  auto in = moving.Begin(laptop, *id, "a/film.mkv", false, 4096);
  auto out = moving.Begin(laptop, *id, "notes.txt", true, 10);
  auto gone = moving.Begin(laptop, "removed-folder", "x", false, 1);
  in.Add(1024);

  auto list = s.call("GetTransfers", shell::Json::array());
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 2u) << "a folder no longer configured is left out: " << list->dump();
  const auto& first = (*list)[0];
  EXPECT_EQ(first["peer"], laptop);
  EXPECT_EQ(first["peer_name"], "12D3KooWLapt...") << "a device not met yet: its short ID";
  EXPECT_EQ(first["folder_id"], *id);
  EXPECT_EQ(first["folder_label"], "Belgeler");
  EXPECT_EQ(first["path"], "a/film.mkv");
  EXPECT_EQ(first["direction"], "download");
  EXPECT_EQ(first["done"], 1024);
  EXPECT_EQ(first["total"], 4096);
  EXPECT_GE(first["elapsed_ms"].get<int64_t>(), 0);
  EXPECT_EQ((*list)[1]["direction"], "upload");

  { auto ended = std::move(in); }
  // The block above moved the download's handle into a local that died at once. That ends the
  // transfer, although the variable it came from is still in scope, and only the upload is left.
  list = s.call("GetTransfers", shell::Json::array());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["path"], "notes.txt");
}

TEST(PageBindings, RecentChangesComeFromTheIndexNewestFirst) {
  Started s;
  const fs::path one = s.root / "one";
  const fs::path two = s.root / "two";
  writeSettled(one / "a.txt", "a");
  writeSettled(two / "b.txt", "b");
  auto id1 = s.a->AddFolder("Bir", one.string(), false);
  auto id2 = s.a->AddFolder("Iki", two.string(), false);
  ASSERT_TRUE(id1 && id2);
  s.a->SyncEngine()->RescanFolder(*id1);
  s.a->SyncEngine()->RescanFolder(*id2);
  auto all = s.call("GetRecentChanges", shell::Json::array({""}));
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 2u) << all->dump();
  for (const auto& ch : *all) {
    EXPECT_EQ(ch["kind"], "created");
    EXPECT_FALSE(ch["device"].get<std::string>().empty());
    EXPECT_GT(ch["time"].get<int64_t>(), 0);
  }

  fs::remove(one / "a.txt");
  s.a->SyncEngine()->RescanFolder(*id1);
  auto mine = s.call("GetRecentChanges", shell::Json::array({*id1}));
  ASSERT_TRUE(mine);
  // The index keeps one entry for each path, not a history: a.txt was created and then deleted,
  // and only the deletion is listed. Asking by folder ID also leaves out b.txt of the other
  // folder.
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0]["path"], "a.txt");
  EXPECT_EQ((*mine)[0]["kind"], "deleted");
  EXPECT_EQ((*mine)[0]["folder_label"], "Bir");
  auto unknown = s.call("GetRecentChanges", shell::Json::array({"nope"}));
  ASSERT_FALSE(unknown);
}
