// Our hosts over QUIC on loopback: everything above the host runs on QUIC
// streams as on Yamux ones, and a peer with both kinds of address is reached
// over QUIC.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <thread>

#include "libp2p/host.h"
#include "libp2p/quic/quic.h"
#include "testutil/testutil.h"

namespace velkaris::libp2p {
namespace {

using namespace std::chrono_literals;
constexpr char kEcho[] = "/test/echo/1.0.0";
// Port 0 lets the system choose, so tests running side by side do not collide; the real port is
// read back from ListenAddrs().
constexpr char kUdpAny[] = "/ip4/127.0.0.1/udp/0/quic-v1";
constexpr char kTcpAny[] = "/ip4/127.0.0.1/tcp/0";

// Returns null after recording a failure when the host cannot be made, so callers assert on the
// pointer before they use it.
std::unique_ptr<Host> newHost(std::vector<std::string> listen, HostOptions o = {}) {
  for (const auto& l : listen) o.listenAddrs.push_back(*Multiaddr::Parse(l));
  auto h = NewHost(std::move(o));
  EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().Text());
  return h ? std::move(*h) : nullptr;
}

// Sends each chunk back as it arrives, without waiting for the end. A read of 0 is the peer's
// half-close and leads to Close(); a failed write just leaves.
void serveEcho(Host& h) {
  h.SetStreamHandler(kEcho, [](StreamPtr s) {
    Bytes buf(64 * 1024);
    for (;;) {
      auto n = s->Read(buf);
      if (!n || *n == 0) break;
      if (!s->Write(ByteView(buf.data(), *n))) return;
    }
    (void)s->Close();
  });
}

base::Context timeout(base::Duration d = 20s) { return base::Context::WithTimeout(base::Context::Background(), d); }

// 31 is odd, so i * 31 alone repeats every 256 bytes. The i >> 12 term moves the pattern on by one
// every 4096 bytes, so blocks that were swapped or lost show up. With seed 7, byte 0 is 7, byte 1
// is 38 and byte 4096 is 8.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 12));
  return b;
}

base::Result<Bytes> echo(Stream& s, const Bytes& data) {
  // Writing needs its own thread: the peer echoes while we still send, and with nobody reading,
  // both directions could fill their windows and wait on each other.
  std::thread writer([&] {
    EXPECT_TRUE(s.Write(data));
    EXPECT_TRUE(s.CloseWrite());
  });
  // The limit is one byte above the expected size, so a surplus byte fits and shows in the
  // caller's comparison.
  auto back = s.ReadAll(data.size() + 1);
  // The writer holds references to `s` and `data`, so it must end before this function returns,
  // also when the read failed.
  writer.join();
  return back;
}

std::vector<Multiaddr> quicAddrs(const Host& h) {
  std::vector<Multiaddr> out;
  for (const auto& a : h.ListenAddrs())
    if (quic::IsQuicAddr(a)) out.push_back(a);
  return out;
}

TEST(QuicHost, ConnectIdentifiesPingsAndCarriesABlock) {
  auto a = newHost({kUdpAny});
  auto b = newHost({kUdpAny});
  ASSERT_TRUE(a && b);
  serveEcho(*b);
  std::mutex mu;
  std::vector<Multiaddr> bAddrs;
  std::vector<std::string> bProtocols;
  std::atomic<int> identified{0}, connected{0};
  a->SubscribeIdentify([&](const IdentifyInfo& info) {
    std::lock_guard lock(mu);
    bAddrs = info.listenAddrs;
    bProtocols = info.protocols;
    // Raised last and under the lock: whoever sees 1 and then takes `mu` finds both vectors
    // filled.
    identified++;
  });
  // The first callback reports a new connection, the second a lost one. Only an inbound QUIC
  // connection counts, which checks the direction and muxer as `b` sees them.
  b->Notify({[&](const ConnInfo& c) {
               if (c.direction == Direction::Inbound && c.muxer == quic::kMuxer) connected++;
             },
             nullptr});
  auto ctx = timeout();
  ASSERT_TRUE(a->Connect(ctx, b->ID(), b->ListenAddrs()));
  ASSERT_TRUE(testutil::WaitFor([&] { return identified == 1 && connected == 1; }));
  auto conns = a->ConnsToPeer(b->ID());
  // Exactly one, so conns[0] below is the connection that was just dialled.
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].security, quic::kSecurity);
  EXPECT_EQ(conns[0].muxer, quic::kMuxer);
  EXPECT_TRUE(quic::IsQuicAddr(conns[0].remoteAddr));
  {
    std::lock_guard lock(mu);
    // What `b` announced through identify must equal its own list, in the same order.
    EXPECT_EQ(bAddrs, b->ListenAddrs());
    EXPECT_NE(std::find(bProtocols.begin(), bProtocols.end(), kEcho), bProtocols.end());
  }
  auto rtt = a->Ping(ctx, b->ID());
  ASSERT_TRUE(rtt) << rtt.error().Text();

  // one stream carries a 16 MiB block whole, both ways
  auto s = a->NewStream(ctx, b->ID(), kEcho);
  ASSERT_TRUE(s) << s.error().Text();
  Bytes block = pattern(16 << 20, 7);
  auto back = echo(**s, block);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(*back == block);
}

