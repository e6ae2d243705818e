// Kept versions between two real program processes in one private network
// namespace: what a peer deletes or replaces stays on the receiving device,
// comes back with a restore, reaches the peer again, and is cleaned up once
// older than the keep time.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "system/device.h"
#include "testutil/testutil.h"

using namespace velkaris;
using systest::Device;
using systest::Json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kVersions = ".velkaris-versions";

std::string contentAt(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) ? testutil::ReadFile(p) : std::string("<missing>");
}

// The kept versions a device lists, by original path: the bytes of each, newest first.
std::multimap<std::string, std::string> keptOn(Device& d, const std::string& folder, const fs::path& dir) {
  std::multimap<std::string, std::string> out;
  Json list = d.Call("GetFileVersions", Json::array({folder}));
  if (!list.is_array()) return out;
  for (const auto& v : list)
    out.emplace(v["path"].get<std::string>(), contentAt(dir / kVersions / v["id"].get<std::string>()));
  return out;
}

// The id of the newest kept version of path whose bytes are `content`, or "".
std::string versionID(Device& d, const std::string& folder, const fs::path& dir, const std::string& path,
                      const std::string& content) {
  Json list = d.Call("GetFileVersions", Json::array({folder}));
  if (!list.is_array()) return "";
  for (const auto& v : list)
    if (v["path"] == path && contentAt(dir / kVersions / v["id"].get<std::string>()) == content)
      return v["id"].get<std::string>();
  return "";
}

}  // namespace

TEST(Versions, DeletedAndReplacedFilesAreKeptRestoredAndCleanedUp) {
  testutil::TempDir root;
  Device a(root.Path(), "a", 43451), b(root.Path(), "b", 43452);
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  const fs::path dirA = root / "sync-a", dirB = root / "sync-b";
  fs::create_directories(dirA);
  testutil::WriteFile(dirA / "del.txt", "to delete");
  testutil::WriteFile(dirA / "chg.txt", "old bytes");
  testutil::WriteFile(dirA / "d" / "inner.txt", "inner");
  const std::string key = a.Share(dirA);
  ASSERT_NE(key, "");
  ASSERT_TRUE(b.Join(key, dirB));
  ASSERT_TRUE(b.Dial(a));
  ASSERT_TRUE(systest::WaitForTree({{&a, dirA}, {&b, dirB}},
                                   {{"del.txt", systest::FileEntry("to delete")},
                                    {"chg.txt", systest::FileEntry("old bytes")},
                                    {"d", "d"},
                                    {"d/inner.txt", systest::FileEntry("inner")}}));

  // A deletes a file and a directory and replaces another.
  fs::remove(dirA / "del.txt");
  fs::remove_all(dirA / "d");
  testutil::WriteFile(dirA / "chg.txt", "new bytes");
  ASSERT_TRUE(systest::WaitForTree({{&a, dirA}, {&b, dirB}}, {{"chg.txt", systest::FileEntry("new bytes")}}));
  const std::multimap<std::string, std::string> keptB{
      {"chg.txt", "old bytes"}, {"d/inner.txt", "inner"}, {"del.txt", "to delete"}};
  EXPECT_TRUE(testutil::WaitFor([&] { return keptOn(b, key, dirB) == keptB; }, std::chrono::seconds(30)))
      << "B's log:\n" << b.Log();
  EXPECT_TRUE(keptOn(a, key, dirA).empty()) << "A changed its own files; nothing came from a peer";

  // A restore on B is a change made on B: it reaches A again.
  std::string err;
  const std::string delID = versionID(b, key, dirB, "del.txt", "to delete");
  ASSERT_NE(delID, "");
  b.Call("RestoreFileVersion", Json::array({key, delID}), &err);
  ASSERT_EQ(err, "");
  EXPECT_EQ(contentAt(dirB / "del.txt"), "to delete");
  const std::string chgID = versionID(b, key, dirB, "chg.txt", "old bytes");
  ASSERT_NE(chgID, "");
  b.Call("RestoreFileVersion", Json::array({key, chgID}), &err);
  ASSERT_EQ(err, "");
  ASSERT_TRUE(systest::WaitForTree({{&a, dirA}, {&b, dirB}}, {{"chg.txt", systest::FileEntry("old bytes")},
                                                              {"del.txt", systest::FileEntry("to delete")}}))
      << "B's log:\n" << b.Log();
  // the bytes each restore replaced are kept too: on B by the restore, on A by the pass
  EXPECT_NE(versionID(b, key, dirB, "chg.txt", "new bytes"), "");
  EXPECT_TRUE(testutil::WaitFor([&] { return versionID(a, key, dirA, "chg.txt", "new bytes") != ""; }))
      << "A's log:\n" << a.Log();

  b.Call("RestoreFileVersion", Json::array({key, "../sync-a/chg~20240131-154502.txt"}), &err);
  EXPECT_EQ(err, "gecersiz surum");

  // A version kept long ago goes at B's first clean-up after a start; recent
  // ones and files the program did not make stay.
  testutil::WriteFile(dirB / kVersions / "old" / "x~20200101-000000.txt", "expired");
  testutil::WriteFile(dirB / kVersions / "stray.txt", "not a version");
  ASSERT_EQ(b.Quit(), 0);
  ASSERT_TRUE(b.Start());
  EXPECT_TRUE(testutil::WaitFor([&] { return !fs::exists(dirB / kVersions / "old"); }, std::chrono::seconds(60)))
      << "B's log:\n" << b.Log();
  EXPECT_TRUE(testutil::WaitFor(
      [&] { return b.Log().find("removed 1 kept versions older than 30 days") != std::string::npos; }))
      << b.Log();
  EXPECT_TRUE(fs::exists(dirB / kVersions / "stray.txt"));
  EXPECT_EQ(contentAt(dirB / kVersions / delID), "to delete");
}
