#include "libp2p/relay/dcutr.h"

// g++ 12 pairs asio's coroutine-frame allocator wrongly in these coroutines
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/log.h"
#include "base/names.h"
#include "libp2p/protobuf.h"
#include "libp2p/varint.h"

namespace velkaris::libp2p::relay {

namespace {

using namespace std::chrono_literals;

std::string shortPeer(const PeerId& p) { return base::shortPeer(p.ToString()); }

base::Error malformed(std::string what) {
  return base::Error::New("hole punch message: " + std::move(what), base::Kind::Protocol);
}

bool isTestRange(const Multiaddr& a) {
  auto ep = a.ToTcpEndpoint();
  return ep && !ep->v6 && ep->addr[0] == 198 && (ep->addr[1] & 0xfe) == 18;
}

Task<HolePunch> readPunch(BufferedStream& rd) {
  Bytes b = co_await rd.ReadLengthPrefixed(kMaxPunchMessageSize);
  auto m = DecodeHolePunch(b);
  if (!m) Throw(m.error());
  co_return std::move(*m);
}

Task<void> writePunch(MuxedStream& ms, PunchType type, const std::vector<Multiaddr>& addrs) {
  HolePunch m;
  m.type = type;
  m.addrs = addrs;
  Bytes frame = FrameHolePunch(m);
  co_await ms.Write(frame);
}

Task<void> pause(const Executor& ex, base::Duration d) {
  asio::steady_timer t(ex);
  t.expires_after(d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

Bytes EncodeHolePunch(const HolePunch& m) {
  ProtoWriter w;
  w.Varint(1, static_cast<uint64_t>(m.type));
  for (const auto& a : m.addrs) w.Bytes(2, a.ToBytes());
  return w.Take();
}

Bytes FrameHolePunch(const HolePunch& m) {
  Bytes body = EncodeHolePunch(m);
  Bytes out = EncodeUvarint(body.size());
  Append(out, body);
  return out;
}

base::Result<HolePunch> DecodeHolePunch(ByteView data) {
  if (data.size() > kMaxPunchMessageSize) return base::Fail(malformed("too long"));
  HolePunch m;
  bool haveType = false;
  ProtoReader r(data);
  ProtoField f;
  for (;;) {
    auto more = r.Next(f);
    if (!more) return base::Fail(more.error().Wrap("hole punch message"));
    if (!*more) break;
    if (f.number == 1) {
      if (f.type != WireType::Varint) return base::Fail(malformed("type has the wrong wire type"));
      if (f.value != static_cast<uint64_t>(PunchType::Connect) && f.value != static_cast<uint64_t>(PunchType::Sync))
        return base::Fail(malformed("unknown type " + std::to_string(f.value)));
      m.type = static_cast<PunchType>(f.value);
      haveType = true;
    } else if (f.number == 2) {
      if (f.type != WireType::Len) return base::Fail(malformed("address has the wrong wire type"));
      if (m.addrs.size() >= kMaxPunchAddrs) continue;
      if (auto a = Multiaddr::FromBytes(f.bytes)) m.addrs.push_back(std::move(*a));
    }
  }
  if (!haveType) return base::Fail(malformed("no type"));
  return m;
}

bool Punchable(const Multiaddr& a, const PunchAddrPolicy& policy) {
  if (a.Has(Proto::P2pCircuit) || !a.Has(Proto::Tcp) || a.Has(Proto::Ws) || a.Has(Proto::Wss)) return false;
  auto ep = a.ToTcpEndpoint();
  // a public name is offered as it is (peers resolve it); we dial only IPs
  if (!ep) return a.IsPublic() && (a.Has(Proto::Dns) || a.Has(Proto::Dns4) || a.Has(Proto::Dns6));
  if (ep->port == 0) return false;
  if (a.IsPublic()) return true;
  if (policy.allowTestRange && isTestRange(a)) return true;
  return policy.allowPrivate && (a.IsLoopback() || a.IsPrivate());
}

std::vector<Multiaddr> PunchableAddrs(std::span<const Multiaddr> addrs, const PunchAddrPolicy& policy, size_t max) {
  std::vector<Multiaddr> out;
  for (const auto& a : addrs) {
    if (out.size() >= max) break;
    if (!Punchable(a, policy)) continue;
    Multiaddr bare = a.WithoutPeerId();
    if (std::find(out.begin(), out.end(), bare) == out.end()) out.push_back(std::move(bare));
  }
  return out;
}

// ---- the puncher ----
//
// Everything runs on the network thread; the counters are also read elsewhere.

struct HolePuncher::State : std::enable_shared_from_this<State> {
  State(PunchNet& n, HolePunchOptions o) : net(n), opts(std::move(o)) {}
  PunchNet& net;
  const HolePunchOptions opts;
  std::atomic<bool> stopped{false};
  std::set<PeerId> punching;  // as B
  std::set<PeerId> serving;   // as A
  std::atomic<uint64_t> attempts{0}, succeeded{0}, failed{0}, refused{0};

  // One dial, bounded by the dial time-out.
  Task<void> dialOne(PeerId peer, Multiaddr addr, bool client, bool sharePort) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(net.Ex());
    t.expires_after(opts.dialTimeout);
    auto dial = net.DialAs(peer, addr, client, sharePort);
    auto expiry = t.async_wait(asio::use_awaitable);
    auto which = co_await (std::move(dial) || std::move(expiry));
    if (which.index() == 1) Throw(base::Error::New("dial timed out", base::Kind::DeadlineExceeded));
  }

  // Dials every address at once; true as soon as a direct connection exists,
  // false once every dial has ended without one.
  Task<bool> dialAll(PeerId peer, std::vector<Multiaddr> addrs, bool client, bool sharePort) {
    struct Join {
      explicit Join(const Executor& ex) : done(ex) {}
      Signal done;
      size_t left = 0;
    };
    std::erase_if(addrs, [](const Multiaddr& a) { return !a.ToTcpEndpoint(); });
    auto join = std::make_shared<Join>(net.Ex());
    join->left = addrs.size();
    auto self = shared_from_this();
    for (auto& a : addrs) {
      auto finished = [join](std::exception_ptr) {
        --join->left;
        join->done.Notify();
      };
      asio::co_spawn(net.Ex(), self->dialOne(peer, a, client, sharePort), std::move(finished));
    }
    while (join->left > 0 && !net.HasDirect(peer) && !stopped) co_await join->done.Wait();
    co_return net.HasDirect(peer);
  }

  // The peer dials us too: its connection may come in after ours failed (a
  // SYN of ours the NAT refused, or nothing of the peer's we could dial).
  Task<bool> awaitPeerDial(PeerId peer) {
    const auto until = base::Clock::now() + opts.dialTimeout;
    while (!net.HasDirect(peer) && !stopped && base::Clock::now() < until) co_await pause(net.Ex(), 20ms);
    co_return net.HasDirect(peer);
  }

  void tookOver(const PeerId& peer, const char* role) {
    ++succeeded;
    base::Logf("libp2p: hole punch with %s succeeded (%s)", shortPeer(peer).c_str(), role);
    auto self = shared_from_this();
    asio::co_spawn(net.Ex(), self->dropLater(peer), asio::detached);
  }

  Task<void> dropLater(PeerId peer) {
    co_await pause(net.Ex(), opts.relayedGrace);
    if (!stopped) net.DropRelayed(peer);
  }

  // A's part of one attempt's exchange, bounded as a whole; returns B's
  // addresses.
  Task<std::vector<Multiaddr>> answer(NetStream& s) {
    MuxedStream* raw = s.ms.get();
    Watchdog dog(net.Ex(), opts.exchangeTimeout, [raw] { raw->Reset(); });
    HolePunch connect = co_await readPunch(*s.rd);
    if (connect.type != PunchType::Connect) ThrowProtocol("hole punch: expected CONNECT");
    std::vector<Multiaddr> theirs = PunchableAddrs(connect.addrs, opts.addrs);
    std::vector<Multiaddr> own = PunchableAddrs(net.OwnAddrs(), opts.addrs);
    co_await writePunch(*s.ms, PunchType::Connect, own);
    HolePunch sync = co_await readPunch(*s.rd);
    if (sync.type != PunchType::Sync) ThrowProtocol("hole punch: expected SYNC");
    co_return theirs;
  }

  Task<void> serve(NetStream s) {
    const PeerId peer = s.conn.peer;
    if (!s.conn.limited || stopped || serving.count(peer) || net.HasDirect(peer)) {
      s.ms->Reset();
      co_return;
    }
    serving.insert(peer);
    std::vector<Multiaddr> theirs;
    bool ok = true;
    try {
      theirs = co_await answer(s);
    } catch (...) {
      ok = false;
    }
    if (!ok) {
      ++refused;
      s.ms->Reset();
      serving.erase(peer);
      co_return;
    }
    // SYNC came: our dial leaves now, B's after half a round trip, and they
    // meet
    bool direct = false;
    if (!theirs.empty()) direct = co_await dialAll(peer, theirs, true, true);
    if (!direct) direct = co_await awaitPeerDial(peer);
    s.ms->Close();
    serving.erase(peer);
    if (direct) tookOver(peer, "dialled through relay");
  }

  // B's part of one attempt: the exchange, then the dials. False when the
  // peer gave us nothing to dial (no attempt can do better).
  Task<bool> attempt(const ConnInfo& relayed, const std::vector<Multiaddr>& own, bool& direct) {
    const PeerId peer = relayed.peer;
    ++attempts;
    NetStream s = co_await net.OpenOn(relayed.id, std::string(kDcutrProtocol));
    std::vector<Multiaddr> theirs;
    base::Duration rtt{};
    try {
      MuxedStream* raw = s.ms.get();
      Watchdog dog(net.Ex(), opts.exchangeTimeout, [raw] { raw->Reset(); });
      co_await writePunch(*s.ms, PunchType::Connect, own);
      const auto sent = base::Clock::now();
      HolePunch reply = co_await readPunch(*s.rd);
      if (reply.type != PunchType::Connect) ThrowProtocol("hole punch: expected CONNECT");
      rtt = base::Clock::now() - sent;
      theirs = PunchableAddrs(reply.addrs, opts.addrs);
      if (theirs.empty()) {
        s.ms->Reset();
        co_return false;
      }
      const std::vector<Multiaddr> none;
      co_await writePunch(*s.ms, PunchType::Sync, none);
    } catch (...) {
      s.ms->Reset();
      throw;
    }
    co_await pause(net.Ex(), rtt / 2);
    direct = co_await dialAll(peer, theirs, false, true);
    if (!direct) direct = co_await awaitPeerDial(peer);
    s.ms->Close();
    co_return true;
  }

  Task<void> punch(ConnInfo relayed) {
    const PeerId peer = relayed.peer;
    // A may be reachable as it is: a plain dial from any port, beside the
    // exchange, so that it neither delays nor takes the port the punch needs
    std::vector<Multiaddr> known = PunchableAddrs(net.PeerAddrs(peer), opts.addrs);
    std::vector<Multiaddr> own = PunchableAddrs(net.OwnAddrs(), opts.addrs);
    if (own.empty()) {
      // nothing to offer (no public address of ours yet): only a peer that is
      // reachable as it is can end direct, and there is no failure to report
      bool reached = false;
      if (!known.empty()) reached = co_await dialAll(peer, known, true, false);
      punching.erase(peer);
      if (reached) tookOver(peer, "dialled directly");
      co_return;
    }
    auto self = shared_from_this();
    if (!known.empty())
      asio::co_spawn(net.Ex(), self->dialAll(peer, known, true, false), [](std::exception_ptr, bool) {});
    bool direct = net.HasDirect(peer);
    std::string why;
    for (int i = 0; i < opts.attempts && !direct && !stopped; ++i) {
      try {
        if (!co_await attempt(relayed, own, direct)) {
          why = "it offered no public address";
          break;
        }
      } catch (...) {
        auto err = ErrorFrom(std::current_exception());
        why = err.Text();
        // the relayed connection is gone: nothing left to punch through
        if (err.Is(base::Kind::NotFound)) break;
      }
      direct = direct || net.HasDirect(peer);
    }
    direct = direct || net.HasDirect(peer);
    punching.erase(peer);
    if (direct) {
      tookOver(peer, "received through relay");
      co_return;
    }
    if (stopped) co_return;
    ++failed;
    base::Logf("libp2p: hole punch with %s failed: %s", shortPeer(peer).c_str(),
               why.empty() ? "no direct connection came up" : why.c_str());
  }
};

HolePuncher::HolePuncher(PunchNet& net, HolePunchOptions opts) : state(std::make_shared<State>(net, std::move(opts))) {}

HolePuncher::~HolePuncher() { Stop(); }

void HolePuncher::RelayedInbound(const ConnInfo& conn, bool peerSpeaksDcutr) {
  if (state->stopped || !peerSpeaksDcutr || !conn.limited || conn.direction != Direction::Inbound) return;
  if (state->net.HasDirect(conn.peer) || !state->punching.insert(conn.peer).second) return;
  asio::co_spawn(state->net.Ex(), state->punch(conn), asio::detached);
}

Task<void> HolePuncher::Serve(NetStream s) { co_await state->serve(std::move(s)); }

void HolePuncher::Stop() { state->stopped = true; }

HolePunchStats HolePuncher::Stats() const {
  HolePunchStats s;
  s.attempts = state->attempts;
  s.succeeded = state->succeeded;
  s.failed = state->failed;
  s.refused = state->refused;
  return s;
}

}  // namespace velkaris::libp2p::relay
