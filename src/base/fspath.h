// Paths are UTF-8 strings inside the program. std::filesystem::path reads and
// writes a narrow string in the ANSI code page on Windows (so "é" became two
// characters there); these convert as UTF-8 everywhere.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velkaris::base {

inline std::filesystem::path PathFromUtf8(std::string_view s) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

inline std::string Utf8FromPath(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace velkaris::base
