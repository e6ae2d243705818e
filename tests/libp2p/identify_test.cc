// Identify push and signed peer records between two of our hosts over loopback.
// The pushing side often writes its messages by hand on a push stream:
//   "/ipfs/id/push/1.0.0": <uvarint len><Identify> ... then FIN; the receiver
//   reads to the end and answers with its own FIN, never with data.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "libp2p/envelope.h"
#include "libp2p/host.h"
#include "libp2p/identify_msg.h"
#include "testutil/testutil.h"

namespace velkaris::libp2p {
namespace {

using namespace std::chrono_literals;
constexpr char kEcho[] = "/test/echo/1.0.0";

std::unique_ptr<Host> newHost(HostOptions o = {}) {
  o.listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  auto h = NewHost(std::move(o));
  EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().Text());
  return std::move(*h);
}

base::Context timeout(base::Duration d = 20s) {
  return base::Context::WithTimeout(base::Context::Background(), d);
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Two hosts, b dialled by a, with a's identify events collected.
class Pair : public testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(HostOptions aOpts) {
    a = newHost(std::move(aOpts));
    b = newHost();
    a->SetStreamHandler(kEcho, [](StreamPtr s) {
      Bytes buf(4096);
      for (;;) {
        auto n = s->Read(buf);
        if (!n || *n == 0) break;
        if (!s->Write(ByteView(buf.data(), *n))) return;
      }
      (void)s->CloseWrite();
    });
    a->SubscribeIdentify([this](const IdentifyInfo& info) {
      std::lock_guard lock(mu);
      events.push_back(info);
    });
    auto ctx = timeout();
    ASSERT_TRUE(a->Connect(ctx, b->ID(), b->ListenAddrs()));
    ASSERT_TRUE(testutil::WaitFor([&] { return eventCount() >= 1; }, 20s));
    // b must have identified a too, or its lazy proposals would differ per test
    ASSERT_TRUE(testutil::WaitFor([&] { return b->Peerstore().SupportsProtocol(a->ID(), kEcho); }, 20s));
  }

  size_t eventCount() {
    std::lock_guard lock(mu);
    return events.size();
  }
  std::vector<IdentifyInfo> eventsCopy() {
    std::lock_guard lock(mu);
    return events;
  }

  // b's own identify as a push would carry it, changed by the caller.
  IdentifyMessage bIdentify() {
    IdentifyMessage m;
    m.publicKey = b->Identity().Public().Marshal();
    m.listenAddrs = b->ListenAddrs();
    m.protocols = b->Protocols();
    return m;
  }

  // Pushes `m` from b to a by hand and reads a's answer: the end of the stream.
  base::Status pushByHand(const IdentifyMessage& m) {
    auto ctx = timeout();
    auto s = b->NewStream(ctx, a->ID(), kIdentifyPushProtocol);
    if (!s) return base::Fail(s.error());
    StreamPtr st = *s;
    st->SetReadDeadline(base::Clock::now() + 20s);
    if (auto w = st->Write(EncodeIdentifyFrame(m)); !w) return w;
    if (auto w = st->CloseWrite(); !w) return w;
    auto rest = st->ReadAll(16);
    if (!rest) return base::Fail(rest.error().Wrap("push answer"));
    if (!rest->empty()) return base::Fail("push answered with data");
    return base::Ok();
  }

  base::Status echoFromB() {
    auto ctx = timeout();
    auto s = b->NewStream(ctx, a->ID(), kEcho);
    if (!s) return base::Fail(s.error());
    StreamPtr st = *s;
    st->SetReadDeadline(base::Clock::now() + 20s);
    if (auto w = st->Write(std::string_view("ping")); !w) return w;
    if (auto w = st->CloseWrite(); !w) return w;
    auto back = st->ReadAll(16);
    if (!back) return base::Fail(back.error());
    if (AsText(*back) != "ping") return base::Fail("wrong echo");
    return base::Ok();
  }

  std::unique_ptr<Host> a, b;
  std::mutex mu;
  std::vector<IdentifyInfo> events;
};

// A push stream that was read and left open used to hold one of the 1000
// inbound stream slots for good, and the pusher (js waits for our close) could
// not push again; the 1001st stream on the connection was then refused.
TEST_F(Pair, ThousandAndOnePushesAreEachClosedAndReleased) {
  IdentifyMessage m = bIdentify();
  for (int i = 0; i < 1001; ++i) {
    auto s = pushByHand(m);
    ASSERT_TRUE(s) << "push " << i << ": " << s.error().Text();
  }
  EXPECT_TRUE(testutil::WaitFor([&] { return a->IdentifyStats().pushesReceived == 1001; }, 20s))
      << a->IdentifyStats().pushesReceived;
  EXPECT_EQ(a->IdentifyStats().pushesRefused, 0u);
  EXPECT_TRUE(echoFromB());
  // nothing changed, so nobody was told anything
  EXPECT_EQ(eventCount(), 1u);
  EXPECT_EQ(a->ConnsToPeer(b->ID()).size(), 1u);
}

// A push that adds a protocol reaches a's subscribers as an update, with the
// whole new list; several handler changes in a row end in the last state.
TEST_F(Pair, HandlerChangesReachSubscribersAsUpdates) {
  std::vector<std::string> added;
  for (int i = 0; i < 20; ++i) {
    added.push_back("/test/late/" + std::to_string(i));
    b->SetStreamHandler(added.back(), [](StreamPtr s) { (void)s->Close(); });
  }
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        auto ev = eventsCopy();
        return ev.back().update && contains(ev.back().protocols, added.back());
      },
      20s));
  auto last = eventsCopy().back();
  EXPECT_EQ(last.peer, b->ID());
  for (const auto& p : added) EXPECT_TRUE(contains(last.protocols, p)) << p;
  EXPECT_TRUE(a->Peerstore().SupportsProtocol(b->ID(), added.back()));
  EXPECT_FALSE(eventsCopy().front().update);

  b->RemoveStreamHandler(added.front());
  // the subscribers hear of the removal after the peerstore has it
  EXPECT_TRUE(testutil::WaitFor(
      [&] {
        auto ev = eventsCopy();
        return ev.back().update && !contains(ev.back().protocols, added.front());
      },
      20s));
  EXPECT_FALSE(a->Peerstore().SupportsProtocol(b->ID(), added.front()));

  // PushIdentify with nothing changed is read and applied, and tells nobody
  size_t before = a->IdentifyStats().pushesReceived;
  size_t eventsBefore = eventCount();
  b->PushIdentify();
  EXPECT_TRUE(testutil::WaitFor([&] { return a->IdentifyStats().pushesReceived > before; }, 20s));
  EXPECT_EQ(eventCount(), eventsBefore);
}

