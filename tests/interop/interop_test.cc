// Our host against js-libp2p over loopback, with each side dialling in turn,
// over TCP and over QUIC: the upgrade (multistream, Noise, Yamux; or QUIC with
// TLS), identify seen from both ends, ping both ways, 64 MiB echoed each way with
// the bytes compared, and 64 streams at once on one connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "base/context.h"
#include "js_peer.h"
#include "libp2p/host.h"
#include "libp2p/identify_msg.h"
#include "libp2p/quic/quic.h"
#include "testutil/testutil.h"

namespace velkaris::interop {
namespace {

using namespace std::chrono_literals;
using libp2p::Bytes;
using libp2p::ByteView;
using libp2p::Multiaddr;

// Both sides must use exactly this string: SetUp serves it here, echoThrough opens it on js, and
// the identify test looks for it in both protocol lists.
constexpr char kEcho[] = "/velkaris-test/echo/1.0.0";
// The js peer's identity comes from this seed, so both sides know its ID in advance.
constexpr char kJsSeed[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// Read buffer of serveEcho and largest single write of echoThrough.
constexpr size_t kChunk = 64 * 1024;

// Same seed, same bytes, so a failing transfer can be repeated exactly.
Bytes randomData(size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(size);
  for (size_t i = 0; i < size; i += 8) {
    uint64_t v = rng();
    // The last copy is cut to what is left: for size 20 the copies are 8, 8 and 4 bytes. Without
    // the min it would write past the end of the buffer.
    std::memcpy(out.data() + i, &v, std::min<size_t>(8, size - i));
  }
  return out;
}

// Our side of the echo protocol: every byte back until the writer closes.
void serveEcho(libp2p::StreamPtr s) {
  Bytes buf(kChunk);
  while (true) {
    auto n = s->Read(buf);
    // An error is not the end of the data, so the stream is reset rather than closed as if the
    // echo were complete.
    if (!n) {
      s->Reset();
      return;
    }
    // Zero bytes without an error means the writer has closed its half. Leaving the loop then
    // closes ours, which is how the other side learns that the echo is complete.
    if (*n == 0) break;
    // A read may fill only part of the buffer, so only the first *n bytes go back.
    if (!s->Write(ByteView(buf).first(*n))) {
      s->Reset();
      return;
    }
  }
  (void)s->CloseWrite();
}

// Sends `size` random bytes through the peer's echo protocol and checks them back.
base::Status echoThrough(libp2p::Host& host, const libp2p::PeerId& peer, size_t size,
                         uint64_t seed) {
  // This context is used for opening the stream only; the read gets its own 120 s deadline further
  // down.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 120s);
  auto s = host.NewStream(ctx, peer, kEcho);
  if (!s) return base::Fail(s.error().Wrap("open echo stream"));
  libp2p::StreamPtr stream = *s;
  Bytes data = randomData(size, seed);
  // Only the writer thread touches this until the join, and this thread reads it only afterwards,
  // so it needs no lock.
  base::Status sent = base::Ok();
  // the echo comes back while we send: reading only afterwards would stall both
  // windows once they fill
  std::thread writer([&] {
    // Stops at the first failed write. A size of 4096 goes out in one write, 256 KiB in four and
    // 64 MiB in 1024.
    for (size_t off = 0; off < data.size() && sent; off += kChunk) {
      sent = stream->Write(ByteView(data).subspan(off, std::min(kChunk, data.size() - off)));
    }
    // The half-close tells the echo side that no more is coming. Without it serveEcho's
    // counterpart would keep waiting for data and our read would not see the end of the stream.
    if (sent) sent = stream->CloseWrite();
  });
  stream->SetReadDeadline(base::Clock::now() + 120s);
  auto back = stream->ReadAll(size);
  if (!back) stream->Reset();  // frees a writer blocked on a full window
  // The writer uses the stream, the data and the status by reference, so it must be joined before
  // any of the returns below.
  writer.join();
  // If both directions failed, the write error is the one reported.
  if (!sent) return base::Fail(sent.error().Wrap("echo write"));
  if (!back) return base::Fail(back.error().Wrap("echo read"));
  // Checked before the contents so that a short echo is reported with its byte counts and not just
  // as different.
  if (back->size() != size) {
    return base::Fail("echo returned " + std::to_string(back->size()) + " of " +
                      std::to_string(size) + " bytes");
  }
  if (*back != data) return base::Fail("echo returned different bytes");
  return base::Ok();
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Who opens the connection. It also decides which direction each side must report for it.
enum class Dialer { Js, Us };
enum class Wire { Tcp, Quic };

// Each case: who dials, and over which transport.
struct Case {
  Dialer dialer;
  Wire wire;
};
// gtest needs these suffixes to be unique and made of letters, digits or underscores. For example,
// {Us, Quic} gives "WeDialJsOverQuic" and {Js, Tcp} gives "JsDialsUs".
std::string caseName(const testing::TestParamInfo<Case>& info) {
  return std::string(info.param.dialer == Dialer::Js ? "JsDialsUs" : "WeDialJs") +
         (info.param.wire == Wire::Quic ? "OverQuic" : "");
}

// Gives each test one fresh connection between our host and a new js process, over the case's
// transport and dialled by the case's side. A test body starts only once our host has identified
// js; js's view of us may arrive later, so tests wait for it through jsViewOfUs.
class Interop : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const char* inNetns = std::getenv("VELKARIS_IN_NETNS");
    // A fatal failure in SetUp skips the test body but still runs TearDown, so host and js may be
    // null there.
    ASSERT_TRUE(inNetns && std::string(inNetns) == "1")
        << "interop tests open sockets: run them inside scripts/netns.sh";

    libp2p::HostOptions opts;
    // Port 0 lets the system pick a free port. Only the case's transport is listened on, so the
    // connection cannot come in over the other one.
    opts.listenAddrs = {Multiaddr::Parse(quic() ? quicListenAddr : listenAddr).value()};
    auto h = libp2p::NewHost(std::move(opts));
    ASSERT_TRUE(h) << h.error().Text();
    host = std::move(*h);
    // The handler and the subscription are in place before js starts, so the first identify
    // exchange already lists the echo protocol and its event is not missed.
    host->SetStreamHandler(kEcho, serveEcho);
    host->SubscribeIdentify([this](const libp2p::IdentifyInfo& info) {
      // The test thread polls the same list through ourViewOfJs while events come in.
      std::lock_guard lock(mu);
      identified.push_back(info);
    });

    std::vector<std::string> flags = {"--seed", kJsSeed};
    flags.insert(flags.end(), extraJsFlags.begin(), extraJsFlags.end());
    // js gets QUIC alone in these cases, so that its addresses leave us no TCP to dial.
    if (quic()) flags.insert(flags.end(), {"--no-tcp", "--quic", "0"});
    auto peer = JsPeer::Start(flags);
    ASSERT_TRUE(peer) << peer.error().Text();
    js = std::move(*peer);
    ASSERT_FALSE(js->Addrs().empty());

    if (GetParam().dialer == Dialer::Us) {
      auto ctx = base::Context::WithTimeout(base::Context::Background(), 30s);
      auto s = host->Connect(ctx, js->Id(), js->Addrs());
      ASSERT_TRUE(s) << s.error().Text() << "\njs log:\n" << js->Log();
    } else {
      auto r = js->Command("dial", {{"addr", ourAddr()}}, 30s);
      ASSERT_TRUE(r) << r.error().Text();
      // The ID js saw at the far end must be the one in the address it dialled.
      EXPECT_EQ(r->value("remotePeer", ""), host->ID().ToString());
    }
    // Connecting returns without proof that identify has finished. Tests that read js's protocols
    // straight away would otherwise race with it.
    ASSERT_TRUE(testutil::WaitFor([&] { return ourViewOfJs().has_value(); }, 20s))
        << "our host never completed identify; js log:\n" << js->Log();
  }

  void TearDown() override {
    // The js process ends first, then the host is closed while the list and mutex used by its
    // identify callback still exist: they are declared after host and so are destroyed before it.
    js.reset();
    if (host) (void)host->Close();
  }

  bool quic() const { return GetParam().wire == Wire::Quic; }

  // Where js reaches us: our loopback address of the case's transport, with our ID.
  std::string ourAddr() const {
    // A host bound to every interface has several addresses; the first loopback one of the right
    // transport is taken. The ID is appended so that js knows which peer to expect there.
    for (const auto& a : host->Addrs()) {
      bool fits = quic() ? libp2p::quic::IsQuicAddr(a) : a.ToTcpEndpoint().has_value();
      if (fits && a.IsLoopback()) return a.WithPeerId(host->ID()).ToString();
    }
    // The ASSERT macros return void and cannot be used in a function with a result, so the failure
    // is recorded and an empty address returned.
    ADD_FAILURE() << "host has no loopback address of the transport";
    return "";
  }

  // Returns a copy of the first event about js, not the newest. Later pushes do not show up here,
  // so tests for them read the peer store instead.
  std::optional<libp2p::IdentifyInfo> ourViewOfJs() {
    std::lock_guard lock(mu);
    for (const auto& info : identified) {
      if (info.peer == js->Id()) return info;
    }
    return std::nullopt;
  }

  // Finds the earliest identify event about us, even if js reported it before this call, and waits
  // up to 20 s if there is none yet.
  std::optional<Json> jsViewOfUs() {
    std::string us = host->ID().ToString();
    return js->WaitEvent(
        [&us](const Json& e) { return e.value("event", "") == "identify" && e.value("peerId", "") == us; },
        20s);
  }

  // Derived fixtures change these three in their constructors, which run before SetUp reads them.
  std::string listenAddr = "/ip4/127.0.0.1/tcp/0";
  std::string quicListenAddr = "/ip4/127.0.0.1/udp/0/quic-v1";
  std::vector<std::string> extraJsFlags;
  std::unique_ptr<libp2p::Host> host;
  std::unique_ptr<JsPeer> js;
  std::mutex mu;
  std::vector<libp2p::IdentifyInfo> identified;
};

TEST_P(Interop, UpgradesWithNoiseAndYamux) {
  // QUIC brings its own security and streams; js names them so
  struct Names {
    std::string security, muxer, jsEncryption, jsMultiplexer;
  };
  // For QUIC the two sides use different names for the same thing: we report "/tls/1.0.0" and
  // "quic-v1" where js reports "native" and "quic". For TCP the names agree.
  const Names names = quic() ? Names{"/tls/1.0.0", "quic-v1", "native", "quic"}
                             : Names{"/noise", "/yamux/1.0.0", "/noise", "/yamux/1.0.0"};
  auto conns = host->ConnsToPeer(js->Id());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].security, names.security);
  EXPECT_EQ(conns[0].muxer, names.muxer);
  bool weDialled = GetParam().dialer == Dialer::Us;
  EXPECT_EQ(conns[0].direction, weDialled ? libp2p::Direction::Outbound : libp2p::Direction::Inbound);
  EXPECT_EQ(host->ConnectednessTo(js->Id()), libp2p::Connectedness::Connected);