TEST(QuicHost, HalfCloseCloseAndResetReachThePeer) {
  auto a = newHost({kUdpAny});
  auto b = newHost({kUdpAny});
  ASSERT_TRUE(a && b);
  std::atomic<bool> resetSeen{false};
  // answers only after the request ended, so the answer proves the half-close
  b->SetStreamHandler("/test/ask", [](StreamPtr s) {
    // ReadAll returns only at the end of the stream, so without the asker's CloseWrite no reply
    // would come. "hello" gives "got 5".
    auto req = s->ReadAll(1024);
    if (!req) return;
    std::string reply = "got " + std::to_string(req->size());
    (void)s->Write(reply);
    (void)s->Close();
  });
  // answers a request of known size and closes while the asker still writes
  // (a relay's reservation answer): the answer must arrive whole
  b->SetStreamHandler("/test/answer", [](StreamPtr s) {
    // Exactly the length of "hello". The asker does not end its side here, so a read up to the end
    // would wait for a close that does not come.
    Bytes req(5);
    if (!s->ReadFull(req)) return;
    (void)s->Write(std::string_view("answer"));
    (void)s->Close();
  });
  b->SetStreamHandler("/test/hold", [&](StreamPtr s) {
    Bytes buf(16);
    for (;;) {
      auto n = s->Read(buf);
      // Only a read that fails with Closed sets the flag. A clean end reads 0 and leaves it false,
      // so a reset mistaken for a normal close fails the test.
      if (!n) {
        resetSeen = n.error().Is(base::Kind::Closed);
        return;
      }
      if (*n == 0) return;
    }
  });
  auto ctx = timeout();
  ASSERT_TRUE(a->Connect(ctx, b->ID(), b->ListenAddrs()));

  auto ask = a->NewStream(ctx, b->ID(), "/test/ask");
  ASSERT_TRUE(ask) << ask.error().Text();
  ASSERT_TRUE((*ask)->Write(std::string_view("hello")));
  ASSERT_TRUE((*ask)->CloseWrite());
  auto reply = (*ask)->ReadAll(1024);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(std::string(reply->begin(), reply->end()), "got 5");

  auto answer = a->NewStream(ctx, b->ID(), "/test/answer");
  ASSERT_TRUE(answer) << answer.error().Text();
  ASSERT_TRUE((*answer)->Write(std::string_view("hello")));
  // No CloseWrite came before this: our sending side is still open when the peer closes, and the
  // answer must not be cut short by that.
  auto got = (*answer)->ReadAll(1024);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(std::string(got->begin(), got->end()), "answer");

  auto hold = a->NewStream(ctx, b->ID(), "/test/hold");
  ASSERT_TRUE(hold) << hold.error().Text();
  ASSERT_TRUE((*hold)->Write(std::string_view("x")));
  (*hold)->Reset();
  EXPECT_TRUE(testutil::WaitFor([&] { return resetSeen.load(); }));
  // our own side fails at once too
  Bytes buf(4);
  EXPECT_FALSE((*hold)->Read(buf));
}

TEST(QuicHost, ManyStreamsBeyondTheIncomingLimitAllFinish) {
  auto a = newHost({kUdpAny});
  auto b = newHost({kUdpAny});
  ASSERT_TRUE(a && b);
  serveEcho(*b);
  auto ctx = timeout(60s);
  ASSERT_TRUE(a->Connect(ctx, b->ID(), b->ListenAddrs()));
  // 300 at once: past the peer's 256, openers wait for stream credit
  constexpr int kStreams = 300;
  std::vector<StreamPtr> open;
  for (int i = 0; i < kStreams; ++i) {
    auto s = a->NewStream(ctx, b->ID(), kEcho);
    // A break instead of a fatal assert, so the streams already open are still finished below.
    if (!s) {
      ADD_FAILURE() << "stream " << i << ": " << s.error().Text();
      break;
    }
    // The sending side stays open, so the echo handler keeps waiting and the stream goes on using
    // up one unit of the peer's limit.
    ASSERT_TRUE((*s)->Write(std::string_view("ping")));
    open.push_back(std::move(*s));
    // finish some so that the peer hands out more credit
    if (open.size() >= 200) {
      // The 200th stream (i = 199) is the first to finish the oldest one. From then on each round
      // opens one and finishes one: 101 end here and 199 are left for the loop below.
      auto& f = open.front();
      ASSERT_TRUE(f->CloseWrite());
      auto got = f->ReadAll(16);
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(std::string(got->begin(), got->end()), "ping");
      open.erase(open.begin());
    }
  }
  for (auto& s : open) {
    ASSERT_TRUE(s->CloseWrite());
    auto got = s->ReadAll(16);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(std::string(got->begin(), got->end()), "ping");
  }
}

