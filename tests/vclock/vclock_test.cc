/*
 * Checks vector clocks, which map a key to a signed counter, through comparison, merging, bumping,
 * JSON encoding and decoding, log text and key shortening. The comparison, encoding and decoding
 * tests loop over tables of cases, with SCOPED_TRACE naming the row that fails. Bump reads the
 * time from a replaceable source, so its tests install a fixed clock first and the previous source
 * returns when that clock leaves scope. Merge and Bump drop counters that are not positive, while
 * Encode and Decode keep them.
 */
#include "vclock/vclock.h"

#include <gtest/gtest.h>

#include <limits>

namespace velkaris::vclock {
namespace {

// Installs a fixed clock for the test's lifetime.
class FakeClock {
 public:
  explicit FakeClock(int64_t start) : now(start) {
    // The lambda reads now through this on each call, so a test can move time by assigning to now.
    // The object must therefore stay at the same address while it is installed.
    prev = SetTimeSource([this] { return now; });
  }
  ~FakeClock() { SetTimeSource(std::move(prev)); }
  int64_t now;

 private:
  TimeSource prev;
};

// An absent key counts as zero, which is why {K:3} equals {K:3, L:0} and {K:-1} is older than an
// empty vector. Concurrent needs each side to lead somewhere: in {K:4} against {K:3, L:1}, a leads
// on K and b leads on L.
TEST(VclockCompare, EveryOrdering) {
  struct Case {
    const char* name;
    Vector a, b;
    Ordering want;
  };
  const Case cases[] = {
      {"both empty", {}, {}, Ordering::Equal},
      {"same counters", {{"K", 3}}, {{"K", 3}}, Ordering::Equal},
      {"zero in b is absent", {{"K", 3}}, {{"K", 3}, {"L", 0}}, Ordering::Equal},
      {"zero in a is absent", {{"K", 3}, {"L", 0}}, {{"K", 3}}, Ordering::Equal},
      {"zero against empty", {{"K", 0}}, {}, Ordering::Equal},
      {"b has an extra key", {{"K", 3}}, {{"K", 3}, {"L", 1}}, Ordering::Older},
      {"a has an extra key", {{"K", 3}, {"L", 1}}, {{"K", 3}}, Ordering::Newer},
      {"a higher", {{"K", 4}}, {{"K", 3}}, Ordering::Newer},
      {"b higher", {{"K", 2}}, {{"K", 3}}, Ordering::Older},
      {"empty against something", {}, {{"K", 1}}, Ordering::Older},
      {"something against empty", {{"K", 1}}, {}, Ordering::Newer},
      {"each ahead", {{"K", 4}}, {{"K", 3}, {"L", 1}}, Ordering::Concurrent},
      {"disjoint keys", {{"K", 1}}, {{"L", 1}}, Ordering::Concurrent},
      {"negative in a is below b's absent zero", {{"K", -1}}, {}, Ordering::Older},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Compare(c.a, c.b), c.want);
  }
}

TEST(VclockOrdering, Texts) {
  EXPECT_EQ(String(Ordering::Equal), "equal");
  EXPECT_EQ(String(Ordering::Newer), "newer");
  EXPECT_EQ(String(Ordering::Older), "older");
  EXPECT_EQ(String(Ordering::Concurrent), "concurrent");
  // A value outside the four orderings falls back to the concurrent text.
  EXPECT_EQ(String(static_cast<Ordering>(7)), "concurrent");
}

// Each key takes the larger counter, with K giving max(2, 1) = 2, and L and N vanish because their
// results are not above zero. Swapping the arguments must not change the result.
TEST(VclockMerge, MaximumWithoutNonPositive) {
  Vector a{{"K", 2}, {"L", 0}}, b{{"K", 1}, {"M", 5}, {"N", -3}};
  EXPECT_EQ(Merge(a, b), (Vector{{"K", 2}, {"M", 5}}));
  EXPECT_EQ(Merge(b, a), (Vector{{"K", 2}, {"M", 5}}));
  EXPECT_EQ(a, (Vector{{"K", 2}, {"L", 0}}));  // inputs untouched
}

// The new counter is the larger of the clock and the old counter plus one, so it rises even when
// time stands still or runs backwards.
TEST(VclockBump, UsesTimeAndStaysMonotonic) {
  const int64_t T = 1'700'000'000;
  FakeClock clock(T);
  Vector v = Bump({}, "K");
  EXPECT_EQ(v, (Vector{{"K", T}}));
  v = Bump(v, "K");  // same second
  EXPECT_EQ(v, (Vector{{"K", T + 1}}));

  clock.now = T - 86400;  // clock jumps back a day
  Vector back = Bump(v, "K");
  // The clock now reads T - 86400, so the old counter T + 1 decides and gives T + 2.
  EXPECT_EQ(back.at("K"), T + 2);
  EXPECT_GT(Bump(back, "K").at("K"), back.at("K"));

  clock.now = T;
  EXPECT_EQ(Bump({{"K", T + 100'000'000}}, "K").at("K"), T + 100'000'001);
  clock.now = T + 500;
  EXPECT_EQ(Bump(back, "K").at("K"), T + 500);  // a clock ahead of the counter wins
}

TEST(VclockBump, KeepsOthersAndDropsNonPositive) {
  FakeClock clock(100);
  Vector in{{"A", 7}, {"Z", 0}, {"N", -2}};
  EXPECT_EQ(Bump(in, "K"), (Vector{{"A", 7}, {"K", 100}}));
  EXPECT_EQ(in.size(), 3u);
  // A non-positive own counter starts over from the clock.
  EXPECT_EQ(Bump({{"K", -5}}, "K"), (Vector{{"K", 100}}));
  const int64_t max = std::numeric_limits<int64_t>::max();
  // At the int64 maximum the counter stays put, since adding one would overflow.
  EXPECT_EQ(Bump({{"K", max}}, "K").at("K"), max);
}

TEST(VclockEncode, Texts) {
  struct Case {
    const char* name;
    Vector v;
    const char* want;
  };
  const Case cases[] = {
      {"empty", {}, "{}"},
      {"sorted by byte, zero kept", {{"b", 2}, {"a", 1}, {"c", 0}}, R"({"a":1,"b":2,"c":0})"},
      {"uppercase before lowercase", {{"a", 1}, {"B", 2}}, R"({"B":2,"a":1})"},
      {"high bytes last", {{"\xC3\xA9", 1}, {"z", 2}}, "{\"z\":2,\"\xC3\xA9\":1}"},
      {"negative", {{"K", -4}}, R"({"K":-4})"},
      {"escapes", {{"a\"<\n\b\f\x01", 1}}, R"({"a\"\u003c\n\b\f\u0001":1})"},
      {"invalid utf8", {{"a\xFF", 1}}, R"({"a\ufffd":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.v), c.want);
  }
}

// Counters must be plain integers within int64: 9223372036854775807 passes and one more is
// refused, yet -9223372036854775808 passes. A null text yields an empty vector, not a failure.
TEST(VclockDecode, AcceptsAndRefuses) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    Vector want;
  };
  const Case cases[] = {
      {"empty string", "", true, {}},
      {"empty object", "{}", true, {}},
      {"null", "null", true, {}},
      {"two entries", R"({"b":2,"a":1})", true, {{"a", 1}, {"b", 2}}},
      {"white space", R"( { "K" : 9 } )", true, {{"K", 9}}},
      {"max int64", R"({"K":9223372036854775807})", true, {{"K", INT64_MAX}}},
      {"negative", R"({"K":-1})", true, {{"K", -1}}},
      {"array", "[1,2]", false, {}},
      {"string counter", R"({"K":"1"})", false, {}},
      {"fraction", R"({"K":1.5})", false, {}},
      {"exponent", R"({"K":1e3})", false, {}},
      {"above int64", R"({"K":9223372036854775808})", false, {}},
      {"nested", R"({"K":{}})", false, {}},
      {"truncated", R"({"K":1)", false, {}},
      {"number", "5", false, {}},
      {"min int64", R"({"K":-9223372036854775808})", true, {{"K", INT64_MIN}}},
      {"later duplicate wins", R"({"K":1,"K":2})", true, {{"K", 2}}},
      {"escaped key", R"({"a\"b":1,"\u00e9":2})", true, {{"a\"b", 1}, {"\xC3\xA9", 2}}},
      {"minus zero", R"({"K":-0})", true, {{"K", 0}}},
      {"leading zero", R"({"K":01})", false, {}},
      {"trailing comma", R"({"K":1,})", false, {}},
      {"missing value", R"({"K":})", false, {}},
      {"unquoted key", R"({K:1})", false, {}},
      {"trailing text", R"({"K":1}x)", false, {}},
      {"twenty digits", R"({"K":10000000000000000000})", false, {}},
      {"invalid utf8 key", "{\"\xFF\":1}", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Decode(c.text);
    // ASSERT stops the test on a mismatch, so the dereference below never touches an empty result.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The zero entry must survive both directions.
TEST(VclockDecode, RoundTripsEncode) {
  Vector v{{"3xYzAbCd", 1'700'000'123}, {"Qm000001", 1}, {"zero", 0}};
  auto back = Decode(Encode(v));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, v);
}

TEST(VclockString, LogForm) {
  EXPECT_EQ(String(Vector{}), "{}");
  // Entries come out in key order, without quotes and separated by a space.
  EXPECT_EQ(String(Vector{{"b", 5}, {"a", 3}}), "{a:3 b:5}");
}

// Keys of eight characters or fewer come back whole.
TEST(VclockDeviceKey, LastEightCharacters) {
  EXPECT_EQ(DeviceKey("12D3KooWLc3J5xPpQnY8bq4b7WXe9Hs4fZtKq1J2jVhY7sRnUvAa"), "7sRnUvAa");
  EXPECT_EQ(DeviceKey("abcde"), "abcde");
  EXPECT_EQ(DeviceKey("12345678"), "12345678");
  EXPECT_EQ(DeviceKey(""), "");
}

}  // namespace
}  // namespace velkaris::vclock
