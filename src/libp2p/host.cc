#include "libp2p/host.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>
#include <pthread.h>
#include <atomic>
#include <cstring>
#include <map>
#include <thread>
#include <unordered_map>

#include "base/log.h"
#include "base/mutex.h"
#include "base/names.h"
#include "base/task.h"
#include "libp2p/handler_slots.h"
#include "libp2p/identify_msg.h"
#include "libp2p/io.h"
#include "libp2p/multistream.h"
#include "libp2p/netif.h"
#include "libp2p/noise.h"
#include "libp2p/relay/autorelay.h"
#include "libp2p/relay/dcutr.h"
#include "libp2p/relay/relay.h"
#include "libp2p/quic/quic.h"
#include "libp2p/tcp.h"
#include "libp2p/yamux.h"

namespace velkaris::libp2p {

namespace {

// Set on a host's network thread, so blocking calls made there fail instead of
// waiting for the thread they block.
thread_local bool onNetworkThread = false;

// How long an inbound stream may take to agree on a protocol before serveStream resets it.
constexpr auto kNegotiateTimeout = std::chrono::seconds(10);
constexpr size_t kPingSize = 32;

std::string shortPeer(const PeerId& p) { return base::shortPeer(p.ToString()); }

base::Error closedHost() { return base::Error::New("host closed", base::Kind::Closed); }

}  // namespace

bool AllowedOnLimited(std::string_view p) {
  return p == kIdentifyProtocol || p == kIdentifyPushProtocol || p == kPingProtocol || p == kDcutrProtocol;
}

// ---- peer store ----

struct PeerStore::Impl {
  struct Record {
    std::vector<Multiaddr> addrs;
    std::vector<std::string> protocols;
    std::optional<PublicKey> pub;
    std::optional<KeyPair> priv;
    std::string agent;
    std::optional<SignedPeerRecord> record;
  };
  mutable base::Mutex mu;
  std::unordered_map<PeerId, Record> peers GUARDED_BY(mu);

  // A copy of one member of the peer's record; empty for an unknown peer.
  template <class T>
  T get(const PeerId& peer, T Record::*member) const {
    std::lock_guard lock(mu);
    auto it = peers.find(peer);
    return it == peers.end() ? T{} : it->second.*member;
  }
  // operator[] creates the record of an unknown peer. std::type_identity_t keeps value out of the
  // deduction, so T comes from the member pointer alone and a plain PublicKey converts to the
  // optional that pub holds.
  template <class T>
  void set(const PeerId& peer, T Record::*member, std::type_identity_t<T> value) {
    std::lock_guard lock(mu);
    peers[peer].*member = std::move(value);
  }
};

PeerStore::PeerStore() : impl(std::make_unique<Impl>()) {}
PeerStore::~PeerStore() = default;

void PeerStore::AddAddrs(const PeerId& peer, std::span<const Multiaddr> addrs) {
  std::lock_guard lock(impl->mu);
  auto& rec = impl->peers[peer];
  for (const auto& a : addrs) {
    // Addresses are compared and stored without their peer ID, so the same address given with and
    // without one is kept once. An address with nothing else in it becomes empty and is dropped.
    Multiaddr bare = a.WithoutPeerId();
    if (bare.Empty()) continue;
    if (std::find(rec.addrs.begin(), rec.addrs.end(), bare) == rec.addrs.end())
      rec.addrs.push_back(bare);
  }
}

void PeerStore::SetAddrs(const PeerId& peer, std::span<const Multiaddr> addrs) {
  {
    // The inner scope releases the mutex before AddAddrs locks it itself.
    std::lock_guard lock(impl->mu);
    impl->peers[peer].addrs.clear();
  }
  AddAddrs(peer, addrs);
}

std::vector<Multiaddr> PeerStore::Addrs(const PeerId& peer) const {
  return impl->get(peer, &Impl::Record::addrs);
}

void PeerStore::SetProtocols(const PeerId& peer, std::vector<std::string> protocols) {
  impl->set(peer, &Impl::Record::protocols, std::move(protocols));
}

std::vector<std::string> PeerStore::Protocols(const PeerId& peer) const {
  return impl->get(peer, &Impl::Record::protocols);
}

// Searches under the lock instead of calling Protocols(), which would copy the whole list each
// time openStream asks.
bool PeerStore::SupportsProtocol(const PeerId& peer, std::string_view protocol) const {
  std::lock_guard lock(impl->mu);
  auto it = impl->peers.find(peer);
  if (it == impl->peers.end()) return false;
  const auto& p = it->second.protocols;
  return std::find(p.begin(), p.end(), protocol) != p.end();
}

void PeerStore::AddPubKey(const PeerId& peer, const PublicKey& key) {
  impl->set(peer, &Impl::Record::pub, key);
}

std::optional<PublicKey> PeerStore::PubKey(const PeerId& peer) const {
  return impl->get(peer, &Impl::Record::pub);
}

void PeerStore::AddPrivKey(const PeerId& peer, const KeyPair& key) {
  impl->set(peer, &Impl::Record::priv, key);
}

std::optional<KeyPair> PeerStore::PrivKey(const PeerId& peer) const {
  return impl->get(peer, &Impl::Record::priv);
}

void PeerStore::SetAgentVersion(const PeerId& peer, std::string agent) {
  impl->set(peer, &Impl::Record::agent, std::move(agent));
}

std::string PeerStore::AgentVersion(const PeerId& peer) const {
  return impl->get(peer, &Impl::Record::agent);
}

bool PeerStore::ConsumePeerRecord(const PeerId& peer, SignedPeerRecord rec) {
  std::lock_guard lock(impl->mu);
  auto& stored = impl->peers[peer].record;
  // a replayed older record must not bring back addresses the peer has left
  if (stored && stored->record.seq > rec.record.seq) return false;
  stored = std::move(rec);
  return true;
}

std::optional<SignedPeerRecord> PeerStore::PeerRecordOf(const PeerId& peer) const {
  return impl->get(peer, &Impl::Record::record);
}

std::vector<PeerId> PeerStore::Peers() const {
  std::lock_guard lock(impl->mu);
  std::vector<PeerId> out;
  for (const auto& [id, rec] : impl->peers) out.push_back(id);
  return out;
}

// ---- core ----

namespace {
// Pushed identify streams one connection may have open at once; more are reset,
// so a flood holds a few stream slots for a push time-out at most.
constexpr int kMaxPushStreamsPerConn = 4;
// Our own identify goes out as two messages, the signed record alone in the
// second, once one message would pass this (as go splits its own).
constexpr size_t kIdentifySplitSize = 4 * 1024;

struct Conn {
  ConnInfo info;
  std::shared_ptr<MuxedConn> mux;
  bool identified = false;
  IdentifyMessage known;  // what identify and later pushes said
  // The peer's addresses as we use them: its signed record's, or what it listed.
  std::vector<Multiaddr> addrs;
  bool certified = false;
  // network thread only
  int pushesIn = 0;        // inbound push streams being read
  bool pushing = false;    // our push to this connection is under way
  bool pushAgain = false;  // and something changed meanwhile
  bool badRecordLogged = false;
  ConnReservation res;  // its place in the resource manager, for as long as it lives
};

// Holds one of a connection's inbound push slots for the life of a coroutine.
struct PushSlot {
  explicit PushSlot(std::shared_ptr<Conn> c) : conn(std::move(c)) { ++conn->pushesIn; }
  ~PushSlot() { --conn->pushesIn; }
  PushSlot(const PushSlot&) = delete;
  PushSlot& operator=(const PushSlot&) = delete;
  std::shared_ptr<Conn> conn;
};

// Shared by the coroutine that dials a peer and those waiting for the same peer. finished is set
// before done is notified, and waiters test it in a loop; err stays empty when the dial succeeded.
struct PendingDial {
  explicit PendingDial(const Executor& ex) : done(ex) {}
  Signal done;
  bool finished = false;
  std::optional<base::Error> err;
};
}  // namespace

struct Host::Core : relay::HostNet, relay::PunchNet {
  Core(HostOptions o, KeyPair id)
      : opts(std::move(o)),
        identity(std::move(id)),
        self(PeerId::FromPublicKey(identity.Public())),
        rcmgr(ResourceManagerOptions{opts.limits, {}}),
        book(AddrBook::Options{opts.observedAddrThreshold, ExpandUnspecified}) {
    markUnauthenticated();
  }
  ~Core() override { stopThread(); }

  // Declared first so that it goes last: coroutine frames it still holds refer
  // to the members below only through pointers.
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;
  // Notified whenever a connection is added, for streams waiting on a direct one.
  Signal connAdded{io.get_executor()};
  HandlerSlots handlerSlots{io.get_executor()};
  // Seals and opens large Noise batches, one direction of a busy connection each,
  // so that the network thread keeps the sockets moving meanwhile.
  asio::thread_pool crypto{2};

  HostOptions opts;
  KeyPair identity;
  PeerId self;
  ResourceManager rcmgr;
  PeerStore peerstore;
  std::unique_ptr<Transport> tcp;
  std::unique_ptr<quic::Transport> quic;  // none when its certificate could not be made
  std::atomic<bool> closed{false};
  std::weak_ptr<Core> coreRef;
  std::atomic<uint64_t> pushesReceived{0}, pushesRefused{0}, badPeerRecords{0};
  AddrBook book;
  // Circuit relay: the service (when on) and the client, used on the io thread;
  // AutoRelay on a thread of its own, stopped before the connections close.
  std::unique_ptr<relay::Service> relayService;
  std::unique_ptr<relay::Client> relayClient;
  std::unique_ptr<relay::AutoRelay> autoRelay;
  std::unique_ptr<relay::HolePuncher> puncher;  // io thread, when hole punching is on

