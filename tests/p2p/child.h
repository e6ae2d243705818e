// A child process for network tests: its stdout read line by line, its stderr
// kept for failure messages, and ended by SIGTERM (SIGKILL after 5 s) when the
// object dies. Dies with the test process too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velkaris::p2p::testing {

class Child {
 public:
  static base::Result<std::unique_ptr<Child>> Start(const std::vector<std::string>& argv, const std::string& cwd,
                                                    const std::vector<std::pair<std::string, std::string>>& env);
  ~Child();
  int Pid() const { return pid; }
  // The first stdout line for which pred holds, waiting up to `limit`.
  std::optional<std::string> WaitLine(const std::function<bool(const std::string&)>& pred,
                                      std::chrono::milliseconds limit);
  // Everything the child wrote so far.
  std::string Output() const;

 private:
  Child() = default;
  void read(int fd, bool isOut);
  int pid = -1;
  mutable std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> lines;
  std::string partial, errText;
  std::thread outReader, errReader;
};

}  // namespace velkaris::p2p::testing
