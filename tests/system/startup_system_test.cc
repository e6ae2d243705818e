// Starts build/velkaris with an empty home directory, stops it with SIGTERM and
// looks at what it left in the data directory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "config/config.h"
#include "platform/paths.h"
#include "testutil/testutil.h"

using namespace velkaris;
namespace fs = std::filesystem;

namespace {

// Masks off the file type bits, so a regular file's 0100600 comes back as 0600. A path that cannot
// be read gives 0, which none of the expected modes equals, so a missing file fails the comparison
// too.
unsigned modeOf(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The expected text is compared byte for byte, so key order, two-space indentation and the absence
// of a final newline all count. The name and path go in without JSON escaping and must hold no
// quotes or backslashes.
std::string defaultFile(const std::string& deviceName, const fs::path& dataDir) {
  return "{\n"
         "  \"device_name\": \"" + deviceName + "\",\n"
         "  \"listen_port\": 42000,\n"
         "  \"data_dir\": \"" + dataDir.string() + "\",\n"
         "  \"sync_folders\": [],\n"
         "  \"max_upload_rate\": 0,\n"
         "  \"max_download_rate\": 0\n"
         "}";
}

// The log path a banner line names, or nothing when the line is not a banner with
// the logger's date and time prefix.
std::optional<std::string> bannerPath(const std::string& l) {
  // In this pattern a 'd' stands for one digit and any other character for itself, the final space
  // included: 27 characters in all.
  const std::string shape = "dddd/dd/dd dd:dd:dd.dddddd ";
  // Must come before the loop, which indexes l by positions of shape.
  if (l.size() < shape.size()) return std::nullopt;
  for (size_t i = 0; i < shape.size(); i++)
    if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(l[i])) : l[i] != shape[i])
      return std::nullopt;
  const std::string head = "=== Velkaris 0.19.0 started, logging to ", tail = " ===";
  std::string rest = l.substr(shape.size());
  // The <= rejects an empty path, and being checked first it keeps rest.size() - tail.size() from
  // wrapping below zero on a short line.
  if (rest.size() <= head.size() + tail.size() || rest.compare(0, head.size(), head) != 0 ||
      rest.compare(rest.size() - tail.size(), tail.size(), tail) != 0)
    return std::nullopt;
  std::string path = rest.substr(head.size(), rest.size() - head.size() - tail.size());
  if (path.find_first_of(" \t") != std::string::npos) return std::nullopt;
  return path;
}

// A final newline adds no empty line, while blank lines inside the text are kept. For "a\nb" the
// first pass stores "a" and moves start to 2; the second finds no newline, takes nl as 3, stores
// "b" and leaves start at 4, which ends the loop.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

bool hasLine(const std::vector<std::string>& log, const std::string& fragment) {
  for (const auto& l : log)
    if (l.find(fragment) != std::string::npos) return true;
  return false;
}

// Rows of one query, each row's columns joined by "|".
std::vector<std::string> query(const fs::path& dbPath, const char* sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE a missing database is an error here; with it, SQLite would make an
  // empty one and the queries would blame the schema instead.
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << dbPath;
    // SQLite usually hands out a handle even when opening fails, and it has to be closed as well.
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); i++) {
        if (i) row += "|";
        // SQL NULL arrives as a null pointer, which must not be appended to a string. The text is
        // copied into row at once because SQLite may release it on the next step.
        auto text = sqlite3_column_text(st, i);
        row += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
      rows.push_back(row);
    }
  }
  // The statement goes before the connection, since sqlite3_close refuses while one is still open.
  // After a failed prepare st is null, and finalizing null does nothing.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

const char kResetLine[] =
    "[DB] Migration version_reset_v3: all versions reset (deleted→v1, exists→v2)";

std::string hostDeviceName() { return config::DeviceNameFor(platform::HostName()); }

class ProgramTest : public testing::Test {
 protected:
  // The paths below are built from one another as the fixture is constructed, so this order of
  // declaration matters: root, then home, then dataDir.
  testutil::TempDir root;
  fs::path home = root / "home";
  fs::path dataDir = home / ".velkaris";
  fs::path stderrPath = root / "stderr.txt";

  // Creates the home directory alone; dataDir stays absent so that a test can see the program make
  // it.
  void SetUp() override { fs::create_directory(home); }