  // Our signed record, sealed again (with a higher seq) only when the addresses
  // it lists change.
  base::Mutex recordMu;
  std::vector<Multiaddr> recordAddrs GUARDED_BY(recordMu);
  Bytes recordEnvelope GUARDED_BY(recordMu);
  uint64_t recordSeq GUARDED_BY(recordMu) = 0;

  mutable base::Mutex mu;
  std::vector<Multiaddr> listenAddrs GUARDED_BY(mu);
  std::map<uint64_t, std::shared_ptr<Conn>> conns GUARDED_BY(mu);
  std::map<std::string, StreamHandler, std::less<>> handlers GUARDED_BY(mu);
  std::map<uint64_t, Notifiee> notifiees GUARDED_BY(mu);
  std::map<uint64_t, std::function<void(const IdentifyInfo&)>> identifySubs GUARDED_BY(mu);
  // One counter serves connections, notifiees and identify subscriptions, so an ID is not reused
  // across the three maps. It starts at 1, so 0 is not handed out.
  uint64_t nextId GUARDED_BY(mu) = 1;

  // io thread only
  std::unordered_map<PeerId, std::shared_ptr<PendingDial>> dials;

  Executor ex() { return io.get_executor(); }

  // Protocols served for anyone, before they proved anything: they share the
  // unauthenticated scope, so strangers together get a small part of the host.
  // Identify, its push and ping are bounded per connection already (one
  // identify each way, a few pushes, a ping or two) and stay out of that share:
  // a flood of other strangers' streams must not keep a new connection from
  // being identified.
  void markUnauthenticated() {
    const ProtocolLimits base = opts.limits.protocol;
    auto mark = [&](std::string id, int64_t perPeerStreams, bool unauthenticated) {
      ProtocolLimits l = base;
      l.unauthenticated = unauthenticated;
      l.perPeer.streamsInbound = std::min(l.perPeer.streamsInbound, perPeerStreams);
      rcmgr.SetProtocolLimits(std::move(id), l);
    };
    mark(kIdentifyProtocol, 8, false);
    mark(kIdentifyPushProtocol, 2 * kMaxPushStreamsPerConn, false);
    mark(kPingProtocol, 4, false);
    for (const char* id : {"/ipfs/kad/1.0.0", "/libp2p/circuit/relay/0.2.0/hop", "/libp2p/circuit/relay/0.2.0/stop",
                           "/libp2p/dcutr"})
      mark(id, 32, true);
  }

  // Host methods that need a result come through here: fn is run as a coroutine on io while the
  // calling thread waits, bounded by ctx and the deadline. Both checks come first, so a refused
  // call queues nothing.
  template <class T>
  base::Result<T> blocking(const base::Context& ctx, std::optional<base::TimePoint> deadline,
                           std::function<Task<T>()> fn) {
    if (onNetworkThread)
      return base::Fail("blocking network call made on a network thread");
    if (closed) return base::Fail(closedHost());
    return RunBlocking<T>(ex(), ctx, deadline, std::move(fn));
  }

  // The earlier of the dial timeout and the context's own deadline: with a timeout of 15 s and 4 s
  // left in the context, the result is 4 s from now.
  std::optional<base::TimePoint> dialDeadline(const base::Context& ctx) const {
    auto d = base::Clock::now() + opts.dialTimeout;
    if (auto c = ctx.Deadline(); c && *c < d) return *c;
    return d;
  }

  void start() {
    guard.emplace(io.get_executor());
    thread = std::thread([this] {
      onNetworkThread = true;
      pthread_setname_np(pthread_self(), "vk-net");
      // An exception that leaves run() does not mark the io_context as stopped, so run() can be
      // called again without restart(). A normal return means that the loop was stopped or has no
      // work left, and it ends the thread.
      for (;;) {
        try {
          io.run();
          break;
        } catch (const std::exception& e) {
          // a bug in a handler must not end the process; the loop goes on
          base::Logf("libp2p: network thread caught: %s", e.what());
        }
      }
    });
  }

  // Stopping the pool drops its queued jobs and join() waits for the running ones, so no crypto
  // job is still at work when the loop is stopped. The guard is released before io.stop().
  void stopThread() {
    crypto.stop();
    crypto.join();
    guard.reset();
    io.stop();
    if (thread.joinable()) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
  }

  std::vector<std::string> protocols() {
    std::vector<std::string> out = {kIdentifyProtocol, kIdentifyPushProtocol, kPingProtocol,
                                    std::string(relay::kStopProtocol)};
    if (relayService) out.emplace_back(relay::kHopProtocol);
    if (puncher) out.emplace_back(kDcutrProtocol);
    std::lock_guard lock(mu);
    for (const auto& [p, h] : handlers) out.push_back(p);
    return out;
  }

  std::vector<Multiaddr> addrs() { return book.Addrs(); }

  // Returns shared pointers, so a caller can go on using a connection that removeConn drops
  // meanwhile. conns is ordered by ID, so the oldest connection comes first.
  std::vector<std::shared_ptr<Conn>> connsTo(const PeerId& peer) {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<Conn>> out;
    for (const auto& [id, c] : conns)
      if (c->info.peer == peer) out.push_back(c);
    return out;
  }

  // ---- connection setup ----

  // The dialler proposes `id`; the listener accepts nothing else.
  static Task<std::string> agreeOn(BufferedStream& s, bool outbound, std::string_view id) {
    // s and id are borrowed across suspension points, so a caller must await this at once and keep
    // both alive; upgrade passes constants for id.
    if (outbound) {
      const std::vector<std::string> offer = {std::string(id)};
      co_return co_await MultistreamSelect(s, offer);
    }
    const std::function<bool(std::string_view)> supported = [id](std::string_view p) {
      return p == id;
    };
    co_return co_await MultistreamHandle(s, supported);
  }

  Task<void> upgrade(RawConn raw, bool outbound, PeerId expected, ConnReservation res) {
    auto lower = std::make_unique<BufferedStream>(std::move(raw.stream));
    std::string security = co_await agreeOn(*lower, outbound, kNoiseProtocolId);
    const std::vector<std::string> muxers = {std::string(kYamuxProtocolId)};
    // no temporaries inside co_await expressions: g++ 12 destroys them twice
    std::optional<Executor> cryptoEx = Executor(crypto.get_executor());
    ConnMemory connMemory = res.Memory();
    SecureResult sec = co_await NoiseSecure(std::move(lower), outbound, identity, expected, muxers,
                                            std::move(cryptoEx), std::move(connMemory));
    // a relay names the peer behind a circuit; the handshake must prove it
    if (!outbound && !expected.Empty() && sec.remotePeer != expected)
      ThrowProtocol("relayed peer is not who the relay named");
    auto muxIn = std::make_unique<BufferedStream>(std::move(sec.stream));
    std::string muxer;
    if (sec.muxer) {
      muxer = *sec.muxer;
    } else {
      muxer = co_await agreeOn(*muxIn, outbound, kYamuxProtocolId);
    }
    if (closed) ThrowClosed("host closed");
    // the peer is known now: its own scope takes the connection over
    if (res)
      if (auto st = res.SetPeer(sec.remotePeer); !st) Throw(st.error());
    YamuxOptions yo;
    yo.client = outbound;
    yo.maxWindow = opts.maxStreamWindow;
    yo.maxInboundStreams = opts.maxStreamsPerConn;
    yo.maxOutboundStreams = opts.maxStreamsPerConn;
    yo.keepAlive = opts.keepAliveInterval;
    yo.pingTimeout = opts.keepAliveTimeout;
    yo.writeStallTimeout = opts.writeStallTimeout;
    yo.memory = res.Memory();
    if (opts.resourceAccounting)
      yo.admitStream = [this, peer = sec.remotePeer](Dir d) { return rcmgr.OpenStream(peer, d); };
    auto mux = std::make_shared<YamuxSession>(std::move(muxIn), yo, ex());

    auto c = std::make_shared<Conn>();
    c->info.peer = sec.remotePeer;
    c->info.direction = outbound ? Direction::Outbound : Direction::Inbound;
    c->info.localAddr = raw.local;
    c->info.remoteAddr = raw.remote;
    c->info.security = security;
    c->info.muxer = muxer;
    c->info.limited = raw.limited;
    c->mux = mux;
    c->res = std::move(res);
    addConn(c, sec.remoteKey);
  }

  void addConn(const std::shared_ptr<Conn>& c, const PublicKey& key) {
    std::vector<Notifiee> notify;
    {
      std::lock_guard lock(mu);
      c->info.id = nextId++;
      conns[c->info.id] = c;
      for (const auto& [id, n] : notifiees) notify.push_back(n);
    }
    if (!key.Empty()) peerstore.AddPubKey(c->info.peer, key);
    if (c->info.direction == Direction::Outbound) {
      const Multiaddr dialed[] = {c->info.remoteAddr};
      peerstore.AddAddrs(c->info.peer, dialed);
    }
    std::weak_ptr<Conn> weak = c;
    c->mux->Start(
        [this, weak](std::shared_ptr<MuxedStream> s) {
          if (auto conn = weak.lock()) {
            asio::co_spawn(io, serveStream(conn, std::move(s)), asio::detached);
          } else {
            s->Reset();
          }
        },
        [this, weak](const base::Error& reason) {
          if (auto conn = weak.lock()) removeConn(conn, reason);
        });
    for (const auto& n : notify)
      if (n.connected) n.connected(c->info);
    connAdded.Notify();
    asio::co_spawn(io, identifyPeer(c), asio::detached);
  }

