/*
 * Rewrites paths into a common spelling with forward slashes and composed Unicode, and tests
 * whether a path or name suits syncing between Windows and other systems. The Unicode work goes
 * through forEachRun, which parts valid UTF-8 from stray bytes; the stray bytes are copied
 * unchanged, so a badly encoded name survives normalising and folding. Clean and Join first split
 * by the separators of the platform built for, while BaseName and the tests based on it accept
 * both slashes everywhere. No state is kept between calls, so they need no particular order.
 */
#include "pathutil/pathutil.h"

#include <utf8proc.h>

#include <cstdlib>
#include <vector>

namespace velkaris::pathutil {
namespace {

#ifdef _WIN32
constexpr char kSep = '\\';
bool isOSSep(char c) { return c == '\\' || c == '/'; }
#else
constexpr char kSep = '/';
bool isOSSep(char c) { return c == '/'; }
#endif

bool isAnySep(char c) { return c == '/' || c == '\\'; }

bool isASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Unlike std::toupper, these do not depend on the locale, and they leave bytes of 0x80 and above
// alone.
char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalASCIIFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiUpper(a[i]) != asciiUpper(b[i])) return false;
  }
  return true;
}

// Calls run(valid) for every maximal run of valid UTF-8 and bad(byte) for each
// byte that is not part of one.
template <class Run, class Bad>
void forEachRun(std::string_view s, Run run, Bad bad) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  size_t start = 0, i = 0;
  while (i < s.size()) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    utf8proc_int32_t cp;
    // Malformed or cut-off input gives a negative result. Only one byte is then skipped, so
    // decoding resumes right after it: 'a', 0xFF, 'b' gives run("a"), bad(0xFF), run("b").
    utf8proc_ssize_t n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n > 0) {
      i += static_cast<size_t>(n);
      continue;
    }
    // Two bad bytes in a row leave i equal to start, so run is never called with an empty string.
    if (i > start) run(s.substr(start, i - start));
    bad(s[i]);
    ++i;
    start = i;
  }
  if (i > start) run(s.substr(start, i - start));
}

void appendNFC(std::string& out, std::string_view run) {
  if (isASCII(run)) {
    out.append(run);
    return;
  }
  utf8proc_uint8_t* mapped = nullptr;
  // Composes, for example, 'e' followed by U+0301 into U+00E9. The length is passed explicitly, so
  // the run needs no terminator. The result is allocated by utf8proc and belongs to this function,
  // which frees it on both paths.
  utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(run.data()),
                   static_cast<utf8proc_ssize_t>(run.size()), &mapped,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) {
    // Only out of memory can get here for valid input; keeping the bytes beats
    // losing the name.
    out.append(run);
  } else {
    out.append(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n));
  }
  std::free(mapped);
}

// The full case folding of one code point; returns the number written.
utf8proc_ssize_t fullFold(utf8proc_int32_t c, utf8proc_int32_t (&buf)[8]) {
  utf8proc_int32_t boundclass = 0;
  return utf8proc_decompose_char(c, buf, 8, UTF8PROC_CASEFOLD, &boundclass);
}

// Simple folding is the full folding where that is one code point. Where the full
// folding expands (ß, ẞ, ᾈ), the simple one is the lower-case letter that expands
// the same way (ẞ to ß, ᾈ to ᾀ), or the letter itself (İ, ΐ).
utf8proc_int32_t simpleFoldCP(utf8proc_int32_t c) {
  if (c < 0x80) return asciiLower(static_cast<char>(c));
  utf8proc_int32_t full[8];
  utf8proc_ssize_t n = fullFold(c, full);
  if (n == 1) return full[0];
  if (n <= 0) return c;
  utf8proc_int32_t lower = utf8proc_tolower(c);
  // ß is its own lower case and stops here. ẞ expands to "ss", and so does its lower case ß, so
  // the result is ß. İ expands to two code points but its lower case i folds to one, so the length
  // test below keeps İ.
  if (lower == c) return c;
  utf8proc_int32_t other[8];
  utf8proc_ssize_t m = fullFold(lower, other);
  if (m != n) return c;
  for (utf8proc_ssize_t i = 0; i < n; ++i) {
    if (full[i] != other[i]) return c;
  }
  return lower;
}

template <class Map>
std::string mapCodePoints(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  forEachRun(
      s,
      [&](std::string_view run) {
        const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(run.data());
        size_t i = 0;
        while (i < run.size()) {
          utf8proc_int32_t cp;
          // n is positive here because forEachRun hands over only valid runs; otherwise the loop
          // would not advance.
          utf8proc_ssize_t n =
              utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(run.size() - i), &cp);
          i += static_cast<size_t>(n);
          utf8proc_uint8_t buf[4];
          utf8proc_ssize_t m = utf8proc_encode_char(map(cp), buf);
          out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
        }
      },
      [&](char b) { out.push_back(b); });
  return out;
}

// Works on the text alone and never asks the file system, so symbolic links are not considered.
// The elements are views into path and are copied only when the result is built.
std::string cleanWith(std::string_view path, bool (*isSep)(char), char sep) {
  const bool rooted = !path.empty() && isSep(path[0]);
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = i;
    while (j < path.size() && !isSep(path[j])) ++j;
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." removes the element before it unless that is itself a kept "..": "a/../../b"
      // becomes "../b". Under a root there is nothing above, so "/../b" becomes "/b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result;
  if (rooted) result.push_back(sep);
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result.push_back(sep);
    result.append(out[k]);
  }
  // Both "" and "a/.." end up here.
  if (result.empty()) result.push_back('.');
  return result;
}

