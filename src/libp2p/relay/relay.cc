/*
 * Relays circuits between other peers, and reserves, dials and accepts circuits through other
 * relays. A hop stream enters at HandleHop, which either grants a reservation or opens a stop
 * stream to the target and then joins the two streams with a pair of pipe coroutines. The client
 * side runs the matching exchanges and wraps the stream they leave behind in a RawConn. The ledger
 * and circuit count sit in a State shared by the service and its running handlers. The counters
 * are plain integers, so this code has to stay on the host's network thread.
 */
#include "libp2p/relay/relay.h"

// g++ 12 pairs asio's coroutine-frame allocator wrongly in these coroutines
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <atomic>

#include "base/log.h"
#include "base/names.h"
#include "libp2p/quic/quic.h"
#include "libp2p/varint.h"

namespace velkaris::libp2p::relay {

namespace {

// How long one exchange of messages may take, on either protocol.
constexpr auto kStreamTimeout = std::chrono::minutes(1);
// Relayed connections being set up through our stop handler at once.
constexpr int kMaxInboundSetups = 16;
// Also the largest chunk a pipe forwards at once; each circuit holds two such buffers, 32 KiB, for
// as long as both directions run.
constexpr size_t kPipeBuffer = 16 * 1024;

std::string shortPeer(const PeerId& p) { return base::shortPeer(p.ToString()); }

Multiaddr circuitOnly() { return *Multiaddr::Parse("/p2p-circuit"); }
Multiaddr p2pPart(const PeerId& id) { return *Multiaddr::Parse("/p2p/" + id.ToString()); }

// Takes over a stream once its status exchange is done. Bytes of the inner connection may have
// arrived together with the last status message and then sit in the reader's buffer, so reads go
// through rd; reading from ms directly would lose them.
class CircuitStream : public ByteStream {
 public:
  // The ConnInfo in `s` is dropped here, so callers work out the RawConn's addresses before they
  // give the stream away.
  explicit CircuitStream(NetStream s) : ms(std::move(s.ms)), rd(std::move(s.rd)) {}
  Task<size_t> ReadSome(std::span<uint8_t> buf) override { co_return co_await rd->ReadSome(buf); }
  Task<void> Write(ByteView data) override { co_await ms->Write(data); }
  Task<void> CloseWrite() override { co_await ms->CloseWrite(); }
  void Close() override { ms->Reset(); }