class PushFlood : public Pair {
 protected:
  void SetUp() override {
    HostOptions o;
    o.identifyPushTimeout = 3s;
    start(std::move(o));
  }
};

// Push streams opened and never finished hold a few slots until the push
// time-out, never more; other streams and later pushes go on working.
TEST_F(PushFlood, OpenPushStreamsAreBoundedAndTimedOut) {
  std::vector<StreamPtr> held;
  for (int i = 0; i < 12; ++i) {
    auto ctx = timeout();
    auto s = b->NewStream(ctx, a->ID(), kIdentifyPushProtocol);
    ASSERT_TRUE(s) << s.error().Text();
    // half a message, so that the length prefix promises more; a stream
    // refused at once may already be reset when this is written
    (void)(*s)->Write(ByteView(Bytes{0x20, 0x0a}));
    held.push_back(*s);
  }
  EXPECT_TRUE(testutil::WaitFor([&] { return a->IdentifyStats().pushesRefused >= 8; }, 20s))
      << a->IdentifyStats().pushesRefused;
  // every held stream ends in a reset: at once when refused, later when timed out
  for (auto& s : held) {
    s->SetReadDeadline(base::Clock::now() + 30s);
    Bytes buf(16);
    auto n = s->Read(buf);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().Is(base::Kind::Closed)) << n.error().Text();
  }
  EXPECT_EQ(a->IdentifyStats().pushesRefused, 8u);
  EXPECT_EQ(a->IdentifyStats().pushesReceived, 0u);
  EXPECT_TRUE(echoFromB());
  EXPECT_TRUE(pushByHand(bIdentify()));
  EXPECT_EQ(a->ConnsToPeer(b->ID()).size(), 1u);
}