  std::string us = host->ID().ToString();
  // js logged this during SetUp; WaitEvent also searches the lines already received.
  auto open = js->WaitEvent(
      [&us](const Json& e) { return e.value("event", "") == "connection:open" && e.value("peerId", "") == us; },
      10s);
  ASSERT_TRUE(open) << js->Log();
  EXPECT_EQ(open->value("encryption", ""), names.jsEncryption);
  EXPECT_EQ(open->value("multiplexer", ""), names.jsMultiplexer);
  // The same connection seen from the other end, so the direction is the reverse of ours.
  EXPECT_EQ(open->value("direction", ""), weDialled ? "inbound" : "outbound");
}

TEST_P(Interop, EachSideIdentifiesTheOther) {
  // the js identity from the seed must be the one our key code derives
  Bytes seed = *libp2p::FromHex(kJsSeed);
  EXPECT_EQ(js->Id(), libp2p::PeerId::FromPublicKey(libp2p::KeyPair::FromSeed(seed)->Public()));

  auto ours = ourViewOfJs();
  ASSERT_TRUE(ours);
  for (const char* p : {libp2p::kIdentifyProtocol, libp2p::kIdentifyPushProtocol,
                        libp2p::kPingProtocol, kEcho}) {
    EXPECT_TRUE(contains(ours->protocols, p)) << p;
  }
  // JsPeer strips the peer ID from these addresses, so they can equal the bare ones that js
  // announces.
  EXPECT_TRUE(std::find(ours->listenAddrs.begin(), ours->listenAddrs.end(), js->Addrs()[0]) !=
              ours->listenAddrs.end())
      << js->Addrs()[0].ToString();
  EXPECT_TRUE(ours->agentVersion.starts_with("js-libp2p/")) << ours->agentVersion;
  EXPECT_TRUE(js->Id().MatchesPublicKey(ours->publicKey));
  // Where js saw us connect from or to. Both run on this machine, so it must be loopback; the port
  // is not compared.
  ASSERT_TRUE(ours->observedAddr);
  EXPECT_TRUE(ours->observedAddr->IsLoopback()) << ours->observedAddr->ToString();
  EXPECT_TRUE(contains(host->Peerstore().Protocols(js->Id()), kEcho));

  auto theirs = jsViewOfUs();
  ASSERT_TRUE(theirs) << js->Log();
  auto protocols = theirs->value("protocols", std::vector<std::string>{});
  for (const char* p : {libp2p::kIdentifyProtocol, libp2p::kPingProtocol, kEcho}) {
    EXPECT_TRUE(contains(protocols, p)) << p;
  }
  auto listen = theirs->value("listenAddrs", std::vector<std::string>{});
  EXPECT_TRUE(contains(listen, host->ListenAddrs().at(0).ToString())) << theirs->dump();
  EXPECT_EQ(theirs->value("protocolVersion", ""), "ipfs/0.1.0");
  EXPECT_FALSE(theirs->value("agentVersion", "").empty());
}