 private:
  std::shared_ptr<MuxedStream> ms;  // before rd, which refers to it
  std::unique_ptr<BufferedStream> rd;
};

// The read is capped at kMaxMessageSize, and a decoding error is thrown like a stream failure.
// Callers therefore need one catch for both and tell them apart by the error's kind.
Task<HopMessage> readHop(BufferedStream& rd) {
  Bytes b = co_await rd.ReadLengthPrefixed(kMaxMessageSize);
  auto m = DecodeHop(b);
  if (!m) Throw(m.error());
  co_return std::move(*m);
}

Task<StopMessage> readStop(BufferedStream& rd) {
  Bytes b = co_await rd.ReadLengthPrefixed(kMaxMessageSize);
  auto m = DecodeStop(b);
  if (!m) Throw(m.error());
  co_return std::move(*m);
}

HopMessage hopStatus(Status s) {
  HopMessage m;
  m.type = HopType::Status;
  m.status = s;
  return m;
}

StopMessage stopStatus(Status s) {
  StopMessage m;
  m.type = StopType::Status;
  m.status = s;
  return m;
}

// The network the address comes from, for the per-IP cap.
Bytes ipOf(const Multiaddr& remote) {
  // The port is left out of the result. Two connections from one IPv4 host with source ports 4001
  // and 4002 give the same four bytes and share one cap; an address that is neither TCP nor QUIC
  // is counted by its full bytes.
  auto ep = remote.ToTcpEndpoint();
  if (!ep) ep = quic::ToQuicEndpoint(remote);  // else each source port would count apart
  if (!ep) return remote.ToBytes();
  return Bytes(ep->addr.begin(), ep->addr.begin() + (ep->v6 ? 16 : 4));
}

}  // namespace

std::unique_ptr<ByteStream> CircuitByteStream(NetStream s) {
  return std::make_unique<CircuitStream>(std::move(s));
}

// ---- service ----

struct Service::State {
  State(HostNet& n, Limits l) : net(n), ledger(l) {}
  HostNet& net;
  Ledger ledger;
  size_t open = 0;  // circuits being relayed
  bool stopped = false;
};

// HandleHop copies this pointer into its coroutine and each Circuit holds one too, so the ledger
// outlives the Service while they run. The HostNet is held by reference and must outlive them as
// well.
Service::Service(HostNet& net, Limits limits) : state(std::make_shared<State>(net, limits)) {}
Service::~Service() { state->stopped = true; }

void Service::PeerGone(const PeerId& peer) { state->ledger.Drop(peer); }
size_t Service::Reservations() { return state->ledger.Reservations(base::Clock::now()); }
size_t Service::Circuits() const { return state->open; }

namespace {

// Both directions of one circuit. Either direction past its byte limit, the
// duration running out or a failure on either stream resets both.
struct Circuit {
  NetStream src, dst;
  // Keeps the ledger alive until finishOne has given the circuit back.
  std::shared_ptr<Service::State> svc;
  PeerId srcId, dstId;
  // One for each pipe; the circuit is released when it reaches zero.
  int running = 2;
  bool reset = false;
  std::unique_ptr<Watchdog> expiry;  // the duration limit
  // The exchange makes repeated calls harmless: the expiry and both pipes may each ask for a
  // reset, and the first one does the work. The flag also tells finishOne that the streams are
  // already gone.
  void resetBoth() {
    if (std::exchange(reset, true)) return;
    src.ms->Reset();
    dst.ms->Reset();
  }
  // Each pipe calls this exactly once as it ends. The first call takes running from 2 to 1 and
  // returns, so a half-closed circuit keeps its place in the ledger; the second takes it to 0,
  // closes the streams unless they were reset, and undoes the OpenCircuit and ++open of HandleHop.
  void finishOne() {
    if (--running > 0) return;
    if (!reset) {
      src.ms->Close();
      dst.ms->Close();
    }
    svc->ledger.CloseCircuit(srcId, dstId);
    --svc->open;
  }
};

// Copies one direction until end of stream, the limit or a failure. The shared_ptr parameter lives
// in the coroutine frame and keeps both streams alive, which the references taken below depend on.
Task<void> pipe(std::shared_ptr<Circuit> c, bool forward, uint64_t limit) {
  BufferedStream& from = forward ? *c->src.rd : *c->dst.rd;
  MuxedStream& to = forward ? *c->dst.ms : *c->src.ms;
  Bytes buf(kPipeBuffer);
  uint64_t total = 0;
  try {
    for (;;) {
      size_t n = co_await from.ReadSome(buf);
      // End of input is passed on as a half-close, so the opposite direction can still finish
      // sending.
      if (n == 0) {
        co_await to.CloseWrite();
        break;
      }
      total += n;
      // Checked before the write, so the chunk that crosses the limit is not forwarded. With a
      // limit of 131072, eight full reads of 16384 bytes reach it exactly and pass; one more byte
      // resets the circuit. A limit of 0 skips the check.
      if (limit && total > limit) {
        c->resetBoth();
        break;
      }
      co_await to.Write(ByteView(buf.data(), n));
    }
  } catch (...) {
    c->resetBoth();
  }
  // Outside the try block, so it runs after a normal end, an exceeded limit and an exception
  // alike.
  c->finishOne();
}

}  // namespace

namespace {
// A message that did not decode is answered MALFORMED_MESSAGE, so the peer can
// read why; a stream that failed any other way is reset.
Task<void> refuseUndecoded(NetStream& s, const base::Error& bad, Bytes malformed) {
  // The stream is closed only once the answer has been written. If that write throws, the empty
  // handler drops the error and control falls through to the Reset below.
  if (bad.Is(base::Kind::Protocol)) {
    try {
      co_await s.ms->Write(std::move(malformed));
      s.ms->Close();
      co_return;
    } catch (...) {
    }
  }
  s.ms->Reset();
}
}  // namespace

// Serves one hop request. Refusals are written as a status and followed by Close; an exception
// during the exchange resets the stream. For CONNECT the function returns while the circuit goes
// on in the two detached pipes.
Task<void> Service::HandleHop(NetStream s) {
  std::shared_ptr<State> st = state;
  HostNet& net = st->net;
  // The watchdog keeps a bare pointer, so it has to be gone before the stream can be. Here `s` is
  // a parameter and outlives the local `dog`, and the CONNECT path drops `dog` before it moves
  // `s`.
  MuxedStream* raw = s.ms.get();
  auto dog = std::make_unique<Watchdog>(net.Ex(), kStreamTimeout, [raw] { raw->Reset(); });
  HopMessage m;
  // The error is carried out of the handler because C++ does not allow co_await inside a catch
  // block, and the refusal has to be awaited.
  std::optional<base::Error> bad;
  try {
    m = co_await readHop(*s.rd);
  } catch (...) {
    bad = ErrorFrom(std::current_exception());
  }
  if (bad) {
    co_await refuseUndecoded(s, *bad, FrameHop(hopStatus(Status::MalformedMessage)));
    co_return;
  }
  const PeerId src = s.conn.peer;
  try {
    if (m.type == HopType::Reserve) {
      Ledger::Granted g;
      auto refused = st->ledger.Reserve(src, ipOf(s.conn.remoteAddr), base::Clock::now(),
                                        std::chrono::system_clock::now(), &g);
      if (refused) {
        co_await s.ms->Write(FrameHop(hopStatus(*refused)));
        s.ms->Close();
        co_return;
      }
      // Whole seconds, rounded down: an expiry at 1000.9 s is sent as 1000. The reservation and
      // the signed voucher carry this same number.
      uint64_t expire = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(g.expire.time_since_epoch()).count());
      HopMessage ok = hopStatus(Status::Ok);
      Reservation res;
      res.expire = expire;
      // loopback addresses only to a peer that itself came over loopback
      const bool loop = s.conn.remoteAddr.IsLoopback();
      // Skipped addresses do not use up the cap, which counts what was actually added. Each one
      // goes out with our own peer ID at its end.
      for (const auto& a : net.Book().Addrs()) {
        if (a.Has(Proto::P2pCircuit) || (a.IsLoopback() && !loop)) continue;
        if (res.addrs.size() >= kMaxAddrs) break;
        res.addrs.push_back(a.WithPeerId(net.Self()));
      }
      Voucher v{net.Self(), src, expire};
      res.voucher = SealVoucher(net.Identity(), v);
      ok.reservation = std::move(res);
      ok.limit = st->ledger.WireLimit();
      co_await s.ms->Write(FrameHop(ok));
      s.ms->Close();
      co_return;
    }
    if (m.type != HopType::Connect || !m.peer) {
      co_await s.ms->Write(FrameHop(hopStatus(Status::UnexpectedMessage)));
      s.ms->Close();
      co_return;
    }
    const PeerId dst = m.peer->id;
    if (dst == src) {
      co_await s.ms->Write(FrameHop(hopStatus(Status::PermissionDenied)));
      s.ms->Close();
      co_return;
    }
    // our own ID never holds a reservation with us, so it lands here too
    if (!st->ledger.HasReservation(dst, base::Clock::now())) {
      co_await s.ms->Write(FrameHop(hopStatus(Status::NoReservation)));
      s.ms->Close();
      co_return;
    }
    // Charged before the first await of the setup, so other CONNECT requests handled while this
    // one waits for the target already see it counted. From here on the charge is returned by the
    // failure branch below or by finishOne.
    if (!st->ledger.OpenCircuit(src, dst)) {
      co_await s.ms->Write(FrameHop(hopStatus(Status::ResourceLimitExceeded)));
      s.ms->Close();
      co_return;
    }
    ++st->open;
    auto circuit = std::make_shared<Circuit>();
    circuit->svc = st;
    circuit->srcId = src;
    circuit->dstId = dst;
    NetStream stop;
    // Stays false unless the target answers STATUS with OK; the failure answer is sent after the
    // handler because it needs co_await.
    bool connected = false;
    try {
      // Does not dial. A peer whose reservation stands but whose direct connection is gone makes
      // this throw, and the source gets ConnectionFailed.
      stop = co_await net.OpenDirect(dst, std::string(kStopProtocol), false);
      MuxedStream* sraw = stop.ms.get();
      // Times the stop exchange on its own and ends with this block, before `stop` is moved into
      // the circuit.
      Watchdog sdog(net.Ex(), kStreamTimeout, [sraw] { sraw->Reset(); });
      StopMessage req;
      req.type = StopType::Connect;
      req.peer = Peer{src, {}};
      req.limit = st->ledger.WireLimit();
      co_await stop.ms->Write(FrameStop(req));
      StopMessage reply = co_await readStop(*stop.rd);
      // An absent status compares unequal to Ok, so it counts as a refusal.
      connected = reply.type == StopType::Status && reply.status == Status::Ok;
    } catch (...) {
      connected = false;
    }
    if (!connected) {
      // ms is null when OpenDirect itself threw.
      if (stop.ms) stop.ms->Reset();
      st->ledger.CloseCircuit(src, dst);
      --st->open;
      co_await s.ms->Write(FrameHop(hopStatus(Status::ConnectionFailed)));
      s.ms->Close();
      co_return;
    }
    HopMessage ok = hopStatus(Status::Ok);
    ok.limit = st->ledger.WireLimit();
    // Written before the pipes start, so that the source reads the status ahead of the target's
    // first byte.
    co_await s.ms->Write(FrameHop(ok));
    // The one-minute limit covers the setup; left armed, it would reset a working circuit.
    dog.reset();
    circuit->src = std::move(s);
    circuit->dst = std::move(stop);
    const uint64_t data = st->ledger.Config().data;
    auto ex = net.Ex();
    // Both pipes get the full limit and count separately, so a circuit may carry up to twice that
    // amount in total.
    asio::co_spawn(ex, pipe(circuit, true, data), asio::detached);
    asio::co_spawn(ex, pipe(circuit, false, data), asio::detached);
    if (st->ledger.Config().duration.count() > 0) {
      // The circuit owns its watchdog. A shared_ptr in the callback would close a cycle and keep
      // the circuit and its streams alive until the timer fired.
      std::weak_ptr<Circuit> weak = circuit;
      circuit->expiry = std::make_unique<Watchdog>(ex, st->ledger.Config().duration, [weak] {
        if (auto c = weak.lock()) c->resetBoth();
      });
    }
  } catch (...) {
    s.ms->Reset();
  }
}

