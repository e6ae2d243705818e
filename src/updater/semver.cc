/*
 * Parses version text strictly into a SemVer and orders two of them by precedence. ParseSemVer
 * cuts off the build and pre-release parts, then checks each piece with the helpers above it, so
 * text that breaks a rule gives nullopt and never a partial value. ComparePrecedence relies on
 * that checking: it expects identifiers that are not empty and numeric ones without leading zeros.
 */
#include "updater/semver.h"

#include <limits>

namespace velkaris::updater {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool allDigits(std::string_view s) {
  for (char c : s)
    if (!isDigit(c)) return false;
  return true;
}

std::optional<uint64_t> parseNumber(std::string_view s) {
  // A lone "0" passes, "01" does not.
  if (s.empty() || !allDigits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps: 18446744073709551615 is accepted, and the same
    // text ending in 6 is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    // Empty pieces are kept, and empty text gives one empty piece. That is how validIdentifiers
    // gets to refuse "1.2.3-" and "1.2.3-a..b".
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

bool validIdentifiers(const std::vector<std::string_view>& ids, bool numericNoLeadingZero) {
  for (auto id : ids) {
    if (id.empty()) return false;
    for (char c : id)
      if (!isIdentChar(c)) return false;
    if (numericNoLeadingZero && allDigits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

// Numeric identifiers compare as numbers and below alphanumeric ones; a numeric
// text too long for any integer type still compares right by length first.
int compareIdentifier(std::string_view a, std::string_view b) {
  bool an = allDigits(a), bn = allDigits(b);
  if (an && bn) {
    // Without leading zeros the longer number is the larger: "9" is below "10", although plain
    // text order says otherwise.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
  }
  if (an) return -1;
  if (bn) return 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

std::optional<SemVer> ParseSemVer(std::string_view text) {
  std::string_view core = text, pre, build;
  bool hasPre = false, hasBuild = false;
  // The build part goes first because it may hold a dash: "1.0.0+a-b" has build "a-b" and no
  // pre-release.
  if (size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    hasBuild = true;
  }
  if (size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    hasPre = true;
  }
  auto nums = split(core, '.');
  if (nums.size() != 3) return std::nullopt;
  auto major = parseNumber(nums[0]), minor = parseNumber(nums[1]), patch = parseNumber(nums[2]);
  if (!major || !minor || !patch) return std::nullopt;
  SemVer v{*major, *minor, *patch, {}, {}};
  if (hasPre) {
    auto ids = split(pre, '.');
    if (!validIdentifiers(ids, true)) return std::nullopt;
    for (auto id : ids) v.Pre.emplace_back(id);
  }
  if (hasBuild) {
    if (!validIdentifiers(split(build, '.'), false)) return std::nullopt;
    v.Build = std::string(build);
  }
  return v;
}

int ComparePrecedence(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.Major, b.Major}, {a.Minor, b.Minor}, {a.Patch, b.Patch}})
    if (x != y) return x < y ? -1 : 1;
  // A pre-release ranks below the release it leads up to.
  if (a.Pre.empty() || b.Pre.empty()) return a.Pre.empty() == b.Pre.empty() ? 0 : a.Pre.empty() ? 1 : -1;
  for (size_t i = 0; i < a.Pre.size() && i < b.Pre.size(); i++)
    if (int c = compareIdentifier(a.Pre[i], b.Pre[i])) return c;
  if (a.Pre.size() == b.Pre.size()) return 0;
  // With all shared identifiers equal, the longer list ranks higher: 1.0.0-alpha is below
  // 1.0.0-alpha.1.
  return a.Pre.size() < b.Pre.size() ? -1 : 1;
}

}  // namespace velkaris::updater