  void removeConn(const std::shared_ptr<Conn>& c, const base::Error& reason) {
    std::vector<Notifiee> notify;
    {
      std::lock_guard lock(mu);
      if (!conns.erase(c->info.id)) return;
      for (const auto& [id, n] : notifiees) notify.push_back(n);
    }
    book.RemoveConn(c->info.id);
    if (relayService && !directConn(c->info.peer)) relayService->PeerGone(c->info.peer);
    if (!reason.Is(base::Kind::Closed) && !reason.Is(base::Kind::Cancelled))
      base::Logf("libp2p: connection %llu to %s closed: %s",
                 static_cast<unsigned long long>(c->info.id), shortPeer(c->info.peer).c_str(),
                 reason.Text().c_str());
    for (const auto& n : notify)
      if (n.disconnected) n.disconnected(c->info);
  }

  void accept(RawConn raw) {
    // refused before any handshake work: the resource manager counted and logged it
    auto res = opts.resourceAccounting ? rcmgr.OpenConnection(Dir::In) : ConnReservation();
    if (!res) {
      raw.stream->Close();
      return;
    }
    asio::co_spawn(io, acceptOne(std::move(raw), std::move(*res)), asio::detached);
  }

  Task<void> acceptOne(RawConn raw, ConnReservation res) {
    std::string remote = raw.remote.ToString();
    ByteStream* rawStream = raw.stream.get();
    // the watchdog closes the socket, which makes the handshake fail by itself
    auto holder = std::make_shared<bool>(true);
    Watchdog dog(ex(), opts.handshakeTimeout, [rawStream, holder] {
      if (*holder) rawStream->Close();
    });
    try {
      PeerId anyone;
      co_await upgrade(std::move(raw), false, std::move(anyone), std::move(res));
      *holder = false;
    } catch (...) {
      *holder = false;
      auto err = ErrorFrom(std::current_exception());
      if (dog.Fired()) err = base::Error::New("handshake timed out", base::Kind::DeadlineExceeded);
      // A handshake cut short by our own shutdown is no refusal, and the log
      // must end with the program's last line.
      if (!closed && !err.Is(base::Kind::Busy))
        base::Logf("libp2p: refused inbound connection from %s: %s", remote.c_str(), err.Text().c_str());
    }
  }

  // ---- QUIC, and dialling over both transports ----

  bool canDialDirect(const Multiaddr& a) const { return tcp->CanDial(a) || (quic && quic->CanDial(a)); }

  quic::Options quicOptions() {
    quic::Options q;
    q.handshakeTimeout = opts.handshakeTimeout;
    q.maxStreamWindow = opts.maxStreamWindow;
    q.writeStallTimeout = opts.writeStallTimeout;
    q.keepAlive = opts.quicKeepAlive;
    q.idleTimeout = opts.quicIdleTimeout;
    if (opts.resourceAccounting) {
      q.admitConn = [this](Dir d) { return rcmgr.OpenConnection(d); };
      q.admitStream = [this](const PeerId& peer, Dir d) { return rcmgr.OpenStream(peer, d); };
    }
    return q;
  }

  // A QUIC connection arrives secured and multiplexed: it joins the others as it is.
  void addQuicConn(quic::Connection qc, Direction dir) {
    if (closed) {
      qc.conn->Close(closedHost());
      return;
    }
    if (qc.res)
      if (auto st = qc.res.SetPeer(qc.peer); !st) {
        qc.conn->Close(st.error());
        if (dir == Direction::Outbound) Throw(st.error());
        return;
      }
    auto c = std::make_shared<Conn>();
    c->info.peer = qc.peer;
    c->info.direction = dir;
    c->info.localAddr = qc.local;
    c->info.remoteAddr = qc.remote;
    c->info.security = std::string(quic::kSecurity);
    c->info.muxer = std::string(quic::kMuxer);
    c->mux = qc.conn;
    c->res = std::move(qc.res);
    auto key = qc.peer.ExtractPublicKey();
    addConn(c, key ? *key : PublicKey());
  }

  // One address; false when it failed (the error goes to `last`).
  Task<bool> dialOne(const PeerId& peer, const Multiaddr& a, std::optional<base::Error>& last) {
    Multiaddr target = a.WithoutPeerId();
    auto res = opts.resourceAccounting ? rcmgr.OpenConnection(Dir::Out) : ConnReservation();
    if (!res) Throw(res.error().Wrap("dial " + target.ToString()));
    try {
      if (quic && quic->CanDial(target)) {
        quic::Connection qc = co_await quic->Dial(target, peer);
        qc.res = std::move(*res);
        addQuicConn(std::move(qc), Direction::Outbound);
      } else {
        RawConn raw = co_await tcp->Dial(target);
        PeerId expected = peer;
        co_await upgrade(std::move(raw), true, std::move(expected), std::move(*res));
      }
      co_return true;
    } catch (...) {
      last = ErrorFrom(std::current_exception()).Wrap("dial " + target.ToString());
    }
    if (last->Is(base::Kind::Cancelled)) Throw(*last);
    co_return false;
  }

  Task<bool> dialList(const PeerId& peer, const std::vector<Multiaddr>& list, std::optional<base::Error>& last) {
    for (const auto& a : list)
      if (co_await dialOne(peer, a, last)) co_return true;
    co_return false;
  }

  struct DialRace {
    explicit DialRace(const Executor& ex) : changed(ex), tcpStart(ex) {}
    Signal changed;
    asio::steady_timer tcpStart;
    asio::cancellation_signal cancelQuic, cancelTcp;
    int running = 0;
    bool won = false;
    bool quicFailed = false;
    std::optional<base::Error> lastQuic, lastTcp;
    PeerId peer;
    std::vector<Multiaddr> overQuic, overTcp;
  };

  // QUIC first, TCP once QUIC has had kTcpDelay without connecting (or failed):
  // the first to connect ends the other.
  static constexpr auto kTcpDelay = std::chrono::milliseconds(250);

  // The race's state lives in `race`: g++ 12 mishandles temporaries in co_await.
  Task<void> raceQuic(std::shared_ptr<DialRace> race) {
    bool ok = false;
    try {
      ok = co_await dialList(race->peer, race->overQuic, race->lastQuic);
    } catch (...) {
      // cancelled: the other branch won, or the caller gave up. Nothing leaves
      // a branch by exception: g++ 12 freed such an exception twice here.
    }
    if (ok) {
      race->won = true;
      race->cancelTcp.emit(asio::cancellation_type::terminal);
    } else {
      race->quicFailed = true;
      race->tcpStart.cancel();
    }
  }

  Task<void> raceTcp(std::shared_ptr<DialRace> race) {
    bool ok = false;
    try {
      if (!race->quicFailed) {
        race->tcpStart.expires_after(kTcpDelay);
        boost::system::error_code ec;
        co_await race->tcpStart.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_await CheckCancelled();
      }
      if (!race->won) ok = co_await dialList(race->peer, race->overTcp, race->lastTcp);
    } catch (...) {
    }
    if (ok) {
      race->won = true;
      race->cancelQuic.emit(asio::cancellation_type::terminal);
    }
  }

  Task<bool> dialDirect(PeerId peer, const std::vector<Multiaddr>& addrs, std::optional<base::Error>& last) {
    std::vector<Multiaddr> overQuic, overTcp;
    for (const auto& a : addrs) {
      if (a.Has(Proto::P2pCircuit)) continue;
      if (auto id = a.GetPeerId(); id && *id != peer) continue;
      if (quic && quic->CanDial(a)) {
        overQuic.push_back(a);
      } else if (tcp->CanDial(a)) {
        overTcp.push_back(a);
      }
    }
    if (overQuic.empty() || overTcp.empty()) {
      auto& list = overQuic.empty() ? overTcp : overQuic;
      co_return co_await dialList(peer, list, last);
    }
    auto race = std::make_shared<DialRace>(ex());
    race->running = 2;
    race->peer = peer;
    race->overQuic = std::move(overQuic);
    race->overTcp = std::move(overTcp);
    auto done = [this, race](std::exception_ptr) {
      --race->running;
      race->changed.Notify();
      // the branch's frame still refers to its cancellation slot: the race
      // (which owns the signals) goes on a later turn
      asio::post(io, [race] {});
    };
    asio::co_spawn(io, raceQuic(race), asio::bind_cancellation_slot(race->cancelQuic.slot(), done));
    asio::co_spawn(io, raceTcp(race), asio::bind_cancellation_slot(race->cancelTcp.slot(), done));
    try {
      while (!race->won && race->running > 0) co_await race->changed.Wait();
    } catch (...) {
      race->cancelQuic.emit(asio::cancellation_type::terminal);
      race->cancelTcp.emit(asio::cancellation_type::terminal);
      throw;
    }
    if (race->won) co_return true;
    last = race->lastTcp ? race->lastTcp : race->lastQuic;
    co_return false;
  }

  void acceptQuic(quic::Connection qc) {
    try {
      addQuicConn(std::move(qc), Direction::Inbound);
    } catch (const NetError& e) {
      base::Logf("libp2p: refused inbound quic connection: %s", e.Err().Text().c_str());
    }
  }

  Task<void> dialPeer(PeerId peer, std::vector<Multiaddr> addrs) {
    std::optional<base::Error> last;
    // direct addresses first; a circuit only when none of them answers
    std::stable_partition(addrs.begin(), addrs.end(), [](const Multiaddr& a) { return !a.Has(Proto::P2pCircuit); });
    if (co_await dialDirect(peer, addrs, last)) co_return;
    for (const auto& a : addrs) {
      if (a.Has(Proto::P2pCircuit)) {
        // one relayed connection is enough: another would carry no more
        if (!connsTo(peer).empty()) break;
        try {
          Multiaddr via = a.GetPeerId() == peer ? a.WithoutPeerId() : a;
          RawConn raw = co_await relayClient->Dial(via, peer);
          co_await upgradeRelayed(std::move(raw), true, peer);
          co_return;
        } catch (...) {
          auto err = ErrorFrom(std::current_exception());
          if (err.Is(base::Kind::Cancelled)) throw;
          last = err.Wrap("dial " + a.ToString());
        }
        continue;
      }
    }
    if (last) Throw(*last);
    Throw(base::Error::New("no dialable address for " + peer.ToString(), base::Kind::NotFound));
  }

