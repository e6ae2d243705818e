// Folder safety with real program processes: a folder's disk that goes away
// (its root replaced by an empty directory, or gone) is never read as the user
// deleting every file, on either device, running or stopped; paths that must not
// be shared are refused; removing a folder stops its scan.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "folderid/folderid.h"
#include "system/device.h"
#include "testutil/testutil.h"

using namespace velkaris;
using systest::Device;
using systest::Json;
namespace fs = std::filesystem;

namespace {

Json folderOf(Device& d, const std::string& key) {
  Json list = d.Call("GetFolders");
  if (list.is_array())
    for (const auto& f : list)
      if (f["id"] == key) return f;
  return Json();
}

std::string problemOf(Device& d, const std::string& key) {
  Json f = folderOf(d, key);
  return f.is_object() ? f.value("problem", "") : "?";
}

// Holds for the whole of `span`, checked again and again: a deletion that the
// device with the vanished root would have recorded reaches its peer within
// about a second.
bool holdsFor(const std::function<bool()>& pred, std::chrono::seconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
    if (!pred()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return pred();
}

std::map<std::string, std::string> makeFiles(const fs::path& dir, int n) {
  std::map<std::string, std::string> want;
  for (int i = 0; i < n; i++) {
    const std::string rel = "d" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".txt";
    const std::string content = "dosya " + std::to_string(i);
    testutil::WriteFile(dir / rel, content);
    want[rel] = systest::FileEntry(content);
  }
  for (int d = 0; d < 5; d++) want["d" + std::to_string(d)] = "d";
  return want;
}

// Rows the device's database holds for a folder (read after it has quit).
int storedRows(Device& d, const std::string& key) {
  sqlite3* db = nullptr;
  const std::string path = (d.DataDir() / "velkaris.db").string();
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return -1;
  }
  sqlite3_stmt* st = nullptr;
  int n = -1;
  if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM file_metadata WHERE folder_id = ?", -1, &st, nullptr) ==
      SQLITE_OK) {
    sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int(st, 0);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

struct VanishCase {
  const char* name;
  bool onSharer;      // the sharing device loses its disk, else the joining one
  bool whileStopped;  // the device is stopped when its disk goes
  bool leaveEmpty;    // an empty directory is left at the path (a mount point)
  int port;
};

class VanishedRoot : public ::testing::TestWithParam<VanishCase> {};

TEST_P(VanishedRoot, PeerKeepsEveryFileAndTheFolderShowsTheProblem) {
  const VanishCase& c = GetParam();
  testutil::TempDir root;
  Device a(root.Path(), "a", c.port), b(root.Path(), "b", c.port + 1);
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  const fs::path dirA = root / "sync-a", dirB = root / "sync-b";
  const auto want = makeFiles(dirA, 60);
  const std::string key = a.Share(dirA);
  ASSERT_FALSE(key.empty());
  ASSERT_TRUE(b.Join(key, dirB));
  ASSERT_TRUE(b.Dial(a));
  ASSERT_TRUE(systest::WaitForTree({{&a, dirA}, {&b, dirB}}, want));
  EXPECT_TRUE(fs::exists(dirA / ".velkaris-folder"));
  EXPECT_TRUE(fs::exists(dirB / ".velkaris-folder"));

  Device& lost = c.onSharer ? a : b;
  Device& peer = c.onSharer ? b : a;
  const fs::path lostDir = c.onSharer ? dirA : dirB;
  const fs::path peerDir = c.onSharer ? dirB : dirA;
  const fs::path away = lostDir.string() + ".away";
  if (c.whileStopped) {
    ASSERT_EQ(lost.Quit(), 0);
  }
  fs::rename(lostDir, away);
  if (c.leaveEmpty) fs::create_directory(lostDir);
  if (c.whileStopped) {
    ASSERT_TRUE(lost.Start());
    ASSERT_TRUE(b.Dial(a));
  }

  ASSERT_TRUE(testutil::WaitFor([&] { return problemOf(lost, key) == "marker_missing"; }, std::chrono::seconds(30)))
      << lost.Log();
  Json f = folderOf(lost, key);
  EXPECT_EQ(f["state"], "error");
  EXPECT_NE(f["error"].get<std::string>().find("disk takılı mı?"), std::string::npos) << f;
  EXPECT_TRUE(holdsFor([&] { return systest::ReadTree(peerDir).synced == want; }, std::chrono::seconds(12)))
      << systest::Describe(systest::ReadTree(peerDir).synced) << "\npeer's log:\n" << peer.Log();
  // nothing was pulled into the empty mount point, nor a missing root made anew
  if (c.leaveEmpty)
    EXPECT_TRUE(fs::is_empty(lostDir));
  else
    EXPECT_FALSE(fs::exists(lostDir));
  EXPECT_EQ(problemOf(peer, key), "");
  EXPECT_EQ(lost.Log().find("[SCANNER] d0/f0.txt: deleted"), std::string::npos);

  // The disk is back: the folder recovers by itself and both still hold everything.
  if (c.leaveEmpty) fs::remove(lostDir);
  fs::rename(away, lostDir);
  ASSERT_TRUE(testutil::WaitFor([&] { return problemOf(lost, key).empty(); }, std::chrono::seconds(30))) << lost.Log();
  const std::string extra = "after.txt";
  testutil::WriteFile(peerDir / extra, "geri geldi");
  auto after = want;
  after[extra] = systest::FileEntry("geri geldi");
  EXPECT_TRUE(systest::WaitForTree({{&a, dirA}, {&b, dirB}}, after));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VanishedRoot,
    ::testing::Values(VanishCase{"SharerEmptiedWhileRunning", true, false, true, 44610},
                      VanishCase{"JoinerGoneWhileRunning", false, false, false, 44620},
                      VanishCase{"SharerGoneWhileStopped", true, true, false, 44630},
                      VanishCase{"JoinerEmptiedWhileStopped", false, true, true, 44640}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FolderPaths, RefusedAtAddAndJoin) {
  testutil::TempDir root;
  Device d(root.Path(), "d", 44650);
  ASSERT_TRUE(d.Start());
  const fs::path shared = root / "paylasilan";
  ASSERT_FALSE(d.Share(shared).empty());
  fs::create_directories(shared / "alt");
  struct Case {
    const char* name;
    Json call;
    std::string want;
  };
  const std::string key2 = "00112233445566778899aabbccddeeff";
  const Case cases[] = {
      {"the data directory", Json::array({"x", d.DataDir().string(), false}), "bu klasor veri dizininin icinde"},
      {"inside it", Json::array({"x", d.DataDir().string() + "/alt", false}), "bu klasor veri dizininin icinde"},
      {"the root", Json::array({"x", "/", false}), "kok dizin paylasilamaz"},
      {"inside a shared folder", Json::array({"x", (shared / "alt").string(), false}),
       "bu klasor baska bir paylasilan klasorun icinde"},
      {"around a shared folder", Json::array({"x", root.Str(), false}),
       "bu klasor baska bir paylasilan klasoru iceriyor"},
  };
  fs::create_directories(d.DataDir() / "alt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    d.Call("AddFolder", c.call, &err);
    EXPECT_EQ(err, c.want);
  }
  std::string err;
  d.Call("JoinFolder", Json::array({key2, "x", (shared / "yeni").string(), false}), &err);
  EXPECT_EQ(err, "bu klasor baska bir paylasilan klasorun icinde");
  EXPECT_FALSE(fs::exists(shared / "yeni")) << "a refused join creates nothing";
  EXPECT_EQ(d.Call("GetFolders").size(), 1u);
}

// A configuration edited by hand (or written by an older version) that shares
// the data directory: at start the folder is refused, never scanned or served.
TEST(FolderPaths, RefusedAtStart) {
  testutil::TempDir root;
  Device d(root.Path(), "d", 44660);
  const std::string key = "00112233445566778899aabbccddeeff";
  testutil::WriteFile(d.DataDir() / "config.json",
                      R"({"device_name": "d", "listen_port": 44660, "sync_folders": [{"id": ")" + key +
                          R"(", "label": "veri", "path": ")" + d.DataDir().string() +
                          R"(", "read_only": false, "paused": false, "auto_accept_peers": true}]})");
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(testutil::WaitFor([&] { return problemOf(d, key) == "path_refused"; })) << d.Log();
  Json f = folderOf(d, key);
  EXPECT_EQ(f["state"], "error");
  EXPECT_EQ(f["error"], "bu klasor veri dizininin icinde");
  EXPECT_EQ(f["file_count"], 0);
  EXPECT_TRUE(d.Call("GetFolderFiles", Json::array({key})).empty()) << "private_key and the database never indexed";
  EXPECT_FALSE(fs::exists(d.DataDir() / ".velkaris-folder"));
}