// Each host signs a record of its addresses; the other verifies it and uses its
// addresses as certified.
TEST_F(Pair, SignedRecordsAreExchangedAndVerified) {
  auto first = eventsCopy().front();
  EXPECT_TRUE(first.certifiedAddrs);
  EXPECT_EQ(first.listenAddrs, b->Addrs());

  auto stored = a->Peerstore().PeerRecordOf(b->ID());
  ASSERT_TRUE(stored);
  auto opened = OpenPeerRecord(stored->envelope, b->ID());
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(opened->addrs, b->Addrs());
  EXPECT_GT(opened->seq, 0u);
  EXPECT_EQ(a->Peerstore().Addrs(b->ID()), b->Addrs());
  ASSERT_TRUE(b->Peerstore().PeerRecordOf(a->ID()));
  EXPECT_EQ(b->Peerstore().PeerRecordOf(a->ID())->record.addrs, a->Addrs());

  // the record is sealed once for an address set: a later push carries the same
  b->PushIdentify();
  ASSERT_TRUE(testutil::WaitFor([&] { return a->IdentifyStats().pushesReceived >= 1; }, 20s));
  EXPECT_EQ(a->Peerstore().PeerRecordOf(b->ID())->record.seq, opened->seq);
  EXPECT_EQ(a->IdentifyStats().badPeerRecords, 0u);
  EXPECT_EQ(b->IdentifyStats().badPeerRecords, 0u);
}

// A record that does not verify is counted and ignored, and the connection
// stays; an older valid record does not displace a newer one.
TEST_F(Pair, BadAndOlderRecordsAreIgnored) {
  auto stored = a->Peerstore().PeerRecordOf(b->ID());
  ASSERT_TRUE(stored);
  const uint64_t seq = stored->record.seq;
  const Multiaddr listed = *Multiaddr::Parse("/ip4/127.0.0.9/tcp/9");
  const Multiaddr elsewhere = *Multiaddr::Parse("/ip4/127.0.0.7/tcp/7");
  auto other = KeyPair::FromSeed(Bytes(32, 0x42)).value();

  auto recordOf = [&](uint64_t s) {
    PeerRecord r;
    r.peer = b->ID();
    r.seq = s;
    r.addrs = {elsewhere};
    return r;
  };
  Bytes tampered = SealPeerRecord(b->Identity(), recordOf(seq + 100));
  tampered[tampered.size() - 70] ^= 1;  // inside the payload, before the signature
  PeerRecord forOther = recordOf(seq + 100);
  forOther.peer = PeerId::FromPublicKey(other.Public());

  struct Case {
    const char* name;
    Bytes record;
    bool bad;                      // counted as a bad record
    std::vector<Multiaddr> addrs;  // what a then uses for b
    bool certified;
  } cases[] = {
      {"signed by another key", SealPeerRecord(other, recordOf(seq + 100)), true, {listed}, false},
      {"another peer's record", SealPeerRecord(other, forOther), true, {listed}, false},
      {"tampered payload", tampered, true, {listed}, false},
      {"not an envelope", Bytes{1, 2, 3}, true, {listed}, false},
      {"older than the one held", SealPeerRecord(b->Identity(), recordOf(seq - 1)), false, b->Addrs(), true},
      {"newer", SealPeerRecord(b->Identity(), recordOf(seq + 1)), false, {elsewhere}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t badBefore = a->IdentifyStats().badPeerRecords;
    const uint64_t pushesBefore = a->IdentifyStats().pushesReceived;
    IdentifyMessage m = bIdentify();
    m.listenAddrs = {listed};
    m.protocols.push_back(std::string("/test/case/") + c.name);  // so that a tells its subscribers
    m.signedPeerRecord = c.record;
    ASSERT_TRUE(pushByHand(m));
    ASSERT_TRUE(testutil::WaitFor([&] { return a->IdentifyStats().pushesReceived > pushesBefore; }, 20s));
    EXPECT_EQ(a->IdentifyStats().badPeerRecords, badBefore + (c.bad ? 1 : 0));
    ASSERT_TRUE(testutil::WaitFor(
        [&] { return contains(eventsCopy().back().protocols, std::string("/test/case/") + c.name); }, 20s));
    auto ev = eventsCopy().back();
    EXPECT_EQ(ev.listenAddrs, c.addrs);
    EXPECT_EQ(ev.certifiedAddrs, c.certified);
    EXPECT_TRUE(echoFromB());
  }
  EXPECT_EQ(a->Peerstore().PeerRecordOf(b->ID())->record.seq, seq + 1);
  EXPECT_EQ(a->ConnsToPeer(b->ID()).size(), 1u);
}

}  // namespace
}  // namespace velkaris::libp2p
