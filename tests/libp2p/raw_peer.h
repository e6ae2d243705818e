// A hostile peer of our own for flood tests: it dials over TCP, runs the real
// multistream and Noise handshakes, and then speaks Yamux by hand, so it can do
// what no well-behaved stack does: open thousands of streams at once, propose a
// protocol and send part of a request, and never grant the host any window (it
// reads what arrives and gives nothing back). It answers pings, so the host's
// keep-alive does not end the connection, and resets every stream the host
// opens to it. Everything runs on one thread of its own, so a hundred of them
// add one thread each to the process being measured.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "libp2p/bytes.h"
#include "libp2p/crypto.h"
#include "libp2p/multiaddr.h"
#include "libp2p/peer_id.h"

namespace velkaris::libp2p::testing {

class RawPeer {
 public:
  // A fresh identity, or the one from `seed` (32 bytes).
  RawPeer();
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  const PeerId& ID() const { return self; }
  std::string IDText() const { return self.ToString(); }

  // Dials `addr`, checks the host is `target`, and starts reading.
  base::Status Connect(const Multiaddr& addr, const PeerId& target);
  // Opens a stream and sends, in one write, its SYN, the multistream header, the
  // proposal of `protocol` and `payload`. Returns the stream's ID.
  uint32_t Open(std::string_view protocol, ByteView payload);
  // Opens `n` streams with a SYN and nothing else.
  void OpenBare(int n);
  // Ends the connection.
  void Close();

  struct Stats {
    size_t resets = 0;    // streams the host reset
    size_t acks = 0;      // streams the host accepted
    size_t received = 0;  // data bytes the host sent, on every stream
    bool closed = false;  // the connection ended
  };
  Stats Counts() const;
  bool WasReset(uint32_t id) const;

  struct Impl;

 private:
  KeyPair key;
  PeerId self;
  std::unique_ptr<Impl> impl;
};

}  // namespace velkaris::libp2p::testing