  // Whether connect() has nothing to do: a direct connection exists, or a
  // relayed one and no direct address to try.
  bool connectedEnough(const PeerId& peer, const std::vector<Multiaddr>& addrs) {
    if (directConn(peer)) return true;
    if (connsTo(peer).empty()) return false;
    auto known = addrs.empty() ? peerstore.Addrs(peer) : addrs;
    return std::none_of(known.begin(), known.end(),
                        [this](const Multiaddr& a) { return !a.Has(Proto::P2pCircuit) && canDialDirect(a); });
  }

  Task<void> connect(PeerId peer, std::vector<Multiaddr> addrs) {
    if (peer == self) Throw(base::Error::New("cannot dial self"));
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (connectedEnough(peer, addrs)) co_return;
      auto it = dials.find(peer);
      if (it == dials.end()) break;
      // someone is dialling already: wait for that attempt
      auto pending = it->second;
      while (!pending->finished) co_await pending->done.Wait();
      if (!pending->err) co_return;
      if (!pending->err->Is(base::Kind::Cancelled)) Throw(*pending->err);
    }
    if (connectedEnough(peer, addrs)) co_return;
    if (addrs.empty()) addrs = peerstore.Addrs(peer);
    auto pending = std::make_shared<PendingDial>(ex());
    dials[peer] = pending;
    try {
      co_await dialPeer(peer, addrs);
    } catch (...) {
      pending->err = ErrorFrom(std::current_exception());
    }
    pending->finished = true;
    pending->done.Notify();
    if (auto it = dials.find(peer); it != dials.end() && it->second == pending) dials.erase(it);
    if (pending->err) Throw(*pending->err);
  }

  std::shared_ptr<Conn> directConn(const PeerId& peer) {
    for (auto& c : connsTo(peer))
      if (!c->info.limited && !c->mux->IsClosed()) return c;
    return nullptr;
  }

  // Prefers a connection without limits; among equals the oldest wins, as connsTo lists them by
  // rising ID. A closed session can still be in conns until removeConn runs, so it is skipped.
  // Returns null when no usable connection is left.
  std::shared_ptr<Conn> bestConn(const PeerId& peer) {
    auto all = connsTo(peer);
    std::shared_ptr<Conn> best;
    for (auto& c : all) {
      if (c->mux->IsClosed()) continue;
      if (!best || (best->info.limited && !c->info.limited)) best = c;
    }
    return best;
  }

  // ---- streams ----

  std::shared_ptr<Stream> wrap(const std::shared_ptr<Conn>& c, std::shared_ptr<MuxedStream> ms,
                               std::unique_ptr<BufferedStream> rd, std::string protocol, bool verdictPending = false);

  Task<std::shared_ptr<Stream>> openStream(PeerId peer, std::string protocol) {
    auto c = bestConn(peer);
    if (!c) {
      std::vector<Multiaddr> stored;
      co_await connect(peer, std::move(stored));
      c = bestConn(peer);
      if (!c) ThrowClosed("connection lost");
    }
    if (c->info.limited && !AllowedOnLimited(protocol)) c = co_await awaitDirect(peer);
    auto ms = co_await c->mux->OpenStream();
    if (auto* r = ms->Reservation())
      if (auto st = r->SetProtocol(protocol); !st) {
        ms->Reset();
        Throw(st.error());
      }
    auto rd = std::make_unique<BufferedStream>(*ms);
    // A protocol the peer listed in its identify is proposed lazily, as go-libp2p
    // does: the request follows the proposal at once instead of a round trip
    // later, and the verdict is read before the first data.
    const bool lazy = peerstore.SupportsProtocol(peer, protocol);
    try {
      if (lazy) {
        co_await MultistreamPropose(*rd, protocol);
      } else {
        const std::vector<std::string> offer = {protocol};
        co_await MultistreamSelect(*rd, offer);
      }
    } catch (...) {
      ms->Reset();
      throw;
    }
    co_return wrap(c, std::move(ms), std::move(rd), protocol, lazy);
  }

  // A relayed connection carries too little for our own protocols: they wait
  // (up to the caller's deadline) for a direct connection, dialled here or
  // brought by a hole punch.
  Task<std::shared_ptr<Conn>> awaitDirect(PeerId peer) {
    try {
      std::vector<Multiaddr> none;
      co_await connect(peer, std::move(none));
    } catch (...) {
      auto err = ErrorFrom(std::current_exception());
      if (err.Is(base::Kind::Cancelled)) throw;
    }
    for (;;) {
      if (auto d = directConn(peer)) co_return d;
      if (closed) ThrowClosed("host closed");
      co_await connAdded.Wait();
    }
  }

  bool supports(std::string_view p) {
    if (p == kIdentifyProtocol || p == kIdentifyPushProtocol || p == kPingProtocol) return true;
    if (p == relay::kStopProtocol) return true;
    if (p == relay::kHopProtocol) return relayService != nullptr;
    if (p == kDcutrProtocol) return puncher != nullptr;
    std::lock_guard lock(mu);
    return handlers.find(p) != handlers.end();
  }

  Task<void> serveStream(std::shared_ptr<Conn> c, std::shared_ptr<MuxedStream> ms) {
    auto rd = std::make_unique<BufferedStream>(*ms);
    std::string protocol;
    try {
      MuxedStream* raw = ms.get();
      Watchdog dog(ex(), kNegotiateTimeout, [raw] { raw->Reset(); });
      const bool limited = c->info.limited;
      auto supported = [this, limited](std::string_view p) {
        return supports(p) && (!limited || AllowedOnLimited(p));
      };
      protocol = co_await MultistreamHandle(*rd, supported);
    } catch (...) {
      ms->Reset();
      co_return;
    }
    // Counted under its protocol from now on; past a limit it is reset, and the
    // resource manager counts and logs the refusal (once a minute per peer).
    if (auto* r = ms->Reservation())
      if (!r->SetProtocol(protocol)) {
        ms->Reset();
        co_return;
      }
    try {
      if (protocol == kIdentifyProtocol) {
        co_await answerIdentify(c, *rd);
        co_return;
      }
      if (protocol == kIdentifyPushProtocol) {
        if (c->pushesIn >= kMaxPushStreamsPerConn) {
          ++pushesRefused;
          ms->Reset();
          co_return;
        }
        PushSlot slot(c);
        MuxedStream* raw = ms.get();
        Watchdog dog(ex(), opts.identifyPushTimeout, [raw] { raw->Reset(); });
        co_await readPush(c, *rd, *ms);
        co_return;
      }
      if (protocol == kPingProtocol) {
        co_await servePing(*rd);
        co_return;
      }
      if (protocol == relay::kHopProtocol || protocol == relay::kStopProtocol) {
        relay::NetStream ns{c->info, ms, std::move(rd)};
        if (protocol == relay::kHopProtocol && relayService) {
          co_await relayService->HandleHop(std::move(ns));
        } else {
          co_await relayClient->HandleStop(std::move(ns));
        }
        co_return;
      }
      if (protocol == kDcutrProtocol && puncher) {
        relay::NetStream ns{c->info, ms, std::move(rd)};
        co_await puncher->Serve(std::move(ns));
        co_return;
      }
    } catch (...) {
      ms->Reset();
      co_return;
    }
    StreamHandler handler;
    {
      std::lock_guard lock(mu);
      auto it = handlers.find(protocol);
      if (it != handlers.end()) handler = it->second;
    }
    if (!handler) {
      ms->Reset();
      co_return;
    }
    auto stream = wrap(c, std::move(ms), std::move(rd), protocol);
    // each handler holds a thread: past its protocol's turns it waits without one
    HandlerSlots::Turn turn;
    if (ProtocolLimits pl = rcmgr.LimitsOf(protocol); HandlerSlots::Limited(pl)) {
      turn = co_await handlerSlots.Acquire(protocol, c->info.peer, pl);
      if (!turn) {
        stream->Reset();
        co_return;
      }
    }
    base::Go([handler = std::move(handler), stream = std::move(stream), turn = std::move(turn),
              core = coreRef.lock()]() mutable {
      handler(std::move(stream));
      turn = HandlerSlots::Turn();  // while the host lives
    });
  }

  // ---- identify ----
  //
  // On every new connection each side opens "/ipfs/id/1.0.0"; the answering side
  // writes its identify message(s) and closes. A change on either side later
  // travels as a push ("/ipfs/id/push/1.0.0"): the pusher writes the message(s)
  // and closes its half; the receiver reads to the end, closes its own half (so
  // the stream is gone on both sides and the pusher may push again: js allows
  // one push stream per connection at a time), then applies it. The signed peer
  // record rides in field 8; its addresses, once verified, win over the listed ones.

  // Our signed record: every address but loopback ones (unless there are no
  // others), so the one record suits every connection.
  std::optional<Bytes> ownRecord() {
    std::vector<Multiaddr> all = addrs();
    std::vector<Multiaddr> pick;
    for (const auto& a : all)
      if (!a.IsLoopback()) pick.push_back(a);
    if (pick.empty()) pick = std::move(all);
    if (pick.size() > kMaxIdentifyListenAddrs) pick.resize(kMaxIdentifyListenAddrs);
    if (pick.empty()) return std::nullopt;
    std::lock_guard lock(recordMu);
    if (!recordEnvelope.empty() && pick == recordAddrs) return recordEnvelope;
    // nanoseconds of the wall clock, as go counts: a restarted host still goes up
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    recordSeq = std::max<uint64_t>(static_cast<uint64_t>(now), recordSeq + 1);
    PeerRecord rec;
    rec.peer = self;
    rec.seq = recordSeq;
    rec.addrs = pick;
    recordEnvelope = SealPeerRecord(identity, rec);
    recordAddrs = std::move(pick);
    return recordEnvelope;
  }

