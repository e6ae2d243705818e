// One real build/velkaris process for system tests: its own home, listen port and
// bridge address, driven only through the bridge as the page drives it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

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

  // One binding call: the "result" value, or the error text in `error` (set to ""
  // on success). A transport failure or a non-200 status fails the test.
  Json Call(const std::string& method, const Json& args = Json::array(), std::string* error = nullptr);

  // Reads the bridge's event stream from now on; Events() is all of it so far.
  void WatchEvents();
  std::string Events();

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
  std::thread watcher;
  std::mutex eventsMu;
  std::string events;
};

}  // namespace velkaris::systest