// Removing a folder while it scans a large tree stops the scan; the folder's
// rows are gone once the removal has returned, none are written after it.
TEST(FolderRemoval, StopsARunningScanAndLeavesNoRows) {
  testutil::TempDir root;
  Device d(root.Path(), "d", 44670);
  ASSERT_TRUE(d.Start());
  const fs::path dir = root / "buyuk";
  for (int i = 0; i < 300; i++)
    for (int j = 0; j < 100; j++)
      testutil::WriteFile(dir / ("d" + std::to_string(i)) / ("f" + std::to_string(j)), std::to_string(i * j));
  const std::string key = d.Share(dir);
  ASSERT_FALSE(key.empty());
  ASSERT_TRUE(testutil::WaitFor([&] {
    Json f = folderOf(d, key);
    return f.is_object() && (f["state"] == "scanning" || f["last_scan"].get<int64_t>() > 0);
  }));
  std::string err;
  d.Call("RemoveFolder", Json::array({key}), &err);
  ASSERT_EQ(err, "");
  EXPECT_TRUE(d.Call("GetFolders").empty());
  ASSERT_EQ(d.Quit(), 0);
  EXPECT_EQ(storedRows(d, key), 0);
  EXPECT_EQ(d.Log().find("[SCANNER] folder=" + folderid::Tag(key)), std::string::npos)
      << "the scan ran to its end";
}

}  // namespace
