// Turns for the stream handlers that run on threads of their own: a protocol may
// limit how many of its handlers run at once, over all peers and per peer
// (ProtocolLimits::handlers, handlersPerPeer). A stream past a limit waits for a
// turn on the io thread, holding no thread, in the order streams came, except
// that a freed turn goes to the waiting peer that runs the fewest handlers of
// the protocol: one peer's backlog does not keep another peer waiting behind it.
// A stream that gets no turn within its wait is refused (the caller resets it).
//
// Internal to src/libp2p. Acquire runs on the io thread; a Turn may be dropped on
// any thread (its release is posted to the io thread) and may outlive the host.
#pragma once

#include <memory>
#include <string>

#include "libp2p/io.h"
#include "libp2p/peer_id.h"
#include "libp2p/rcmgr.h"

namespace velkaris::libp2p {

class HandlerSlots {
 public:
  // Held by a running handler; empty when no limit applied or none was granted.
  // Copies share the turn: it is given back when the last goes.
  class Turn {
   public:
    explicit operator bool() const { return st != nullptr; }

   private:
    friend class HandlerSlots;
    struct State;
    std::shared_ptr<State> st;
  };

  explicit HandlerSlots(const Executor& ex);
  ~HandlerSlots();

  // Whether the limits ask for turns at all.
  static bool Limited(const ProtocolLimits& l) { return l.handlers != kUnlimited || l.handlersPerPeer != kUnlimited; }
  // A turn for one handler of `protocol` for `peer` within `l`, or an empty Turn
  // when none came within l.handlerWait (counted in Refused()).
  Task<Turn> Acquire(std::string protocol, PeerId peer, ProtocolLimits l);
  // io thread only
  int64_t Running(const std::string& protocol) const;
  int64_t Waiting(const std::string& protocol) const;
  uint64_t Refused() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> sh;
};

}  // namespace velkaris::libp2p
