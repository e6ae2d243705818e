// A small WebSocket client for text messages. The library behind it is heavy to
// compile, so it stays in ws_client.cc and nothing of it shows here.
//
// Threads: one thread may block in ReadText while others call WriteText (callers
// serialise their writes) and Close. Close may be called from any thread, any
// number of times, and makes a pending ReadText return an error.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace velkaris::discovery {

class WsConn {
 public:
  virtual ~WsConn() = default;
  // The next whole text message; an error once the connection is closed or broken.
  virtual base::Result<std::string> ReadText() = 0;
  // Writes one text frame. A write that cannot finish in time closes the
  // connection and fails with DeadlineExceeded.
  virtual base::Status WriteText(std::string_view text) = 0;
  virtual void Close() = 0;
};

// Where a ws:// or wss:// URL points. Parsing fails for any other scheme, a missing
// host or a port that is not a number between 1 and 65535.
struct WsURL {
  bool tls = false;
  std::string host;  // without brackets for IPv6
  uint16_t port = 0;
  std::string target;  // path and query, "/" at least
};
base::Result<WsURL> ParseWsURL(std::string_view url);

// The proxy for a WebSocket URL as the environment names it: https_proxy for
// wss, http_proxy for ws (lower case first, then upper case), unless no_proxy
// matches the host. Loopback hosts never go through a proxy. None: dial directly.
struct ProxyTarget {
  std::string host;
  uint16_t port = 0;
  std::string authorization;  // "Basic ..." when the proxy URL carries a user
};
base::Result<std::optional<ProxyTarget>> ProxyFromEnvironment(const WsURL& url);

struct WsDialOptions {
  // The opening handshake (TCP, proxy tunnel, TLS and upgrade) must end within this.
  std::chrono::milliseconds handshakeTimeout{45000};
  // A write still unfinished after this breaks the connection: a server that
  // stops reading must not keep a writer (and the lock it holds) forever.
  std::chrono::milliseconds writeTimeout{15000};
  // Largest message read; longer ones break the connection.
  size_t maxMessage = 1 << 20;
  // Extra PEM certificates trusted besides the system's store (tests).
  std::string extraTrustFile;
};

// Opens a WebSocket connection. wss:// verifies the server's certificate chain and
// host name against the system's trust store. Ends early with ctx.
base::Result<std::unique_ptr<WsConn>> DialWebSocket(const base::Context& ctx, std::string_view url,
                                                    const WsDialOptions& options = {});

}  // namespace velkaris::discovery