// A protocol added after the connection is up reaches the other side by push.
TEST_P(Interop, PushesNewProtocolsBothWays) {
  const std::string late = "/velkaris-test/late/1.0.0";
  // Proves that the protocol was unknown before, so finding it later can only come from an update.
  ASSERT_FALSE(contains(host->Peerstore().Protocols(js->Id()), late));
  auto r = js->Command("handle", {{"protocol", late}}, 10s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(testutil::WaitFor([&] { return contains(host->Peerstore().Protocols(js->Id()), late); }, 15s))
      << "no push from js reached our peer store; js log:\n" << js->Log();

  host->SetStreamHandler(late, serveEcho);
  std::string us = host->ID().ToString();
  // Earlier identify events about us are still in the log, so the new protocol must be part of the
  // condition or an old event would match.
  auto pushed = js->WaitEvent(
      [&](const Json& e) {
        return e.value("event", "") == "identify" && e.value("peerId", "") == us &&
               contains(e.value("protocols", std::vector<std::string>{}), late);
      },
      15s);
  EXPECT_TRUE(pushed) << "js never learned our new protocol; log:\n" << js->Log();
}

TEST_P(Interop, PingsBothWays) {
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 30s);
  for (int i = 0; i < 3; ++i) {
    auto rtt = host->Ping(ctx, js->Id());
    ASSERT_TRUE(rtt) << rtt.error().Text();
    EXPECT_GT(rtt->count(), 0);
  }
  auto r = js->Command("ping", {{"addr", ourAddr()}, {"count", 3}}, 30s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->at("rtts").size(), 3u);
}