// ---- client ----

Client::Client(HostNet& n) : net(n) {}

// Asks `relay` for a reservation, dialing it if needed, and returns the circuit addresses we may
// advertise. A refusal, a malformed answer or a bad voucher throws.
Task<Reserved> Client::Reserve(PeerId relay) {
  NetStream s = co_await net.OpenDirect(relay, std::string(kHopProtocol), true);
  MuxedStream* raw = s.ms.get();
  Watchdog dog(net.Ex(), kStreamTimeout, [raw] { raw->Reset(); });
  HopMessage req;
  req.type = HopType::Reserve;
  HopMessage reply;
  try {
    co_await s.ms->Write(FrameHop(req));
    reply = co_await readHop(*s.rd);
  } catch (...) {
    s.ms->Reset();
    throw;
  }
  s.ms->Close();
  if (reply.type != HopType::Status) ThrowProtocol("reserve: relay answered with no status");
  if (reply.status != Status::Ok)
    Throw(base::Error::New("reservation refused: " + std::string(StatusName(reply.status.value_or(Status::Unused))),
                           base::Kind::Remote));
  if (!reply.reservation) ThrowProtocol("reserve: relay answered OK without a reservation");
  const auto now = std::chrono::system_clock::now();
  Reserved out;
  out.relay = relay;
  out.expire = std::chrono::system_clock::time_point(std::chrono::seconds(reply.reservation->expire));
  if (out.expire <= now) ThrowProtocol("reserve: the reservation has already expired");
  // The voucher is optional, but one that is present must open under the relay's ID and name us.
  if (reply.reservation->voucher) {
    auto v = OpenVoucher(*reply.reservation->voucher, relay);
    if (!v) Throw(v.error().Wrap("reserve"));
    if (v->peer != net.Self()) ThrowProtocol("reserve: the voucher names another peer");
  }
  if (reply.limit) out.limit = *reply.limit;
  const Multiaddr tail = p2pPart(relay).Encapsulate(circuitOnly());
  for (const auto& a : reply.reservation->addrs) {
    // the relay's own addresses, each with /p2p/<relay>; others are not ours to use
    if (a.Has(Proto::P2pCircuit)) continue;
    // An address without a peer ID is accepted as the relay's own.
    if (auto id = a.GetPeerId(); id && *id != relay) continue;
    Multiaddr bare = a.WithoutPeerId();
    if (bare.Empty()) continue;
    // For instance "<host>/tcp/4001" and "<host>/tcp/4001/p2p/<relay>" both become
    // "<host>/tcp/4001/p2p/<relay>/p2p-circuit", and the search below keeps one of them.
    Multiaddr ours = bare.Encapsulate(tail);
    if (std::find(out.addrs.begin(), out.addrs.end(), ours) == out.addrs.end()) out.addrs.push_back(ours);
  }
  // a relay that lists nothing is still reachable where we reached it
  if (out.addrs.empty() && !s.conn.remoteAddr.Empty() && !s.conn.remoteAddr.Has(Proto::P2pCircuit))
    out.addrs.push_back(s.conn.remoteAddr.WithoutPeerId().Encapsulate(tail));
  co_return out;
}

