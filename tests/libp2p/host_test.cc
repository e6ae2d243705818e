// Two or more of our hosts over loopback, and a hostile raw client.
#include "libp2p/host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "base/task.h"
#include "libp2p/multistream.h"
#include "libp2p/noise.h"
#include "libp2p/tcp.h"
#include "libp2p/varint.h"
#include "libp2p/yamux.h"
#include "mem_pipe.h"
#include "raw_peer.h"
#include "testutil/testutil.h"

namespace velkaris::libp2p {
namespace {

using namespace std::chrono_literals;
constexpr char kEcho[] = "/test/echo/1.0.0";

// Port 0 lets the system pick a free port, so several hosts can listen at once; the real one is
// read back through ListenAddrs(). Any listen addresses the caller put in `o` are replaced.
std::unique_ptr<Host> newHost(HostOptions o = {}) {
  o.listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  auto h = NewHost(std::move(o));
  EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().Text());
  return std::move(*h);
}

// A read of 0 bytes is the peer's end of stream. Only then is our side closed, which is what lets
// the ReadAll in echo() return.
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

base::Context timeout(base::Duration d = 10s) {
  return base::Context::WithTimeout(base::Context::Background(), d);
}

// i * 31 alone repeats every 256 bytes, so a lost or swapped block could go unnoticed. The i >> 12
// term shifts the values every 4096 bytes: with seed 1, byte 0 is 1 and byte 4096 is 2.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 12));
  return b;
}

// Writes `data` from a second thread while reading the echo here.
base::Result<Bytes> echo(Stream& s, const Bytes& data) {
  // Writing everything before reading could deadlock on large data: the echoing side blocks once
  // our unread window is full, stops reading, and our own write then waits for a window that never
  // reopens.
  std::thread writer([&] {
    EXPECT_TRUE(s.Write(data));
    EXPECT_TRUE(s.CloseWrite());
  });
  // The limit is one byte above the expected size, so an echo of the right length stays below it.
  auto back = s.ReadAll(data.size() + 1);
  writer.join();
  return back;
}

TEST(Host, ConnectIdentifiesBothWaysPingsAndEchoes) {
  auto a = newHost();
  auto b = newHost();
  serveEcho(*b);
  std::atomic<int> aSawB{0}, bSawA{0};
  std::vector<std::string> bProtocols;
  std::vector<Multiaddr> bAddrs;
  std::mutex mu;
  a->SubscribeIdentify([&](const IdentifyInfo& info) {
    std::lock_guard lock(mu);
    bProtocols = info.protocols;
    bAddrs = info.listenAddrs;
    // Counted last and under the lock, so a test that sees the count and then takes the lock finds
    // the lists filled in.
    if (info.peer == b->ID()) aSawB++;
  });
  b->SubscribeIdentify([&](const IdentifyInfo& info) {
    if (info.peer == a->ID() && info.agentVersion == std::string("velkaris/") + base::Version) bSawA++;
  });
  auto ctx = timeout();
  ASSERT_TRUE(a->Connect(ctx, b->ID(), b->ListenAddrs()));
  // Connect may return before identify has run in both directions, so the checks below have to
  // wait for both callbacks.
  ASSERT_TRUE(testutil::WaitFor([&] { return aSawB == 1 && bSawA == 1; }));
  {
    std::lock_guard lock(mu);
    EXPECT_NE(std::find(bProtocols.begin(), bProtocols.end(), kEcho), bProtocols.end());
    EXPECT_NE(std::find(bProtocols.begin(), bProtocols.end(), "/ipfs/ping/1.0.0"), bProtocols.end());
    EXPECT_EQ(bAddrs, b->ListenAddrs());
  }
  EXPECT_EQ(a->ConnectednessTo(b->ID()), Connectedness::Connected);
  EXPECT_EQ(b->Peerstore().PubKey(a->ID()), a->Identity().Public());
  auto conns = a->ConnsToPeer(b->ID());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].security, "/noise");
  EXPECT_EQ(conns[0].muxer, "/yamux/1.0.0");

  auto rtt = a->Ping(ctx, b->ID());
  ASSERT_TRUE(rtt) << rtt.error().Text();

  // a connection whose window must grow, and a second connection's worth of data
  auto s = a->NewStream(ctx, b->ID(), kEcho);
  ASSERT_TRUE(s) << s.error().Text();
  Bytes data = pattern(24 << 20, 1);
  auto back = echo(**s, data);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(*back == data);

  // Not in b's list, so the refusal comes back from NewStream itself. For a listed protocol it
  // would show only at the first read, as the next test checks.
  auto none = a->NewStream(ctx, b->ID(), "/not/served/1.0.0");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(base::Kind::NotFound)) << none.error().Text();
}

