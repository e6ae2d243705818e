/*
 * Exercises the configuration from its defaults through saving, loading and editing the folder
 * list. Most tests run in a fixture that points HOME at a temporary directory, so default paths
 * land there and the resulting files can be compared byte for byte. Load fills in defaults,
 * creates directories and puts a file it cannot use aside; Save has to replace the file as a
 * whole, even when the disk fills up or several threads save at once. The tests check both the
 * values read back and what is left on disk.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "platform/paths.h"
#include "testutil/scoped_env.h"
#include "testutil/testutil.h"

using namespace velkaris;
namespace fs = std::filesystem;

namespace {

// Returns 0 if the path cannot be examined, so a missing file fails every comparison with 0600 or
// 0700. Links are followed, and the file type bits are masked off.
unsigned modeOf(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Goes through the same fallback as the defaults, so the expected name holds on a machine whose
// host name is empty or cannot be read.
std::string hostName() { return config::DeviceNameFor(platform::HostName()); }

// Each test gets its own empty home directory.
class ConfigTest : public testing::Test {
 protected:
  // Must be declared before homeEnv, whose initializer uses it. Members are destroyed in reverse,
  // so homeEnv goes first.
  testutil::TempDir home;
  testutil::ScopedEnv homeEnv{"HOME", home.Str()};
  std::string dataDir() const { return (home / ".velkaris").string(); }
  std::string configPath() const { return (home / ".velkaris" / "config.json").string(); }
};

// Sorted because directory iteration has no fixed order. Names starting with a dot are listed too,
// while subdirectories are not entered, so a leftover temporary file next to the config shows up.
std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST_F(ConfigTest, DefaultsUseHostNameAndHomeDirectory) {
  auto cfg = config::DefaultConfig();
  EXPECT_EQ(cfg->DeviceName, hostName());
  EXPECT_EQ(cfg->ListenPort, 42000);
  EXPECT_EQ(cfg->DataDir, dataDir());
  EXPECT_TRUE(cfg->GetFolders().empty());
  EXPECT_EQ(cfg->MaxUploadRate, 0);
  EXPECT_EQ(cfg->MaxDownloadRate, 0);
  EXPECT_EQ(cfg->SignalingURL, "");
  EXPECT_EQ(cfg->Language, "");
  EXPECT_EQ(cfg->ConfigPath(), configPath());
}

// An empty host name and a failed lookup must both end in the same fixed name, so a device is
// never left nameless.
TEST(DeviceName, FallsBackWhenHostNameIsUnusable) {
  EXPECT_EQ(config::DeviceNameFor(std::string("laptop")), "laptop");
  EXPECT_EQ(config::DeviceNameFor(std::string()), "Velkaris Device");
  EXPECT_EQ(config::DeviceNameFor(base::Fail("hostname: failed")), "Velkaris Device");
}

TEST(DefaultDataDir, PrefersCurrentNameAndKeepsLegacyInstallations) {
  struct Case {
    const char* name;
    std::vector<const char*> dirs, files;  // entries made in the home directory
    const char* want;
  };
  // The current name wins whenever it exists, the old one counts only when it is there alone, and
  // with neither the current name is used. Only existence matters: a plain file counts as much as
  // a directory.
  const Case cases[] = {
      {"nothing yet", {}, {}, ".velkaris"},
      {"only legacy", {".morrastavine"}, {}, ".morrastavine"},
      {"both", {".velkaris", ".morrastavine"}, {}, ".velkaris"},
      {"legacy as a plain file still counts", {}, {".morrastavine"}, ".morrastavine"},
      {"current as a plain file still wins", {".morrastavine"}, {".velkaris"}, ".velkaris"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir home;
    testutil::ScopedEnv env("HOME", home.Str());
    for (auto d : c.dirs) fs::create_directory(home / d);
    for (auto f : c.files) testutil::WriteFile(home / f, "x");
    // Taken before the call, so that a directory created merely by asking for the default would
    // show up as a difference.
    const auto before = filesIn(home.Path());
    EXPECT_EQ(config::DefaultDataDir(), (home / c.want).string());
    EXPECT_EQ(filesIn(home.Path()), before) << "choosing a directory must not create one";
  }
}

TEST_F(ConfigTest, FirstLoadWritesExactDefaultFile) {
  auto cfg = config::Load(configPath());
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // The optional keys are absent at their defaults, and there is no newline after the closing
  // brace.
  const std::string want = "{\n"
                           "  \"device_name\": \"" + hostName() + "\",\n"
                           "  \"listen_port\": 42000,\n"
                           "  \"data_dir\": \"" + dataDir() + "\",\n"
                           "  \"sync_folders\": [],\n"
                           "  \"max_upload_rate\": 0,\n"
                           "  \"max_download_rate\": 0\n"
                           "}";
  EXPECT_EQ(testutil::ReadFile(configPath()), want);
  EXPECT_EQ(modeOf(dataDir()), 0700u);
  EXPECT_EQ(modeOf(configPath()), 0600u);
  EXPECT_EQ(filesIn(dataDir()), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigTest, SaveWritesKeysInOrderAndLeavesEmptyOptionalKeysOut) {
  auto cfg = config::DefaultConfig();
  cfg->DeviceName = "masa";
  cfg->ListenPort = 4001;
  cfg->DataDir = "/d";
  cfg->MaxUploadRate = 7;
  cfg->MaxDownloadRate = -1;
  cfg->SignalingURL = "wss://example.org/ws";
  cfg->Language = "tr";
  cfg->UpdatePublicKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  // The default is 30, and a missing key loads as the default. Zero therefore has to be written;
  // leaving it out as an empty value would bring back 30 on the next load.
  cfg->VersionsKeepDays = 0;
  // The peers are deliberately not in alphabetical order: the list must come out in the order it
  // was given.
  cfg->AddFolder({.ID = "k1", .Label = "Belgeler", .Path = "/home/u/Belgeler", .ReadOnly = true,
                  .AutoAcceptPeers = true, .ApprovedPeers = {"12D3KooWB", "12D3KooWA"}});
  cfg->AddFolder({.ID = "k2", .Label = "", .Path = "/p", .Paused = true});
  ASSERT_TRUE(cfg->Save(configPath()));
  // Inside a folder only an empty approved_peers is left out, as k2 shows. Its empty label and its
  // false flags are still written.
  const std::string want = R"({
  "device_name": "masa",
  "listen_port": 4001,
  "data_dir": "/d",
  "sync_folders": [
    {
      "id": "k1",
      "label": "Belgeler",
      "path": "/home/u/Belgeler",
      "read_only": true,
      "paused": false,
      "auto_accept_peers": true,
      "approved_peers": [
        "12D3KooWB",
        "12D3KooWA"
      ]
    },
    {
      "id": "k2",
      "label": "",
      "path": "/p",
      "read_only": false,
      "paused": true,
      "auto_accept_peers": false
    }
  ],
  "max_upload_rate": 7,
  "max_download_rate": -1,
  "signaling_url": "wss://example.org/ws",
  "language": "tr",
  "update_public_key": "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=",
  "versions_keep_days": 0
})";
  EXPECT_EQ(testutil::ReadFile(configPath()), want);

  auto back = config::Load(configPath());
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ((*back)->GetFolders(), cfg->GetFolders());
  EXPECT_EQ((*back)->DeviceName, "masa");
  EXPECT_EQ((*back)->MaxDownloadRate, -1);
  EXPECT_EQ((*back)->Language, "tr");
  EXPECT_EQ((*back)->UpdatePublicKey, cfg->UpdatePublicKey);
  EXPECT_EQ((*back)->VersionsKeepDays, 0);  // "off" survives a restart
}

// Strings come out as every other JSON writer of the program writes them, and
// read back unchanged.
TEST_F(ConfigTest, SaveEscapesStringsLikeEveryWriter) {
  auto cfg = config::DefaultConfig();
  cfg->DeviceName = "Tom & Jerry <pc>";
  cfg->DataDir = "/d";
  // These are ordinary literals, so the label holds a real tab and the path a real U+2028
  // character. The expected texts below are raw literals and hold the backslash sequences as they
  // must appear in the file.
  cfg->AddFolder({.ID = "k", .Label = "tab\there", .Path = "/home/u/R&D\u2028"});
  ASSERT_TRUE(cfg->Save(configPath()));
  const std::string file = testutil::ReadFile(configPath());
  EXPECT_NE(file.find(R"("device_name": "Tom \u0026 Jerry \u003cpc\u003e",)"), std::string::npos) << file;
  EXPECT_NE(file.find(R"("label": "tab\there",)"), std::string::npos) << file;
  EXPECT_NE(file.find(R"("path": "/home/u/R\u0026D\u2028",)"), std::string::npos) << file;

  auto back = config::Load(configPath());
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ((*back)->DeviceName, cfg->DeviceName);
  EXPECT_EQ((*back)->GetFolders(), cfg->GetFolders());
}

// Load starts from the defaults and lays the file over them. Key names match in any letter case,
// also inside folders, unknown keys are skipped, and null counts as a key that is not there.
TEST_F(ConfigTest, LoadDecodesOverDefaults) {
  struct Case {
    const char* name;
    std::string file;
    std::function<void(const config::Config&)> check;
  };
  const Case cases[] = {
      {"only device name keeps every other default", R"({"device_name": "box"})",
       [&](const config::Config& c) {
         EXPECT_EQ(c.DeviceName, "box");
         EXPECT_EQ(c.ListenPort, 42000);
         EXPECT_EQ(c.DataDir, dataDir());
         EXPECT_TRUE(c.GetFolders().empty());
         EXPECT_EQ(c.SignalingURL, "");
         EXPECT_EQ(c.VersionsKeepDays, 30);
       }},
      {"versions keep time", R"({"versions_keep_days": 7})",
       [&](const config::Config& c) { EXPECT_EQ(c.VersionsKeepDays, 7); }},
      {"keys in other letter case, unknown keys ignored",
       R"({"Listen_Port": 5000, "DEVICE_NAME": "büro", "future": {"x": [1]},
           "Sync_Folders": [{"ID": "k", "Path": "/p", "auto_accept_peers": true,
                             "approved_peers": ["a", "b"], "colour": "red"}]})",
       [&](const config::Config& c) {
         EXPECT_EQ(c.ListenPort, 5000);
         EXPECT_EQ(c.DeviceName, "büro");
         ASSERT_EQ(c.GetFolders().size(), 1u);
         EXPECT_EQ(c.GetFolders()[0], (config::SyncFolder{.ID = "k", .Path = "/p",
                                                          .AutoAcceptPeers = true,
                                                          .ApprovedPeers = {"a", "b"}}));
       }},
      {"null values keep defaults", R"({"listen_port": null, "sync_folders": null})",
       [&](const config::Config& c) {
         EXPECT_EQ(c.ListenPort, 42000);
         EXPECT_TRUE(c.GetFolders().empty());
       }},
      {"empty object", "{}", [&](const config::Config& c) { EXPECT_EQ(c.DeviceName, hostName()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::WriteFile(configPath(), c.file);
    auto cfg = config::Load(configPath());
    ASSERT_TRUE(cfg) << cfg.error().Text();
    // The result holds a pointer to the config, hence the two dereferences.
    c.check(**cfg);
    EXPECT_EQ(testutil::ReadFile(configPath()), c.file) << "loading must not rewrite the file";
  }
}

TEST_F(ConfigTest, RetiredSignalingHostIsReadAsEmpty) {
  struct Case {
    const char* url;
    const char* want;
  };
  // Only the whole host name counts, in any letter case; scheme, port, path and query make no
  // difference, and a bare host without a scheme matches too. The parent domain and other hosts
  // must pass through unchanged.
  const Case cases[] = {
      {"wss://signal.morrastavine.net/ws", ""},
      {"ws://signal.morrastavine.net:8080/ws", ""},
      {"https://signal.morrastavine.net/other/path?x=1", ""},
      {"signal.morrastavine.net", ""},
      {"wss://SIGNAL.Morrastavine.NET/ws", ""},
      {"wss://signal.example.org/ws", "wss://signal.example.org/ws"},
      {"wss://morrastavine.net/ws", "wss://morrastavine.net/ws"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string file = std::string(R"({"signaling_url": ")") + c.url + "\"}";
    testutil::WriteFile(configPath(), file);
    auto cfg = config::Load(configPath());
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_EQ((*cfg)->SignalingURL, c.want);
    EXPECT_EQ(testutil::ReadFile(configPath()), file) << "the file is corrected only by a save";
  }
}

TEST_F(ConfigTest, LoadCreatesTheDataDirectoryTheFileNames) {
  // Two levels are missing here, so Load has to create the parent as well.
  const auto other = home / "elsewhere" / "data";
  testutil::WriteFile(configPath(), R"({"data_dir": ")" + other.string() + "\"}");
  auto cfg = config::Load(configPath());
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // ConfigPath() follows the data directory named in the file, not the path that was handed to
  // Load.
  EXPECT_EQ((*cfg)->ConfigPath(), (other / "config.json").string());
  EXPECT_EQ(modeOf(other), 0700u);
}

TEST_F(ConfigTest, UnloadableFileIsKeptAsideBeforeAnySave) {
  struct Case {
    const char* name;
    std::string file;
  };
  const Case cases[] = {
      {"truncated", R"({"device_name": "box", "sync_folders": [{"id": "k)"},
      {"wrong type", R"({"listen_port": "42000"})"},
      {"folder not an object", R"({"sync_folders": ["k"]})"},
      {"not an object", R"(["device_name"])"},
      {"empty", ""},
      {"trailing garbage", "{} x"},
  };
  // The name is fixed and an older file already sits there, so each failed load has to replace
  // what an earlier one put aside. Every round of the loop repeats that with the file of the round
  // before.
  const std::string aside = configPath() + ".broken";
  testutil::WriteFile(aside, "an older broken file");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::WriteFile(configPath(), c.file);
    // Has to exist before Load runs, since the message it looks for is logged during that call.
    testutil::LogCapture log;
    auto cfg = config::Load(configPath());
    ASSERT_FALSE(cfg);
    EXPECT_TRUE(log.Contains(aside)) << "the log says where the file went";
    EXPECT_EQ(testutil::ReadFile(aside), c.file);
    EXPECT_EQ(modeOf(aside), 0600u);

    // what start-up does next: run on defaults, and sooner or later save them
    ASSERT_TRUE(config::DefaultConfig()->Save(configPath()));
    // Checked again after the save: writing new defaults must not touch the copy, which is the
    // only place the user's settings are left.
    EXPECT_EQ(testutil::ReadFile(aside), c.file);
  }
}

// A directory stands where the file should be. Renaming carries it over with its content, which
// the file inside proves, and frees the path for a later save.
TEST_F(ConfigTest, UnreadableFileIsMovedAside) {
  fs::create_directories(configPath());  // reading a directory fails, and so would copying it
  testutil::WriteFile(fs::path(configPath()) / "inside", "kept");
  auto cfg = config::Load(configPath());
  ASSERT_FALSE(cfg);
  EXPECT_EQ(testutil::ReadFile(fs::path(configPath() + ".broken") / "inside"), "kept");
  EXPECT_FALSE(fs::exists(configPath()));
}

TEST_F(ConfigTest, SaveCreatesMissingDirectoriesOwnerOnly) {
  const auto path = home / "a" / "b" / "config.json";
  ASSERT_TRUE(config::DefaultConfig()->Save(path.string()));
  // Every directory created on the way must be closed to others, not just the last one.
  EXPECT_EQ(modeOf(home / "a"), 0700u);
  EXPECT_EQ(modeOf(home / "a" / "b"), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
}

// Renaming a new file onto the given path would turn the link into a regular file and leave the
// linked one stale. Save has to find the target first and replace that.
TEST_F(ConfigTest, SaveThroughSymlinkReplacesTheLinkedFile) {
  const auto real = home / "dotfiles" / "velkaris.json";
  testutil::WriteFile(real, "{}");
  fs::create_directories(dataDir());
  fs::create_symlink(real, configPath());
  auto cfg = config::DefaultConfig();
  cfg->DeviceName = "linked";
  ASSERT_TRUE(cfg->Save(configPath()));
  EXPECT_TRUE(fs::is_symlink(configPath()));
  EXPECT_NE(testutil::ReadFile(real).find("\"linked\""), std::string::npos);
}

// A full disk in the middle of a save: the write stops after a few bytes.
TEST_F(ConfigTest, FailedSaveLeavesThePreviousFileWhole) {
  auto cfg = config::DefaultConfig();
  cfg->AddFolder({.ID = "k1", .Path = "/p1", .AutoAcceptPeers = true});
  ASSERT_TRUE(cfg->Save(configPath()));
  const std::string before = testutil::ReadFile(configPath());

  cfg->AddFolder({.ID = "k2", .Path = "/p2"});
  // Declared outside the block so that the result is examined only after the limit and the signal
  // handler are back in place.
  base::Status saved;
  {
    struct rlimit old;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets
    // the write fail with EFBIG, an error Save can report.
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered, because an unprivileged process could not raise a lowered
    // hard limit again. The config is longer than 64 bytes, so the write breaks off partway. The
    // limit holds for the whole process, so it stays in force for this one save only.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    saved = cfg->Save(configPath());
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
  }
  ASSERT_FALSE(saved);
  EXPECT_EQ(testutil::ReadFile(configPath()), before);
  EXPECT_EQ(filesIn(dataDir()), std::vector<std::string>{"config.json"}) << "temporary file left";

  // The same object must save normally once there is room again, including the second folder that
  // the failed attempt could not store.
  ASSERT_TRUE(cfg->Save(configPath()));
  auto back = config::Load(configPath());
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->GetFolders().size(), 2u);
}

TEST_F(ConfigTest, ConcurrentSavesNeverInterleave) {
  auto cfg = config::DefaultConfig();
  // Makes the file large: the paths alone take 200 times 106, or 21200 bytes. A save that wrote in
  // place would give the reader a good chance of seeing half a document.
  for (int i = 0; i < 200; i++)
    cfg->AddFolder({.ID = "folder-" + std::to_string(i), .Path = "/data/" + std::string(100, 'p')});
  ASSERT_TRUE(cfg->Save(configPath()));

  std::atomic<bool> done{false};
  std::atomic<int> badReads{0};
  // Reads without any lock throughout the saves, so it finds a whole document only if each save
  // swaps the file in one step. It stops when done is set, after the last writer has been joined.
  std::thread reader([&] {
    while (!done) {
      auto doc = base::json::Parse(testutil::ReadFile(configPath()));
      if (!doc || !doc->is_object()) badReads++;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; t++)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 30; i++) {
        // Each thread changes only its own folder, in 10 of its 30 rounds (0, 3, up to 27), and
        // saves right after each change.
        if (i % 3 == 0) cfg->UpdateFolder("folder-" + std::to_string(t), [](auto& f) {
          f.ApprovedPeers.push_back("peer");
        });
        if (!cfg->Save(configPath())) failures++;
      }
    });
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(badReads, 0);
  EXPECT_EQ(filesIn(dataDir()), std::vector<std::string>{"config.json"});
  auto back = config::Load(configPath());
  ASSERT_TRUE(back);
  // This fails if one save takes its copy of the state, is overtaken by a newer save and then
  // replaces the file with the older copy. Copying and replacing must therefore happen in the same
  // order across threads.
  EXPECT_EQ((*back)->GetFolders(), cfg->GetFolders()) << "the last save holds the last state";
}

// IDs may occur twice in the list: adding does not reject a duplicate. Lookup and update take the
// first match, while removal takes every match, so removing "a" leaves two of the four folders.
TEST(Folders, ListOperations) {
  auto cfg = config::DefaultConfig();
  cfg->AddFolder({.ID = "a", .Label = "first"});
  cfg->AddFolder({.ID = "b"});
  cfg->AddFolder({.ID = "a", .Label = "again"});
  cfg->AddFolder({.ID = "c"});

  EXPECT_EQ(cfg->GetFolder("a")->Label, "first");
  EXPECT_FALSE(cfg->GetFolder("A")) << "IDs compare exactly";

  bool called = false;
  cfg->UpdateFolder("missing", [&](auto&) { called = true; });
  EXPECT_FALSE(called);
  cfg->UpdateFolder("a", [](auto& f) { f.ApprovedPeers.push_back("p1"); });
  EXPECT_EQ(cfg->GetFolder("a")->ApprovedPeers, std::vector<std::string>{"p1"});
  // Index 2 is the second folder with ID "a".
  EXPECT_EQ(cfg->GetFolders()[2].ApprovedPeers.size(), 0u) << "only the first match changes";

  auto snapshot = cfg->GetFolders();
  cfg->RemoveFolder("missing");
  EXPECT_EQ(cfg->GetFolders(), snapshot);
  cfg->RemoveFolder("a");
  auto left = cfg->GetFolders();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].ID, "b");
  EXPECT_EQ(left[1].ID, "c");
  EXPECT_EQ(snapshot.size(), 4u) << "a copy is not touched by later changes";
}
