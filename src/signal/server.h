// The signaling server: remembers each registered device (peer ID, addresses,
// public folder IDs) while its connection lives, and sends every connection a
// "peers" list of the devices elsewhere that share at least one public folder ID
// with one of its own devices, whenever that list changes. It never sees share
// keys: public folder IDs are one-way.
//
// Devices are forgotten when their connection closes or stays silent past the
// idle limit. One connection cannot exhaust the server: messages are bounded in
// size, rate and content, devices per connection and in all are capped.
//
// Threads: the public operations may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "signal/ws_server.h"

namespace velkaris::signal {

struct ServerOptions {
  WsServerOptions ws;
  // A connection that sends nothing for this long has missed its heartbeats.
  std::chrono::milliseconds idleTimeout{45000};
  std::chrono::milliseconds sweepInterval{1000};
  // A non-empty list is sent again this often, so that a failed dial is retried.
  std::chrono::milliseconds resendInterval{60000};
  size_t maxDevicesPerConn = 4;
  size_t maxDevices = 100000;
  size_t maxFolderIDs = 1024;
  size_t maxAddrs = 64;
  size_t maxTextLength = 512;  // of one address, peer ID or folder ID
  double registrationsPerSecond = 2;
  double registrationBurst = 10;
  double messagesPerSecond = 10;
  double messageBurst = 40;
  // Dropped messages within ten seconds after which the connection is closed.
  size_t floodLimit = 200;
};

class Server {
 public:
  struct Impl;
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  static base::Result<std::unique_ptr<Server>> Start(ServerOptions options);

  std::string URL() const;
  uint16_t Port() const;
  size_t Devices() const;
  void Stop();

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl;
};

}  // namespace velkaris::signal
