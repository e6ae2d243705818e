#include "base/jsonstr.h"

#include <array>

#include "base/utf8.h"

namespace velkaris::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Per ASCII byte: 0 when it is written as it is, else the letter after the
// backslash ('u' meaning \u00xx).
constexpr std::array<char, 0x80> kEscape = [] {
  std::array<char, 0x80> t{};
  for (int c = 0; c < 0x20; c++) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  // HTML-safe, so the text can sit inside a page or a script unharmed.
  t['<'] = t['>'] = t['&'] = 'u';
  return t;
}();

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  const size_t n = s.size();
  size_t start = 0, i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const char e = kEscape[b];
      if (!e) {
        i++;
        continue;
      }
      flush();
      out += '\\';
      if (e == 'u') {
        out += "u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      } else {
        out += e;
      }
      start = ++i;
      continue;
    }
    char32_t cp;
    const size_t len = DecodeUTF8(s, i, cp);
    if (len == 0) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // They end lines in JavaScript source.
    if (cp == 0x2028 || cp == 0x2029) {
      flush();
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  flush();
  out += '"';
}

std::string JSONString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJSONString(out, s);
  return out;
}

}  // namespace velkaris::base