// A protocol the peer listed is proposed without waiting for its answer: the
// request travels with the proposal, and a refusal after all shows at the
// first read, leaving the connection usable.
TEST(Host, ListedProtocolIsProposedWithoutWaiting) {
  auto a = newHost();
  auto b = newHost();
  serveEcho(*b);
  auto ctx = timeout(30s);
  ASSERT_TRUE(a->Connect(ctx, b->ID(), b->ListenAddrs()));
  // Until the peer store lists kEcho, NewStream has no grounds to skip the wait for an answer, and
  // the test would exercise the ordinary negotiation instead.
  ASSERT_TRUE(testutil::WaitFor([&] { return a->Peerstore().SupportsProtocol(b->ID(), kEcho); }));

  auto s = a->NewStream(ctx, b->ID(), kEcho);
  ASSERT_TRUE(s) << s.error().Text();
  Bytes data = pattern(100000, 3);
  auto back = echo(**s, data);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(*back == data);

  // listed, but no longer served (as when an identify push is still on its way)
  constexpr char kGone[] = "/test/gone/1.0.0";
  auto listed = a->Peerstore().Protocols(b->ID());
  listed.push_back(kGone);
  // Appended to the stored list rather than set alone, so that kEcho is still listed for the last
  // part of the test.
  a->Peerstore().SetProtocols(b->ID(), listed);
  auto gone = a->NewStream(ctx, b->ID(), kGone);
  ASSERT_TRUE(gone) << gone.error().Text();
  (void)(*gone)->Write(std::string_view("request bytes the peer never takes\n"));
  (*gone)->SetReadDeadline(base::Clock::now() + 10s);
  Bytes buf(64);
  auto r = (*gone)->Read(buf);
  ASSERT_FALSE(r);
  // The kind matters: with the 10 s deadline set above, a refusal that never arrived would also
  // fail the read, but as DeadlineExceeded.
  EXPECT_TRUE(r.error().Is(base::Kind::NotFound)) << r.error().Text();

  auto again = a->NewStream(ctx, b->ID(), kEcho);
  ASSERT_TRUE(again) << again.error().Text();
  back = echo(**again, data);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(*back == data);
  EXPECT_EQ(a->ConnsToPeer(b->ID()).size(), 1u);
}

TEST(Host, ManyConcurrentStreamsOnOneConnection) {
  auto a = newHost();
  auto b = newHost();
  serveEcho(*b);
  auto ctx = timeout(60s);
  ASSERT_TRUE(a->Connect(ctx, b->ID(), b->ListenAddrs()));
  constexpr int kStreams = 64;
  std::atomic<int> ok{0};
  base::WaitGroup wg;
  for (int i = 0; i < kStreams; ++i) {
    // `i` is captured by value because the loop goes on changing it. The references stay valid
    // because wg.Wait() returns before the locals they name go away.
    wg.Go([&, i] {
      auto s = a->NewStream(ctx, b->ID(), kEcho);
      if (!s) return;
      // A different seed for each stream makes bytes delivered to the wrong stream show up as a
      // mismatch.
      Bytes data = pattern(300 * 1024, static_cast<uint8_t>(i));
      auto back = echo(**s, data);
      if (back && *back == data) ok++;
    });
  }
  wg.Wait();
  // The tasks return quietly on failure, so a stream that failed to open or echoed wrongly shows
  // only as a count below 64.
  EXPECT_EQ(ok.load(), kStreams);
  EXPECT_EQ(a->ConnsToPeer(b->ID()).size(), 1u);
}

