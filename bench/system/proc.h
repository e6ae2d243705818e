// What the system benchmarks read of the program processes they start.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "system/device.h"

namespace velkaris::systest {

// kB of one /proc/PID/status field, 0 when the process is gone.
inline long StatusKb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  return 0;
}

// The child running with this device's home (the harness keeps its pid private).
inline pid_t PidOf(const Device& d) {
  const std::string want = std::string("HOME=") + d.Home().string();
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string n = e.path().filename().string();
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "environ", std::ios::binary);
    std::string var;
    while (std::getline(in, var, '\0'))
      if (var == want) return static_cast<pid_t>(std::stol(n));
  }
  return -1;
}

// Synced files under `dir`, hidden ones left out.
inline size_t CountFiles(const std::filesystem::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && it->path().string().find("/.velkaris") == std::string::npos) n++;
  }
  return n;
}

}  // namespace velkaris::systest