Task<RawConn> Client::Dial(Multiaddr addr, PeerId target) {
  Multiaddr relayPart = addr.Decapsulate(Proto::P2pCircuit);
  auto relayId = relayPart.GetPeerId();
  if (!relayId) ThrowProtocol("relay address without the relay's /p2p/ part: " + addr.ToString());
  if (*relayId == target) ThrowProtocol("a peer is no relay to itself");
  if (*relayId == net.Self()) ThrowProtocol("cannot relay through ourselves");
  if (!addr.Decapsulate(Proto::P2pCircuit).Has(Proto::P2p)) ThrowProtocol("bad relay address");
  Multiaddr relayTransport = relayPart.WithoutPeerId();
  // With only "/p2p/<relay>/p2p-circuit" given, nothing is left here and the dial depends on what
  // is already known about the relay.
  if (!relayTransport.Empty()) {
    const Multiaddr one[] = {relayTransport};
    net.Peers().AddAddrs(*relayId, one);
  }
  NetStream s = co_await net.OpenDirect(*relayId, std::string(kHopProtocol), true);
  // Copied because `s` is moved into the stream before the function returns, while the remote
  // address is still built from it.
  ConnInfo relayConn = s.conn;
  {
    // The enclosing block ends the watchdog before the stream is handed on; the upgrade that
    // follows is not under this timeout.
    MuxedStream* raw = s.ms.get();
    Watchdog dog(net.Ex(), kStreamTimeout, [raw] { raw->Reset(); });
    HopMessage req;
    req.type = HopType::Connect;
    req.peer = Peer{target, {}};
    HopMessage reply;
    try {
      co_await s.ms->Write(FrameHop(req));
      reply = co_await readHop(*s.rd);
    } catch (...) {
      s.ms->Reset();
      throw;
    }
    if (reply.type != HopType::Status || reply.status != Status::Ok) {
      s.ms->Reset();
      Throw(base::Error::New("relay " + shortPeer(*relayId) + " refused the circuit: " +
                                 std::string(StatusName(reply.status.value_or(Status::Unused))),
                             base::Kind::Remote));
    }
  }
  RawConn out;
  out.local = circuitOnly();
  // Built from the address the relay was really reached at, which may differ from the one passed
  // in. The target is not part of it.
  out.remote = relayConn.remoteAddr.WithoutPeerId().Encapsulate(p2pPart(*relayId)).Encapsulate(circuitOnly());
  out.limited = true;
  out.stream = CircuitByteStream(std::move(s));
  co_return out;
}

