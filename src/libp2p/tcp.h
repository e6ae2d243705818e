// Transports carry raw byte streams that the host then secures and multiplexes.
// TCP is the one here; others plug in through the same interface.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "libp2p/io.h"
#include "libp2p/multiaddr.h"

namespace velkaris::libp2p {

struct RawConn {
  std::unique_ptr<ByteStream> stream;
  Multiaddr local;
  Multiaddr remote;
  // Relayed: the connection over it carries only what a relay's limits allow.
  bool limited = false;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual bool CanDial(const Multiaddr& addr) const = 0;
  virtual bool CanListen(const Multiaddr& addr) const = 0;
  // Connects; cancelling the awaiting operation aborts the attempt.
  virtual Task<RawConn> Dial(const Multiaddr& addr) = 0;
  // The same from a port of its own, never one shared with a listener.
  virtual Task<RawConn> DialFromAnyPort(const Multiaddr& addr) { return Dial(addr); }
  // Binds and starts accepting on the io thread; returns the bound address (a
  // port 0 replaced by the real one). Each accepted connection goes to onAccept.
  virtual base::Result<Multiaddr> Listen(const Multiaddr& addr,
                                         std::function<void(RawConn)> onAccept) = 0;
  // Stops every listener. Connections already handed out are not touched.
  virtual void Close() = 0;
};

std::unique_ptr<Transport> NewTcpTransport(const Executor& ex);

}  // namespace velkaris::libp2p