  IdentifyMessage ownIdentify(const ConnInfo& conn) {
    IdentifyMessage m;
    m.publicKey = identity.Public().Marshal();
    bool loopbackConn = conn.remoteAddr.IsLoopback();
    for (auto& a : addrs())
      if (loopbackConn || !a.IsLoopback()) m.listenAddrs.push_back(a);
    m.protocols = protocols();
    if (!conn.remoteAddr.Empty()) m.observedAddr = conn.remoteAddr;
    m.protocolVersion = opts.protocolVersion;
    m.agentVersion = opts.agentVersion;
    m.signedPeerRecord = ownRecord();
    return m;
  }

  // Our identify framed for the stream: one message, or two when it grew large.
  Bytes ownIdentifyFrames(const ConnInfo& conn) {
    IdentifyMessage m = ownIdentify(conn);
    Bytes out = EncodeIdentifyFrame(m);
    if (out.size() <= kIdentifySplitSize || !m.signedPeerRecord) return out;
    IdentifyMessage second;
    second.signedPeerRecord = std::move(m.signedPeerRecord);
    m.signedPeerRecord.reset();
    out = EncodeIdentifyFrame(m);
    Append(out, EncodeIdentifyFrame(second));
    return out;
  }

  Task<void> answerIdentify(std::shared_ptr<Conn> c, BufferedStream& s) {
    Bytes msg = ownIdentifyFrames(c->info);
    co_await s.Write(msg);
    co_await s.CloseWrite();
  }

  static Task<Bytes> readToEnd(BufferedStream& s, size_t limit) {
    Bytes all;
    uint8_t buf[4096];
    for (;;) {
      size_t n = co_await s.ReadSome(std::span<uint8_t>(buf, sizeof buf));
      if (n == 0) break;
      // Checked before the insertion, so the buffer does not grow past the limit: with a limit of
      // 10000 and 8192 bytes held, another 4096 make 12288 and are refused.
      if (all.size() + n > limit) ThrowProtocol("identify: stream too long");
      all.insert(all.end(), buf, buf + n);
    }
    co_return all;
  }

  // The bound covers the whole stream, which may carry several messages, and not a single message.
  static constexpr size_t identifyLimit() {
    return kMaxIdentifyMessages * (kMaxIdentifyMessageSize + 2);
  }

  // Stores what the peer said and settles the addresses we use for it; false
  // when its key does not match its ID. A signed record that fails verification
  // is counted and ignored: the listed addresses stand in.
  bool learn(const std::shared_ptr<Conn>& c, const IdentifyMessage& m) {
    const PeerId& peer = c->info.peer;
    if (m.publicKey) {
      auto key = PublicKey::Unmarshal(*m.publicKey);
      if (!key || !peer.MatchesPublicKey(*key)) return false;
    }
    peerstore.SetProtocols(peer, m.protocols);
    if (m.agentVersion) peerstore.SetAgentVersion(peer, *m.agentVersion);
    std::optional<PeerRecord> certified;
    if (m.signedPeerRecord) {
      auto rec = OpenPeerRecord(*m.signedPeerRecord, peer);
      if (!rec) {
        ++badPeerRecords;
        if (!std::exchange(c->badRecordLogged, true))
          base::Logf("libp2p: ignored the signed peer record of %s: %s", shortPeer(peer).c_str(),
                     rec.error().Text().c_str());
      } else {
        (void)peerstore.ConsumePeerRecord(peer, SignedPeerRecord{*m.signedPeerRecord, *rec});
        // an older record than one we hold yields to the newer
        if (auto stored = peerstore.PeerRecordOf(peer)) certified = std::move(stored->record);
      }
    }
    if (certified && !certified->addrs.empty()) {
      c->addrs = std::move(certified->addrs);
      if (c->addrs.size() > kMaxIdentifyListenAddrs) c->addrs.resize(kMaxIdentifyListenAddrs);
      c->certified = true;
      peerstore.SetAddrs(peer, c->addrs);
      if (c->info.direction == Direction::Outbound) {
        const Multiaddr dialed[] = {c->info.remoteAddr};
        peerstore.AddAddrs(peer, dialed);
      }
    } else {
      c->addrs = m.listenAddrs;
      c->certified = false;
      peerstore.AddAddrs(peer, m.listenAddrs);
    }
    return true;
  }

  void notifyIdentified(const std::shared_ptr<Conn>& c, bool update) {
    IdentifyInfo info;
    info.peer = c->info.peer;
    info.conn = c->info;
    if (auto k = peerstore.PubKey(info.peer)) info.publicKey = *k;
    info.protocols = c->known.protocols;
    info.listenAddrs = c->addrs;
    info.certifiedAddrs = c->certified;
    info.observedAddr = c->known.observedAddr;
    info.protocolVersion = c->known.protocolVersion.value_or("");
    info.agentVersion = c->known.agentVersion.value_or("");
    info.update = update;
    std::vector<std::function<void(const IdentifyInfo&)>> subs;
    {
      std::lock_guard lock(mu);
      for (const auto& [id, fn] : identifySubs) subs.push_back(fn);
    }
    for (const auto& fn : subs) fn(info);
  }

  Task<void> identifyPeer(std::shared_ptr<Conn> c) {
    std::shared_ptr<MuxedStream> ms;
    try {
      ms = co_await c->mux->OpenStream();
      if (auto* r = ms->Reservation())
        if (auto st = r->SetProtocol(kIdentifyProtocol); !st) Throw(st.error());
      MuxedStream* raw = ms.get();
      Watchdog dog(ex(), opts.identifyTimeout, [raw] { raw->Reset(); });
      BufferedStream rd(*ms);
      const std::vector<std::string> offer = {kIdentifyProtocol};
      co_await MultistreamSelect(rd, offer);
      Bytes all = co_await readToEnd(rd, identifyLimit());
      ms->Close();
      auto m = DecodeIdentifyStream(all);
      if (!m) Throw(m.error());
      if (!learn(c, *m)) {
        c->mux->Close(base::Error::New("identify: public key does not match peer id", base::Kind::Protocol));
        co_return;
      }
      if (m->observedAddr)
        book.AddObserved(c->info.id, c->info.localAddr, c->info.remoteAddr, *m->observedAddr);
      c->known = std::move(*m);
      c->identified = true;
    } catch (...) {
      if (ms) ms->Reset();
      auto err = ErrorFrom(std::current_exception());
      if (!c->mux->IsClosed())
        base::Logf("libp2p: identify of %s failed: %s", shortPeer(c->info.peer).c_str(),
                   err.Text().c_str());
      co_return;
    }
    notifyIdentified(c, false);
    if (puncher && c->info.limited) {
      const auto& p = c->known.protocols;
      puncher->RelayedInbound(c->info, std::find(p.begin(), p.end(), kDcutrProtocol) != p.end());
    }
  }

  static bool sameSet(std::vector<std::string> a, std::vector<std::string> b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
  }

  // Reads one push whole, closes our half so that the stream is released on
  // both sides, then applies it. What a bad push said is dropped; a key that is
  // not the peer's ends the connection, as at identify.
  Task<void> readPush(std::shared_ptr<Conn> c, BufferedStream& s, MuxedStream& ms) {
    Bytes all = co_await readToEnd(s, identifyLimit());
    ms.Close();
    auto m = DecodeIdentifyStream(all);
    if (!m) co_return;
    ++pushesReceived;
    IdentifyMessage known = c->known;
    ApplyIdentifyPush(known, std::move(*m));
    const std::vector<std::string> oldProtocols = c->known.protocols;
    const std::vector<Multiaddr> oldAddrs = c->addrs;
    if (!learn(c, known)) {
      c->mux->Close(base::Error::New("identify push: public key does not match peer id", base::Kind::Protocol));
      co_return;
    }
    if (known.observedAddr)
      book.AddObserved(c->info.id, c->info.localAddr, c->info.remoteAddr, *known.observedAddr);
    c->known = std::move(known);
    // before identification completes, its own event carries what the push said
    if (!c->identified) co_return;
    if (sameSet(oldProtocols, c->known.protocols) && oldAddrs == c->addrs) co_return;
    notifyIdentified(c, true);
  }

  Task<void> pushOnce(std::shared_ptr<Conn> c) {
    std::shared_ptr<MuxedStream> ms;
    try {
      ms = co_await c->mux->OpenStream();
      if (auto* r = ms->Reservation())
        if (auto st = r->SetProtocol(kIdentifyPushProtocol); !st) Throw(st.error());
      MuxedStream* raw = ms.get();
      Watchdog dog(ex(), opts.identifyTimeout, [raw] { raw->Reset(); });
      BufferedStream rd(*ms);
      const std::vector<std::string> offer = {kIdentifyPushProtocol};
      co_await MultistreamSelect(rd, offer);
      Bytes msg = ownIdentifyFrames(c->info);
      co_await rd.Write(msg);
      co_await rd.CloseWrite();
      // the peer closes once it has read it; only then may the next push open
      (void)co_await readToEnd(rd, 4096);
      ms->Close();
    } catch (...) {
      if (ms) ms->Reset();
    }
  }

  Task<void> pushLoop(std::shared_ptr<Conn> c) {
    do {
      c->pushAgain = false;
      co_await pushOnce(c);
    } while (c->pushAgain && !c->mux->IsClosed() && !closed);
    c->pushing = false;
  }

