/*
 * Lets one line per key through in each window and counts the rest. Logf decides under its mutex,
 * then formats and writes after releasing it, so a suppressed call formats nothing and does not
 * wait for output. The count goes out with the key's next line.
 */
#include "base/ratelog.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "base/log.h"

namespace velkaris::base {

namespace {
// Keys of failures that stopped long ago are forgotten beyond this many.
constexpr size_t kKeysKept = 256;

std::string windowText(std::chrono::seconds w) {
  if (w == std::chrono::seconds(60)) return "the last minute";
  return Sprintf("the last %lld seconds", static_cast<long long>(w.count()));
}
}  // namespace

RateLimitedLog::RateLimitedLog(std::chrono::seconds w, std::function<Clock::time_point()> n)
    : window(w), clock(std::move(n)) {}

RateLimitedLog::Clock::time_point RateLimitedLog::now() const { return clock ? clock() : Clock::now(); }

bool RateLimitedLog::Logf(const std::string& key, const char* format, ...) {
  int64_t more = 0;
  {
    const auto t = now();
    std::lock_guard lock(mu);
    auto it = keys.find(key);
    if (it != keys.end() && t - it->second.last < window) {
      ++it->second.suppressed;
      return false;
    }
    if (it == keys.end()) {
      // Only expired keys go, along with their counts, so the map may grow past kKeysKept while
      // its keys are recent.
      if (keys.size() >= kKeysKept) {
        std::vector<std::string> old;
        for (const auto& [k, e] : keys)
          if (t - e.last >= window) old.push_back(k);
        for (const auto& k : old) keys.erase(k);
      }
      it = keys.emplace(key, entry{}).first;
    }
    more = it->second.suppressed;
    // With a window of 60 s, calls at 0, 10, 20 and 61 s write the first, count two, and write the
    // last with "2 more".
    it->second = entry{t, 0};
  }
  va_list ap;
  va_start(ap, format);
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string line(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(line.data(), line.size() + 1, format, ap);
  va_end(ap);
  if (more > 0)
    line += Sprintf(" (%lld more like this in %s)", static_cast<long long>(more), windowText(window).c_str());
  LogLine(line);
  return true;
}

}  // namespace velkaris::base
