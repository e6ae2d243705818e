// The program's version, fixed at build time. Shown in the log banner and the
// window, and compared by the update check.
#pragma once

namespace velkaris::base {

inline constexpr char Version[] = "0.19.0";

}  // namespace velkaris::base