  // Network thread.
  void pushAll() {
    std::vector<std::shared_ptr<Conn>> all;
    {
      std::lock_guard lock(mu);
      for (const auto& [id, c] : conns) all.push_back(c);
    }
    for (auto& c : all) {
      if (c->mux->IsClosed()) continue;
      // a peer that told us it takes no pushes gets none
      if (c->identified && std::find(c->known.protocols.begin(), c->known.protocols.end(),
                                     kIdentifyPushProtocol) == c->known.protocols.end())
        continue;
      if (c->pushing) {
        c->pushAgain = true;
        continue;
      }
      c->pushing = true;
      asio::co_spawn(io, pushLoop(c), asio::detached);
    }
  }

  // ---- ping ----

  static Task<void> servePing(BufferedStream& s) {
    // A peer may send many pings over one stream. ReadSome can return less than a block, say 20
    // bytes and then 12, so the inner loop gathers all 32 before the echo. An end between blocks
    // is a normal finish; an end after 1 to 31 bytes is an error.
    Bytes b(kPingSize);
    for (;;) {
      size_t have = 0;
      while (have < kPingSize) {
        size_t n = co_await s.ReadSome(std::span<uint8_t>(b.data() + have, kPingSize - have));
        if (n == 0) break;
        have += n;
      }
      if (have == 0) break;  // the pinger is done: end our side cleanly
      if (have < kPingSize) ThrowProtocol("ping: short payload");
      co_await s.Write(b);
    }
    co_await s.CloseWrite();
  }

  // ---- what the relay sees of the host (network thread) ----

  Executor Ex() override { return ex(); }
  const KeyPair& Identity() const override { return identity; }
  PeerId Self() const override { return self; }
  PeerStore& Peers() override { return peerstore; }
  AddrBook& Book() override { return book; }

  Task<relay::NetStream> OpenDirect(PeerId peer, std::string protocol, bool dial) override {
    auto c = directConn(peer);
    if (!c && dial) {
      // only the direct addresses: a relay is never reached through a relay
      std::vector<Multiaddr> direct;
      for (auto& a : peerstore.Addrs(peer))
        if (!a.Has(Proto::P2pCircuit)) direct.push_back(std::move(a));
      if (direct.empty()) Throw(base::Error::New("no direct address for " + peer.ToString(), base::Kind::NotFound));
      co_await connect(peer, std::move(direct));
      c = directConn(peer);
    }
    if (!c) Throw(base::Error::New("no direct connection to " + peer.ToString(), base::Kind::NotFound));
    auto ms = co_await c->mux->OpenStream();
    auto rd = std::make_unique<BufferedStream>(*ms);
    try {
      const std::vector<std::string> offer = {protocol};
      co_await MultistreamSelect(*rd, offer);
    } catch (...) {
      ms->Reset();
      throw;
    }
    co_return relay::NetStream{c->info, std::move(ms), std::move(rd)};
  }

  Task<void> upgradeRelayed(RawConn raw, bool initiator, PeerId expected) {
    ByteStream* rawStream = raw.stream.get();
    auto holder = std::make_shared<bool>(true);
    Watchdog dog(ex(), opts.handshakeTimeout, [rawStream, holder] {
      if (*holder) rawStream->Close();
    });
    // a relayed connection counts like any other, each way
    auto res = opts.resourceAccounting ? rcmgr.OpenConnection(initiator ? Dir::Out : Dir::In) : ConnReservation();
    if (!res) {
      rawStream->Close();
      Throw(res.error().Wrap("relayed connection"));
    }
    try {
      co_await upgrade(std::move(raw), initiator, std::move(expected), std::move(*res));
    } catch (...) {
      *holder = false;
      throw;
    }
    *holder = false;
  }

  Task<void> UpgradeRelayed(RawConn raw, bool initiator, PeerId expected) override {
    co_await upgradeRelayed(std::move(raw), initiator, std::move(expected));
  }

  // ---- what the hole puncher sees of the host (network thread) ----

  std::vector<Multiaddr> OwnAddrs() override { return addrs(); }
  std::vector<Multiaddr> PeerAddrs(const PeerId& peer) override { return peerstore.Addrs(peer); }
  bool HasDirect(const PeerId& peer) override { return directConn(peer) != nullptr; }

  Task<relay::NetStream> OpenOn(uint64_t connId, std::string protocol) override {
    std::shared_ptr<Conn> c;
    {
      std::lock_guard lock(mu);
      if (auto it = conns.find(connId); it != conns.end()) c = it->second;
    }
    if (!c || c->mux->IsClosed()) Throw(base::Error::New("connection gone", base::Kind::NotFound));
    auto ms = co_await c->mux->OpenStream();
    if (auto* r = ms->Reservation())
      if (auto st = r->SetProtocol(protocol); !st) {
        ms->Reset();
        Throw(st.error());
      }
    auto rd = std::make_unique<BufferedStream>(*ms);
    try {
      const std::vector<std::string> offer = {protocol};
      co_await MultistreamSelect(*rd, offer);
    } catch (...) {
      ms->Reset();
      throw;
    }
    co_return relay::NetStream{c->info, std::move(ms), std::move(rd)};
  }

  // The role above TCP is the punch's, not the socket's: both ends of a
  // simultaneous open dialled.
  Task<void> DialAs(PeerId peer, Multiaddr addr, bool client, bool sharePort) override {
    if (closed) ThrowClosed("host closed");
    auto res = opts.resourceAccounting ? rcmgr.OpenConnection(Dir::Out) : ConnReservation();
    if (!res) Throw(res.error().Wrap("dial " + addr.ToString()));
    RawConn raw;
    if (sharePort) {
      raw = co_await tcp->Dial(addr);
    } else {
      raw = co_await tcp->DialFromAnyPort(addr);
    }
    co_await upgrade(std::move(raw), client, std::move(peer), std::move(*res));
  }

  void DropRelayed(const PeerId& peer) override {
    if (!directConn(peer)) return;
    for (auto& c : connsTo(peer))
      if (c->info.limited) c->mux->Close(base::Error::New("direct connection took over", base::Kind::Closed));
  }

  // ---- shutdown ----

