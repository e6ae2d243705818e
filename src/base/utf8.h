// UTF-8 decoding with the rules every device's decoder applies, so text judged
// broken here is judged broken, byte for byte, on the other side too.
#pragma once

#include <cstddef>
#include <string_view>

namespace velkaris::base {

// The length (1 to 4) of the valid UTF-8 sequence that starts at s[i], with its
// code point in cp; 0 when the bytes there are not one: a stray continuation
// byte, a truncated sequence, an overlong form, a surrogate or a code point above
// U+10FFFF. A caller that then steps over a single byte treats every byte of a
// broken sequence on its own. Requires i < s.size().
inline size_t DecodeUTF8(std::string_view s, size_t i, char32_t& cp) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char b0 = at(0);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the range allowed for the second byte
  char32_t v;
  if (b0 < 0xC2) {
    return 0;  // continuation byte, or the lead of an overlong two-byte form
  } else if (b0 < 0xE0) {
    len = 2, v = b0 & 0x1F;
  } else if (b0 < 0xF0) {
    len = 3, v = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;       // overlong
    else if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 < 0xF5) {
    len = 4, v = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;       // overlong
    else if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  const unsigned char b1 = at(1);
  if (b1 < lo || b1 > hi) return 0;
  v = v << 6 | (b1 & 0x3F);
  for (size_t k = 2; k < len; k++) {
    const unsigned char b = at(k);
    if ((b & 0xC0) != 0x80) return 0;
    v = v << 6 | (b & 0x3F);
  }
  cp = v;
  return len;
}

inline size_t UTF8Len(std::string_view s, size_t i) {
  char32_t cp;
  return DecodeUTF8(s, i, cp);
}

}  // namespace velkaris::base
