// A WebSocket server for text messages, event driven. The library behind it is
// heavy to compile, so it stays in ws_server.cc.
//
// Threads: the server runs one network thread. The handlers are called on it, one
// at a time, and must return quickly. Send and Close may be called from any
// thread, handlers included; they never block.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace velkaris::signal {

using ConnID = uint64_t;

struct WsServerOptions {
  std::string listen = "127.0.0.1:8443";  // host:port; port 0 picks a free one
  std::string path = "/ws";               // the only path that upgrades
  std::string tlsCert;                    // PEM chain and key: both or neither
  std::string tlsKey;
  size_t maxMessage = 64 * 1024;  // a longer message closes the connection
  size_t maxConns = 10000;
  size_t maxConnsPerIP = 64;
  // TLS and the upgrade request must be done within this.
  std::chrono::milliseconds handshakeTimeout{10000};
  // Messages waiting to be written; a peer that lets more pile up is dropped.
  size_t maxQueued = 64;
};

struct WsHandlers {
  std::function<void(ConnID id, const std::string& remote)> opened;
  std::function<void(ConnID id, std::string message)> message;
  // Once per opened connection, however it ended.
  std::function<void(ConnID id)> closed;
};

class WsServer {
 public:
  struct Impl;
  ~WsServer();  // stops
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  // Binds and starts serving.
  static base::Result<std::unique_ptr<WsServer>> Listen(WsServerOptions options, WsHandlers handlers);

  uint16_t Port() const;
  // "ws://host:port/path" or "wss://...".
  std::string URL() const;

  // Queues one text frame; nothing happens for a connection that is gone.
  void Send(ConnID id, std::string text);
  // Closes with a closing handshake; `closed` follows.
  void Close(ConnID id);
  // Stops accepting and drops every connection without calling `closed`.
  void Stop();

 private:
  explicit WsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl;
};

}  // namespace velkaris::signal
