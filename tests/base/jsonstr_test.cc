/*
 * Pins the exact bytes of JSON string escaping and the UTF-8 decoding rules that go with it. One
 * table is run through AppendJSONString and JSONString, and its expected output is parsed back as
 * JSON. A second table probes the first and last code point of each encoded length, along with
 * sequences that must be refused. The two belong together: a byte that isn't part of a valid
 * sequence is what the escaper replaces.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "base/jsonstr.h"
#include "base/utf8.h"

using namespace velkaris::base;

namespace {

// Taking a string_view lets a caller pass an explicit length. A plain literal holding a NUL would
// be cut at it and become empty.
std::string bytes(std::string_view s) { return std::string(s); }

struct EscapeCase {
  const char* name;
  std::string in;
  std::string want;
  bool valid;  // valid UTF-8: the literal must read back as the input
};

// The exact bytes every device writes; a single differing byte changes an ETag.
const EscapeCase kEscapeCases[] = {
    {"empty", "", R"("")", true},
    {"plain ASCII", "docs/Report 1.txt", R"("docs/Report 1.txt")", true},
    {"printable punctuation is raw", "'/!#$%()*+,-.:;=?@[]^_`{|}~", R"("'/!#$%()*+,-.:;=?@[]^_`{|}~")", true},
    {"DEL is raw", "a\x7f", "\"a\x7f\"", true},
    {"quotation mark", "say \"hi\"", R"("say \"hi\"")", true},
    {"backslash", R"(C:\dir\)", R"("C:\\dir\\")", true},
    {"backspace", "\b", R"("\b")", true},
    {"form feed", "\f", R"("\f")", true},
    {"newline", "a\nb", R"("a\nb")", true},
    {"carriage return", "\r", R"("\r")", true},
    {"tab", "\t", R"("\t")", true},
    {"NUL", bytes(std::string_view("\0", 1)), R"("\u0000")", true},
    {"control without a short escape", "\x01\x07\x0b\x0e\x1b", R"("\u0001\u0007\u000b\u000e\u001b")", true},
    {"last control character", "\x1f", R"("\u001f")", true},
    {"space is raw", " ", R"(" ")", true},
    {"less than", "<", R"("\u003c")", true},
    {"greater than", ">", R"("\u003e")", true},
    {"ampersand", "Tom & Jerry", R"("Tom \u0026 Jerry")", true},
    {"line separator", "a\u2028b", R"("a\u2028b")", true},
    {"paragraph separator", "\u2029", R"("\u2029")", true},
    {"neighbours of the separators are raw", "\u2027\u202a\u202f", "\"\u2027\u202a\u202f\"", true},
    {"two-byte", "ğüşİé", "\"ğüşİé\"", true},
    {"three-byte", "漢€", "\"漢€\"", true},
    {"four-byte", "😀", "\"😀\"", true},
    {"replacement character itself is raw", "\uFFFD", "\"\uFFFD\"", true},
    {"largest code point is raw", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\"", true},
    {"escapes between raw runs", "ab<cd\"ef\u2028gh", R"("ab\u003ccd\"ef\u2028gh")", true},
    {"lone continuation byte", "a\x80z", R"("a\ufffdz")", false},
    {"continuation bytes in a row", "\x80\xbf", R"("\ufffd\ufffd")", false},
    {"invalid lead bytes", "\xf5\xfe\xff", R"("\ufffd\ufffd\ufffd")", false},
    {"lead byte at the end", "ab\xc3", R"("ab\ufffd")", false},
    {"truncated two-byte before ASCII", "\xc3z", R"("\ufffdz")", false},
    {"truncated three-byte: one per byte", "\xe2\x82", R"("\ufffd\ufffd")", false},
    {"truncated three-byte before ASCII", "\xe2\x82z", R"("\ufffd\ufffdz")", false},
    {"truncated four-byte", "ab\xf0\x9f\x98", R"("ab\ufffd\ufffd\ufffd")", false},
    {"truncated four-byte before a valid one", "\xf0\x9f\xf0\x9f\x98\x80", "\"\\ufffd\\ufffd\xf0\x9f\x98\x80\"", false},
    {"overlong two-byte", "\xc0\xaf\xc1\xbf", R"("\ufffd\ufffd\ufffd\ufffd")", false},
    {"overlong three-byte", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")", false},
    {"overlong four-byte", "\xf0\x80\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd")", false},
    {"high surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", false},
    {"low surrogate", "\xed\xbf\xbf", R"("\ufffd\ufffd\ufffd")", false},
    {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", false},
    {"lead byte of the five-byte range", "\xf8\x88\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")", false},
    {"invalid byte among escapes", "<\xff>", R"("\u003c\ufffd\u003e")", false},
};

}  // namespace

TEST(AppendJSONString, WritesTheCanonicalBytes) {
  for (const auto& c : kEscapeCases) {
    SCOPED_TRACE(c.name);
    // The x in front would be lost if the function assigned to out instead of appending.
    std::string out = "x";
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, "x" + c.want);  // appends, leaving what was there
    EXPECT_EQ(JSONString(c.in), c.want);
    // The expected text must be legal JSON even when the input was not valid UTF-8.
    auto back = json::Parse(c.want);
    ASSERT_TRUE(back) << back.error().Text();
    ASSERT_TRUE(back->is_string());
    // Replaced bytes can't be recovered, so the round trip is compared for valid input alone.
    if (c.valid) {
      EXPECT_EQ(back->get<std::string>(), c.in);
    }
  }
}

TEST(DecodeUTF8, BoundariesOfEachLength) {
  // A len of 0 means the sequence is refused. For example e0 a0 80 decodes to 0x800, the first
  // value that needs three bytes, while e0 9f bf would be 0x7FF, which fits in two and is
  // therefore overlong. In the same way f4 90 80 80 would be 0x110000, one past the last code
  // point.
  struct Case {
    const char* name;
    std::string in;
    size_t len;
    char32_t cp;
  };
  const Case cases[] = {
      {"last one-byte", "\x7f", 1, 0x7F},
      {"first two-byte", "\xc2\x80", 2, 0x80},
      {"last two-byte", "\xdf\xbf", 2, 0x7FF},
      {"first three-byte", "\xe0\xa0\x80", 3, 0x800},
      {"last before the surrogates", "\xed\x9f\xbf", 3, 0xD7FF},
      {"first after the surrogates", "\xee\x80\x80", 3, 0xE000},
      {"last three-byte", "\xef\xbf\xbf", 3, 0xFFFF},
      {"first four-byte", "\xf0\x90\x80\x80", 4, 0x10000},
      {"last code point", "\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"overlong", "\xe0\x9f\xbf", 0, 0},
      {"surrogate", "\xed\xa0\x80", 0, 0},
      {"above the range", "\xf4\x90\x80\x80", 0, 0},
      {"bad third byte", "\xe2\x82\x41", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char32_t cp = 0;
    EXPECT_EQ(DecodeUTF8(c.in, 0, cp), c.len);
    // A refused sequence has no code point to compare, so cp is not checked then.
    if (c.len) {
      EXPECT_EQ(cp, c.cp);
    }
    // the same sequence in the middle of text, cut short by one byte
    const std::string text = "ab" + c.in + "z";
    // Index 2 is the byte after "ab", where the sequence starts.
    EXPECT_EQ(UTF8Len(text, 2), c.len);
    if (c.len > 1) {
      // Ends the view one byte early: c2 80 becomes "ab" and c2, which must give 0 and not a
      // length that reaches past the end. One-byte sequences are left out because nothing would
      // remain at index 2.
      EXPECT_EQ(UTF8Len(std::string_view(text).substr(0, 2 + c.len - 1), 2), 0u);
    }
  }
}
