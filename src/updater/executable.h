// Whether a downloaded file can run here at all.
#pragma once

#include <string_view>

#include "base/error.h"

namespace velkaris::updater {

// Checks that `bytes` are an ELF program (an executable or position-independent
// executable, not an object file or a core dump) of this build's word size, byte
// order and machine. A validly signed release for another platform must never
// be put in place of the running program: it could not start again.
base::Status CheckExecutable(std::string_view bytes);

// The same check for a Windows program (PE32+): an image that is not a DLL,
// with an entry point, for this build's machine. CheckExecutable uses it on
// Windows; it is here on every platform so that it can be tested anywhere.
base::Status CheckWindowsExecutable(std::string_view bytes);

}  // namespace velkaris::updater