TEST(Host, HalfCloseResetAndReadDeadline) {
  auto a = newHost();
  auto b = newHost();
  std::mutex mu;
  std::vector<StreamPtr> held;
  // Keeping the pointer holds the stream open after the handler returns and gives the test b's end
  // to write to and reset.
  b->SetStreamHandler("/test/hold/1.0.0", [&](StreamPtr s) {
    std::lock_guard lock(mu);
    held.push_back(std::move(s));
  });
  // ReadAll returns only at the requester's end of stream, so a reply proves that the half-close
  // arrived and that the other direction still works. The 5 bytes of "hello" give "got 5".
  b->SetStreamHandler("/test/reply-after-eof/1.0.0", [](StreamPtr s) {
    auto req = s->ReadAll(1024);
    if (!req) return;
    (void)s->Write("got " + std::to_string(req->size()));
    (void)s->Close();
  });
  // no Connect: opening a stream dials the addresses the peer store holds
  a->Peerstore().AddAddrs(b->ID(), b->ListenAddrs());
  auto ctx = timeout();

  {
    SCOPED_TRACE("half-close: the reply comes after our end of stream");
    auto opened = a->NewStream(ctx, b->ID(), "/test/reply-after-eof/1.0.0");
    ASSERT_TRUE(opened) << opened.error().Text();
    auto s = *opened;
    ASSERT_TRUE(s->Write("hello"));
    ASSERT_TRUE(s->CloseWrite());
    EXPECT_FALSE(s->Write("more"));
    auto reply = s->ReadAll(1024);
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(std::string(AsText(*reply)), "got 5");
  }
  {
    SCOPED_TRACE("read deadline");
    auto opened = a->NewStream(ctx, b->ID(), "/test/hold/1.0.0");
    ASSERT_TRUE(opened) << opened.error().Text();
    auto s = *opened;
    // The hold handler never writes, so the deadline is the only thing that can end this read.
    s->SetReadDeadline(base::Clock::now() + 200ms);
    uint8_t buf[8];
    auto n = s->Read(buf);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().Is(base::Kind::DeadlineExceeded)) << n.error().Text();
    // the stream survives its deadline
    s->SetReadDeadline(std::nullopt);
    // b's handler runs on its own and may not yet have stored the stream when NewStream returns on
    // a's side.
    ASSERT_TRUE(testutil::WaitFor([&] {
      std::lock_guard lock(mu);
      return !held.empty();
    }));
    StreamPtr remote;
    {
      std::lock_guard lock(mu);
      remote = held.back();
    }
    ASSERT_TRUE(remote->Write("late"));
    auto m = s->Read(buf);
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *m), "late");

    SCOPED_TRACE("reset fails the waiting read on the other side");
    std::atomic<bool> failed{false};
    std::thread reader([&] {
      auto r = s->Read(buf);
      // Requiring Closed keeps a read that failed for another reason from passing as a reset.
      failed = !r && r.error().Is(base::Kind::Closed);
    });
    std::this_thread::sleep_for(50ms);  // let the read start waiting
    remote->Reset();
    reader.join();
    EXPECT_TRUE(failed);
    EXPECT_FALSE(s->Write("after reset"));
  }
}

