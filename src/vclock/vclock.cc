/*
 * Compares, merges, advances and converts version vectors held as sorted maps. Decode tries a
 * narrow hand-written scanner first and falls back to the JSON library, so both paths must give
 * the same vector for a text that both accept. Bump takes its time from Now, which reads a
 * process-wide source guarded by a mutex; the other vector operations touch no shared state.
 * Compare counts an absent key as 0 while Encode writes zeros out, so two vectors that compare
 * equal can still differ in their text.
 */
#include "vclock/vclock.h"

#include <chrono>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/jsonstr.h"

namespace velkaris::vclock {

namespace {

std::mutex timeMu;
// An empty function stands for the system clock. Callers hold timeMu while they use the returned
// reference.
TimeSource& timeSource() {
  static TimeSource source;
  return source;
}

int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The form Encode writes for plain keys: {"k":123,"l":-4}, no white space,
// printable ASCII keys without escapes, integers without leading zeros that fit
// in 64 bits. Index listings decode one vector per row, and a full JSON parse
// costs several times this; anything else goes to the general parser.
bool decodeCanonical(std::string_view t, Vector& out) {
  size_t i = 0, n = t.size();
  if (n < 2 || t[0] != '{' || t[n - 1] != '}') return false;
  i = 1;
  if (i == n - 1) return true;
  for (;;) {
    if (t[i] != '"') return false;
    size_t k = ++i;
    while (i < n && t[i] != '"') {
      unsigned char c = static_cast<unsigned char>(t[i]);
      if (c < 0x20 || c > 0x7E || c == '\\') return false;
      i++;
    }
    // i is on the closing quote, or at n when there was none. Requiring i + 2 < n keeps the colon
    // and the character after it in bounds.
    if (i + 2 >= n || t[i + 1] != ':') return false;
    std::string_view key = t.substr(k, i - k);
    i += 2;
    bool neg = t[i] == '-';
    if (neg) i++;
    size_t d = i;
    uint64_t v = 0;
    while (i < n && t[i] >= '0' && t[i] <= '9') {
      // Stops before v * 10 + 9 could pass the unsigned 64-bit range, so the next line cannot
      // wrap.
      if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) return false;
      v = v * 10 + static_cast<uint64_t>(t[i] - '0');
      i++;
    }
    size_t digits = i - d;
    // Zero may only stand alone: "0" passes, while "007" and "-0" go to the general parser. The
    // largest int64_t, 9223372036854775807, has 19 digits.
    if (digits == 0 || digits > 19 || (t[d] == '0' && (digits > 1 || neg))) return false;
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // The limit applies to the magnitude, so the negation below cannot overflow. The lowest
    // int64_t is one larger in magnitude and is left to the general parser.
    if (v > limit) return false;
    out[std::string(key)] = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    if (i >= n) return false;
    if (t[i] == '}') return i == n - 1;
    if (t[i] != ',') return false;
    // The last character is known to be '}', so something follows the comma and t[i] at the top of
    // the loop is in bounds. In {"a":1,} that something is '}', which fails the quote test.
    i++;
  }
}

}  // namespace

std::string String(Ordering o) {
  switch (o) {
    case Ordering::Equal: return "equal";
    case Ordering::Newer: return "newer";
    case Ordering::Older: return "older";
    default: return "concurrent";
  }
}

std::string DeviceKey(std::string_view deviceID) {
  if (deviceID.size() <= 8) return std::string(deviceID);
  return std::string(deviceID.substr(deviceID.size() - 8));
}

// The first pass walks a, the second finds keys that b alone holds. For {x:3, y:1} against {x:2,
// z:5}, x and y put a ahead and z puts b ahead, so the result is Concurrent.
Ordering Compare(const Vector& a, const Vector& b) {
  bool aAhead = false, bAhead = false;
  for (const auto& [k, x] : a) {
    auto it = b.find(k);
    int64_t y = it == b.end() ? 0 : it->second;
    if (y > x) bAhead = true;
    if (x > y) aAhead = true;
  }
  for (const auto& [k, y] : b)
    if (y > 0 && !a.contains(k)) bAhead = true;
  if (aAhead && bAhead) return Ordering::Concurrent;
  if (aAhead) return Ordering::Newer;
  if (bAhead) return Ordering::Older;
  return Ordering::Equal;
}

Vector Merge(const Vector& a, const Vector& b) {
  Vector out;
  for (const auto& [k, x] : a)
    if (x > 0) out.emplace(k, x);
  for (const auto& [k, y] : b) {
    if (y <= 0) continue;
    // emplace leaves an existing entry alone, so the larger value must be stored by hand: {x:3,
    // y:1} and {x:2, y:4} give {x:3, y:4}.
    auto [it, inserted] = out.emplace(k, y);
    if (!inserted && it->second < y) it->second = y;
  }
  return out;
}

Vector Bump(const Vector& a, std::string_view key) {
  Vector out;
  for (const auto& [k, x] : a)
    if (x > 0) out.emplace(k, x);
  // A key that is absent, or was dropped above, starts here from 0.
  int64_t& c = out[std::string(key)];
  int64_t t = Now();
  // A counter already at the top of the range stays there rather than wrapping.
  int64_t next = c == std::numeric_limits<int64_t>::max() ? c : c + 1;
  // A counter of 100 becomes 101 when the clock says 90, and 500 when it says 500.
  c = std::max(next, t);
  return out;
}

void EncodeTo(std::string& out, const Vector& a) {
  if (a.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [k, x] : a) {
    if (!first) out += ',';
    first = false;
    base::AppendJSONString(out, k);
    out += ':';
    out += std::to_string(x);
  }
  out += '}';
}

std::string Encode(const Vector& a) {
  std::string out;
  EncodeTo(out, a);
  return out;
}

base::Result<Vector> Decode(std::string_view text) {
  if (text.empty() || text == "{}") return Vector{};
  if (Vector fast; decodeCanonical(text, fast)) return fast;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Fail("invalid version vector " + std::string(text));
  if (j.is_null()) return Vector{};
  if (!j.is_object()) return base::Fail("version vector is not a JSON object");
  Vector out;
  for (const auto& [k, v] : j.items()) {
    // A null counter enters none of the branches below and stays 0.
    int64_t n = 0;
    // The library answers true to is_number_integer for unsigned numbers too, hence the second
    // test. A literal too large for 64 bits is parsed as floating point and ends as "is not an
    // integer".
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      n = v.get<int64_t>();
    } else if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return base::Fail("counter of " + k + " out of range");
      n = static_cast<int64_t>(u);
    } else if (!v.is_null()) {
      return base::Fail("counter of " + k + " is not an integer");
    }
    out[k] = n;
  }
  return out;
}

std::string String(const Vector& a) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, x] : a) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += std::to_string(x);
  }
  out += '}';
  return out;
}

TimeSource SetTimeSource(TimeSource source) {
  std::lock_guard lock(timeMu);
  TimeSource prev = std::move(timeSource());
  // The lock spans both lines, so Now cannot call the moved-from function in between.
  timeSource() = std::move(source);
  return prev;
}

// A custom source runs with timeMu held, and the mutex is not recursive, so the source must not
// call Now, Bump or SetTimeSource.
int64_t Now() {
  std::lock_guard lock(timeMu);
  if (timeSource()) return timeSource()();
  return systemNow();
}

}  // namespace velkaris::vclock
