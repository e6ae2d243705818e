/*
 * Checks how a name of unknown origin is cut to a number of characters, counted as code points and
 * not bytes, while broken bytes and control characters are dropped. Each result is walked again
 * with the library's own length function to show that it is still whole UTF-8.
 */
#include "base/names.h"

#include <gtest/gtest.h>

#include <string>

using namespace velkaris;

namespace {

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = base::UTF8Len(s, i);
    // A length of 0 means that no valid character starts here; it also has to end the loop, which
    // would otherwise never advance.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string times(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// A name from a peer is cut on a character boundary, never inside one, and
// loses what would break a log line or the page.
TEST(Names, CapNameCutsOnCharacterBoundaries) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"short ASCII kept", "laptop", "laptop"},
      {"long ASCII cut", std::string(100, 'a'), std::string(64, 'a')},
      {"two-byte letters", times("ç", 100), times("ç", 64)},
      {"three-byte signs after one letter", "a" + times("€", 70), "a" + times("€", 63)},
      {"four-byte signs", times("😀", 65), times("😀", 64)},
      {"a sequence cut short at the end", "ab\xe2\x82", "ab"},
      {"controls and separators go", "a\nb\tc\x7f" "d\u2028e\u0085f", "abcdef"},
      {"broken bytes go one by one", "\xc0\xafx\xffy\xed\xa0\x80z", "xyz"},
      {"a combining mark counts on its own", times("e\u0301", 40), times("e\u0301", 32)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = base::CapName(c.in, 64);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(validUTF8(got));
    // 64 characters of at most 4 bytes each give 256.
    EXPECT_LE(got.size(), 256u);
  }
}

TEST(Names, CapNameOfAHugeNameIsSmall) {
  const std::string huge(100u << 20, 'x');
  EXPECT_EQ(base::CapName(huge, 64), std::string(64, 'x'));
  std::string broken(10u << 20, '\xff');
  broken += "ok";
  EXPECT_EQ(base::CapName(broken, 64), "ok");
}

}  // namespace
