// Circuit relay v2 against js-libp2p (@libp2p/circuit-relay-v2): reservations on
// js's relay and ours, and circuits through either relay with either side
// dialling, ours and js's as initiator and as target; js's relay cutting a
// circuit at its data limit. Every peer runs on loopback inside the test's
// private network namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "base/context.h"
#include "js_peer.h"
#include "libp2p/host.h"
#include "testutil/testutil.h"

namespace velkaris::interop {
namespace {

using namespace std::chrono_literals;
using libp2p::Host;
using libp2p::Multiaddr;
using libp2p::PeerId;
// Our targets register this protocol so that a stream which wrongly gets through a circuit is
// noticed.
constexpr char kEcho[] = "/velkaris-test/echo/1.0.0";

// The time starts running at this call, and one context shared by several steps limits them all
// together.
base::Context timeout(base::Duration d = 30s) {
  return base::Context::WithTimeout(base::Context::Background(), d);
}

std::unique_ptr<Host> ourHost(bool relayService) {
  libp2p::HostOptions o;
  // Port 0 lets the system pick a free port, so several hosts can listen on loopback at once.
  o.listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  o.relay.service = relayService;
  auto h = libp2p::NewHost(std::move(o));
  EXPECT_TRUE(h) << (h ? "" : h.error().Text());
  return h ? std::move(*h) : nullptr;
}

// One end of a test: our host or a js peer.
struct End {
  // Exactly one of the two pointers is set. The methods look at `ours` first and otherwise use
  // `js` without a check, so an End must be filled before it is asked for anything.
  std::unique_ptr<Host> ours;
  std::unique_ptr<JsPeer> js;
  PeerId Id() const { return ours ? ours->ID() : js->Id(); }
  Multiaddr Addr() const {
    return (ours ? ours->ListenAddrs().front() : js->Addrs().front()).WithPeerId(Id());
  }
};

// Gives the relay's address, its ID and /p2p-circuit, without the target. A js initiator needs the
// target's ID appended; our Connect takes it as a separate argument.
Multiaddr circuitOf(const End& relay) { return relay.Addr().Encapsulate(*Multiaddr::Parse("/p2p-circuit")); }

bool jsListsCircuit(JsPeer& js) {
  auto r = js.Command("addrs", Json::object());
  // A failed command counts as "not yet", so a polling caller simply tries again.
  if (!r) return false;
  for (const auto& a : (*r)["addrs"])
    if (a.get<std::string>().find("/p2p-circuit") != std::string::npos) return true;
  return false;
}

bool limitedOnly(Host& h, const PeerId& p) {
  auto conns = h.ConnsToPeer(p);
  // all_of is true for an empty list, so the first test is needed to keep "not connected" from
  // passing as "limited only". A single direct connection makes the result false.
  return !conns.empty() && std::all_of(conns.begin(), conns.end(), [](const auto& c) { return c.limited; });
}

TEST(RelayInterop, ReservationOnJsRelayCarriesItsTerms) {
  auto relay = JsPeer::Start({"--relay-server"});
  ASSERT_TRUE(relay) << relay.error().Text();
  auto b = ourHost(false);
  auto ctx = timeout();
  auto res = b->Reserve(ctx, (*relay)->Id(), (*relay)->Addrs());
  ASSERT_TRUE(res) << res.error().Text() << "\n" << (*relay)->Log();
  EXPECT_GT(res->expire, std::chrono::system_clock::now() + 30min);
  // js writes its 2 minutes as milliseconds into a field of seconds (and reads
  // it back the same way); we take the number as it comes
  EXPECT_EQ(res->limitDuration, 120000u);
  // That is 131072 bytes.
  EXPECT_EQ(res->limitData, 128u * 1024);
  ASSERT_FALSE(res->addrs.empty());
  for (const auto& a : res->addrs) {
    EXPECT_TRUE(a.Has(libp2p::Proto::P2pCircuit)) << a.ToString();
    // Cutting the address at /p2p-circuit must leave the relay's own address, ending in the
    // relay's ID.
    EXPECT_EQ(a.Decapsulate(libp2p::Proto::P2pCircuit).GetPeerId(), (*relay)->Id()) << a.ToString();
  }
  // renewing is accepted too
  auto again = b->Reserve(ctx, (*relay)->Id(), {});
  EXPECT_TRUE(again) << again.error().Text();
}

// Each case builds its own relay, target and initiator, and they are gone before the next one
// starts, so the counts of 1 below are not disturbed by earlier cases.
TEST(RelayInterop, CircuitsThroughEitherRelayWithEitherSideDialling) {
  struct Case {
    const char* name;
    bool jsRelay, jsTarget, jsInitiator;
  };
  const Case cases[] = {
      {"js relay: ours to ours", true, false, false},
      {"js relay: js to ours", true, false, true},
      {"our relay: ours to js", false, true, false},
      {"our relay: js to ours", false, false, true},
      {"our relay: js to js", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the target, whose handler holds a reference to it, so it outlives that host.
    // It is atomic because the handler may run on another thread.
    std::atomic<int> echoCalls{0};
    End relay;
    if (c.jsRelay) {
      auto j = JsPeer::Start({"--relay-server"});
      ASSERT_TRUE(j) << j.error().Text();
      relay.js = std::move(*j);
    } else {
      relay.ours = ourHost(true);
    }
    End target;
    if (c.jsTarget) {
      auto j = JsPeer::Start({"--relay-client", "--listen-relay", relay.Addr().ToString()});
      ASSERT_TRUE(j) << j.error().Text();
      target.js = std::move(*j);
      // The js target reserves its slot by itself. Its circuit address appears once that has
      // worked, and dialling through the relay before then would fail.
      ASSERT_TRUE(testutil::WaitFor([&] { return jsListsCircuit(*target.js); }, 30s)) << target.js->Log();
      if (relay.ours) {
        EXPECT_EQ(relay.ours->GetRelayStats().reservations, 1u);
      }
    } else {
      target.ours = ourHost(false);
      target.ours->SetStreamHandler(kEcho, [&](libp2p::StreamPtr st) {
        ++echoCalls;
        st->Reset();
      });
      auto ctx = timeout();
      // Our host reserves only when told to, and the relay's ID is passed separately from its bare
      // address.
      auto res = target.ours->Reserve(ctx, relay.Id(), std::vector<Multiaddr>{relay.Addr().WithoutPeerId()});
      ASSERT_TRUE(res) << res.error().Text();
    }
    const Multiaddr via = circuitOf(relay);
    // while the initiator still holds its circuit
    auto relayCounts = [&] {
      // Only our own relay offers these counters, so with a js relay there is nothing to check.
      if (relay.ours) {
        EXPECT_EQ(relay.ours->GetRelayStats().circuits, 1u);
      }
    };
    if (c.jsInitiator) {
      auto j = JsPeer::Start({"--relay-client"});
      ASSERT_TRUE(j) << j.error().Text();
      auto r = (*j)->Command("ping", Json{{"addr", via.WithPeerId(target.Id()).ToString()}, {"count", 3}});
      ASSERT_TRUE(r) << r.error().Text() << "\n" << (*j)->Log();
      EXPECT_EQ((*r)["rtts"].size(), 3u);
      auto conns = (*j)->Command("conns", Json{{"addr", via.WithPeerId(target.Id()).ToString()}});
      ASSERT_TRUE(conns);
      EXPECT_EQ((*conns)["limited"], Json::array({true}));
      if (target.ours) {
        // The target may register the connection slightly later than the initiator, hence the
        // wait.
        ASSERT_TRUE(testutil::WaitFor([&] { return limitedOnly(*target.ours, (*j)->Id()); }, 20s));
        // js proposing one of our protocols on the circuit is refused
        auto echo = (*j)->Command("echo", Json{{"addr", via.WithPeerId(target.Id()).ToString()}, {"bytes", 16},
                                               {"limited", true}});
        EXPECT_FALSE(echo);
        // The handler resets its stream, so the command would fail even if the stream had been let
        // through. Only the zero count shows that it was refused earlier.
        EXPECT_EQ(echoCalls.load(), 0);
      }
      relayCounts();
    } else {
      auto a = ourHost(false);
      auto ctx = timeout();
      const Multiaddr one[] = {via};
      auto s = a->Connect(ctx, target.Id(), one);
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_TRUE(limitedOnly(*a, target.Id()));
      for (int i = 0; i < 3; ++i) {
        auto rtt = a->Ping(ctx, target.Id());
        ASSERT_TRUE(rtt) << rtt.error().Text();
      }
      // identify crossed the circuit as well
      ASSERT_TRUE(testutil::WaitFor([&] { return !a->Peerstore().Protocols(target.Id()).empty(); }, 20s));
      if (target.ours) {
        ASSERT_TRUE(testutil::WaitFor([&] { return limitedOnly(*target.ours, a->ID()); }, 20s));
      }
      relayCounts();
    }
  }
}

TEST(RelayInterop, JsRelayCutsACircuitAtItsDataLimit) {
  auto relay = JsPeer::Start({"--relay-server", "--relay-data-limit", "16384"});
  ASSERT_TRUE(relay) << relay.error().Text();
  auto b = ourHost(false);
  auto ctx = timeout();
  ASSERT_TRUE(b->Reserve(ctx, (*relay)->Id(), (*relay)->Addrs()));
  auto a = ourHost(false);
  const Multiaddr via[] = {(*relay)->Addrs().front().WithPeerId((*relay)->Id()).Encapsulate(*Multiaddr::Parse("/p2p-circuit"))};
  ASSERT_TRUE(a->Connect(ctx, b->ID(), via));
  bool failed = false;
  // A libp2p ping carries 32 bytes and gets them echoed, so 512 pings use up 16384 bytes even
  // without overhead. The bound of 3000 leaves ample room and still ends the loop if the relay
  // never cuts.
  for (int i = 0; i < 3000 && !failed; ++i) {
    // Each ping gets a fresh deadline, so the loop as a whole cannot run out of time and pass that
    // off as the cut.
    auto c = timeout();
    failed = !a->Ping(c, b->ID());
  }
  EXPECT_TRUE(failed);
  // A failed ping alone could be a timeout; both hosts losing the connection shows that the
  // circuit itself was closed.
  ASSERT_TRUE(testutil::WaitFor([&] { return a->ConnsToPeer(b->ID()).empty() && b->ConnsToPeer(a->ID()).empty(); }, 30s));
}

}  // namespace
}  // namespace velkaris::interop