  Task<void> closeAll() {
    closed = true;
    if (puncher) puncher->Stop();
    tcp->Close();
    if (quic) quic->Close();
    std::vector<std::shared_ptr<Conn>> all;
    {
      std::lock_guard lock(mu);
      for (const auto& [id, c] : conns) all.push_back(c);
    }
    std::vector<std::weak_ptr<MuxedConn>> muxes;
    for (auto& c : all) {
      muxes.push_back(c->mux);
      c->mux->Close(closedHost());
    }
    all.clear();
    // let every connection's coroutines run to their end here, so that none is
    // left for the io_context's destructor to tear down half-way
    asio::steady_timer pause(io);
    for (int i = 0; i < 400; ++i) {
      bool alive = false;
      for (auto& m : muxes) alive = alive || !m.expired();
      if (!alive) break;
      pause.expires_after(std::chrono::milliseconds(5));
      boost::system::error_code ec;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
};

// ---- stream ----

struct Stream::Impl {
  // Shared ownership, so io and its thread stay available to a Stream that is held longer than its
  // Host.
  std::shared_ptr<Host::Core> core;
  std::shared_ptr<MuxedStream> ms;    // used on the network thread only
  std::unique_ptr<BufferedStream> rd;  // reads go through it: it may hold pipelined bytes
  ConnInfo conn;
  std::string protocol;
  base::Mutex mu;
  std::optional<base::TimePoint> readDeadline GUARDED_BY(mu);
  std::optional<base::TimePoint> writeDeadline GUARDED_BY(mu);
  // Set by Close and Reset; the destructor then knows that it need not close the stream again.
  std::atomic<bool> done{false};
  bool verdictPending = false;  // lazily proposed; network thread only
  // Received buffers already taken from the stream, read only by the reading thread.
  base::Mutex readMu;
  std::deque<Bytes> local GUARDED_BY(readMu);
  // Offset of the first unread byte in local.front(); it returns to 0 whenever that buffer is
  // dropped.
  size_t localPos GUARDED_BY(readMu) = 0;

  // The posted task takes over ms and rd and uses nothing else of this object, which is gone by
  // the time it runs. rd was built on *ms, so it is released first.
  ~Impl() {
    // the stream objects belong to the network thread; let it end and free them
    asio::post(core->io, [ms = std::move(ms), rd = std::move(rd), closeIt = !done.load()]() mutable {
      if (closeIt) ms->Close();
      rd.reset();
      ms.reset();
    });
  }

  // The deadline is copied when the call begins, so a new one applies from the next read or write
  // on and does not change a call that is already waiting.
  template <class T>
  base::Result<T> run(bool read, std::function<Task<T>()> fn) {
    std::optional<base::TimePoint> deadline;
    {
      std::lock_guard lock(mu);
      deadline = read ? readDeadline : writeDeadline;
    }
    if (onNetworkThread) return base::Fail("blocking network call made on a network thread");
    return RunBlocking<T>(core->io.get_executor(), base::Context::Background(), deadline,
                          std::move(fn));
  }
};

// Turns a negotiated stream into the object that handlers and callers of NewStream hold. It is
// defined down here because it needs the complete Stream::Impl. The connection info is copied, so
// it can still be read after the connection has gone.
std::shared_ptr<Stream> Host::Core::wrap(const std::shared_ptr<Conn>& c,
                                         std::shared_ptr<MuxedStream> ms,
                                         std::unique_ptr<BufferedStream> rd, std::string protocol,
                                         bool verdictPending) {
  auto impl = std::make_shared<Stream::Impl>();
  impl->core = coreRef.lock();
  impl->ms = std::move(ms);
  impl->rd = std::move(rd);
  impl->conn = c->info;
  impl->protocol = std::move(protocol);
  impl->verdictPending = verdictPending;
  return std::make_shared<Stream>(std::move(impl));
}

Stream::Stream(std::shared_ptr<Impl> i) : impl(std::move(i)) {}
Stream::~Stream() = default;

namespace {
// What one blocking read takes from the stream at most beyond the caller's buffer.
constexpr size_t kReadChunksMin = 256 * 1024;
// Writes are cut into buffers of one Yamux frame on the caller's thread.
constexpr size_t kWriteChunk = 64 * 1024;
// and handed over this much at a time, so a large message (a folder's whole
// index) is not held twice, once by the caller and once in frame buffers.
constexpr size_t kWriteSlice = 4 * 1024 * 1024;

// Takes the pointer by value, so the coroutine itself keeps the stream alive until the half-close
// is done, even if the Stream object is destroyed meanwhile.
Task<void> closeWriteOf(std::shared_ptr<MuxedStream> ms) { co_await ms->CloseWrite(); }
}  // namespace

// Serves buf from the buffers in local and asks the network thread for more only when there are
// none. It may return fewer bytes than requested; 0 means the end of the stream, or an empty buf.
// readMu is held throughout, so concurrent readers take turns, and one waiting for data holds up
// the others.
base::Result<size_t> Stream::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  Impl* i = impl.get();
  std::lock_guard lock(i->readMu);
  if (i->local.empty()) {
    // buffers change hands on the network thread; the copy happens here
    size_t max = std::max(buf.size(), kReadChunksMin);
    // Asking for at least 256 KiB spares small reads the trip to the network thread: with a 4 KiB
    // buf, one fetch can serve up to 64 calls.
    std::function<Task<std::deque<Bytes>>()> fn = [i, max]() -> Task<std::deque<Bytes>> {
      // The peer's answer to a lazy proposal comes ahead of its data, so it has to be consumed
      // before the first data is returned. The flag is cleared first, so the answer is read once;
      // a refusal resets the stream and fails this read.
      if (i->verdictPending) {
        i->verdictPending = false;
        try {
          co_await MultistreamAccepted(*i->rd, i->protocol);
        } catch (...) {
          i->ms->Reset();
          throw;
        }
      }
      // These bytes precede whatever the muxed stream still holds, so they must be returned before
      // ReadChunks, which bypasses rd, is used.
      if (i->rd->Buffered() > 0) {
        // bytes that came with the protocol negotiation
        std::deque<Bytes> first(1);
        first[0].resize(i->rd->Buffered());
        size_t n = co_await i->rd->ReadSome(first[0]);
        first[0].resize(n);
        co_return first;
      }
      co_return co_await i->ms->ReadChunks(max);
    };
    auto got = i->run<std::deque<Bytes>>(true, std::move(fn));
    if (!got) return base::Fail(got.error());
    if (got->empty()) return size_t{0};
    i->local = std::move(*got);
    i->localPos = 0;
  }
  size_t n = 0;
  // With buffers of 100 and 50 bytes, localPos at 90 and a buf of 30, the first round copies 10
  // bytes and drops the first buffer; the second copies 20 and leaves localPos at 20.
  while (n < buf.size() && !i->local.empty()) {
    Bytes& c = i->local.front();
    size_t k = std::min(buf.size() - n, c.size() - i->localPos);
    std::memcpy(buf.data() + n, c.data() + i->localPos, k);
    n += k;
    i->localPos += k;
    if (i->localPos == c.size()) {
      i->local.pop_front();
      i->localPos = 0;
    }
  }
  return n;
}

// Loops because Read may return less than requested. A stream that ends before buf is full is an
// error even if no byte arrived, while an empty buf succeeds at once.
base::Status Stream::ReadFull(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = Read(buf.subspan(got));
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail("unexpected end of stream", base::Kind::Closed);
    got += *n;
  }
  return base::Ok();
}

base::Result<Bytes> Stream::ReadAll(size_t limit) {
  Bytes out;
  uint8_t buf[16384];
  for (;;) {
    auto n = Read(std::span<uint8_t>(buf, sizeof buf));
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    // The limit is inclusive: a stream of exactly limit bytes is returned, and one byte more fails
    // without returning the part already read.
    if (out.size() + *n > limit) return base::Fail("stream longer than its limit", base::Kind::Protocol);
    out.insert(out.end(), buf, buf + *n);
  }
}

base::Status Stream::Write(ByteView data) {
  // A message of 10 MiB goes out as 4, 4 and 2 MiB, each slice waiting for the one before. If one
  // fails, the earlier slices have already been handed over.
  while (data.size() > kWriteSlice) {
    if (auto s = Write(data.first(kWriteSlice)); !s) return s;
    data = data.subspan(kWriteSlice);
  }
  if (data.empty()) return base::Ok();
  Impl* i = impl.get();
  // the copy into frame buffers happens here, off the network thread
  auto chunks = std::make_shared<std::deque<Bytes>>();
  for (size_t at = 0; at < data.size(); at += kWriteChunk) {
    size_t n = std::min(kWriteChunk, data.size() - at);
    chunks->emplace_back(data.begin() + static_cast<ptrdiff_t>(at),
                         data.begin() + static_cast<ptrdiff_t>(at + n));
  }
  // std::function needs a copyable callable, so the buffers travel in a shared_ptr, and the
  // coroutine moves them out instead of copying them.
  std::function<Task<void>()> fn = [i, chunks]() -> Task<void> {
    std::deque<Bytes> mine = std::move(*chunks);
    co_await i->ms->WriteChunks(std::move(mine));
  };
  return i->run<void>(false, std::move(fn));
}

// Neither half-closing nor closing waits for the network thread: on the muxer
// neither can block, and a stream that failed meanwhile fails its next read.
// A small file's exchange is a few hand-overs, and each wait was two of them.
base::Status Stream::CloseWrite() {
  if (impl->done) return base::Fail("stream closed", base::Kind::Closed);
  // Write waits for its coroutine, so data from a Write that has returned was handed to the muxer
  // before this half-close is queued.
  asio::co_spawn(impl->core->io, closeWriteOf(impl->ms), [](std::exception_ptr) {});
  return base::Ok();
}

base::Status Stream::Close() {
  // The exchange lets only the first call post the close; a repeated Close, or one after Reset,
  // does nothing and still reports success.
  if (impl->done.exchange(true)) return base::Ok();
  asio::post(impl->core->io, [ms = impl->ms] {
    try {
      ms->Close();
    } catch (const std::exception&) {
      // already gone with its connection
    }
  });
  return base::Ok();
}

void Stream::Reset() {
  // Does not look at the former value, so a stream can still be aborted after Close.
  impl->done = true;
  asio::post(impl->core->io, [ms = impl->ms] { ms->Reset(); });
}

void Stream::SetReadDeadline(std::optional<base::TimePoint> deadline) {
  std::lock_guard lock(impl->mu);
  impl->readDeadline = deadline;
}

void Stream::SetWriteDeadline(std::optional<base::TimePoint> deadline) {
  std::lock_guard lock(impl->mu);
  impl->writeDeadline = deadline;
}

const std::string& Stream::Protocol() const { return impl->protocol; }
const ConnInfo& Stream::Conn() const { return impl->conn; }

// ---- host ----

Host::Host(std::shared_ptr<Core> c) : core(std::move(c)) {}

// A second Close does nothing, so a Host may be closed by hand before it is destroyed. Streams
// share the Core, which may therefore outlive this object.
Host::~Host() {
  (void)Close();
}

PeerId Host::ID() const { return core->self; }
const KeyPair& Host::Identity() const { return core->identity; }

// Gives the addresses as they were bound, whereas Addrs() expands the unspecified ones.
std::vector<Multiaddr> Host::ListenAddrs() const {
  std::lock_guard lock(core->mu);
  return core->listenAddrs;
}

std::vector<Multiaddr> Host::Addrs() const { return core->addrs(); }
AddrBook& Host::Addresses() { return core->book; }
Reachability Host::GetReachability() const { return core->book.GetReachability(); }
PeerStore& Host::Peerstore() { return core->peerstore; }
ResourceManager& Host::Resources() { return core->rcmgr; }

// Connections that are already open are not reported to a new notifiee.
uint64_t Host::Notify(Notifiee n) {
  std::lock_guard lock(core->mu);
  uint64_t id = core->nextId++;
  core->notifiees[id] = std::move(n);
  return id;
}

// An event that copied the list before this call may still invoke the callbacks after it returns,
// so whatever they refer to must live longer. The same holds for UnsubscribeIdentify.
void Host::StopNotify(uint64_t id) {
  std::lock_guard lock(core->mu);
  core->notifiees.erase(id);
}

uint64_t Host::SubscribeIdentify(std::function<void(const IdentifyInfo&)> fn) {
  std::lock_guard lock(core->mu);
  uint64_t id = core->nextId++;
  core->identifySubs[id] = std::move(fn);
  return id;
}

void Host::UnsubscribeIdentify(uint64_t id) {
  std::lock_guard lock(core->mu);
  core->identifySubs.erase(id);
}

base::Status Host::Connect(const base::Context& ctx, const PeerId& peer,
                           std::span<const Multiaddr> addrs) {
  Core* c = core.get();
  std::vector<Multiaddr> list(addrs.begin(), addrs.end());
  // The addresses are stored even if the dial then fails, so a later call with an empty list can
  // use them.
  if (!list.empty()) c->peerstore.AddAddrs(peer, list);
  std::function<Task<void>()> fn = [c, peer, list]() -> Task<void> { co_await c->connect(peer, list); };
  return c->blocking<void>(ctx, c->dialDeadline(ctx), std::move(fn));
}