bool isReservedBase(std::string_view name) {
  if (name.size() == 3) {
    for (std::string_view dev : {"CON", "PRN", "AUX", "NUL"}) {
      if (equalASCIIFold(name, dev)) return true;
    }
    return false;
  }
  if (name.size() >= 4 &&
      (equalASCIIFold(name.substr(0, 3), "COM") || equalASCIIFold(name.substr(0, 3), "LPT"))) {
    std::string_view rest = name.substr(3);
    // COM1 to COM9 are reserved but COM0 is not, and "COM10" fails both this test and the
    // superscript one.
    if (rest.size() == 1) return rest[0] >= '1' && rest[0] <= '9';
    // Windows counts the superscript digits one, two and three as digits here.
    return rest == "\u00b9" || rest == "\u00b2" || rest == "\u00b3";
  }
  return equalASCIIFold(name, "CONIN$") || equalASCIIFold(name, "CONOUT$");
}

}  // namespace

std::string NFC(std::string_view s) {
  if (isASCII(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  forEachRun(
      s, [&](std::string_view run) { appendNFC(out, run); }, [&](char b) { out.push_back(b); });
  return out;
}

// NFC copies stray bytes, so bad encoding alone does not make this false.
bool IsNFC(std::string_view s) { return isASCII(s) || NFC(s) == s; }

std::string Normalize(std::string_view path) {
  std::string s(path);
  for (char& c : s) {
    // Going byte by byte is enough, since every byte of a multi-byte UTF-8 character is 0x80 or
    // above and cannot be mistaken for a backslash.
    if (c == '\\') c = '/';
  }
  return NFC(s);
}

std::string Clean(std::string_view path) { return cleanWith(path, isOSSep, kSep); }

std::string Join(std::span<const std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back(kSep);
    joined.append(e);
    any = true;
  }
  // Nothing to join gives an empty string, where Clean would turn it into ".".
  if (!any) return "";
  return Normalize(Clean(joined));
}

std::string Join(std::initializer_list<std::string_view> elems) {
  return Join(std::span<const std::string_view>(elems.begin(), elems.size()));
}

std::string ToOS(std::string_view rel) {
  std::string s(rel);
  if (kSep != '/') {
    for (char& c : s) {
      if (c == '/') c = kSep;
    }
  }
  return s;
}

// Trailing separators are ignored, so "a/b/" gives "b", and a path of separators alone gives its
// first one. Otherwise the result is a view into path and must not outlive it.
std::string_view BaseName(std::string_view path) {
  if (path.empty()) return ".";
  size_t end = path.size();
  while (end > 0 && isAnySep(path[end - 1])) --end;
  if (end == 0) return path.substr(0, 1);
  size_t start = end;
  while (start > 0 && !isAnySep(path[start - 1])) --start;
  return path.substr(start, end - start);
}

bool IsReservedName(std::string_view element) {
  // Windows resolves a device name followed by an extension or by spaces to the
  // device on some versions and not on others; a peer may run any of them.
  std::string_view base = element;
  // The first dot or colon ends the device name, so "nul.tar.gz" is tested as "nul". Spaces are
  // trimmed after the cut, which makes "con .txt" count as "con".
  size_t cut = base.find_first_of(".:");
  if (cut != std::string_view::npos) base = base.substr(0, cut);
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  return isReservedBase(base);
}

bool IsSyncable(std::string_view path) {
  if (path.empty()) return false;
  if (path.find('\0') != std::string_view::npos) return false;
  // Running up to and including path.size() yields an empty last element for a trailing slash, so
  // "a/" is refused just like "/a" and "a//b". The dot test also refuses "." and "..".
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem[0] == '.') return false;
    i = j + 1;
  }
  // The same path as a Windows device would see it: both separators count.
  if (path[0] == '\\') return false;
  // On Windows a colon marks a drive, as in "C:x", or a named stream of a file.
  if (path.find(':') != std::string_view::npos) return false;
  // Counts how deep the path is below its start, so that backslashes cannot lead above it:
  // "a\..\..\b" goes to 1, back to 0, and is refused at the second "..".
  int depth = 0;
  for (size_t i = 0; i <= path.size();) {
    size_t j = i;
    while (j < path.size() && !isAnySep(path[j])) ++j;
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (IsReservedName(elem)) return false;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (depth == 0) return false;
      --depth;
    } else {
      ++depth;
    }
  }
  return true;
}

bool IsConflictFile(std::string_view path) {
  return BaseName(path).find(kConflictMarker) != std::string_view::npos;
}

// An empty path counts as hidden, because BaseName gives "." for it.
bool IsHidden(std::string_view path) { return BaseName(path).starts_with('.'); }

bool IsJunk(std::string_view name) {
  // Expects a bare name, since the whole string is compared. Letters beyond ASCII are lowered too,
  // so "desktop.ini" written with the Kelvin sign for its k also matches.
  std::string lower = mapCodePoints(name, [](utf8proc_int32_t c) {
    return c < 0x80 ? static_cast<utf8proc_int32_t>(asciiLower(static_cast<char>(c)))
                    : utf8proc_tolower(c);
  });
  for (std::string_view junk : {".ds_store", "thumbs.db", "desktop.ini", ".localized"}) {
    if (lower == junk) return true;
  }
  return name.starts_with("._");
}

std::string SimpleFold(std::string_view s) { return mapCodePoints(s, simpleFoldCP); }

// Folds case but does not normalise, so a composed é and an e with a combining accent differ
// unless the caller ran NFC first. "ß" equals "ẞ" but not "ss".
bool EqualFold(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return SimpleFold(a) == SimpleFold(b);
}

}  // namespace velkaris::pathutil
