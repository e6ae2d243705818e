// A read-only device is receive-only: what its user changes stays on it,
// listed as local changes, until it is taken back; what its peer changes still
// arrives. Two real processes in one private network namespace.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "system/device.h"
#include "testutil/testutil.h"

using namespace velkaris;
using systest::Device;
using systest::FileEntry;
using systest::Json;
using systest::WaitForTree;
namespace fs = std::filesystem;

namespace {

int localChanges(Device& d, const std::string& folder) {
  Json list = d.Call("GetFolders");
  if (!list.is_array()) return -1;
  for (const auto& f : list)
    if (f["id"] == folder) return f.contains("local_changes") ? f["local_changes"].get<int>() : 0;
  return -1;
}

// Contents of every file below the versions directory.
std::multiset<std::string> keptBytes(const fs::path& dir) {
  std::multiset<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir / ".velkaris-versions", ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out.insert(testutil::ReadFile(it->path()));
  return out;
}

}  // namespace

TEST(ReadOnly, LocalChangesStayLocalUntilRevertedAndRemoteChangesArrive) {
  testutil::TempDir root;
  Device a(root.Path(), "a", 43491), b(root.Path(), "b", 43492);
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  const fs::path dirA = root / "sync-a", dirB = root / "sync-b";
  std::map<std::string, std::string> want;
  for (auto [rel, content] : std::map<std::string, std::string>{
           {"edit.txt", "received edit"}, {"del.txt", "received del"}, {"keep.txt", "received keep"}}) {
    testutil::WriteFile(dirA / rel, content);
    want[rel] = FileEntry(content);
  }
  const std::string key = a.Share(dirA);
  ASSERT_FALSE(key.empty());
  std::string err;
  b.Call("JoinFolder", Json::array({key, "Belgeler", dirB.string(), true}), &err);
  ASSERT_EQ(err, "");
  ASSERT_TRUE(b.Dial(a));
  ASSERT_TRUE(WaitForTree({{&a, dirA}, {&b, dirB}}, want));
  EXPECT_EQ(localChanges(b, key), 0);

  // The read-only device's user edits, creates and deletes.
  testutil::WriteFile(dirB / "edit.txt", "edited on b");
  testutil::WriteFile(dirB / "new.txt", "created on b");
  fs::remove(dirB / "del.txt");
  ASSERT_TRUE(testutil::WaitFor([&] { return localChanges(b, key) == 3; }, std::chrono::seconds(60)))
      << "B's log:\n" << b.Log();
  Json listed = b.Call("GetLocalChanges", Json::array({key}));
  ASSERT_TRUE(listed.is_array()) << listed;
  std::map<std::string, std::string> kinds;
  for (const auto& c : listed) kinds[c["path"].get<std::string>()] = c["kind"].get<std::string>();
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{
                       {"del.txt", "deleted"}, {"edit.txt", "modified"}, {"new.txt", "created"}}));

  // A remote change still arrives, and each round of it has A pull from B as
  // well (B announces what it received): nothing of B's own changes comes along.
  for (const char* round : {"changed on a", "changed on a again"}) {
    testutil::WriteFile(dirA / "keep.txt", round);
    want["keep.txt"] = FileEntry(round);
    ASSERT_TRUE(testutil::WaitFor([&] { return systest::ReadTree(dirB).synced["keep.txt"] == want["keep.txt"]; },
                                  std::chrono::seconds(60)))
        << "B's log:\n" << b.Log();
  }
  EXPECT_EQ(systest::ReadTree(dirA).synced, want) << "A's log:\n" << a.Log();
  EXPECT_EQ(a.Log().find("new.txt"), std::string::npos) << a.Log();
  EXPECT_EQ(testutil::ReadFile(dirB / "edit.txt"), "edited on b");
  EXPECT_FALSE(fs::exists(dirB / "del.txt"));
  EXPECT_EQ(localChanges(b, key), 3);

  // Taking them back: B holds what A holds again, B's own bytes kept as versions.
  b.Call("RevertLocalChanges", Json::array({key}), &err);
  ASSERT_EQ(err, "");
  ASSERT_TRUE(WaitForTree({{&a, dirA}, {&b, dirB}}, want));
  EXPECT_TRUE(testutil::WaitFor([&] { return localChanges(b, key) == 0; }, std::chrono::seconds(30)));
  // (the older keep.txt versions a pass replaced are kept there as well)
  const auto kept = keptBytes(dirB);
  EXPECT_EQ(kept.count("created on b"), 1u);
  EXPECT_EQ(kept.count("edited on b"), 1u);
  EXPECT_TRUE(keptBytes(dirA).empty());

  // Refusals.
  a.Call("RevertLocalChanges", Json::array({key}), &err);
  EXPECT_EQ(err, "klasor salt okunur degil");
  b.Call("RevertLocalChanges", Json::array({"not-configured"}), &err);
  EXPECT_EQ(err, "klasor bulunamadi");
  b.Call("GetLocalChanges", Json::array({"not-configured"}), &err);
  EXPECT_NE(err, "");
}
