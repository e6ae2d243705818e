// The hole-punch message and both roles of the exchange, driven over scripted
// streams against a fake host. On the wire:
//   <uvarint len> HolePunch { type = 1 (CONNECT 100, SYNC 300); repeated bytes
//   ObsAddrs = 2 } CONNECT 1.2.3.4:4001 = 0c 08 64 12 08 04 01 02 03 04 06 0f
//   a1
#include "libp2p/relay/dcutr.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <set>

#include "libp2p/protobuf.h"
#include "libp2p/varint.h"
#include "testutil/testutil.h"

namespace velkaris::libp2p::relay {
namespace {

using namespace std::chrono_literals;

// Unchecked dereference: the address text must parse.
Multiaddr ma(const char* s) { return *Multiaddr::Parse(s); }

std::vector<Multiaddr> mas(std::initializer_list<const char*> l) {
  std::vector<Multiaddr> out;
  for (auto* s : l) out.push_back(ma(s));
  return out;
}

// Gives the complete wire form, length prefix included, whereas DecodeHolePunch below is handed
// only the body.
Bytes frame(PunchType t, std::vector<Multiaddr> addrs = {}) {
  HolePunch m;
  m.type = t;
  m.addrs = std::move(addrs);
  return FrameHolePunch(m);
}

Bytes fromHex(std::string_view h) { return *FromHex(h); }

// Takes a by value so that the result can be built in it; used to queue two frames as one run of
// incoming bytes.
Bytes Concat(Bytes a, const Bytes& b) {
  Append(a, b);
  return a;
}

TEST(HolePunchMessage, EncodesAndDecodes) {
  EXPECT_EQ(frame(PunchType::Connect, mas({"/ip4/1.2.3.4/tcp/4001"})), fromHex("0c086412080401020304060fa1"));
  // 300 as a varint is ac 02: 0x2c + 2 * 128 = 44 + 256. With the tag 08 the body is 3 bytes,
  // hence the leading 03.
  EXPECT_EQ(frame(PunchType::Sync), fromHex("0308ac02"));

  struct Case {
    const char* name;
    Bytes body;
    bool ok;
    size_t addrs;
  };
  // Each address is 8 bytes plus tag and length, so 300 of them with the type make 3002 bytes.
  // That stays below the 4 KiB message limit, and only the address cap can act.
  ProtoWriter many;
  many.Varint(1, 100);
  for (int i = 0; i < 300; ++i) many.Bytes(2, ma("/ip4/1.2.3.4/tcp/4001").ToBytes());
  ProtoWriter junkAddr;
  junkAddr.Varint(1, 100);
  junkAddr.Bytes(2, fromHex("ffff"));
  junkAddr.Bytes(2, ma("/ip4/5.6.7.8/tcp/1").ToBytes());
  ProtoWriter unknown;
  unknown.Varint(1, 200);
  ProtoWriter noType;
  noType.Bytes(2, ma("/ip4/5.6.7.8/tcp/1").ToBytes());
  // Field 1 sent as a length-delimited byte 0x64: the value would be 100, but the wire type is not
  // varint.
  ProtoWriter wrongWire;
  wrongWire.Bytes(1, fromHex("64"));
  ProtoWriter extra;
  extra.Varint(1, 300);
  extra.Varint(7, 1);
  // In "truncated" the address field announces 8 bytes and only one follows. A bad address costs
  // just that address, while a bad type or broken framing fails the whole message.
  const Case cases[] = {
      {"three hundred addresses are capped", many.Take(), true, kMaxPunchAddrs},
      {"unparsable address skipped", junkAddr.Take(), true, 1},
      {"unknown type", unknown.Take(), false, 0},
      {"no type", noType.Take(), false, 0},
      {"type of the wrong wire type", wrongWire.Take(), false, 0},
      {"unknown field ignored", extra.Take(), true, 0},
      {"truncated", fromHex("0864120804"), false, 0},
      {"over 4 KiB", Bytes(kMaxPunchMessageSize + 1, 0), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = DecodeHolePunch(c.body);
    ASSERT_EQ(m.has_value(), c.ok) << (m ? "" : m.error().Text());
    if (m) {
      EXPECT_EQ(m->addrs.size(), c.addrs);
    } else {
      // Whatever the defect, the failure is reported as a protocol error.
      EXPECT_TRUE(m.error().Is(base::Kind::Protocol));
    }
  }
}

TEST(HolePunchAddrs, KeepsOnlyWhatTheOtherSideCanDial) {
  const auto in = mas({"/ip4/1.2.3.4/tcp/4001",
                       "/ip4/1.2.3.4/tcp/4001/p2p/"
                       "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv",
                       "/ip4/10.0.0.2/tcp/4001", "/ip4/127.0.0.1/tcp/4001", "/ip4/198.18.1.2/tcp/4001",
                       "/ip4/1.2.3.4/tcp/4001/p2p/"
                       "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv/p2p-circuit",
                       "/ip4/1.2.3.4/udp/4001/quic-v1", "/ip4/5.6.7.8/tcp/0", "/ip6/2606:4700::1/tcp/4001",
                       "/dns4/example.com/tcp/4001", "/dns4/localhost/tcp/4001", "/dns4/example.com/udp/4001/quic-v1"});
  struct Case {
    const char* name;
    PunchAddrPolicy policy;
    std::vector<Multiaddr> want;
  };
  // The policy's first flag admits private and loopback addresses, the second the benchmark range,
  // and neither implies the other. Expected lists follow the input order. localhost by name stays
  // out even when private addresses are allowed.
  const Case cases[] = {
      {"public only", {}, mas({"/ip4/1.2.3.4/tcp/4001", "/ip6/2606:4700::1/tcp/4001", "/dns4/example.com/tcp/4001"})},
      {"test range",
       {false, true},
       mas({"/ip4/1.2.3.4/tcp/4001", "/ip4/198.18.1.2/tcp/4001", "/ip6/2606:4700::1/tcp/4001",
            "/dns4/example.com/tcp/4001"})},
      {"private allowed",
       {true, false},
       mas({"/ip4/1.2.3.4/tcp/4001", "/ip4/10.0.0.2/tcp/4001", "/ip4/127.0.0.1/tcp/4001", "/ip6/2606:4700::1/tcp/4001",
            "/dns4/example.com/tcp/4001"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PunchableAddrs(in, c.policy), c.want);
  }
  std::vector<Multiaddr> lots;
  // All hundred are distinct and public, so nothing but the cap can shorten the list.
  for (int i = 1; i <= 100; ++i) lots.push_back(ma(("/ip4/1.2.3." + std::to_string(i) + "/tcp/4001").c_str()));
  EXPECT_EQ(PunchableAddrs(lots, {}).size(), kMaxPunchAddrs);
}

// A stream whose peer already sent `in`; with `eof` it then ends, otherwise
// it stays silent until reset.
class ScriptStream : public MuxedStream {
 public:
  ScriptStream(const Executor& ex, Bytes in, bool eof) : in(std::move(in)), eof(eof), changed(ex) {}
  // Hands out the script first, at most buf.size() bytes a call. After that it returns 0 for end
  // of stream or sleeps on the signal; the loop then looks at reset again, which is how a Reset()
  // from elsewhere turns a pending read into an exception.
  Task<size_t> ReadSome(std::span<uint8_t> buf) override {
    for (;;) {
      if (reset) ThrowClosed("stream reset");
      if (pos < in.size()) {
        size_t n = std::min(buf.size(), in.size() - pos);
        std::copy_n(in.begin() + static_cast<ptrdiff_t>(pos), n, buf.begin());
        pos += n;
        co_return n;
      }
      if (eof) co_return 0;
      co_await changed.Wait();
    }
  }
  Task<void> Write(ByteView data) override {
    if (reset) ThrowClosed("stream reset");
    Append(out, data);
    co_return;
  }
  Task<void> CloseWrite() override { co_return; }
  // Only recorded; unlike Reset() it does not wake a waiting reader.
  void Close() override { closed = true; }
  void Reset() override {
    // Set before the notify, so the woken reader finds it and throws instead of going back to
    // sleep.
    reset = true;
    changed.Notify();
  }
  uint32_t Id() const override { return 1; }
  Task<std::deque<Bytes>> ReadChunks(size_t) override { co_return std::deque<Bytes>{}; }
  Task<void> WriteChunks(std::deque<Bytes> chunks) override {
    for (auto& c : chunks) Append(out, c);
    co_return;
  }

  // in is what the peer sent, out collects what the code under test wrote, for byte-for-byte
  // comparison.
  Bytes in, out;
  size_t pos = 0;
  bool eof;
  bool reset = false, closed = false;
  Signal changed;
};

struct DialRec {
  Multiaddr addr;
  bool client;
  bool sharePort;
};

// Stands in for the host: answers come from the public fields a test sets beforehand, and dials,
// opened streams and drops are recorded for checking afterwards. No sockets are involved.
class FakeNet : public PunchNet {
 public:
  explicit FakeNet(boost::asio::io_context& io) : io(io) {}
  Executor Ex() override { return io.get_executor(); }
  std::vector<Multiaddr> OwnAddrs() override { return own; }
  std::vector<Multiaddr> PeerAddrs(const PeerId&) override { return peerAddrs; }
  bool HasDirect(const PeerId&) override { return direct; }
  // Every call gives a new stream already loaded with reply and then ending, so each retry of an
  // exchange meets the same answer. The stream is also kept in opened, which lets the test read
  // what was written after the puncher is finished with it.
  Task<NetStream> OpenOn(uint64_t, std::string protocol) override {
    if (relayedGone) Throw(base::Error::New("connection gone", base::Kind::NotFound));
    EXPECT_EQ(protocol, kDcutrProtocol);
    auto s = std::make_shared<ScriptStream>(Ex(), reply, true);
    opened.push_back(s);
    NetStream ns;
    ns.conn = relayed();
    ns.ms = s;
    ns.rd = std::make_unique<BufferedStream>(*s);
    co_return ns;
  }
  Task<void> DialAs(PeerId, Multiaddr addr, bool client, bool sharePort) override {
    // Recorded before the outcome is decided, so refused dials count as well.
    dials.push_back({addr, client, sharePort});
    if (!answering.count(addr)) Throw(base::Error::New("connection refused"));
    // From here on HasDirect() reports a direct connection, as a successful dial would bring
    // about.
    direct = true;
    co_return;
  }
  void DropRelayed(const PeerId&) override { ++drops; }

  // The relayed connection as B sees it: inbound and limited. Tests of other situations change
  // these fields on their copy.
  ConnInfo relayed() const {
    ConnInfo c;
    c.id = 7;
    c.peer = peer;
    c.direction = Direction::Inbound;
    c.limited = true;
    return c;
  }

  boost::asio::io_context& io;
  PeerId peer = PeerId::FromPublicKey(KeyPair::Generate()->Public());
  // One public and one private address, so a CONNECT that leaked the private one would differ from
  // the expected bytes.
  std::vector<Multiaddr> own = mas({"/ip4/9.9.9.9/tcp/4001", "/ip4/10.0.0.5/tcp/4001"});
  std::vector<Multiaddr> peerAddrs;
  std::set<Multiaddr> answering;
  Bytes reply;  // what A answers on each stream B opens
  bool direct = false;
  bool relayedGone = false;
  std::vector<DialRec> dials;
  std::vector<std::shared_ptr<ScriptStream>> opened;
  int drops = 0;
};

// Short timeouts let the silent-peer cases end quickly, and no grace period means the relayed
// connection's release does not prolong a run.
HolePunchOptions fastOpts() {
  HolePunchOptions o;
  o.exchangeTimeout = 300ms;
  o.dialTimeout = 300ms;
  o.relayedGrace = 0ms;
  return o;
}

// Runs the io context until `done` holds, within a generous bound.
bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done) {
  // The deadline only keeps a hung test from blocking forever; normally done() ends the loop.
  auto until = std::chrono::steady_clock::now() + 20s;
  // Clears the stopped state an earlier run may have left, without which run_one_for would return
  // at once.
  io.restart();
  while (!done() && std::chrono::steady_clock::now() < until) io.run_one_for(10ms);
  // Asked once more, so that running into the deadline comes back as false.
  return done();
}

Bytes ownConnect() { return frame(PunchType::Connect, mas({"/ip4/9.9.9.9/tcp/4001"})); }

// A's part: the peer that received our relayed connection opens the stream.
TEST(HolePunchServe, AnswersThenDialsOnSyncOrClosesOnlyTheStream) {
  const Bytes connectPublic =
      frame(PunchType::Connect,
            mas({"/ip4/1.2.3.4/tcp/4001", "/ip4/10.0.0.9/tcp/4001", "/ip4/1.2.3.5/tcp/4001/p2p-circuit"}));
  std::vector<Multiaddr> many;
  for (int i = 1; i <= 200; ++i) many.push_back(ma(("/ip4/1.2.4." + std::to_string(i) + "/tcp/4001").c_str()));
  struct Case {
    const char* name;
    Bytes in;
    bool eof;
    bool limited;
    Bytes wantOut;
    size_t wantDials;
    bool wantReset;
  };
  // wantOut shows how far the exchange got: empty if the first message was already unacceptable,
  // our CONNECT if the fault came later. Having nothing to dial is a normal end without reset. The
  // two silent cases have eof false and end through the 300 ms exchange timeout.
  const Case cases[] = {
      {"connect and sync", Concat(connectPublic, frame(PunchType::Sync)), true, true, ownConnect(), 1, false},
      {"addresses capped", Concat(frame(PunchType::Connect, many), frame(PunchType::Sync)), true, true, ownConnect(),
       kMaxPunchAddrs, false},
      {"nothing public to dial",
       Concat(frame(PunchType::Connect, mas({"/ip4/10.0.0.9/tcp/4001"})), frame(PunchType::Sync)), true, true,
       ownConnect(), 0, false},
      {"sync first", frame(PunchType::Sync), true, true, {}, 0, true},
      {"connect twice", Concat(connectPublic, connectPublic), true, true, ownConnect(), 0, true},
      {"garbage", fromHex("05ffffffffff"), true, true, {}, 0, true},
      {"over 4 KiB", Concat(EncodeUvarint(5000), Bytes(5000, 0)), true, true, {}, 0, true},
      {"ends before sync", connectPublic, true, true, ownConnect(), 0, true},
      {"silent after connect", connectPublic, false, true, ownConnect(), 0, true},
      {"silent", {}, false, true, {}, 0, true},
      {"on a direct connection", Concat(connectPublic, frame(PunchType::Sync)), true, false, {}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    // answering stays empty, so every dial is refused and all candidate addresses get tried,
    // making the dial count exact.
    FakeNet net(io);
    HolePuncher hp(net, fastOpts());
    auto s = std::make_shared<ScriptStream>(io.get_executor(), c.in, c.eof);
    NetStream ns;
    ns.conn = net.relayed();
    // relayed() describes B's end; A is the side that dialled through the relay, so the direction
    // is turned round.
    ns.conn.direction = Direction::Outbound;
    ns.conn.limited = c.limited;
    ns.ms = s;
    ns.rd = std::make_unique<BufferedStream>(*s);
    bool done = false;
    // The completion handler ignores any exception and only marks the end; the outcome is judged
    // by the stream, the dials and the counters.
    asio::co_spawn(io, hp.Serve(std::move(ns)), [&](std::exception_ptr) { done = true; });
    ASSERT_TRUE(runUntil(io, [&] { return done; }));
    EXPECT_EQ(s->out, c.wantOut);
    EXPECT_EQ(net.dials.size(), c.wantDials);
    for (const auto& d : net.dials) {
      // A takes the client role and dials from the listen port, the counterpart of B dialling as
      // server.
      EXPECT_TRUE(d.client);
      EXPECT_TRUE(d.sharePort);
      EXPECT_TRUE(d.addr.IsPublic()) << d.addr.ToString();
    }
    EXPECT_EQ(s->reset, c.wantReset);
    // A stream on a direct connection is reset too, but is not counted as refused.
    EXPECT_EQ(hp.Stats().refused, c.wantReset && c.limited ? 1u : 0u);
  }
}

// B's part: we received the relayed connection and drive the exchange.
TEST(HolePunchInitiate, ExchangesDialsAndRetries) {
  const char* aPublic = "/ip4/1.2.3.4/tcp/4001";
  struct Case {
    const char* name;
    Bytes reply;
    std::vector<Multiaddr> own;
    std::vector<Multiaddr> peerAddrs;
    std::set<Multiaddr> answering;
    bool relayedGone;
    uint64_t wantAttempts;
    bool wantDirect;
  };
  const auto ownDefault = mas({"/ip4/9.9.9.9/tcp/4001", "/ip4/10.0.0.5/tcp/4001"});
  // Refused dials and a wrong answer are retried up to three attempts. A peer without a public
  // address, or a relayed connection that is gone, ends it after one, since repeating could not
  // help. Without a public address of our own no attempt is made, and a plain dial to a known
  // public address that succeeds makes the punch unnecessary.
  const Case cases[] = {
      {"punch on the first attempt",
       frame(PunchType::Connect, mas({aPublic})),
       ownDefault,
       {},
       {ma(aPublic)},
       false,
       1,
       true},
      {"three attempts, then give up", frame(PunchType::Connect, mas({aPublic})), ownDefault, {}, {}, false, 3, false},
      {"peer offers nothing public",
       frame(PunchType::Connect, mas({"/ip4/10.0.0.9/tcp/1"})),
       ownDefault,
       {},
       {},
       false,
       1,
       false},
      {"peer answers out of turn", frame(PunchType::Sync), ownDefault, {}, {}, false, 3, false},
      {"we have nothing public",
       frame(PunchType::Connect, mas({aPublic})),
       mas({"/ip4/10.0.0.5/tcp/4001"}),
       {},
       {},
       false,
       0,
       false},
      {"relayed connection gone", {}, ownDefault, {}, {}, true, 1, false},
      {"peer reachable as it is",
       frame(PunchType::Connect, mas({aPublic})),
       ownDefault,
       mas({"/ip4/5.6.7.8/tcp/4001"}),
       {ma("/ip4/5.6.7.8/tcp/4001")},
       false,
       0,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    FakeNet net(io);
    net.reply = c.reply;
    net.own = c.own;
    net.peerAddrs = c.peerAddrs;
    net.answering = c.answering;
    net.relayedGone = c.relayedGone;
    HolePuncher hp(net, fastOpts());
    // Returns before the exchange has run; the work is done on io by the loop below.
    hp.RelayedInbound(net.relayed(), true);
    // the punch, its dials and the relayed connection's grace all done
    ASSERT_TRUE(runUntil(io, [&] { return io.stopped(); }));
    auto st = hp.Stats();
    // A connection gained by the plain dial counts as a success as well as one from a punch.
    EXPECT_EQ(st.succeeded, c.wantDirect ? 1u : 0u);
    // with nothing of ours to offer there is no punch to fail
    EXPECT_EQ(st.failed, c.wantDirect || PunchableAddrs(c.own, {}).empty() ? 0u : 1u);
    if (std::string_view(c.name) != "peer reachable as it is") {
      EXPECT_EQ(st.attempts, c.wantAttempts);
    }
    for (const auto& s : net.opened) {
      // CONNECT with our public addresses only, then SYNC when the answer was
      // good
      const Bytes connect = frame(PunchType::Connect, mas({"/ip4/9.9.9.9/tcp/4001"}));
      // Must stop the test if it fails: std::equal below reads connect.size() bytes from out.
      ASSERT_GE(s->out.size(), connect.size());
      EXPECT_TRUE(std::equal(connect.begin(), connect.end(), s->out.begin()));
    }
    for (const auto& d : net.dials) {
      // the punch dials as server from the listen port; a plain dial of known
      // public addresses as client from any port
      if (d.sharePort) {
        // Punch dials may go only to the address A offered in its CONNECT, in the server role.
        EXPECT_FALSE(d.client);
        EXPECT_EQ(d.addr, ma(aPublic));
      } else {
        EXPECT_TRUE(d.client);
      }
    }
    // The relayed connection is given up exactly once when a direct one exists, and kept otherwise
    // because it is then the only link to the peer.
    EXPECT_EQ(net.drops, c.wantDirect ? 1 : 0);
  }
}

TEST(HolePunchInitiate, OnlyRelayedInboundConnectionsOfPeersThatSpeakIt) {
  struct Case {
    const char* name;
    Direction dir;
    bool limited;
    bool speaks;
    bool direct;
  };
  // Each case breaks a single condition and meets the others, so a missing check shows up under
  // its own name.
  const Case cases[] = {
      {"we dialled through the relay", Direction::Outbound, true, true, false},
      {"direct connection", Direction::Inbound, false, true, false},
      {"peer without the protocol", Direction::Inbound, true, false, false},
      {"already direct", Direction::Inbound, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    FakeNet net(io);
    net.direct = c.direct;
    HolePuncher hp(net, fastOpts());
    ConnInfo conn = net.relayed();
    conn.direction = c.dir;
    conn.limited = c.limited;
    hp.RelayedInbound(conn, c.speaks);
    io.restart();
    // Runs whatever is ready without waiting for timers, enough to see whether a stream gets
    // opened.
    io.poll();
    EXPECT_TRUE(net.opened.empty());
    EXPECT_EQ(hp.Stats().attempts, 0u);
  }
  // a second relayed connection of a peer being punched starts no second punch
  boost::asio::io_context io;
  FakeNet net(io);
  // The answer is good but nothing is listening, so one punch uses up its three attempts and
  // fails. Both calls come before io runs, so the second finds the first still pending; a punch of
  // its own would add to the count of three checked at the end.
  net.reply = frame(PunchType::Connect, mas({"/ip4/1.2.3.4/tcp/4001"}));
  HolePuncher hp(net, fastOpts());
  hp.RelayedInbound(net.relayed(), true);
  hp.RelayedInbound(net.relayed(), true);
  ASSERT_TRUE(runUntil(io, [&] { return hp.Stats().failed > 0; }));
  EXPECT_EQ(hp.Stats().attempts, 3u);
}

// Dials leave from the listen port, so a NAT maps them where peers observe us;
// a port that cannot be shared for that peer right now still dials.
TEST(TcpDial, LeavesFromTheListenPortAndFallsBackWhenItCannot) {
#ifdef _WIN32
  GTEST_SKIP() << "on Windows dials leave from ports of their own (no SO_REUSEPORT)";
#endif
  // Port 0 lets the system pick a free port, and hole punching is off so that only the ordinary
  // dial path is at work.
  auto make = [] {
    HostOptions o;
    o.listenAddrs = {ma("/ip4/127.0.0.1/tcp/0")};
    o.holePunch.enabled = false;
    return std::move(*NewHost(std::move(o)));
  };
  auto a = make();
  auto b = make();
  const uint16_t aPort = a->ListenAddrs().front().ToTcpEndpoint()->port;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "fresh" : "the same pair again while the old one lingers closing");
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 20s);
    const Multiaddr to[] = {b->ListenAddrs().front()};
    ASSERT_TRUE(a->Connect(ctx, b->ID(), to));
    // b may register the connection slightly after a's Connect returns, hence the wait.
    ASSERT_TRUE(testutil::WaitFor([&] { return !b->ConnsToPeer(a->ID()).empty(); }, 20s));
    if (round == 0) {
      // Checked only in the fresh round. In the second, the old connection between the same two
      // ports may still be lingering in TCP, so another source port is acceptable and only the
      // connection itself is required.
      EXPECT_EQ(b->ConnsToPeer(a->ID()).front().remoteAddr.ToTcpEndpoint()->port, aPort);
    }
    a->ClosePeer(b->ID());
    // Both ends must have dropped the connection before the next round, or Connect could be
    // satisfied by the old one and no new dial would be tested.
    ASSERT_TRUE(
        testutil::WaitFor([&] { return a->ConnsToPeer(b->ID()).empty() && b->ConnsToPeer(a->ID()).empty(); }, 20s));
  }
}

}  // namespace
}  // namespace velkaris::libp2p::relay