TEST(Host, NotificationsPerConnectionAndWrongPeerRefused) {
  auto a = newHost();
  auto b = newHost();
  auto c = newHost();
  std::atomic<int> connected{0}, disconnected{0};
  // -1 stands until the close callback has run; 0 means that a no longer counted b as connected at
  // that moment.
  std::atomic<int> stillConnectedAtLastClose{-1};
  a->Notify({[&](const ConnInfo& ci) {
               if (ci.peer == b->ID()) connected++;
             },
             [&](const ConnInfo& ci) {
               if (ci.peer != b->ID()) return;
               disconnected++;
               stillConnectedAtLastClose = a->ConnectednessTo(b->ID()) == Connectedness::Connected;
             }});
  auto ctx = timeout();
  ASSERT_TRUE(a->Connect(ctx, b->ID(), b->ListenAddrs()));
  // b finds the connection a made and dials nothing (b registers it once its side
  // of the handshake is done, which may come after a's)
  ASSERT_TRUE(testutil::WaitFor([&] { return b->ConnectednessTo(a->ID()) == Connectedness::Connected; }));
  ASSERT_TRUE(b->Connect(ctx, a->ID(), a->ListenAddrs()));
  ASSERT_TRUE(testutil::WaitFor([&] { return connected == 1; }));
  EXPECT_EQ(a->ConnsToPeer(b->ID()).size(), 1u);

  // dialling b's address while expecting c must fail and leave no connection
  auto wrong = a->Connect(ctx, c->ID(), b->ListenAddrs());
  ASSERT_FALSE(wrong);
  // The text is checked so that a plain dial failure cannot pass for the identity check.
  EXPECT_NE(wrong.error().Text().find("peer id mismatch"), std::string::npos) << wrong.error().Text();
  EXPECT_EQ(a->ConnectednessTo(c->ID()), Connectedness::NotConnected);
  // The refused dial did reach b, under the wrong name, so this also shows that it neither added a
  // connection to b nor closed the existing one.
  EXPECT_EQ(a->ConnsToPeer(b->ID()).size(), 1u);

  a->ClosePeer(b->ID());
  ASSERT_TRUE(testutil::WaitFor([&] { return disconnected == 1; }));
  EXPECT_EQ(stillConnectedAtLastClose.load(), 0);
  EXPECT_EQ(a->ConnectednessTo(b->ID()), Connectedness::NotConnected);
}

TEST(Host, PushTellsPeersAboutNewProtocols) {
  auto a = newHost();
  auto b = newHost();
  std::atomic<int> identified{0};
  a->SubscribeIdentify([&](const IdentifyInfo&) { identified++; });
  auto ctx = timeout();
  ASSERT_TRUE(a->Connect(ctx, b->ID(), b->ListenAddrs()));
  // Both first identifies must be over before the handler is added. Otherwise "/late/1.0.0" could
  // travel in the first exchange and the test would pass without any push.
  ASSERT_TRUE(testutil::WaitFor([&] { return identified == 1; }));
  ASSERT_TRUE(testutil::WaitFor([&] { return b->Peerstore().SupportsProtocol(a->ID(), "/ipfs/ping/1.0.0"); }));
  EXPECT_FALSE(a->Peerstore().SupportsProtocol(b->ID(), "/late/1.0.0"));
  // No explicit PushIdentify follows: setting a handler must be enough to tell connected peers.
  b->SetStreamHandler("/late/1.0.0", [](StreamPtr) {});
  EXPECT_TRUE(testutil::WaitFor([&] { return a->Peerstore().SupportsProtocol(b->ID(), "/late/1.0.0"); }));
}

TEST(Host, BlockingCallOnNetworkThreadFailsAtOnce) {
  auto a = newHost();
  auto b = newHost();
  std::atomic<int> result{0};
  // `result` stays 0 until the callback is done, then is 1 if the stream opened and 2 if it
  // failed. The background context has no deadline, so NewStream has to give up by itself; if it
  // waited, the WaitFor below would run out.
  a->Notify({[&](const ConnInfo& ci) {
               auto s = a->NewStream(base::Context::Background(), ci.peer, "/x/1.0.0");
               result = s ? 1 : 2;
             },
             nullptr});
  ASSERT_TRUE(a->Connect(timeout(), b->ID(), b->ListenAddrs()));
  ASSERT_TRUE(testutil::WaitFor([&] { return result != 0; }));
  EXPECT_EQ(result.load(), 2);
}

