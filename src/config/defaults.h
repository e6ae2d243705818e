// Addresses of the servers this program talks to out of the box. Kept in one
// place so that a deployment changes them here and nowhere else.
#pragma once

namespace velkaris::config {

// The signaling server used when the configuration names none.
inline constexpr char kDefaultSignalingURL[] = "wss://signal.velkaris.net/ws";

// The update server's base when no signaling URL is configured: the default
// signaling host under https, without a path.
inline constexpr char kDefaultUpdateBase[] = "https://signal.velkaris.net";

// A signaling server that no longer runs. A configured URL naming it anywhere is
// read as empty, so the default server is used instead.
inline constexpr char kRetiredSignalingHost[] = "signal.morrastavine.net";

}  // namespace velkaris::config