base::Result<StreamPtr> Host::NewStream(const base::Context& ctx, const PeerId& peer,
                                        std::string_view protocol) {
  Core* c = core.get();
  std::string proto(protocol);
  std::function<Task<StreamPtr>()> fn = [c, peer, proto]() -> Task<StreamPtr> {
    // With a lazy proposal this succeeds before the peer has answered; a refusal then shows up in
    // the first read.
    co_return co_await c->openStream(peer, proto);
  };
  // One deadline covers both the dial, if one is needed, and the protocol negotiation.
  auto r = c->blocking<StreamPtr>(ctx, c->dialDeadline(ctx), std::move(fn));
  if (!r) return base::Fail(r.error().Wrap("open stream " + proto));
  return r;
}

// The handler is in place before the push is posted, so peers hear of a protocol that is already
// served. Registering a name again replaces its handler; streams already handed over stay with the
// old one.
void Host::SetStreamHandler(std::string protocol, StreamHandler handler) {
  {
    std::lock_guard lock(core->mu);
    core->handlers[std::move(protocol)] = std::move(handler);
  }
  Core* c = core.get();
  asio::post(c->io, [c] { c->pushAll(); });
}

void Host::RemoveStreamHandler(std::string_view protocol) {
  {
    std::lock_guard lock(core->mu);
    auto it = core->handlers.find(protocol);
    // Removing an unknown protocol changes nothing that peers were told, so no push follows.
    if (it == core->handlers.end()) return;
    core->handlers.erase(it);
  }
  Core* c = core.get();
  asio::post(c->io, [c] { c->pushAll(); });
}

std::vector<std::string> Host::Protocols() const { return core->protocols(); }

void Host::PushIdentify() {
  Core* c = core.get();
  if (c->closed) return;
  asio::post(c->io, [c] { c->pushAll(); });
}

IdentifyCounters Host::IdentifyStats() const {
  IdentifyCounters n;
  n.pushesReceived = core->pushesReceived;
  n.pushesRefused = core->pushesRefused;
  n.badPeerRecords = core->badPeerRecords;
  return n;
}

// One connection without limits is enough for Connected; Limited means that each existing
// connection is limited.
Connectedness Host::ConnectednessTo(const PeerId& peer) const {
  auto all = core->connsTo(peer);
  bool limited = false;
  for (auto& c : all) {
    if (!c->info.limited) return Connectedness::Connected;
    limited = true;
  }
  return limited ? Connectedness::Limited : Connectedness::NotConnected;
}

std::vector<ConnInfo> Host::ConnsToPeer(const PeerId& peer) const {
  std::vector<ConnInfo> out;
  for (auto& c : core->connsTo(peer)) out.push_back(c->info);
  return out;
}

std::vector<PeerId> Host::ConnectedPeers() const {
  std::lock_guard lock(core->mu);
  std::vector<PeerId> out;
  for (const auto& [id, c] : core->conns)
    if (std::find(out.begin(), out.end(), c->info.peer) == out.end()) out.push_back(c->info.peer);
  return out;
}

// Returns before the connections are closed, because the muxers are driven on the network thread
// and the work is posted there. The Closed kind keeps removeConn from logging it.
void Host::ClosePeer(const PeerId& peer) {
  Core* c = core.get();
  asio::post(c->io, [c, peer] {
    for (auto& conn : c->connsTo(peer)) conn->mux->Close(base::Error::New("closed locally", base::Kind::Closed));
  });
}

base::Result<RelayReservation> Host::Reserve(const base::Context& ctx, const PeerId& relay,
                                             std::span<const Multiaddr> addrs) {
  Core* c = core.get();
  std::vector<Multiaddr> list(addrs.begin(), addrs.end());
  if (!list.empty()) c->peerstore.AddAddrs(relay, list);
  std::function<Task<RelayReservation>()> fn = [c, relay]() -> Task<RelayReservation> {
    relay::Reserved r = co_await c->relayClient->Reserve(relay);
    RelayReservation out;
    out.relay = r.relay;
    out.expire = r.expire;
    out.limitDuration = r.limit.duration;
    out.limitData = r.limit.data;
    out.addrs = std::move(r.addrs);
    co_return out;
  };
  auto r = c->blocking<RelayReservation>(ctx, c->dialDeadline(ctx), std::move(fn));
  if (!r) return base::Fail(r.error().Wrap("reserve on relay " + shortPeer(relay)));
  return r;
}

RelayStats Host::GetRelayStats() const {
  RelayStats st;
  Core* c = core.get();
  if (!c->relayService || c->closed) return st;
  // the service's books live on the network thread
  std::promise<RelayStats> p;
  auto f = p.get_future();
  asio::post(c->io, [c, &p] {
    RelayStats s;
    s.reservations = c->relayService->Reservations();
    s.circuits = c->relayService->Circuits();
    p.set_value(s);
  });
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return st;
  return f.get();
}

HolePunchStats Host::GetHolePunchStats() const {
  if (!core->puncher) return {};
  return core->puncher->Stats();
}

std::vector<RelayReservation> Host::StaticReservations() const {
  if (!core->autoRelay) return {};
  return core->autoRelay->Reservations();
}

base::Result<std::chrono::nanoseconds> Host::Ping(const base::Context& ctx, const PeerId& peer) {
  auto s = NewStream(ctx, peer, kPingProtocol);
  if (!s) return base::Fail(s.error());
  StreamPtr stream = *s;
  // Stream calls run under a background context and know nothing of ctx, so its deadline is
  // carried over to the stream.
  if (auto d = ctx.Deadline()) stream->SetDeadline(*d);
  uint8_t out[kPingSize], in[kPingSize];
  if (auto r = RandomBytes(out); !r) return base::Fail(r.error());
  // The clock starts once the stream is open, so dialling is not counted, but the hand-overs to
  // the network thread and back are.
  auto start = base::Clock::now();
  if (auto w = stream->Write(ByteView(out, kPingSize)); !w) return base::Fail(w.error().Wrap("ping"));
  if (auto r = stream->ReadFull(std::span<uint8_t>(in, kPingSize)); !r)
    return base::Fail(r.error().Wrap("ping"));
  auto rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(base::Clock::now() - start);
  (void)stream->Close();
  if (std::memcmp(in, out, kPingSize) != 0) return base::Fail("ping: wrong echo", base::Kind::Protocol);
  return rtt;
}

base::Status Host::Close() {
  if (onNetworkThread) return base::Fail("blocking network call made on a network thread");
  if (!core || core->closed) return base::Ok();
  // AutoRelay uses the blocking API: it ends while that still answers
  if (core->autoRelay) core->autoRelay->Stop();
  if (core->closed.exchange(true)) return base::Ok();
  Core* c = core.get();
  std::function<Task<void>()> fn = [c]() -> Task<void> { co_await c->closeAll(); };
  auto s = RunBlocking<void>(c->io.get_executor(), base::Context::Background(), std::nullopt, std::move(fn));
  return s;
}

base::Result<std::unique_ptr<Host>> NewHost(HostOptions opts) {
  if (!opts.identity) {
    auto k = KeyPair::Generate();
    if (!k) return base::Fail(k.error().Wrap("generate key"));
    opts.identity = *k;
  }
  KeyPair identity = *opts.identity;
  auto core = std::make_shared<Host::Core>(std::move(opts), identity);
  core->coreRef = core;
  core->peerstore.AddPubKey(core->self, identity.Public());
  core->peerstore.AddPrivKey(core->self, identity);
  core->tcp = NewTcpTransport(core->ex());
  Host::Core* c = core.get();
  if (auto q = quic::NewTransport(core->ex(), identity, c->quicOptions()); q) {
    core->quic = std::move(*q);
  } else {
    base::Logf("libp2p: no QUIC: %s", q.error().Text().c_str());
  }
  std::vector<Multiaddr> bound;
  std::optional<base::Error> lastErr;
  for (const auto& a : core->opts.listenAddrs) {
    base::Result<Multiaddr> r = base::Fail("no transport");
    if (quic::IsQuicAddr(a)) {
      if (!core->quic) continue;
      r = core->quic->Listen(a, [c](quic::Connection qc) { c->acceptQuic(std::move(qc)); });
    } else {
      if (!core->tcp->CanListen(a)) continue;
      r = core->tcp->Listen(a, [c](RawConn raw) { c->accept(std::move(raw)); });
    }
    if (!r) {
      base::Logf("libp2p: cannot listen on %s: %s", a.ToString().c_str(), r.error().Text().c_str());
      lastErr = r.error();
      continue;
    }
    bound.push_back(*r);
  }
  if (bound.empty() && !core->opts.listenAddrs.empty()) {
    if (lastErr) return base::Fail(*lastErr);
    return base::Fail("no usable listen address");
  }
  {
    std::lock_guard lock(core->mu);
    core->listenAddrs = bound;
  }
  core->book.SetListen(bound);
  if (core->opts.forcePrivateReachability) core->book.SetReachability(Reachability::Private);
  core->book.SetOnChange([c] {
    if (!c->closed) asio::post(c->io, [c] { c->pushAll(); });
  });
  core->relayClient = std::make_unique<relay::Client>(*core);
  if (core->opts.relay.service) core->relayService = std::make_unique<relay::Service>(*core, core->opts.relay.limits);
  if (core->opts.holePunch.enabled) core->puncher = std::make_unique<relay::HolePuncher>(*core, core->opts.holePunch);
  core->start();
  auto host = std::make_unique<Host>(core);
  if (!core->opts.relay.staticRelays.empty()) {
    core->autoRelay = std::make_unique<relay::AutoRelay>(*host, core->opts.relay);
    core->autoRelay->Start();
  }
  return host;
}

}  // namespace velkaris::libp2p