// Accepts a circuit that a relay brings us: answers the CONNECT, then runs the upgrade as
// responder. Failures end here, in a reset or a log line.
Task<void> Client::HandleStop(NetStream s) {
  MuxedStream* raw = s.ms.get();
  StopMessage m;
  {
    Watchdog dog(net.Ex(), kStreamTimeout, [raw] { raw->Reset(); });
    std::optional<base::Error> bad;
    try {
      m = co_await readStop(*s.rd);
    } catch (...) {
      bad = ErrorFrom(std::current_exception());
    }
    if (bad) {
      co_await refuseUndecoded(s, *bad, FrameStop(stopStatus(Status::MalformedMessage)));
      co_return;
    }
    try {
      if (m.type != StopType::Connect || !m.peer || m.peer->id == net.Self()) {
        co_await s.ms->Write(FrameStop(stopStatus(Status::UnexpectedMessage)));
        s.ms->Close();
        co_return;
      }
      if (inbound >= kMaxInboundSetups) {
        co_await s.ms->Write(FrameStop(stopStatus(Status::ResourceLimitExceeded)));
        s.ms->Close();
        co_return;
      }
      // Goes out before the upgrade, since the relay forwards nothing until it has read this
      // status.
      co_await s.ms->Write(FrameStop(stopStatus(Status::Ok)));
    } catch (...) {
      s.ms->Reset();
      co_return;
    }
  }
  const PeerId relayId = s.conn.peer;
  RawConn rc;
  rc.local = circuitOnly();
  rc.remote = s.conn.remoteAddr.WithoutPeerId().Encapsulate(p2pPart(relayId)).Encapsulate(circuitOnly());
  rc.limited = true;
  rc.stream = CircuitByteStream(std::move(s));
  ++inbound;
  try {
    // The peer ID is so far only the relay's word; passing it as `expected` makes the remote side
    // prove it.
    co_await net.UpgradeRelayed(std::move(rc), false, m.peer->id);
  } catch (...) {
    auto err = ErrorFrom(std::current_exception());
    base::Logf("libp2p: relayed connection from %s through %s refused: %s", shortPeer(m.peer->id).c_str(),
               shortPeer(relayId).c_str(), err.Text().c_str());
  }
  // Reached after success and failure alike, as the handler above does not rethrow.
  --inbound;
}

}  // namespace velkaris::libp2p::relay