// Responses that arrive whole (FIN included) before their reader takes them:
// ngtcp2 forgets such a stream early, and the bytes read afterwards must still
// reopen the connection's window, or a few hundred of them stall it for good.
TEST(QuicHost, ResponsesReadAfterTheirStreamEndedKeepTheConnectionOpen) {
  auto a = newHost({kUdpAny});
  auto b = newHost({kUdpAny});
  ASSERT_TRUE(a && b);
  // within one stream's first window, so that it can arrive whole unread
  const Bytes response = pattern(200 * 1024, 3);
  // Counts handlers that have written and closed; the test thread waits on it before it reads.
  std::atomic<int> served{0};
  b->SetStreamHandler("/test/fetch", [&](StreamPtr s) {
    auto req = s->ReadAll(16);
    if (!req) return;
    (void)s->Write(response);
    (void)s->Close();
    served++;
  });
  // 600 responses of 204800 bytes come to about 117 MiB on this one connection, hence the longer
  // limit.
  auto ctx = timeout(120s);
  ASSERT_TRUE(a->Connect(ctx, b->ID(), b->ListenAddrs()));
  // 600 × 200 KiB: far more than the largest connection window
  for (int i = 0; i < 600; ++i) {
    // One fetch at a time, so `served` reaches i + 1 only through the handler of this round.
    auto s = a->NewStream(ctx, b->ID(), "/test/fetch");
    ASSERT_TRUE(s) << i << ": " << s.error().Text();
    ASSERT_TRUE((*s)->Write(std::string_view("get")));
    ASSERT_TRUE((*s)->CloseWrite());
    // read only once the whole response is on its way
    ASSERT_TRUE(testutil::WaitFor([&] { return served == i + 1; }));
    (*s)->SetReadDeadline(base::Clock::now() + 20s);
    auto got = (*s)->ReadAll(response.size() + 1);
    // A stalled connection shows up here, as a read that runs into the 20 s deadline set just
    // above.
    ASSERT_TRUE(got) << "response " << i << ": " << got.error().Text();
    ASSERT_EQ(got->size(), response.size()) << i;
  }
}

