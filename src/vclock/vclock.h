// Version vectors: which devices changed an entry and how far. Every operation is
// a pure function on values; none changes its inputs. Safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velkaris::vclock {

// Device key -> counter. An absent key counts as 0. std::less<std::string>
// compares bytes as unsigned, so iteration is in ascending byte order of keys.
using Vector = std::map<std::string, int64_t>;

enum class Ordering : int {
  Equal = 0,       // the same positive counters
  Newer = 1,       // A has seen everything B has, and more
  Older = 2,       // B has seen everything A has, and more
  Concurrent = 3,  // each has something the other lacks: a conflict
};

// "equal", "newer", "older", "concurrent"; any other value is "concurrent".
std::string String(Ordering o);

// The last 8 characters of a device ID; a shorter ID is its own key.
std::string DeviceKey(std::string_view deviceID);

Ordering Compare(const Vector& a, const Vector& b);
// Element-wise maximum, without entries of 0 or less.
Vector Merge(const Vector& a, const Vector& b);
// Raises key's counter to max(counter + 1, now in Unix seconds), dropping
// non-positive entries. Never lowers a counter, whatever the clock does.
Vector Bump(const Vector& a, std::string_view key);

// The stored text form: "{}" when empty, otherwise compact JSON with keys in
// ascending byte order (zero counters included). Keys are escaped as every JSON
// writer of the program escapes strings (base/jsonstr.h), so the same vector is
// the same bytes in the store and in the index.
std::string Encode(const Vector& a);
// Appends Encode(a) to out.
void EncodeTo(std::string& out, const Vector& a);
// "" , "{}" and "null" give the empty vector; anything that is not a JSON object
// of integers fails.
base::Result<Vector> Decode(std::string_view text);

// The log form: "{k1:3 k2:5}", "{}" when empty.
std::string String(const Vector& a);

// Current Unix seconds as Bump sees them. The default reads the system clock.
using TimeSource = std::function<int64_t()>;
// Replaces the time source (an empty function restores the system clock) and
// returns the previous one. Meant for tests; takes effect for every thread.
TimeSource SetTimeSource(TimeSource source);
int64_t Now();

}  // namespace velkaris::vclock
