// Circuit relay v2 on the host's network thread: the service that relays for
// others (hop) and the client that reserves, dials through relays and accepts
// the relayed connections they bring (stop). Internal to src/libp2p: the host
// implements HostNet for it and hands it the streams of both protocols.
//
// Reserve:  client -> relay  hop  RESERVE
//           relay  -> client hop  STATUS OK, reservation (expire, addrs, voucher), limit
// Connect:  A -> relay hop  CONNECT peer{B}
//           relay -> B stop CONNECT peer{A}, limit;  B -> relay stop STATUS OK
//           relay -> A hop  STATUS OK, limit
//           then both streams carry A's and B's bytes; A is the Noise initiator
//           and Yamux client of the connection that runs over them.
// Every message is length-prefixed and at most 4096 bytes; a stream that
// sends a bad one gets a MALFORMED_MESSAGE status and a reset.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "libp2p/addrbook.h"
#include "libp2p/host.h"
#include "libp2p/io.h"
#include "libp2p/muxer.h"
#include "libp2p/relay/limits.h"
#include "libp2p/relay/message.h"
#include "libp2p/tcp.h"

namespace velkaris::libp2p::relay {

// An opened stream: read through `rd`, which may hold bytes that came with the
// protocol negotiation; write and close through `ms`.
struct NetStream {
  ConnInfo conn;
  std::shared_ptr<MuxedStream> ms;
  std::unique_ptr<BufferedStream> rd;
};

class HostNet {
 public:
  virtual ~HostNet() = default;
  virtual Executor Ex() = 0;
  virtual const KeyPair& Identity() const = 0;
  virtual PeerId Self() const = 0;
  virtual PeerStore& Peers() = 0;
  virtual AddrBook& Book() = 0;
  // A stream for `protocol` over a direct (not relayed) connection; connects
  // first when there is none and `dial` says so, otherwise fails with NotFound.
  virtual Task<NetStream> OpenDirect(PeerId peer, std::string protocol, bool dial) = 0;
  // Secures and multiplexes a relayed byte stream into a limited connection.
  // As responder, the peer must prove to be `expected`.
  virtual Task<void> UpgradeRelayed(RawConn raw, bool initiator, PeerId expected) = 0;
};

// A relayed stream as a byte stream for the upgrade: reads go through the
// stream's buffer, closing resets it.
std::unique_ptr<ByteStream> CircuitByteStream(NetStream s);

class Service {
 public:
  Service(HostNet& net, Limits limits);
  ~Service();
  Task<void> HandleHop(NetStream s);
  // The peer has no direct connection left: its reservation ends.
  void PeerGone(const PeerId& peer);
  size_t Reservations();
  size_t Circuits() const;
  struct State;

 private:
  std::shared_ptr<State> state;
};

struct Reserved {
  PeerId relay;
  std::chrono::system_clock::time_point expire;
  Limit limit;
  // Ours to advertise: "<relay addr>/p2p/<relay>/p2p-circuit".
  std::vector<Multiaddr> addrs;
};

class Client {
 public:
  explicit Client(HostNet& net);
  Task<Reserved> Reserve(PeerId relay);
  // `addr` is "<relay addr>/p2p/<relay>/p2p-circuit" (the target's part removed).
  Task<RawConn> Dial(Multiaddr addr, PeerId target);
  Task<void> HandleStop(NetStream s);

 private:
  HostNet& net;
  int inbound = 0;  // relayed connections being set up from stop streams
};

}  // namespace velkaris::libp2p::relay
