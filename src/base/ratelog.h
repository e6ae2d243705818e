// Log lines for failures that repeat. The first line under a key goes out at
// once; the same key again within the window is only counted, and the count
// rides on the next line that goes out once the window has passed:
// "... (12 more like this in the last minute)". So a failure that recurs every
// few seconds costs one line a minute instead of hundreds.
//
// Threads: safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace velkaris::base {

class RateLimitedLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RateLimitedLog(std::chrono::seconds window = std::chrono::seconds(60),
                          std::function<Clock::time_point()> now = {});

  // Writes the formatted line through the process-wide logger unless a line
  // under `key` went out less than the window ago. True when it was written.
  bool Logf(const std::string& key, const char* format, ...) __attribute__((format(printf, 3, 4)));

 private:
  struct entry {
    Clock::time_point last;
    int64_t suppressed = 0;
  };
  Clock::time_point now() const;

  const std::chrono::seconds window;
  const std::function<Clock::time_point()> clock;
  std::mutex mu;
  std::map<std::string, entry> keys;
};

}  // namespace velkaris::base