  // Starts the program and waits until it has opened its log (a fresh banner in
  // `logDir`/velkaris.log). The program holds SIGTERM back until its start-up is
  // done, so stopping it right then still runs the whole start. Returns the wait
  // status.
  int runOnce(const fs::path& logDir) {
    const fs::path log = logDir / "velkaris.log";
    // A second run in the same directory finds the previous log with a complete banner in it.
    // Comparing with this copy keeps that old banner from passing for the new one.
    const std::string before = fs::exists(log) ? testutil::ReadFile(log) : "";
    pid_t pid = ::fork();
    if (pid == 0) {
      int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(err, 2);
      ::dup2(err, 1);
      ::setenv("HOME", home.c_str(), 1);
      // a developer's display must not turn these runs into windows
      ::setenv("VELKARIS_HEADLESS", "1", 1);
      ::execl(VELKARIS_BINARY, VELKARIS_BINARY, static_cast<char*>(nullptr));
      // Reached only when execl fails. _Exit leaves without running the exit handlers and static
      // destructors the child copied from the test process.
      std::_Exit(127);
    }
    EXPECT_GT(pid, 0);
    bool opened = testutil::WaitFor([&] {
      std::string now = fs::exists(log) ? testutil::ReadFile(log) : "";
      // The newline is part of the search so that a half-written banner does not count.
      return now != before && now.find(" ===\n") != std::string::npos;
    });
    EXPECT_TRUE(opened) << "no fresh log banner; stderr: " << testutil::ReadFile(stderrPath);
    ::kill(pid, SIGTERM);
    int status = 0;
    // WNOHANG returns 0 while the program still runs, so each look is short; the look that gets
    // the pid back has also collected the status.
    bool exited = testutil::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    // A program that hangs is killed and collected so that it does not outlive the test. Its
    // status then reports a signal, which also fails the callers' WIFEXITED checks.
    if (!exited) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the program did not stop on SIGTERM";
    }
    return status;
  }

  // One start and stop that must end normally; returns the log's lines.
  std::vector<std::string> runClean(const fs::path& logDir) {
    int status = runOnce(logDir);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "wait status " << status << "; stderr: " << testutil::ReadFile(stderrPath);
    auto out = lines(testutil::ReadFile(logDir / "velkaris.log"));
    // One empty line stands in for an empty log, so that out.back() below and log[0] in the tests
    // have something to refer to.
    if (out.empty()) {
      ADD_FAILURE() << "empty log";
      out.emplace_back();
    }
    EXPECT_NE(out.back().find(" Velkaris stopped"), std::string::npos) << out.back();
    return out;
  }
};

}  // namespace

