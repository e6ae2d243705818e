// Semantic Versioning 2.0.0: strict parsing and precedence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkaris::updater {

struct SemVer {
  uint64_t Major = 0, Minor = 0, Patch = 0;
  std::vector<std::string> Pre;  // dot-separated pre-release identifiers
  std::string Build;             // kept for display; no part in precedence
};

// MAJOR.MINOR.PATCH[-pre][+build], nothing around it: no "v", no leading zeros
// in numbers, no empty identifier. Anything else is nullopt.
std::optional<SemVer> ParseSemVer(std::string_view text);

// <0, 0 or >0 as `a` has lower, equal or higher precedence than `b`.
int ComparePrecedence(const SemVer& a, const SemVer& b);

}  // namespace velkaris::updater