TEST(Host, CloseFailsPendingReads) {
  auto a = newHost();
  auto b = newHost();
  // Blocking in Read keeps b's end open without sending anything, so a's read has nothing to
  // return until the host closes.
  b->SetStreamHandler("/test/hold/1.0.0", [](StreamPtr s) {
    uint8_t buf[1];
    (void)s->Read(buf);
  });
  a->Peerstore().AddAddrs(b->ID(), b->ListenAddrs());
  auto opened = a->NewStream(timeout(), b->ID(), "/test/hold/1.0.0");
  ASSERT_TRUE(opened) << opened.error().Text();
  auto s = *opened;
  std::atomic<bool> failed{false};
  std::thread reader([&] {
    uint8_t buf[8];
    auto r = s->Read(buf);
    failed = !r;
  });
  ASSERT_TRUE(a->Close());
  // If Close left the read pending, this join would hang. The reader may start before or after
  // Close, and the read has to fail either way.
  reader.join();
  EXPECT_TRUE(failed);
  EXPECT_FALSE(a->NewStream(timeout(), b->ID(), "/test/hold/1.0.0"));
}

// ---- hostile peer ----

// Connects a raw client to `target` and misbehaves at one layer; returns once the
// host has closed the connection (true) or after a few seconds (false).
struct Hostile {
  // Ordered from the outermost layer inwards. misbehave negotiates properly up to the chosen layer
  // and breaks the rules only there, so the host's check at that layer is the one that is hit.
  enum Layer { Multistream, Handshake, NoiseFrame, YamuxHeader, YamuxWindow };
};

