// Setting the process's environment where POSIX setenv/unsetenv are missing
// (msvcrt has _putenv_s, and an empty value removes the name there).
#pragma once

#include <cstdlib>
#include <string>

namespace velkaris::base {

inline void SetEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
  // msvcrt cannot hold an empty value: "" leaves the name unset.
  (void)::_putenv_s(name.c_str(), value.c_str());
#else
  (void)::setenv(name.c_str(), value.c_str(), 1);
#endif
}

inline void UnsetEnv(const std::string& name) {
#ifdef _WIN32
  (void)::_putenv_s(name.c_str(), "");
#else
  (void)::unsetenv(name.c_str());
#endif
}

}  // namespace velkaris::base
