// Names that people give (device names, labels) and that other devices send:
// how long they are and how they are made fit to store, show and log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace velkaris::base {

// The number of code points; each byte of broken UTF-8 counts as one.
inline size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    const size_t len = UTF8Len(s, i);
    i += len ? len : 1;
  }
  return n;
}

// A control character (C0, DEL, C1) or a line or paragraph separator: any of
// them in a name would break a log line or the page's layout.
inline bool IsControl(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp == 0x2028 || cp == 0x2029;
}

// The name without control characters and broken UTF-8, cut to at most max
// code points (never inside one).
inline std::string CapName(std::string_view s, size_t max) {
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < s.size() && kept < max;) {
    char32_t cp;
    const size_t len = DecodeUTF8(s, i, cp);
    if (len == 0) {
      ++i;
      continue;
    }
    if (!IsControl(cp)) {
      out.append(s.substr(i, len));
      ++kept;
    }
    i += len;
  }
  return out;
}

// A peer or device ID as logs show it: its last 8 characters, the whole text
// when shorter.
inline std::string shortPeer(std::string_view id) {
  return std::string(id.size() > 8 ? id.substr(id.size() - 8) : id);
}

}  // namespace velkaris::base