bool misbehave(Host& target, Hostile::Layer layer) {
  asio::io_context io;
  auto tcp = NewTcpTransport(io.get_executor());
  KeyPair key = *KeyPair::Generate();
  Multiaddr addr = target.ListenAddrs()[0];
  PeerId expected = target.ID();
  std::optional<bool> closed;
  auto run = [&]() -> Task<void> {
    RawConn raw = co_await tcp->Dial(addr);
    // The pointer stays good while ownership moves on, first into `lower` and then into the Noise
    // stream. It is needed later to close the socket and to write beneath the encryption.
    ByteStream* sock = raw.stream.get();
    // Closes the socket after 5 s, so that a host which never hangs up cannot leave the read loop
    // waiting forever.
    Watchdog dog(io.get_executor(), 5s, [sock] { sock->Close(); });
    auto lower = std::make_unique<BufferedStream>(std::move(raw.stream));
    std::unique_ptr<ByteStream> secure;
    try {
      if (layer == Hostile::Multistream) {
        // Only the length prefix is sent, as the bytes 0x88 0x27, and no line follows. The host
        // has to refuse on the announced length without waiting for 5000 bytes.
        Bytes b = EncodeUvarint(5000);  // longer than any multistream line may be
        co_await lower->Write(b);
      } else {
        const std::vector<std::string> offer = {"/noise"};
        co_await MultistreamSelect(*lower, offer);
        if (layer == Hostile::Handshake) {
          // The first two bytes are the big-endian message length, 10, and ten bytes follow. An
          // X25519 public key takes 32, so the message cannot hold one.
          const Bytes shortKey = {0, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};  // a 10-byte ephemeral key
          co_await lower->Write(shortKey);
        } else {
          const std::vector<std::string> muxers = {"/yamux/1.0.0"};
          // The muxer is offered inside the handshake, so no further multistream round is needed
          // and yamux frames can follow at once.
          auto sec = co_await NoiseSecure(std::move(lower), true, key, expected, muxers);
          secure = std::move(sec.stream);
          if (layer == Hostile::NoiseFrame) {
            Bytes junk(2 + 40, 0x5a);
            junk[0] = 0;
            junk[1] = 40;
            // Written to the raw socket, since `secure` would encrypt it into a valid frame. The
            // length prefix, 0 and 40, matches the 40 junk bytes, so the frame is well formed and
            // fails only at decryption.
            co_await sock->Write(junk);
          } else if (layer == Hostile::YamuxHeader) {
            // The first of the 12 header bytes is the version, and yamux defines only version 0.
            // It goes through `secure` so that it decrypts properly and reaches the yamux layer.
            const Bytes version7 = {7, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
            co_await secure->Write(version7);
          } else {
            Bytes f(kYamuxHeaderLen);
            // Opens stream 1 with 4096 bytes more than a new stream may send before any window
            // update. The header is encoded before the resize because growing `f` may move its
            // buffer.
            uint32_t len = kYamuxInitialWindow + 4096;
            EncodeYamuxHeader({YamuxType::Data, kYamuxSyn, 1, len}, f.data());
            f.resize(f.size() + len, 'w');
            co_await secure->Write(f);
          }
        }
      }
      Bytes buf(4096);
      // What arrives does not matter, only that it ends. Before the handshake is done there is no
      // secure stream, so the socket is read directly.
      ByteStream* from = secure ? secure.get() : sock;
      for (;;) {
        size_t n = co_await from->ReadSome(buf);
        if (n == 0) break;
      }
    } catch (...) {
    }
    // A clean end of stream and an exception such as a connection reset both count as closed by
    // the host; only a fired watchdog means that it did not hang up.
    closed = !dog.Fired();
  };
  asio::co_spawn(io, run, asio::detached);
  io.run();
  // A dial that throws does so outside the try block and leaves `closed` empty, which counts as a
  // failure.
  return closed.value_or(false);
}

TEST(Host, HostilePeerLosesItsConnectionOthersKeepWorking) {
  testutil::LogCapture logs;
  auto h = newHost();
  auto friendly = newHost();
  serveEcho(*h);
  auto ctx = timeout(30s);
  ASSERT_TRUE(friendly->Connect(ctx, h->ID(), h->ListenAddrs()));
  // Opened before the first hostile client and used in every round, so it shows that a stream
  // already in use survives, not merely that new ones can be opened.
  auto s = friendly->NewStream(ctx, h->ID(), kEcho);
  ASSERT_TRUE(s);
  struct Case {
    const char* name;
    Hostile::Layer layer;
    const char* logged;
  };
  // Each log text ties the closed connection to the intended fault; without it, a client dropped
  // for some other reason would pass too.
  const Case cases[] = {
      {"oversized multistream line", Hostile::Multistream, "over the limit"},
      {"short noise handshake message", Hostile::Handshake, "short handshake message"},
      {"undecryptable noise frame", Hostile::NoiseFrame, "decryption failed"},
      {"bad yamux header", Hostile::YamuxHeader, "unsupported version"},
      {"yamux window violation", Hostile::YamuxWindow, "exceed its window"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(misbehave(*h, c.layer));
    EXPECT_TRUE(testutil::WaitFor([&] { return logs.Contains(c.logged); }, 5s));
    // the friendly connection and its open stream go on
    Bytes data = pattern(100000, static_cast<uint8_t>(round++));
    // Written and read back on one thread, unlike echo(), so the data must be small enough for the
    // write to finish before any reading. ReadFull takes exactly that many bytes because the
    // stream stays open for the next round.
    ASSERT_TRUE((*s)->Write(data));
    Bytes back(data.size());
    ASSERT_TRUE((*s)->ReadFull(back));
    EXPECT_EQ(back, data);
  }
  EXPECT_TRUE(friendly->Ping(ctx, h->ID()));
  // Only `friendly` may be left, so no hostile connection lingers in the host's list.
  EXPECT_EQ(h->ConnectedPeers().size(), 1u);
}

// ---- resource limits ----

// A writer to a peer that grants no window fails after the stall time-out and
// the stream is reset, while one whose peer reads goes on; the host's own
// inbound streams beyond a peer's limit are reset at once and counted.
TEST(Host, StalledWriteFailsAndStreamsPastTheLimitAreRefused) {
  testutil::LogCapture logs;
  HostOptions o;
  o.writeStallTimeout = 300ms;
  o.limits.peer.streamsInbound = 4;
  auto h = newHost(o);
  std::atomic<int> stalled{0}, failedWrites{0};
  std::atomic<bool> wasDeadline{false};
  h->SetStreamHandler("/test/flood/1.0.0", [&](StreamPtr s) {
    Bytes buf(1);
    if (!s->ReadFull(buf)) return;  // the request's one byte
    stalled++;
    // 4 MiB is far more than the stream's first window, so the write must block once the window is
    // used up.
    Bytes big(4 << 20, 'x');
    auto w = s->Write(big);
    if (!w) {
      failedWrites++;
      if (w.error().Is(base::Kind::DeadlineExceeded)) wasDeadline = true;
    }
  });
  testing::RawPeer raw;
  ASSERT_TRUE(raw.Connect(h->ListenAddrs()[0], h->ID()));
  const Bytes one = {'r'};
  std::vector<uint32_t> ids;
  // With a limit of 4 inbound streams, six opened at once make four served and two refused. Each
  // carries the one request byte its handler waits for before counting itself.
  for (int i = 0; i < 6; i++) ids.push_back(raw.Open("/test/flood/1.0.0", one));
  // four are served, two refused at once
  ASSERT_TRUE(testutil::WaitFor([&] { return raw.Counts().resets >= 2 && stalled == 4; }));
  EXPECT_EQ(h->Resources().PeerUsage(raw.ID()).streamsInbound, 4);
  EXPECT_GE(h->Resources().Refusals().streams, 2u);
  // each served one sent its window's worth and then waited for a grant that never came
  ASSERT_TRUE(testutil::WaitFor([&] { return failedWrites == 4; }));
  EXPECT_TRUE(wasDeadline);
  // The two refused streams and the four that stalled make six resets.
  ASSERT_TRUE(testutil::WaitFor([&] { return raw.Counts().resets == 6; }));
  // never more than the window (the host's own identify proposal aside)
  EXPECT_GE(raw.Counts().received, 4 * size_t{kYamuxInitialWindow});
  EXPECT_LE(raw.Counts().received, 4 * size_t{kYamuxInitialWindow} + 64);
  EXPECT_TRUE(testutil::WaitFor([&] { return h->Resources().PeerUsage(raw.ID()).streamsInbound == 0; }));
  EXPECT_EQ(h->Resources().PeerUsage(raw.ID()).memory, 0);
  // All six streams were reset, yet the connection itself must stay up: neither a refusal nor a
  // stall costs more than its stream.
  EXPECT_FALSE(raw.Counts().closed);
  // Two streams were refused but only one line was logged, so a peer that keeps opening streams
  // does not add a line for each.
  EXPECT_EQ(logs.Count("libp2p: refused inbound stream"), 1u);

  // a peer that reads is not cut off, however long the transfer
  auto friendly = newHost();
  serveEcho(*h);
  auto ctx = timeout(30s);
  ASSERT_TRUE(friendly->Connect(ctx, h->ID(), h->ListenAddrs()));
  auto s = friendly->NewStream(ctx, h->ID(), kEcho);
  ASSERT_TRUE(s);
  // The 300 ms stall time-out still applies to h here. It runs while no progress is made, not over
  // the whole transfer, so 8 MiB may take longer.
  Bytes data = pattern(8 << 20, 3);
  auto back = echo(**s, data);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, data);
}

}  // namespace
}  // namespace velkaris::libp2p