TEST(QuicHost, IdleConnectionEndsWithoutKeepAliveAndStaysWithIt) {
  struct Case {
    const char* name;
    std::chrono::milliseconds keepAlive;
    bool staysUp;
  };
  // The keep-alive of 200 ms fits five times into the idle time-out of 1000 ms, so a single late
  // one does not end the connection.
  const Case cases[] = {{"no keep-alive", 0ms, false}, {"keep-alive", 200ms, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostOptions o;
    // Both hosts get the same options, so neither side has a longer time-out or a keep-alive that
    // the other lacks.
    o.quicIdleTimeout = 1000ms;
    o.quicKeepAlive = c.keepAlive;
    auto a = newHost({kUdpAny}, o);
    auto b = newHost({kUdpAny}, o);
    ASSERT_TRUE(a && b);
    std::atomic<int> gone{0};
    a->Notify({nullptr, [&](const ConnInfo&) { gone++; }});
    auto ctx = timeout();
    ASSERT_TRUE(a->Connect(ctx, b->ID(), b->ListenAddrs()));
    if (c.staysUp) {
      // three idle time-outs pass with nothing but keep-alives on the wire
      std::this_thread::sleep_for(3s);
      // The count matters beside the state below: a connection that dropped and was dialled again
      // would also read as Connected.
      EXPECT_EQ(gone, 0);
      EXPECT_EQ(a->ConnectednessTo(b->ID()), Connectedness::Connected);
    } else {
      // Waits far longer than the 1 s time-out, so a slow machine does not fail the test.
      EXPECT_TRUE(testutil::WaitFor([&] { return gone == 1; }, 20s));
      EXPECT_EQ(a->ConnectednessTo(b->ID()), Connectedness::NotConnected);
    }
  }
}

TEST(QuicHost, PeerWithBothAddressesIsDialledOverQuicAndTcpCoversADeadQuic) {
  auto b = newHost({kTcpAny, kUdpAny});
  ASSERT_TRUE(b);
  ASSERT_EQ(b->ListenAddrs().size(), 2u);
  // an unused UDP port: nothing answers there
  Multiaddr deadQuic;
  {
    boost::asio::io_context io;
    // Binding to port 0 finds a free port. The socket closes at the end of this block, which
    // leaves the number with no listener.
    boost::asio::ip::udp::socket s(io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    deadQuic = *Multiaddr::Parse("/ip4/127.0.0.1/udp/" + std::to_string(s.local_endpoint().port()) + "/quic-v1");
  }
  std::vector<Multiaddr> tcpOnly;
  for (const auto& x : b->ListenAddrs())
    if (!quic::IsQuicAddr(x)) tcpOnly.push_back(x);
  struct Case {
    const char* name;
    std::vector<Multiaddr> addrs;
    std::string_view muxer;
  };
  std::vector<Multiaddr> both = b->ListenAddrs();
  std::reverse(both.begin(), both.end());  // the order of the list does not matter
  std::vector<Multiaddr> tcpAndDead = tcpOnly;
  // The dead QUIC address goes in front of the live TCP one, so the dial has to get past it.
  tcpAndDead.insert(tcpAndDead.begin(), deadQuic);
  const Case cases[] = {
      {"both alive", both, quic::kMuxer},
      {"quic dead", tcpAndDead, "/yamux/1.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new dialling host for each case: an existing connection to `b` would otherwise satisfy
    // Connect without a dial.
    auto a = newHost({kTcpAny, kUdpAny});
    ASSERT_TRUE(a);
    auto ctx = timeout();
    ASSERT_TRUE(a->Connect(ctx, b->ID(), c.addrs));
    auto conns = a->ConnsToPeer(b->ID());
    ASSERT_GE(conns.size(), 1u);
    EXPECT_EQ(conns[0].muxer, c.muxer);
    ASSERT_TRUE(a->Close());
    // `b` must have dropped the old connection before the next case dials it.
    ASSERT_TRUE(testutil::WaitFor([&] { return b->ConnsToPeer(a->ID()).empty(); }));
  }
}

TEST(QuicHost, EitherPortTakenLeavesTheOtherTransportAndBothTakenFails) {
  boost::asio::io_context io;
  using boost::asio::ip::make_address;
  // one port number both transports want
  boost::asio::ip::tcp::acceptor probe(io, {make_address("127.0.0.1"), 0});
  // The system picked this port for TCP. The probe closes at once, so that each case decides for
  // itself who holds the port.
  const uint16_t port = probe.local_endpoint().port();
  probe.close();
  const std::string tcpAddr = "/ip4/127.0.0.1/tcp/" + std::to_string(port);
  const std::string udpAddr = "/ip4/127.0.0.1/udp/" + std::to_string(port) + "/quic-v1";
  struct Case {
    const char* name;
    bool takeTcp, takeUdp;
    int listening;  // -1: the host is not created
  };
  const Case cases[] = {
      {"none taken", false, false, 2},
      {"tcp taken", true, false, 1},
      {"udp taken", false, true, 1},
      {"both taken", true, true, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empty unless the case takes the port; a filled one holds it until the end of the round, also
    // when the round ends by `continue`.
    std::optional<boost::asio::ip::tcp::acceptor> tcpHold;
    std::optional<boost::asio::ip::udp::socket> udpHold;
    if (c.takeTcp) tcpHold.emplace(io, boost::asio::ip::tcp::endpoint(make_address("127.0.0.1"), port));
    if (c.takeUdp) udpHold.emplace(io, boost::asio::ip::udp::endpoint(make_address("127.0.0.1"), port));
    HostOptions o;
    o.listenAddrs = {*Multiaddr::Parse(tcpAddr), *Multiaddr::Parse(udpAddr)};
    auto h = NewHost(std::move(o));
    if (c.listening < 0) {
      EXPECT_FALSE(h);
      continue;
    }
    ASSERT_TRUE(h) << h.error().Text();
    EXPECT_EQ((*h)->ListenAddrs().size(), static_cast<size_t>(c.listening));
    // With the total above, this tells which transport survived: "tcp taken" leaves one address
    // and it is QUIC, "udp taken" leaves one and it is not.
    EXPECT_EQ(quicAddrs(**h).size(), c.takeUdp ? 0u : 1u);
    // Frees both ports, which the next case needs again.
    ASSERT_TRUE((*h)->Close());
  }
}

TEST(QuicHost, DialingTheWrongPeerIdFails) {
  auto b = newHost({kUdpAny});
  auto other = KeyPair::Generate();
  ASSERT_TRUE(b && other);
  auto a = newHost({kUdpAny});
  auto ctx = timeout();
  // The address is right and only the expected identity is wrong, so the refusal must come from
  // checking the peer's key.
  auto st = a->Connect(ctx, PeerId::FromPublicKey(other->Public()), b->ListenAddrs());
  ASSERT_FALSE(st);
  // The listening side must not be left with a connection either.
  EXPECT_TRUE(b->ConnectedPeers().empty());
}

}  // namespace
}  // namespace velkaris::libp2p
