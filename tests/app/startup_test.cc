#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <functional>

#include "app/app.h"
#include "app/filelog.h"
#include "base/log.h"
#include "config/config.h"
#include "testutil/scoped_env.h"
#include "testutil/testutil.h"

using namespace velkaris;
namespace fs = std::filesystem;

namespace {
const char kTwoFoldersOff[] = R"({
  "device_name": "masa",
  "sync_folders": [
    {"id": "k1", "path": "/p1", "auto_accept_peers": false, "approved_peers": ["12D3KooWX"]},
    {"id": "k2", "path": "/p2"}
  ]
})";

// Runs start-up against a prepared home directory. The logger goes back to
// standard error afterwards.
struct Started {
  testutil::TempDir home;
  testutil::ScopedEnv env{"HOME", home.Str()};
  fs::path dataDir = home / ".velkaris";
  fs::path configPath = dataDir / "config.json";
  fs::path marker = dataDir / app::kAutoAcceptMarker;
  std::unique_ptr<app::App> app;

  void run() {
    app = app::NewApp();
    app->startup();
    base::SetLogFd(-1);
  }
  std::vector<bool> autoAccept() const {
    std::vector<bool> out;
    for (const auto& f : app->Configuration()->GetFolders()) out.push_back(f.AutoAcceptPeers);
    return out;
  }
};
}  // namespace

TEST(Startup, AutoAcceptIsTurnedOnOncePerDataDirectory) {
  Started s;
  testutil::WriteFile(s.configPath, kTwoFoldersOff);
  s.run();
  EXPECT_EQ(s.autoAccept(), (std::vector<bool>{true, true}));
  EXPECT_TRUE(fs::exists(s.marker));
  auto saved = config::Load(s.configPath.string());
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)->GetFolders(), s.app->Configuration()->GetFolders());
  EXPECT_EQ((*saved)->GetFolders()[0].ApprovedPeers, std::vector<std::string>{"12D3KooWX"});

  // the user turns one off again; the next start must leave that alone
  s.app->Configuration()->UpdateFolder("k2", [](auto& f) { f.AutoAcceptPeers = false; });
  ASSERT_TRUE(s.app->Configuration()->Save(s.configPath.string()));
  const std::string chosen = testutil::ReadFile(s.configPath);
  s.run();
  EXPECT_EQ(s.autoAccept(), (std::vector<bool>{true, false}));
  EXPECT_EQ(testutil::ReadFile(s.configPath), chosen);
}

TEST(Startup, AutoAcceptMigrationCases) {
  struct Case {
    const char* name;
    std::string file;
    bool fileRewritten;
    bool markerAfter;
  };
  const Case cases[] = {
      {"all already on: the file is not written",
       R"({"sync_folders": [{"id": "k1", "auto_accept_peers": true}]})", false, true},
      {"no folders", R"({"device_name": "masa"})", false, true},
      {"unloadable file: running on defaults, nothing recorded", R"({"sync_folders": [)", false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Started s;
    testutil::WriteFile(s.configPath, c.file);
    s.run();
    EXPECT_EQ(testutil::ReadFile(s.configPath) != c.file, c.fileRewritten);
    EXPECT_EQ(fs::exists(s.marker), c.markerAfter);
  }
}

// A full disk while the migration saves: the warning is logged, nothing is
// recorded, and the next start tries again.
TEST(Startup, FailedMigrationSaveIsRetriedNextStart) {
  Started s;
  testutil::WriteFile(s.configPath, kTwoFoldersOff);
  {
    testutil::LogCapture log;
    struct rlimit old;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    s.run();
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_TRUE(log.Contains("warning: config migration save failed: "));
  }
  EXPECT_EQ(s.autoAccept(), (std::vector<bool>{true, true})) << "the change stays in memory";
  EXPECT_EQ(testutil::ReadFile(s.configPath), kTwoFoldersOff);
  EXPECT_FALSE(fs::exists(s.marker));

  s.run();
  EXPECT_TRUE(fs::exists(s.marker));
  auto saved = config::Load(s.configPath.string());
  ASSERT_TRUE(saved);
  EXPECT_TRUE((*saved)->GetFolders()[1].AutoAcceptPeers);
}

TEST(Startup, LogStaysInTheDefaultDirectoryWhenTheConfigNamesAnother) {
  Started s;
  const auto other = s.home / "other";
  testutil::WriteFile(s.configPath, R"({"data_dir": ")" + other.string() + "\"}");
  s.run();
  EXPECT_EQ(app::LogPath(), (s.dataDir / "velkaris.log").string());
  EXPECT_EQ(s.app->Configuration()->DataDir, other.string());
  EXPECT_TRUE(fs::is_directory(other));
}

TEST(Startup, UnloadableConfigFallsBackToDefaults) {
  Started s;
  testutil::WriteFile(s.configPath, "{");
  testutil::LogCapture log;
  s.run();
  EXPECT_TRUE(log.Contains("warning: could not load config: invalid JSON, using defaults"));
  EXPECT_EQ(s.app->Configuration()->ListenPort, 42000);
  EXPECT_EQ(testutil::ReadFile(s.configPath.string() + ".broken"), "{");
}
