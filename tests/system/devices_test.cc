// Real program processes in one private network namespace, driven only through
// their bridges.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>

#include "system/device.h"
#include "testutil/testutil.h"

using namespace velkaris;
using systest::Device;
using systest::Json;
namespace fs = std::filesystem;

namespace {

bool listsPeer(Device& d, const std::string& folder, const std::string& peerID) {
  Json peers = d.Call("GetFolderPeers", Json::array({folder}));
  if (!peers.is_array()) return false;
  for (const auto& p : peers)
    if (p["id"] == peerID && p["connected"] == true) return true;
  return false;
}

int connectedPeers(Device& d, const std::string& folder) {
  Json list = d.Call("GetFolders");
  if (!list.is_array()) return -1;
  for (const auto& f : list)
    if (f["id"] == folder) return f["connected_peers"].get<int>();
  return -1;
}

}  // namespace

// Add on A, join on B with the share key, dial A from B: both list the folder
// and see each other as its connected peers. A restart keeps a device's ID.
TEST(Devices, JoinAndMeet) {
  testutil::TempDir root;
  Device a(root.Path(), "a", 43311), b(root.Path(), "b", 43312);
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  const fs::path dirA = root / "sync-a", dirB = root / "sync-b";
  fs::create_directories(dirA);
  testutil::WriteFile(dirA / "not.txt", "merhaba");

  Json id = a.Call("AddFolder", Json::array({"Belgeler", dirA.string(), false}));
  ASSERT_TRUE(id.is_string());
  const std::string key = id.get<std::string>();
  // before B joins: the devices may have met on the local network already, and
  // A learns that B shares the folder as soon as B announces it
  a.WatchEvents();
  std::string err;
  b.Call("JoinFolder", Json::array({key, "Belgeler", dirB.string(), false}), &err);
  ASSERT_EQ(err, "");
  EXPECT_TRUE(fs::is_directory(dirB)) << "joining creates the directory";

  const std::string idA = a.Call("GetDeviceInfo")["id"].get<std::string>();
  const std::string idB = b.Call("GetDeviceInfo")["id"].get<std::string>();
  Json addr = a.Call("GetNodeAddr");
  ASSERT_TRUE(addr.is_string());
  EXPECT_NE(addr.get<std::string>().find("/tcp/43311/p2p/" + idA), std::string::npos) << addr;
  b.Call("ConnectToPeer", Json::array({addr}), &err);
  ASSERT_EQ(err, "");

  for (Device* d : {&a, &b}) {
    Json list = d->Call("GetFolders");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["share_key"], key);
  }
  EXPECT_TRUE(testutil::WaitFor([&] { return listsPeer(a, key, idB) && listsPeer(b, key, idA); },
                                std::chrono::seconds(30)))
      << "A's log:\n" << a.Log() << "\nB's log:\n" << b.Log();
  EXPECT_TRUE(testutil::WaitFor([&] { return connectedPeers(a, key) == 1 && connectedPeers(b, key) == 1; },
                                std::chrono::seconds(30)));
  const std::string shortB = idB.substr(0, 12) + "...";
  EXPECT_TRUE(testutil::WaitFor([&] {
    return a.Events().find(R"(data: {"data":[")" + shortB + R"("],"name":"peer:connected"})") != std::string::npos;
  })) << a.Events();
  EXPECT_TRUE(testutil::WaitFor([&] { return fs::exists(dirB / "not.txt") && testutil::ReadFile(dirB / "not.txt") == "merhaba"; },
                                std::chrono::seconds(30)))
      << "B's log:\n" << b.Log();
  Json conn = b.Call("GetConnectionInfo");
  EXPECT_GE(conn["connected_cnt"].get<int>(), 1);

  int status = b.Quit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(b.Log().find("Velkaris stopped"), std::string::npos);
  ASSERT_TRUE(b.Start());
  EXPECT_EQ(b.Call("GetDeviceInfo")["id"], idB) << "the stored key keeps the device ID";
  Json after = b.Call("GetFolders");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["id"], key);
}

// An empty key file is a broken identity: the program stops rather than
// replace it.
TEST(Devices, EmptyPrivateKeyEndsStartup) {
  testutil::TempDir root;
  Device d(root.Path(), "d", 43321);
  testutil::WriteFile(d.DataDir() / "private_key", "");
  ASSERT_TRUE(d.Start(false));
  int status = d.WaitExit(std::chrono::seconds(20));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  std::string log = d.Log();
  while (!log.empty() && log.back() == '\n') log.pop_back();
  const std::string last = log.substr(log.rfind('\n') + 1);
  EXPECT_NE(last.find(" failed to create P2P node: unmarshal private key: "), std::string::npos) << last;
  EXPECT_TRUE(fs::exists(d.DataDir() / "private_key"));
  EXPECT_EQ(testutil::ReadFile(d.DataDir() / "private_key"), "") << "not replaced";
}
