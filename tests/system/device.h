// One real build/velkaris process for system tests: its own home, listen port and
// bridge address, driven only through the bridge as the page drives it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace velkaris::systest {

using Json = base::json::Json;

class Device {
 public:
  // `root` holds the home; nothing starts until Start.
  Device(std::filesystem::path root, std::string name, int listenPort);
  ~Device();  // kills a process still running

  // Starts the program and waits until its bridge is up and, with
  // `untilStarted`, its start-up has logged the device ID. False (with the reason
  // added as a test failure) when that does not happen in time.
  bool Start(bool untilStarted = true);
  // QuitApp through the bridge, then waits for the exit; returns the wait status.
  int Quit();
  // Waits for the process to end by itself; -1 when it has not in time.
  int WaitExit(std::chrono::milliseconds limit);
  // SIGKILL, as a crash or a pulled plug: nothing of the program's shutdown runs.
  void Kill();
  bool Running() const { return pid > 0; }

  // One binding call: the "result" value, or the error text in `error` (set to ""
  // on success). A transport failure or a non-200 status fails the test.
  Json Call(const std::string& method, const Json& args = Json::array(), std::string* error = nullptr);

  // Reads the bridge's event stream from now on; Events() is all of it so far.
  void WatchEvents();
  std::string Events();
  // The stream's "data:" lines with the moment each arrived.
  struct Event {
    std::chrono::steady_clock::time_point at;
    std::string line;
  };
  std::vector<Event> EventLines();

  // The device ID, asked once through the bridge.
  std::string ID();
  // AddFolder of `dir` (created when missing); the share key, "" after a failure.
  std::string Share(const std::filesystem::path& dir, const std::string& label = "Belgeler");
  // JoinFolder with `key`; false (with a test failure) when refused.
  bool Join(const std::string& key, const std::filesystem::path& dir, const std::string& label = "Belgeler");
  // ConnectToPeer with the other device's GetNodeAddr.
  bool Dial(Device& other);
  // Waits until the folder lists `other` as a connected peer.
  bool WaitConnected(Device& other, const std::string& folder,
                     std::chrono::milliseconds limit = std::chrono::seconds(30));

  const std::string& Name() const { return name; }
  const std::filesystem::path& Home() const { return home; }
  std::filesystem::path DataDir() const { return home / ".velkaris"; }
  std::string Log() const;
  std::string Output() const;

 private:
  std::filesystem::path root, home;
  std::string name;
  int listenPort;
  pid_t pid = -1;
  std::string host;
  int port = 0;
  std::string token;
  std::string id;
  std::thread watcher;
  std::mutex eventsMu;
  std::string events;
  std::vector<Event> eventLines;
  std::string partialLine;
};

// What a folder holds on disk, as the devices must agree on it: synced paths
// ("d" for a directory, "f SIZE HASH" for a file), conflict copies (path ->
// "f SIZE HASH") and whatever else is hidden (the temporary directory's partial
// files among it), each keyed by the path relative to the folder.
struct Tree {
  std::map<std::string, std::string> synced;
  std::map<std::string, std::string> conflicts;
  std::map<std::string, std::string> hidden;
  bool operator==(const Tree&) const = default;
};
// Reads a folder; a file that changes while it is read makes the tree differ
// from any expectation until it settles. Hashes are remembered per inode, size
// and time, so polling a large tree stays cheap.
Tree ReadTree(const std::filesystem::path& root);
// The entry a file of this content has in Tree::synced.
std::string FileEntry(std::string_view content);
std::string Describe(const std::map<std::string, std::string>& entries);

// Waits until every folder's synced paths equal `want`. Reports the trees and
// logs of the devices on a time-out.
bool WaitForTree(const std::vector<std::pair<Device*, std::filesystem::path>>& folders,
                 const std::map<std::string, std::string>& want,
                 std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace velkaris::systest
