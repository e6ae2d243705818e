// Sets an environment variable for the life of the object and restores the old
// value (or its absence) afterwards. Tests only: not safe while other threads
// read the environment.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace velkaris::testutil {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name(std::move(name)) {
    if (const char* v = std::getenv(this->name.c_str())) old = v;
    ::setenv(this->name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name;
  std::optional<std::string> old;
};

}  // namespace velkaris::testutil
