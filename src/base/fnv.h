// FNV-1a, 64 bits: a quick digest for lookups in memory. Not for anything a
// peer could gain by colliding on purpose; callers check what a match finds.
#pragma once

#include <cstdint>
#include <string_view>

namespace velkaris::base {

inline constexpr uint64_t kFnvOffset = 14695981039346656037ull;
inline constexpr uint64_t kFnvPrime = 1099511628211ull;

// Continues the digest h over bytes.
inline uint64_t Fnv1a(std::string_view bytes, uint64_t h = kFnvOffset) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}

}  // namespace velkaris::base