TEST_F(ProgramTest, FirstStartCreatesThePrivateDataDirectory) {
  auto log = runClean(dataDir);
  EXPECT_EQ(modeOf(dataDir), 0700u);
  EXPECT_EQ(modeOf(dataDir / "config.json"), 0600u);
  EXPECT_EQ(testutil::ReadFile(dataDir / "config.json"), defaultFile(hostDeviceName(), dataDir));
  EXPECT_EQ(modeOf(dataDir / "velkaris.log"), 0644u);
  auto banner = bannerPath(log[0]);
  ASSERT_TRUE(banner) << log[0];
  EXPECT_EQ(*banner, (dataDir / "velkaris.log").string());
  EXPECT_FALSE(fs::exists(home / ".morrastavine"));

  const auto db = dataDir / "velkaris.db";
  ASSERT_TRUE(fs::exists(db));
  // The filter drops SQLite's internal objects, such as the indexes it makes for primary keys.
  // Sorting by type puts the indexes before the tables.
  EXPECT_EQ(query(db, "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                      "ORDER BY type, name"),
            (std::vector<std::string>{
                "index|idx_file_blocks_file", "index|idx_file_blocks_hash",
                "index|idx_file_metadata_folder", "index|idx_file_metadata_path",
                "table|file_blocks", "table|file_metadata", "table|local_changes", "table|peer_folders",
                "table|peers", "table|schema_version", "table|vector_clocks"}));
  EXPECT_EQ(query(db, "SELECT key, value FROM schema_version ORDER BY key"),
            (std::vector<std::string>{"local_changes_v1|done", "nfc_paths_v1|done", "version_reset_v3|done",
                                      "version_vectors_v1|done"}));
  // Descending cid lists the last column first: vv is followed by modified_by at the end of the
  // table.
  EXPECT_EQ(query(db, "SELECT name FROM pragma_table_info('file_metadata') ORDER BY cid DESC LIMIT 2"),
            (std::vector<std::string>{"modified_by", "vv"}));
  // WAL mode is recorded in the database file, so this new connection sees what the program set.
  EXPECT_EQ(query(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_TRUE(hasLine(log, kResetLine));
}

TEST_F(ProgramTest, SecondStartTruncatesTheLog) {
  runClean(dataDir);
  const std::string config = testutil::ReadFile(dataDir / "config.json");
  auto log = runClean(dataDir);
  EXPECT_TRUE(bannerPath(log[0])) << log[0];
  // A log that was appended to would hold two banners and two stop lines after two runs.
  size_t banners = 0, stops = 0;
  for (const auto& l : log) {
    if (bannerPath(l)) banners++;
    if (l.find(" Velkaris stopped") != std::string::npos) stops++;
  }
  EXPECT_EQ(banners, 1u);
  EXPECT_EQ(stops, 1u);
  EXPECT_EQ(testutil::ReadFile(dataDir / "config.json"), config)
      << "an unchanged config is not rewritten";
  EXPECT_FALSE(hasLine(log, "Migration")) << "an up-to-date database migrates nothing";
}

TEST_F(ProgramTest, ConfigWithOnlyDeviceNameKeepsEveryOtherDefault) {
  testutil::WriteFile(dataDir / "config.json", R"({"device_name": "box"})");
  auto log = runClean(dataDir);
  EXPECT_FALSE(hasLine(log, "warning"));
  EXPECT_EQ(testutil::ReadFile(dataDir / "config.json"), R"({"device_name": "box"})");

  // a folder whose auto-accept switch is off makes start-up save the file once,
  // which shows every value the program holds
  testutil::WriteFile(dataDir / "config.json",
                      R"({"device_name": "box", "sync_folders": [{"id": "k1", "path": "/p"}]})");
  fs::remove(dataDir / ".auto_accept_migrated");
  runClean(dataDir);
  // The only "[]" in the default text is the empty folder list. The replacement shows the values
  // filled in for the keys the config left out, and its indentation has to match the saved file
  // exactly.
  std::string want = defaultFile("box", dataDir);
  want.replace(want.find("[]"), 2, R"([
    {
      "id": "k1",
      "label": "",
      "path": "/p",
      "read_only": false,
      "paused": false,
      "auto_accept_peers": true
    }
  ])");
  EXPECT_EQ(testutil::ReadFile(dataDir / "config.json"), want);
}

// A restarted program starts while the old process may still hold the listen
// port for a moment; that must not end the new one.
TEST_F(ProgramTest, PortFreedSoonAfterStartIsWaitedFor) {
  const int port = 43977;
  testutil::WriteFile(dataDir / "config.json",
                      R"({"device_name": "box", "listen_port": )" + std::to_string(port) + "}");
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // not held on by the program
  ASSERT_GE(fd, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening is what blocks the port: on Linux two sockets with SO_REUSEADDR may both bind it as
  // long as neither listens.
  ASSERT_EQ(::listen(fd, 1), 0);
  // Closes the socket while runClean below is busy with the start. runClean reports through
  // non-fatal checks, so join is reached even when the run goes wrong; destroying an unjoined
  // thread would end the whole test process.
  std::thread release([fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ::close(fd);
  });
  auto log = runClean(dataDir);
  release.join();
  EXPECT_TRUE(hasLine(log, "Velkaris started. Device ID: "));
}

TEST_F(ProgramTest, OnlyLegacyDirectoryIsUsed) {
  const fs::path legacy = home / ".morrastavine";
  fs::create_directory(legacy);
  // Sets exactly 0700, whatever the umask left on the new directory.
  fs::permissions(legacy, fs::perms::owner_all, fs::perm_options::replace);
  auto log = runClean(legacy);
  auto banner = bannerPath(log[0]);
  ASSERT_TRUE(banner) << log[0];
  EXPECT_EQ(*banner, (legacy / "velkaris.log").string());
  EXPECT_EQ(testutil::ReadFile(legacy / "config.json"), defaultFile(hostDeviceName(), legacy));
  EXPECT_TRUE(fs::exists(legacy / "velkaris.db"));
  EXPECT_FALSE(fs::exists(dataDir));
}

TEST_F(ProgramTest, UnloadableConfigIsKeptAsideAndDefaultsUsed) {
  // Cut off with the list and both objects still open, so it cannot parse.
  const std::string broken = R"({"sync_folders": [{"id": "k1")";
  testutil::WriteFile(dataDir / "config.json", broken);
  auto log = runClean(dataDir);
  EXPECT_TRUE(hasLine(log, "warning: could not load config: invalid JSON, using defaults"));
  EXPECT_TRUE(hasLine(log, (dataDir / "config.json.broken").string()));
  EXPECT_EQ(testutil::ReadFile(dataDir / "config.json.broken"), broken);
}

TEST_F(ProgramTest, DatabaseThatCannotBeOpenedEndsTheProgram) {
  // prepare gets the data directory, builds the obstacle inside it and sets dbDir to the path the
  // config will name as data_dir.
  struct Case {
    const char* name;
    std::function<void(const fs::path& dataDir, fs::path& dbDir)> prepare;
    const char* cause;
  };
  const Case cases[] = {
      {"data directory is a file",
       [](const fs::path& d, fs::path& dbDir) {
         dbDir = d / "not-a-dir";
         testutil::WriteFile(dbDir, "x");
       },
       "failed to open database: create data dir: "},
      {"database file is a directory",
       [](const fs::path& d, fs::path& dbDir) {
         // This directory itself is usable, but the database's file name in it is taken by a
         // directory, which SQLite cannot open.
         dbDir = d / "db-home";
         fs::create_directories(dbDir / "velkaris.db");
       },
       "failed to open database: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dbDir;
    fs::create_directories(dataDir);
    c.prepare(dataDir, dbDir);
    testutil::WriteFile(dataDir / "config.json", R"({"data_dir": ")" + dbDir.string() + "\"}");
    // Uses runOnce because runClean insists on exit status 0 and a stop line. The program may end
    // before SIGTERM is sent; until waitpid collects it the signal changes nothing, and status 1
    // is still reported.
    int status = runOnce(dataDir);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
    // The log is read from dataDir although data_dir points elsewhere: config and log stay in the
    // home's data directory.
    auto log = lines(testutil::ReadFile(dataDir / "velkaris.log"));
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find(c.cause), std::string::npos) << log.back();
    EXPECT_FALSE(hasLine(log, "Velkaris stopped"));
  }
}
