// The application object: builds the program's long-lived objects at start-up,
// in a fixed order (each receives the ones made before it), and stops them again.
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace velkaris::config {
class Config;
}
namespace velkaris::store {
class DB;
}

namespace velkaris::app {

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs once. Fatal failures end the process with exit status 1.
  void startup();
  // Runs once, after startup; stops and closes what startup made.
  void shutdown();

  // Set by every quit request before the shell is asked to quit.
  std::atomic<bool> wantQuit{false};

  config::Config* Configuration() const { return cfg.get(); }
  store::DB* Database() const { return db.get(); }

 private:
  void loadConfig(const std::string& path);

  void openDatabase();

  std::unique_ptr<config::Config> cfg;
  bool cfgLoaded = false;  // false: running on defaults after a failed load
  std::unique_ptr<store::DB> db;
};

std::unique_ptr<App> NewApp();

// The process entry: starts the program and runs it until SIGINT or SIGTERM.
// Returns the exit status.
int Run();

}  // namespace velkaris::app
