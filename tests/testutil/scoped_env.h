// Sets an environment variable for the life of the object and restores the old
// value (or its absence) afterwards. Tests only: not safe while other threads
// read the environment.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "base/env.h"

namespace velkaris::testutil {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name(std::move(name)) {
    if (const char* v = std::getenv(this->name.c_str())) old = v;
    base::SetEnv(this->name, value);
  }
  ~ScopedEnv() {
    if (old) base::SetEnv(name, *old);
    else base::UnsetEnv(name);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name;
  std::optional<std::string> old;
};

}  // namespace velkaris::testutil
