/*
 * Checks how HandlerSlots shares out turns under a total limit and a limit per peer. A harness
 * spawns one coroutine for each request on an io_context that only the test drives, so every step
 * has settled before the next is taken. A granted turn keeps its slot for as long as a copy of it
 * is held, and dropping it lets a waiter in. One table of cases covers who gets a turn and in what
 * order; a second test covers a waiter whose time runs out.
 */
#include "libp2p/handler_slots.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace velkaris::libp2p {
namespace {

using namespace std::chrono_literals;

PeerId peerOf(uint8_t seed) {
  uint8_t s[32] = {};
  s[0] = seed;
  return PeerId::FromPublicKey(KeyPair::FromSeed(ByteView(s, 32))->Public());
}

const PeerId kA = peerOf(1), kB = peerOf(2);
constexpr char kProto[] = "/test/slow/1.0.0";

// The 60 s default far outlasts a test, so a waiter stays queued unless the test passes a short
// wait.
ProtocolLimits limits(int64_t total, int64_t perPeer, std::chrono::milliseconds wait = 60s) {
  ProtocolLimits l;
  l.handlers = total;
  l.handlersPerPeer = perPeer;
  l.handlerWait = wait;
  return l;
}

// Handlers asking for turns on one io_context driven by the test.
struct Harness {
  asio::io_context io;
  HandlerSlots slots{io.get_executor()};
  std::map<std::string, HandlerSlots::Turn> running;
  std::vector<std::string> granted;  // in the order turns came
  std::vector<std::string> refused;

  static Task<void> ask(Harness* h, std::string name, PeerId peer, ProtocolLimits l) {
    HandlerSlots::Turn t = co_await h->slots.Acquire(kProto, peer, l);
    if (t) {
      h->granted.push_back(name);
      // This copy keeps the slot taken; the coroutine's own `t` goes when it returns.
      h->running[name] = t;
    } else {
      h->refused.push_back(name);
    }
  }
  void Ask(const std::string& name, const PeerId& peer, const ProtocolLimits& l) {
    asio::co_spawn(io, ask(this, name, peer, l), asio::detached);
    settle();
  }
  void Finish(const std::string& name) {
    running.erase(name);
    settle();
  }
  void settle() {
    // poll() leaves the context stopped once it is out of work, and a stopped context runs nothing
    // until restarted.
    io.restart();
    io.poll();
  }
};

TEST(HandlerSlots, TurnsFollowTheLimitsAndGoToTheLeastServedPeerFirst) {
  struct Case {
    const char* name;
    ProtocolLimits l;
    std::vector<std::pair<std::string, PeerId>> asks;  // in order
    std::vector<std::string> finish;                  // then these end, in order
    std::vector<std::string> want;                    // turns in the order given
  };
  // In the third case a1 and a2 take both slots while a3 and b1 wait. When a1 ends, kA still runs
  // one and kB none, so b1 goes ahead of a3.
  const Case cases[] = {
      {"a peer past its own limit waits, another does not", limits(kUnlimited, 1),
       {{"a1", kA}, {"a2", kA}, {"b1", kB}}, {}, {"a1", "b1"}},
      {"past the total every peer waits, in turn as handlers end", limits(2, kUnlimited),
       {{"a1", kA}, {"b1", kB}, {"a2", kA}, {"b2", kB}}, {"a1"}, {"a1", "b1", "a2"}},
      {"a freed turn goes to the peer running the fewest, not the first to ask", limits(2, 2),
       {{"a1", kA}, {"a2", kA}, {"a3", kA}, {"b1", kB}}, {"a1"}, {"a1", "a2", "b1"}},
      {"a handler ending frees a turn for its own peer only", limits(kUnlimited, 1),
       {{"a1", kA}, {"a2", kA}, {"b1", kB}, {"b2", kB}}, {"b1"}, {"a1", "b1", "b2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (const auto& [name, peer] : c.asks) h.Ask(name, peer, c.l);
    for (const auto& name : c.finish) h.Finish(name);
    EXPECT_EQ(h.granted, c.want);
    EXPECT_TRUE(h.refused.empty());
    EXPECT_EQ(h.slots.Running(kProto), static_cast<int64_t>(h.running.size()));
    EXPECT_EQ(h.slots.Waiting(kProto), static_cast<int64_t>(c.asks.size() - c.want.size()));
  }
}

TEST(HandlerSlots, AWaiterGivenNoTurnInTimeIsRefusedAndLeavesTheQueue) {
  Harness h;
  h.Ask("a1", kA, limits(1, 1, 20ms));
  h.Ask("a2", kA, limits(1, 1, 20ms));
  // runs until the waiter's time is up
  while (h.refused.empty() && h.io.run_one_for(5s) > 0) {
  }
  EXPECT_EQ(h.refused, std::vector<std::string>{"a2"});
  EXPECT_EQ(h.slots.Refused(), 1u);
  EXPECT_EQ(h.slots.Waiting(kProto), 0);
  // every turn comes back
  h.Finish("a1");
  // Had a2 stayed queued, it would have taken the turn a1 gave back, and this would be 1.
  EXPECT_EQ(h.slots.Running(kProto), 0);
  h.Ask("b1", kB, limits(1, 1, 20ms));
  EXPECT_EQ(h.granted, (std::vector<std::string>{"a1", "b1"}));
}

}  // namespace
}  // namespace velkaris::libp2p