// Both echoes run at the same time over the one connection: js's from a side thread, ours from
// this one.
TEST_P(Interop, Echoes64MiBEachWay) {
  constexpr size_t kSize = 64u << 20;
  // A placeholder error that the thread replaces with js's answer.
  base::Result<Json> jsEcho = base::Fail("not run");
  std::thread jsSide([&] {
    jsEcho = js->Command("echo", {{"addr", ourAddr()}, {"streams", 1}, {"bytes", kSize}}, 240s);
  });
  auto ours = echoThrough(*host, js->Id(), kSize, 1);
  jsSide.join();
  EXPECT_TRUE(ours) << ours.error().Text();
  EXPECT_TRUE(jsEcho) << jsEcho.error().Text();
  // Neither side may have dropped the connection or opened a second one to get the data through.
  EXPECT_EQ(host->ConnsToPeer(js->Id()).size(), 1u);
}

// js answers a lazily proposed protocol it does not serve with "na", after the
// request bytes already went out; the refusal surfaces at our first read and
// the connection stays.
TEST_P(Interop, RefusedLazyProposalFailsTheFirstRead) {
  constexpr char kAbsent[] = "/velkaris-test/absent/1.0.0";
  auto listed = host->Peerstore().Protocols(js->Id());
  listed.push_back(kAbsent);
  // Listing the protocol as one js serves makes our host propose it lazily, so NewStream succeeds
  // before js has answered.
  host->Peerstore().SetProtocols(js->Id(), listed);
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 30s);
  auto s = host->NewStream(ctx, js->Id(), kAbsent);
  ASSERT_TRUE(s) << s.error().Text();
  (void)(*s)->Write(std::string_view("request bytes js never takes\n"));
  (*s)->SetReadDeadline(base::Clock::now() + 20s);
  Bytes buf(64);
  auto r = (*s)->Read(buf);
  ASSERT_FALSE(r);
  // Any failed read would pass the check above; the kind shows that it was the refusal.
  EXPECT_TRUE(r.error().Is(base::Kind::NotFound)) << r.error().Text() << "\njs log:\n" << js->Log();
  // A normal echo right after the refusal shows that only that stream was lost.
  auto ok = echoThrough(*host, js->Id(), 4096, 7);
  EXPECT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(host->ConnsToPeer(js->Id()).size(), 1u);
}

