// Where the user's files live and what the machine is called.
#pragma once

#include <string>

#include "base/error.h"

namespace velkaris::platform {

// The user's home directory: $HOME, else the password database's entry; empty
// when neither names one.
std::string HomeDir();

// The machine's host name as the kernel reports it.
base::Result<std::string> HostName();

}  // namespace velkaris::platform
