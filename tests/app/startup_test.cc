/*
 * Runs application start-up, or its auto-accept migration alone, against a temporary home
 * directory and then looks at the config in memory, the config file and the marker file. The
 * marker is what makes the migration a one-time step: once it exists, a folder switched off by the
 * user stays off. The tests therefore check the marker together with the saved file, including
 * after a failed save and after a config that can't be parsed.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>

#include "app/app.h"
#include "app/filelog.h"
#include "app/migrate.h"
#include "base/log.h"
#include "config/config.h"
#include "store/store.h"
#include "testutil/scoped_env.h"
#include "testutil/testutil.h"

using namespace velkaris;
namespace fs = std::filesystem;

namespace {
// k1 says false and k2 leaves the key out; the migration must turn both on. The approved peer of
// k1 is there to show that the other fields survive the save.
const char kTwoFoldersOff[] = R"({
  "device_name": "masa",
  "sync_folders": [
    {"id": "k1", "path": "/p1", "auto_accept_peers": false, "approved_peers": ["12D3KooWX"]},
    {"id": "k2", "path": "/p2"}
  ]
})";

struct Home {
  // Members are initialised in this order: the directory must exist before HOME is set to it, and
  // the paths below are built from it. Keep the order when adding members.
  testutil::TempDir home;
  testutil::ScopedEnv env{"HOME", home.Str()};
  fs::path dataDir = home / ".velkaris";
  fs::path configPath = dataDir / "config.json";
  fs::path marker = dataDir / app::kAutoAcceptMarker;

  std::unique_ptr<config::Config> load() {
    // EXPECT is used because ASSERT can't return from a function with a result. After a failed
    // load the default config is handed back, so callers can still dereference it.
    auto cfg = config::Load(configPath.string());
    EXPECT_TRUE(cfg) << cfg.error().Text();
    return cfg ? std::move(*cfg) : config::DefaultConfig();
  }
};

std::vector<bool> autoAccept(const config::Config& cfg) {
  std::vector<bool> out;
  for (const auto& f : cfg.GetFolders()) out.push_back(f.AutoAcceptPeers);
  return out;
}
}  // namespace

// The whole start-up on a home directory: the migration, saved once, and a
// user's later choice surviving the next start.
TEST(Startup, AutoAcceptIsTurnedOnOncePerDataDirectory) {
  Home h;
  testutil::WriteFile(h.configPath, kTwoFoldersOff);
  auto first = app::NewApp();
  first->startup();
  base::SetLogFd(-1);
  ASSERT_NE(first->Database(), nullptr);
  EXPECT_EQ(autoAccept(*first->Configuration()), (std::vector<bool>{true, true}));
  EXPECT_TRUE(fs::exists(h.marker));
  auto saved = h.load();
  // The file on disk must match memory, which shows that the migration was saved and not just
  // applied.
  EXPECT_EQ(saved->GetFolders(), first->Configuration()->GetFolders());
  EXPECT_EQ(saved->GetFolders()[0].ApprovedPeers, std::vector<std::string>{"12D3KooWX"});

  // Plays the user switching k2 off after the migration. The second start must leave both this
  // choice and the bytes of the file alone.
  first->Configuration()->UpdateFolder("k2", [](auto& f) { f.AutoAcceptPeers = false; });
  ASSERT_TRUE(first->Configuration()->Save(h.configPath.string()));
  first->shutdown();
  const std::string chosen = testutil::ReadFile(h.configPath);

  auto second = app::NewApp();
  second->startup();
  base::SetLogFd(-1);
  EXPECT_EQ(autoAccept(*second->Configuration()), (std::vector<bool>{true, false}));
  EXPECT_EQ(testutil::ReadFile(h.configPath), chosen);
  second->shutdown();
}

TEST(Startup, AutoAcceptMigrationWritesOnlyWhatChanged) {
  struct Case {
    const char* name;
    std::string file;
    bool fileRewritten;
  };
  const Case cases[] = {
      {"folders off", kTwoFoldersOff, true},
      {"all already on", R"({"sync_folders": [{"id": "k1", "auto_accept_peers": true}]})", false},
      {"no folders", R"({"device_name": "masa"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    testutil::WriteFile(h.configPath, c.file);
    auto cfg = h.load();
    app::migrateAutoAccept(*cfg, h.configPath.string());
    // Any differing byte counts as a rewrite. The marker is expected in all three cases, even
    // where there was nothing to save.
    EXPECT_EQ(testutil::ReadFile(h.configPath) != c.file, c.fileRewritten);
    EXPECT_TRUE(fs::exists(h.marker));
    for (bool on : autoAccept(*cfg)) EXPECT_TRUE(on);
  }
}

// A full disk while the migration saves: the warning is logged, nothing is
// recorded, and the next start tries again.
TEST(Startup, FailedMigrationSaveIsRetriedNextStart) {
  Home h;
  testutil::WriteFile(h.configPath, kTwoFoldersOff);
  auto cfg = h.load();
  {
    testutil::LogCapture log;
    struct rlimit old;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Going over the file size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write fails with an error instead.
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // The config is longer than 16 bytes, so saving it can't succeed. Just the soft limit is
    // lowered, which lets the old one be put back right after the call.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    app::migrateAutoAccept(*cfg, h.configPath.string());
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_TRUE(log.Contains("warning: config migration save failed: "));
  }
  EXPECT_EQ(autoAccept(*cfg), (std::vector<bool>{true, true})) << "the change stays in memory";
  // The failed save must leave the old file whole, neither cut short nor half replaced.
  EXPECT_EQ(testutil::ReadFile(h.configPath), kTwoFoldersOff);
  EXPECT_FALSE(fs::exists(h.marker));

  // Loads the untouched file as the next start would. With no marker present the migration runs
  // again, and this time it is saved.
  auto again = h.load();
  app::migrateAutoAccept(*again, h.configPath.string());
  EXPECT_TRUE(fs::exists(h.marker));
  EXPECT_EQ(autoAccept(*h.load()), (std::vector<bool>{true, true}));
}

TEST(Startup, LogAndConfigStayInTheDefaultDirectoryWhenTheConfigNamesAnother) {
  Home h;
  const auto other = h.home / "other";
  // The path goes into the JSON unescaped, so it must not contain quotes or backslashes.
  testutil::WriteFile(h.configPath, R"({"data_dir": ")" + other.string() + "\"}");
  auto a = app::NewApp();
  a->startup();
  base::SetLogFd(-1);
  EXPECT_EQ(app::LogPath(), (h.dataDir / "velkaris.log").string());
  EXPECT_EQ(a->Configuration()->DataDir, other.string());
  EXPECT_EQ(a->Database()->Path(), (other / "velkaris.db").string());
  a->shutdown();
}

TEST(Startup, UnloadableConfigFallsBackToDefaultsAndRecordsNothing) {
  Home h;
  // The folder object, the array and the outer object are left open, so parsing fails.
  testutil::WriteFile(h.configPath, R"({"sync_folders": [{"id": "k1")");
  testutil::LogCapture log;
  auto a = app::NewApp();
  a->startup();
  base::SetLogFd(-1);
  EXPECT_TRUE(log.Contains("warning: could not load config: invalid JSON, using defaults"));
  EXPECT_EQ(a->Configuration()->ListenPort, 42000);
  EXPECT_FALSE(fs::exists(h.marker)) << "the repaired file must still be migrated";
  a->shutdown();
}