TEST_P(Interop, ManyConcurrentStreamsOnOneConnection) {
  constexpr int kStreams = 64;
  constexpr size_t kSize = 256 * 1024;
  base::Result<Json> jsEcho = base::Fail("not run");
  std::thread jsSide([&] {
    jsEcho = js->Command("echo", {{"addr", ourAddr()}, {"streams", kStreams}, {"bytes", kSize}}, 240s);
  });
  // Sized up front, so each thread writes only its own element and no lock is needed.
  std::vector<base::Status> results(kStreams, base::Ok());
  std::vector<std::thread> ours;
  for (int i = 0; i < kStreams; ++i) {
    // i is copied because the loop changes it while the threads run. Each stream gets its own
    // seed, 100 to 163, so bytes that end up on the wrong stream show up as a mismatch.
    ours.emplace_back([&, i] { results[i] = echoThrough(*host, js->Id(), kSize, 100 + i); });
  }
  for (auto& t : ours) t.join();
  jsSide.join();
  for (int i = 0; i < kStreams; ++i) {
    EXPECT_TRUE(results[i]) << "stream " << i << ": " << results[i].error().Text();
  }
  EXPECT_TRUE(jsEcho) << jsEcho.error().Text();
  EXPECT_EQ(host->ConnsToPeer(js->Id()).size(), 1u);
  // js must count a single connection too, not just our host.
  auto conns = js->Command("conns", {{"addr", ourAddr()}}, 10s);
  ASSERT_TRUE(conns) << conns.error().Text();
  EXPECT_EQ(conns->value("count", 0), 1);
}

// js pings every connection on its own and drops one whose ping fails. Its
// default period (10 s) outlasts the other tests, so here it is made short. Not
// shorter still: under load js itself then trips on its one-ping-stream limit.
class InteropKeepAlive : public Interop {
 protected:
  // Set in the constructor because SetUp reads the flags when it starts js.
  InteropKeepAlive() { extraJsFlags = {"--monitor-interval", "300"}; }
};

TEST_P(InteropKeepAlive, SurvivesJsKeepAlivePings) {
  std::optional<Json> seen;
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        auto r = js->Command("conns", {{"addr", ourAddr()}}, 5s);
        // The count is tested first, so at(0) is not reached when js has no connection. A null
        // round-trip time means that no ping has completed yet, and a failed command just leads to
        // another try.
        if (r && r->value("count", 0) == 1 && !r->at("rtts").at(0).is_null()) seen = *r;
        return seen.has_value();
      },
      15s))
      << "js never completed a keep-alive ping; log:\n" << js->Log();
  EXPECT_EQ(host->ConnsToPeer(js->Id()).size(), 1u);
  std::string us = host->ID().ToString();
  // With a limit of zero this looks once through the events received so far and does not wait for
  // a close to happen.
  EXPECT_FALSE(js->WaitEvent(
      [&us](const Json& e) { return e.value("event", "") == "connection:close" && e.value("peerId", "") == us; },
      0ms));
}

// Bound to every interface, the host must announce the addresses it really has.
class InteropAnyAddr : public Interop {
 protected:
  InteropAnyAddr() {
    listenAddr = "/ip4/0.0.0.0/tcp/0";
    quicListenAddr = "/ip4/0.0.0.0/udp/0/quic-v1";
  }
};

TEST_P(InteropAnyAddr, AnnouncesConcreteAddresses) {
  auto theirs = jsViewOfUs();
  ASSERT_TRUE(theirs) << js->Log();
  auto listen = theirs->value("listenAddrs", std::vector<std::string>{});
  // Announced addresses carry no peer ID, so it is removed before comparing.
  std::string loopback = Multiaddr::Parse(ourAddr()).value().WithoutPeerId().ToString();
  EXPECT_TRUE(contains(listen, loopback)) << theirs->dump();
  for (const auto& a : listen) EXPECT_EQ(a.find("/0.0.0.0/"), std::string::npos) << a;
  // Shows that the loopback address is not only announced but also works for js.
  auto r = js->Command("echo", {{"addr", ourAddr()}, {"streams", 1}, {"bytes", 1 << 20}}, 60s);
  EXPECT_TRUE(r) << r.error().Text();
}

// Both dialling sides over both transports, shared by the three suites below.
const Case kCases[] = {
    {Dialer::Js, Wire::Tcp}, {Dialer::Us, Wire::Tcp}, {Dialer::Js, Wire::Quic}, {Dialer::Us, Wire::Quic}};

// Each fixture is a suite of its own and needs its own line. Deriving from Interop does not rerun
// Interop's tests; it only reuses the setup.
INSTANTIATE_TEST_SUITE_P(Dialer, Interop, testing::ValuesIn(kCases), caseName);
INSTANTIATE_TEST_SUITE_P(Dialer, InteropAnyAddr, testing::ValuesIn(kCases), caseName);
INSTANTIATE_TEST_SUITE_P(Dialer, InteropKeepAlive, testing::ValuesIn(kCases), caseName);

}  // namespace
}  // namespace velkaris::interop
