// Invariants:
// - `mode` changes only under modeMu, together with the host's handler for the
//   protocol: registered exactly while the mode is Server.
// - Every inbound stream being served is in `serving` until its loop ends; Close
//   resets them and waits for the set to empty, so no loop outlives the DHT's use
//   of the host.
// - Background runs (bootstrap, refreshes) are counted in `tasks`; Close cancels
//   `life` and waits for them.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <map>
#include <set>

#include "base/log.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/timer.h"
#include "libp2p/crypto.h"
#include "libp2p/identify_msg.h"
#include "libp2p/kad/kad.h"
#include "libp2p/kad/query.h"
#include "libp2p/kad/routing_table.h"
#include "libp2p/varint.h"

namespace velkaris::libp2p::kad {
namespace {

// Runs one node of the DHT over a host: it keeps a routing table of server peers, looks up keys by
// asking them, and answers their requests while in server mode. Outgoing work goes through query,
// which seeds a lookup from the table and calls back into Request for each peer. What peers answer
// or fail to answer feeds the table again through admit and Remove. Inbound streams enter at serve
// and loop through answer. NewDht builds the object and hooks it to the host, Start adds the
// periodic refresh, and Close undoes both; the `closed` flag is checked throughout so that late
// callbacks turn into no-ops.
constexpr int kMaxRefreshCpl = 15;

base::Error closedErr() { return base::Error::New("dht closed", base::Kind::Closed); }

bool validKey(const Bytes& key) { return !key.empty() && key.size() <= kMaxKeySize; }

// One uvarint-prefixed message; nullopt at a clean end of the stream before it.
base::Result<std::optional<Bytes>> readFrame(Stream& s, size_t limit, bool& oversized) {
  // The length is read one byte at a time so that nothing past this frame is taken from the
  // stream. A length of 300 arrives as 0xAC 0x02: after the first byte the decoder is neither Ok
  // nor Invalid and the loop reads on, after the second it yields 300.
  Bytes len;
  for (;;) {
    uint8_t b;
    auto n = s.Read(std::span<uint8_t>(&b, 1));
    if (!n) return base::Fail(n.error());
    if (*n == 0) {
      if (len.empty()) return std::optional<Bytes>();
      return base::Fail("kad: stream ended inside a length", base::Kind::Protocol);
    }
    len.push_back(b);
    auto d = DecodeUvarint(len);
    if (d.status == VarintStatus::Invalid) return base::Fail("kad: bad length", base::Kind::Protocol);
    if (d.status == VarintStatus::Ok) {
      // The limit is checked before the body is allocated, so a huge announced length costs no
      // memory. `oversized` lets the caller count this case apart from other protocol errors.
      if (d.value > limit) {
        oversized = true;
        return base::Fail("kad: message over 4 MiB", base::Kind::Protocol);
      }
      Bytes body(d.value);
      if (auto r = s.ReadFull(body); !r) return base::Fail(r.error());
      return std::optional<Bytes>(std::move(body));
    }
  }
}

// Addresses a peer can use: a transport or relay address, not an unspecified or
// multicast IP, and loopback only between peers that met over loopback.
bool routable(const Multiaddr& a, bool loopbackOk) {
  // Only the first component decides the kind of address; what follows, such as a port or a relay
  // part, is not looked at. Private ranges like 10.x pass.
  auto comps = a.Components();
  if (comps.empty()) return false;
  const auto& first = comps.front();
  switch (first.proto) {
    case Proto::Ip4: {
      const auto& v = first.value;
      // Rejects 0.x.x.x and everything from 224.x.x.x up, which covers multicast and the reserved
      // block above it, broadcast included. 127.x.x.x passes here and is judged by the loopback
      // test at the end.
      if (v.size() != 4 || v[0] == 0 || v[0] >= 224) return false;
      break;
    }
    case Proto::Ip6: {
      const auto& v = first.value;
      if (v.size() != 16 || v[0] == 0xff) return false;
      if (std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0; })) return false;
      break;
    }
    case Proto::Dns:
    case Proto::Dns4:
    case Proto::Dns6:
    case Proto::Dnsaddr:
    case Proto::P2p:
      break;
    default:
      return false;
  }
  return loopbackOk || !a.IsLoopback();
}

template <class T>
void bump(std::atomic<T>& c, uint64_t n = 1) {
  // Relaxed order is enough because the counters are plain statistics; no other data is published
  // through them.
  c.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace

// Shared ownership matters here: background tasks hold a shared_ptr so the object outlives them,
// while host handlers and timers hold weak_ptrs so they never keep it alive. As a QueryNet it is
// also what RunQuery sends its requests through.
struct Dht::Impl : std::enable_shared_from_this<Dht::Impl>, QueryNet {
  Impl(Host& host, DhtOptions o)
      : host(host),
        opts(std::move(o)),
        self(host.ID()),
        table(self, opts.bucketSize, opts.staleAfter),
        providers(opts.providers, opts.clock),
        life(base::Context::WithCancel(base::Context::Background())) {}

  Host& host;
  // Members are initialised in declaration order, and `table` and `providers` read `opts` and
  // `self`; keep these two above them.
  const DhtOptions opts;
  const PeerId self;
  RoutingTable table;
  ProviderStore providers;
  base::Context life;
  base::WaitGroup tasks;
  uint64_t identifySub = 0;
  std::atomic<bool> closed{false};
  // True while a bootstrap task runs, so that refreshes asked for in the meantime are dropped
  // rather than queued.
  std::atomic<bool> refreshing{false};

  mutable base::Mutex modeMu;
  ModeSetting setting GUARDED_BY(modeMu) = ModeSetting::Auto;
  Reachability reach GUARDED_BY(modeMu) = Reachability::Unknown;
  Mode mode GUARDED_BY(modeMu) = Mode::Client;
  std::atomic<bool> serving_{false};  // mirrors mode == Server for the stream loops

  // Keys we provide, with when they were last announced (the store's clock).
  base::Mutex providedMu;
  std::map<Bytes, base::TimePoint> provided GUARDED_BY(providedMu);
  std::atomic<bool> republishing{false};

  base::TimePoint now() const { return opts.clock ? opts.clock() : base::Clock::now(); }

  base::Mutex timerMu;
  std::unique_ptr<base::Timer> timer GUARDED_BY(timerMu);

  // Peers whose connection our requests dialled, with the last request's time.
  // A peer leaves when its connection goes, when we close it, or for good once
  // anything else is seen using it.
  std::mutex dialedMu;
  std::map<PeerId, base::TimePoint> dialed;  // guarded by dialedMu
  std::set<PeerId> notOurs;                  // guarded by dialedMu
  std::unique_ptr<base::Timer> trimTimer;    // set before the DHT is shared, then only stopped

  std::mutex servingMu;
  std::condition_variable servingDone;
  std::set<std::shared_ptr<Stream>> serving;  // guarded by servingMu

  struct {
    std::atomic<uint64_t> oversized{0}, malformed{0}, badKeys{0}, unsupported{0}, spoofedProviders{0},
        providersNoAddrs{0}, refusedProviders{0}, timeouts{0}, failedRequests{0}, selfPointers{0},
        unroutableAddrs{0}, droppedPeers{0}, droppedAddrs{0}, requests{0};
  } count;

  // ---- modes ----

  void applyModeLocked() REQUIRES(modeMu) {
    // A fixed setting wins over reachability. Under Auto only Private gives Client, so Unknown
    // counts as Server: a new DHT with Auto and Unknown starts out serving.
    Mode want = setting == ModeSetting::Server   ? Mode::Server
                : setting == ModeSetting::Client ? Mode::Client
                : reach == Reachability::Private ? Mode::Client
                                                 : Mode::Server;
    // Once closed, Client is forced whatever the setting, so close can call this method to remove
    // the handler and a later SetMode cannot put it back.
    if (closed) want = Mode::Client;
    if (want == mode) return;
    mode = want;
    // Set before the handler is registered, because serve resets any stream it gets while this is
    // false. On the way to Client it makes running loops stop at their next request.
    serving_ = want == Mode::Server;
    if (want == Mode::Server) {
      std::weak_ptr<Impl> weak = weak_from_this();
      // the host pushes its new protocol list to connected peers on both calls
      host.SetStreamHandler(kProtocol, [weak](StreamPtr s) {
        if (auto me = weak.lock()) {
          me->serve(std::move(s));
        } else {
          s->Reset();
        }
      });
      base::Logf("DHT: server mode");
    } else {
      host.RemoveStreamHandler(kProtocol);
      if (!closed) base::Logf("DHT: client mode");
    }
  }

  // ---- routing table ----

  void admit(const PeerId& peer) {
    if (closed || peer == self) return;
    // Read before Add, to recognise the step from empty to one peer. That first peer is what makes
    // a lookup possible at all, so it triggers a refresh; later additions do not.
    bool wasEmpty = table.Size() == 0;
    if (table.Add(peer, base::Clock::now()) == RoutingTable::AddResult::Added && wasEmpty)
      kickRefresh();
  }

  void onIdentify(const IdentifyInfo& info) {
    // A peer lists the protocol only while it serves it, so one that has switched to client mode
    // leaves the table with its next identify, and one that starts serving enters it.
    bool lists = std::find(info.protocols.begin(), info.protocols.end(), kProtocol) != info.protocols.end();
    if (lists) {
      admit(info.peer);
    } else {
      table.Remove(info.peer);
    }
  }

  std::vector<AddrInfo> seeds(const KadId& target) {
    std::vector<AddrInfo> out;
    for (auto& p : table.Nearest(target, opts.bucketSize)) {
      // A peer with no known addresses is still a seed; its list is then empty.
      AddrInfo info{p, host.Peerstore().Addrs(p)};
      out.push_back(std::move(info));
    }
    return out;
  }

  // ---- asking ----

  std::vector<Multiaddr> filterAddrs(const std::vector<Multiaddr>& in, bool loopbackOk) {
    std::vector<Multiaddr> out;
    for (const auto& a : in) {
      if (routable(a, loopbackOk)) {
        out.push_back(a);
      } else {
        bump(count.unroutableAddrs);
      }
    }
    return out;
  }

  void sanitize(std::vector<WirePeer>& peers, bool loopbackOk) {
    // Entries pointing back at us go, since we never need to ask ourselves. A peer whose addresses
    // were all filtered out is kept with an empty list, so readers of the result have to expect
    // that.
    std::vector<WirePeer> kept;
    for (auto& p : peers) {
      if (p.id == self) {
        bump(count.selfPointers);
        continue;
      }
      p.addrs = filterAddrs(p.addrs, loopbackOk);
      kept.push_back(std::move(p));
    }
    peers = std::move(kept);
  }

  base::Result<StreamPtr> open(const base::Context& ctx, const AddrInfo& peer) {
    if (closed) return base::Fail(closedErr());
    // One timeout covers both the dial and the opening of the stream.
    auto c = base::Context::WithTimeout(ctx, opts.requestTimeout);
    // Has to be read before Connect, after which the peer is connected either way. It tells
    // noteUse whether the connection was there already, in which case it is not ours to close.
    const bool had = host.ConnectednessTo(peer.id) == Connectedness::Connected;
    if (auto s = host.Connect(c, peer.id, peer.addrs); !s) return base::Fail(s.error().Wrap("connect"));
    noteUse(peer.id, had);
    auto s = host.NewStream(c, peer.id, kProtocol);
    if (!s) return base::Fail(s.error());
    return s;
  }

  // ---- connections we dialled ----

  void noteUse(const PeerId& peer, bool had) {
    // A grace of zero or less turns the tracking off, matching NewDht, which then starts no trim
    // timer.
    if (opts.idleConnGrace <= base::Duration::zero()) return;
    std::lock_guard lock(dialedMu);
    if (notOurs.count(peer)) return;
    auto it = dialed.find(peer);
    if (it != dialed.end()) {
      // A tracked peer gets a fresh time on each use, even though its connection already existed
      // on this call; `had` matters only for peers not tracked yet.
      it->second = base::Clock::now();
    } else if (!had) {
      dialed.emplace(peer, base::Clock::now());
    }
  }

  // Streams of other protocols on the peer's connections (our own requests and
  // its requests to us are the DHT's). The host's own protocols (identify, its
  // push, ping, hole punching) run on every connection and say nothing of its
  // use; counting one caught in flight kept a connection for good.
  bool otherwiseUsed(const PeerId& peer) {
    auto& rm = host.Resources();
    auto all = rm.PeerUsage(peer);
    int64_t ours = 0;
    for (std::string_view p : {std::string_view(kProtocol), std::string_view(kIdentifyProtocol),
                               std::string_view(kIdentifyPushProtocol), std::string_view(kPingProtocol),
                               kDcutrProtocol}) {
      auto u = rm.ProtocolPeerUsage(p, peer);
      ours += u.streamsInbound + u.streamsOutbound;
    }
    // More streams in total than in the listed protocols means someone else uses the peer. With
    // three streams, one of them ours and one a ping, `ours` is 2 and 3 > 2 reports other use.
    return all.streamsInbound + all.streamsOutbound > ours;
  }

  void trimIdle() {
    if (closed) return;
    auto cutoff = base::Clock::now() - opts.idleConnGrace;
    // Peers to close are gathered under dialedMu and closed after it is released.
    std::vector<PeerId> idle;
    {
      std::lock_guard lock(dialedMu);
      for (auto it = dialed.begin(); it != dialed.end();) {
        const PeerId& p = it->first;
        auto conns = host.ConnsToPeer(p);
        // Ours means that there is a connection and each one is outbound and not limited. A single
        // inbound or relayed-and-limited one is enough to give the peer up for good.
        bool ours = !conns.empty() && std::all_of(conns.begin(), conns.end(), [](const ConnInfo& c) {
          return c.direction == Direction::Outbound && !c.limited;
        });
        // Must come before the next test: without connections `ours` is false too, and the peer
        // would be marked as used by others instead of just forgotten.
        if (conns.empty()) {
          it = dialed.erase(it);
        } else if (!ours || otherwiseUsed(p) || (opts.keepConn && opts.keepConn(p))) {
          // `p` refers to the key inside the map node, so it has to be copied out before the erase
          // destroys it. The same holds for `idle` below.
          notOurs.insert(p);
          // The age alone is not enough, because the time is that of the last request's start: a
          // request still running, or one the peer is making to us, keeps the connection.
          it = dialed.erase(it);
        } else if (it->second <= cutoff && host.Resources().ProtocolPeerUsage(kProtocol, p).streamsInbound == 0 &&
                   host.Resources().ProtocolPeerUsage(kProtocol, p).streamsOutbound == 0) {
          idle.push_back(p);
          it = dialed.erase(it);
        } else {
          ++it;
        }
      }
      // a peer that left has nothing left to protect
      for (auto it = notOurs.begin(); it != notOurs.end();)
        it = host.ConnectednessTo(*it) == Connectedness::Connected ? std::next(it) : notOurs.erase(it);
    }
    // the routing table keeps them: the next request dials again
    for (const auto& p : idle) host.ClosePeer(p);
  }

  base::Result<Message> Request(const base::Context& ctx, const AddrInfo& peer,
                                const Message& request) override {
    bump(count.requests);
    auto r = requestOnce(ctx, peer, request);
    // When the caller's own context has ended, the failure says nothing about the peer and is not
    // counted.
    if (!r && !ctx.Done()) {
      if (r.error().Is(base::Kind::DeadlineExceeded)) {
        bump(count.timeouts);
      } else {
        bump(count.failedRequests);
      }
    }
    return r;
  }

  base::Result<Message> requestOnce(const base::Context& ctx, const AddrInfo& peer,
                                    const Message& request) {
    auto s = open(ctx, peer);
    if (!s) return base::Fail(s.error());
    auto& st = **s;
    // The clock starts after open, which has its own timeout, so a whole request may last about
    // twice requestTimeout unless the context ends sooner. The earlier limit wins: with 10 s
    // configured and 3 s left in the context, the stream gets 3 s.
    auto deadline = base::Clock::now() + opts.requestTimeout;
    if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
    st.SetDeadline(deadline);
    // a cancelled query must not wait for the peer's answer
    auto link = ctx.OnDone([weak = std::weak_ptr<Stream>(*s)] {
      if (auto p = weak.lock()) p->Reset();
    });
    if (auto w = st.Write(EncodeMessageFrame(request)); !w) return base::Fail(w.error().Wrap("write request"));
    bool oversized = false;
    auto frame = readFrame(st, kMaxMessageSize, oversized);
    // Counted before the error check, since an oversized frame also comes back as an error and
    // would return first.
    if (oversized) bump(count.oversized);
    if (!frame) {
      st.Reset();
      return base::Fail(frame.error().Wrap("read answer"));
    }
    // A clean end before any byte is not an error to readFrame, but here an answer was due, so it
    // becomes one.
    if (!*frame) return base::Fail("read answer: stream ended", base::Kind::Closed);
    (void)st.Close();
    auto m = DecodeMessage(**frame);
    if (!m) {
      bump(count.malformed);
      return base::Fail(m.error());
    }
    bump(count.droppedPeers, m->droppedPeers);
    bump(count.droppedAddrs, m->droppedAddrs);
    // Loopback addresses in an answer mean something only if the peer itself was reached over
    // loopback, so the decision is made per connection.
    bool loopbackOk = st.Conn().remoteAddr.IsLoopback();
    sanitize(m->closerPeers, loopbackOk);
    sanitize(m->providerPeers, loopbackOk);
    return m;
  }

  base::Result<QueryResult> query(const base::Context& ctx, const Message& req, OnAnswer onAnswer) {
    if (closed) return base::Fail(closedErr());
    // a lookup ends with the DHT too
    auto c = base::Context::WithCancel(ctx);
    auto link = life.OnDone([c] { c.Cancel(); });
    QueryOptions qo{opts.bucketSize, opts.alpha};
    std::weak_ptr<Impl> weak = weak_from_this();
    // Runs for each answer: it puts a peer into the table if the peerstore lists the protocol for
    // it, then passes the answer on. Returning false from onAnswer ends the lookup; with no
    // onAnswer it goes on to its natural end.
    auto answered = [this, onAnswer](const AddrInfo& from, const Message& m) {
      if (host.Peerstore().SupportsProtocol(from.id, kProtocol)) admit(from.id);
      return onAnswer ? onAnswer(from, m) : true;
    };
    // One failure removes the peer from the table; a later answer or identify brings it back
    // through admit.
    auto failed = [this](const AddrInfo& peer, const base::Error&) { table.Remove(peer.id); };
    return RunQuery(c, *this, self, req, seeds(KeyOf(req.key)), qo, answered, failed);
  }

  // ---- bootstrap ----

  Bytes randomKeyInBucket(int cpl, std::mt19937_64& rng) {
    // A key cannot be built for a given bucket, because distance is measured on KeyOf(key), so
    // random keys are drawn until one fits. If KeyOf spreads keys evenly, that takes about
    // 2^(cpl+1) draws: 2 for cpl 0, but 65536 for cpl 15.
    const KadId selfKey = KeyOf(self);
    Bytes key(34);
    key[0] = 0x12;
    key[1] = 0x20;
    for (;;) {
      // Four 64-bit draws fill bytes 2 to 33; the two leading bytes stay fixed.
      for (size_t i = 2; i < key.size(); i += 8) {
        uint64_t r = rng();
        for (size_t j = 0; j < 8 && i + j < key.size(); ++j) key[i + j] = static_cast<uint8_t>(r >> (8 * j));
      }
      if (CommonPrefixLen(KeyOf(key), selfKey) == cpl) return key;
    }
  }

  // First looks up our own id, which finds the peers nearest to us, then one random key per bucket
  // to fill the more distant ones. The peers enter the table as they answer, inside query, so the
  // results themselves are not needed. Only the first lookup can fail the call; stopping during
  // the bucket rounds still returns Ok.
  base::Status bootstrap(const base::Context& ctx) {
    if (closed) return base::Fail(closedErr());
    Message self_;
    self_.type = MessageType::FindNode;
    self_.key = self.ToBytes();
    auto r = query(base::Context::WithTimeout(ctx, opts.bootstrapQueryTimeout), self_, {});
    // Checked ahead of the result, so that a cancelled caller gets its context's error and not
    // whatever the lookup made of it.
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (!r) return base::Fail(r.error().Wrap("look up own id"));
    uint64_t seed = 0;
    (void)RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&seed), sizeof seed));
    std::mt19937_64 rng(seed);
    // Buckets beyond the deepest one in use are skipped, and the cap limits the cost of drawing
    // keys, which doubles with each step. A table reaching prefix 20 gets rounds 0 to 15, one
    // reaching 4 gets 0 to 4.
    int top = std::min(table.MaxCommonPrefix(), kMaxRefreshCpl);
    for (int cpl = 0; cpl <= top; ++cpl) {
      if (ctx.Done() || closed) break;
      Message m;
      m.type = MessageType::FindNode;
      m.key = randomKeyInBucket(cpl, rng);
      (void)query(base::Context::WithTimeout(ctx, opts.bootstrapQueryTimeout), m, {});
    }
    return base::Ok();
  }

  void kickRefresh() {
    // exchange tests and claims the flag in one step, so two simultaneous callers cannot both
    // start a task. `closed` is tested first, so a closed DHT does not touch the flag.
    if (closed || refreshing.exchange(true)) return;
    tasks.Go([me = shared_from_this()] {
      (void)me->bootstrap(me->life);
      me->refreshing = false;
    });
  }

  // ---- republishing ----

  void noteProvided(const Bytes& key) {
    std::lock_guard lock(providedMu);
    provided[key] = now();
  }

  // Returns copies, so the slow announcements run without providedMu, which provide itself takes
  // through noteProvided. With an interval of 60 minutes, a key noted exactly 60 minutes ago is
  // due.
  std::vector<Bytes> dueKeys() {
    std::vector<Bytes> out;
    auto t = now();
    std::lock_guard lock(providedMu);
    for (const auto& [key, last] : provided)
      if (t - last >= opts.republishInterval) out.push_back(key);
    return out;
  }

  // From the refresh timer: drop lapsed records, announce due keys again.
  void onTick() {
    providers.Sweep();
    kickRefresh();
    auto due = dueKeys();
    // The exchange must stay last: if it ran before the other tests, a tick with nothing due would
    // leave the flag set, with no task to clear it, and republishing would stop for good.
    if (due.empty() || closed || republishing.exchange(true)) return;
    tasks.Go([me = shared_from_this(), due = std::move(due)] {
      for (const auto& key : due) {
        if (me->closed) break;
        // One key's failure is logged and the rest still get their turn; failures during shutdown
        // are expected and stay silent.
        if (auto s = me->provide(me->life, key); !s && !me->closed)
          base::Logf("DHT: republish failed: %s", s.error().Text().c_str());
      }
      me->republishing = false;
    });
  }

  base::Status provide(const base::Context& ctx, const Bytes& key);

  // ---- serving ----

  std::vector<Multiaddr> ownAddrs(bool loopbackOk) {
    // Uses the same test as filterAddrs but leaves the unroutableAddrs count alone. Read from the
    // host on each call, so address changes show at once.
    std::vector<Multiaddr> out;
    for (const auto& a : host.Addrs())
      if (routable(a, loopbackOk)) out.push_back(a);
    return out;
  }

  std::vector<WirePeer> closerPeers(const Bytes& key, const PeerId& asker, bool loopbackOk) {
    std::vector<WirePeer> out;
    // One more than needed, since the asker may be among them and is left out. With a bucket size
    // of 20, 21 are fetched: either the asker is dropped or the size test drops the last.
    for (auto& p : table.Nearest(KeyOf(key), opts.bucketSize + 1)) {
      if (p == asker || out.size() >= opts.bucketSize) continue;
      if (!host.Peerstore().SupportsProtocol(p, kProtocol)) continue;
      auto addrs = filterAddrs(host.Peerstore().Addrs(p), loopbackOk);
      if (addrs.empty()) continue;
      // Cut after filtering, so unusable addresses do not take up the places.
      if (addrs.size() > kMaxPeerAddrs) addrs.resize(kMaxPeerAddrs);
      out.push_back(WirePeer{p, std::move(addrs), ConnectionType::NotConnected});
    }
    return out;
  }

  // The answer to one request, or nullopt for none (ADD_PROVIDER); an error ends
  // the stream.
  base::Result<std::optional<Message>> answer(const ConnInfo& conn, Message req) {
    bool loopbackOk = conn.remoteAddr.IsLoopback();
    Message resp;
    resp.type = req.type;
    resp.clusterLevelRaw = req.clusterLevelRaw;
    resp.key = req.key;
    // An error from here ends the stream in serveLoop. Ping is answered without this check.
    auto needKey = [&]() -> base::Status {
      if (validKey(req.key)) return base::Ok();
      bump(count.badKeys);
      return base::Fail("kad: key empty or over 80 bytes", base::Kind::Protocol);
    };
    switch (req.type) {
      case MessageType::Ping:
        resp.key.clear();
        return std::optional<Message>(std::move(resp));
      case MessageType::FindNode:
        if (auto s = needKey(); !s) return base::Fail(s.error());
        // The table never holds our own id, as admit refuses it, so a search for us has to be
        // answered here.
        if (req.key == self.ToBytes()) {
          resp.closerPeers.push_back(WirePeer{self, ownAddrs(loopbackOk), ConnectionType::Connected});
        } else {
          resp.closerPeers = closerPeers(req.key, conn.peer, loopbackOk);
        }
        return std::optional<Message>(std::move(resp));
      case MessageType::GetValue:
        if (auto s = needKey(); !s) return base::Fail(s.error());
        // No value is looked up; the asker just gets peers nearer to the key.
        resp.closerPeers = closerPeers(req.key, conn.peer, loopbackOk);
        return std::optional<Message>(std::move(resp));
      case MessageType::GetProviders: {
        if (auto s = needKey(); !s) return base::Fail(s.error());
        for (auto& p : providers.Get(req.key, opts.providers.maxProvidersPerKey)) {
          // Our own record is stored without addresses by provide, so the current ones are filled
          // in when it is given out.
          auto addrs = p.id == self ? ownAddrs(loopbackOk) : filterAddrs(p.addrs, loopbackOk);
          resp.providerPeers.push_back(WirePeer{p.id, std::move(addrs), ConnectionType::NotConnected});
        }
        resp.closerPeers = closerPeers(req.key, conn.peer, loopbackOk);
        return std::optional<Message>(std::move(resp));
      }
      case MessageType::AddProvider: {
        if (auto s = needKey(); !s) return base::Fail(s.error());
        for (auto& p : req.providerPeers) {
          // A peer can announce only itself. Entries for other ids are counted and skipped, while
          // the sender's own entry in the same message is still stored.
          if (p.id != conn.peer) {
            bump(count.spoofedProviders);
            continue;
          }
          auto addrs = filterAddrs(p.addrs, loopbackOk);
          if (addrs.empty()) {
            bump(count.providersNoAddrs);
            continue;
          }
          auto r = providers.Add(req.key, p.id, addrs);
          if (r == ProviderStore::AddResult::KeysFull || r == ProviderStore::AddResult::ProviderFull)
            bump(count.refusedProviders);
        }
        return std::optional<Message>();
      }
      default:
        bump(count.unsupported);
        return base::Fail("kad: unsupported request " + std::string(TypeName(req.type)),
                          base::Kind::Protocol);
    }
  }

  void serve(StreamPtr s) {
    {
      std::lock_guard lock(servingMu);
      // Tested under servingMu, which close takes only after setting `closed`: a stream is either
      // refused here or already in the set when close resets it.
      if (closed || !serving_) {
        s->Reset();
        return;
      }
      serving.insert(s);
    }
    // Runs without the lock for as long as the stream lasts, so many streams are served at once
    // and close can take the lock to reset them.
    serveLoop(*s);
    std::lock_guard lock(servingMu);
    serving.erase(s);
    servingDone.notify_all();
  }

  void serveLoop(Stream& s) {
    // go keeps one stream per peer for many requests: answer until it ends
    for (;;) {
      // Renewed for each request, so the timeout limits the wait for one whole message and not the
      // life of the stream.
      s.SetReadDeadline(base::Clock::now() + opts.idleTimeout);
      bool oversized = false;
      auto frame = readFrame(s, kMaxMessageSize, oversized);
      if (oversized) bump(count.oversized);
      if (!frame) {
        s.Reset();
        return;
      }
      if (!*frame) {
        (void)s.Close();
        return;
      }
      auto m = DecodeMessage(**frame);
      if (!m) {
        bump(count.malformed);
        s.Reset();
        return;
      }
      bump(count.droppedPeers, m->droppedPeers);
      bump(count.droppedAddrs, m->droppedAddrs);
      // Looked at again because the read may have blocked for a long time, during which the mode
      // can change or the DHT close.
      if (closed || !serving_) {
        s.Reset();
        return;
      }
      auto resp = answer(s.Conn(), std::move(*m));
      if (!resp) {
        s.Reset();
        return;
      }
      if (!*resp) continue;
      s.SetWriteDeadline(base::Clock::now() + opts.requestTimeout);
      if (!s.Write(EncodeMessageFrame(**resp))) {
        s.Reset();
        return;
      }
    }
  }

  // ---- giving out our records ----

  base::Status sendProvider(const base::Context& ctx, const AddrInfo& peer, const Bytes& key) {
    auto s = open(ctx, peer);
    if (!s) return base::Fail(s.error());
    auto& st = **s;
    // A write deadline is enough, as no answer is read.
    st.SetWriteDeadline(base::Clock::now() + opts.requestTimeout);
    Message m;
    m.type = MessageType::AddProvider;
    m.key = key;
    // go drops a provider entry without addresses
    auto addrs = ownAddrs(st.Conn().remoteAddr.IsLoopback());
    if (addrs.empty()) {
      st.Reset();
      return base::Fail("no address to announce");
    }
    m.providerPeers.push_back(WirePeer{self, std::move(addrs), ConnectionType::Connected});
    // one-way: nobody answers ADD_PROVIDER
    if (auto w = st.Write(EncodeMessageFrame(m)); !w) return base::Fail(w.error());
    return st.Close();
  }

  void close() {
    // Only the first call does the work; a second one returns at once, even if the first is still
    // waiting.
    if (closed.exchange(true)) return;
    {
      std::lock_guard lock(modeMu);
      // With `closed` set this removes the handler, so the host stops handing over new streams
      // before the old ones are ended.
      applyModeLocked();
    }
    host.UnsubscribeIdentify(identifySub);
    // Has to precede tasks.Wait below, which would otherwise sit through every running lookup
    // until its own timeout.
    life.Cancel();
    std::unique_ptr<base::Timer> t;
    {
      std::lock_guard lock(timerMu);
      t = std::move(timer);
    }
    // The timers stop before the wait for tasks, since a tick is what starts new ones.
    if (t) t->Stop();
    if (trimTimer) trimTimer->Stop();
    tasks.Wait();
    std::unique_lock lock(servingMu);
    // The reset makes a blocked read or write fail, which ends its loop. The wait then releases
    // servingMu so that each serve can remove its stream.
    for (auto& s : serving) s->Reset();
    servingDone.wait(lock, [&] { return serving.empty(); });
  }
};

Dht::Dht(std::shared_ptr<Impl> impl) : impl(std::move(impl)) {}
Dht::~Dht() { Close(); }

void Dht::Start() {
  if (impl->closed) return;
  {
    std::lock_guard lock(impl->timerMu);
    // A second Start changes nothing.
    if (impl->timer) return;
    std::weak_ptr<Impl> weak = impl;
    impl->timer = base::Timer::Every(impl->opts.refreshInterval, [weak] {
      if (auto me = weak.lock()) me->onTick();
    });
  }
  // The first refresh runs now and not one interval later.
  impl->kickRefresh();
}

base::Status Dht::Bootstrap(const base::Context& ctx) { return impl->bootstrap(ctx); }
void Dht::Close() { impl->close(); }

void Dht::SetMode(ModeSetting setting) {
  std::lock_guard lock(impl->modeMu);
  impl->setting = setting;
  impl->applyModeLocked();
}

void Dht::SetReachability(Reachability r) {
  std::lock_guard lock(impl->modeMu);
  // Stored even under a fixed setting, where it has no effect, and used once the setting goes back
  // to Auto.
  impl->reach = r;
  impl->applyModeLocked();
}

Mode Dht::CurrentMode() const {
  std::lock_guard lock(impl->modeMu);
  return impl->mode;
}

size_t Dht::RoutingTableSize() const { return impl->table.Size(); }
std::vector<PeerId> Dht::RoutingTablePeers() const { return impl->table.Peers(); }

base::Result<std::vector<AddrInfo>> Dht::GetClosestPeers(const base::Context& ctx, const Bytes& key) {
  if (!validKey(key)) return base::Fail("kad: key empty or over 80 bytes");
  Message m;
  m.type = MessageType::FindNode;
  m.key = key;
  auto r = impl->query(ctx, m, {});
  if (!r) return base::Fail(r.error());
  return std::move(r->closest);
}

base::Result<AddrInfo> Dht::FindPeer(const base::Context& ctx, const PeerId& peer) {
  // While connected, the known addresses are taken as the answer without a lookup; if there are
  // none, the network is asked.
  if (impl->host.ConnectednessTo(peer) == Connectedness::Connected) {
    auto addrs = impl->host.Peerstore().Addrs(peer);
    if (!addrs.empty()) return AddrInfo{peer, std::move(addrs)};
  }
  Message m;
  m.type = MessageType::FindNode;
  m.key = peer.ToBytes();
  std::optional<AddrInfo> found;
  auto r = impl->query(ctx, m, [&](const AddrInfo&, const Message& a) {
    for (const auto& p : a.closerPeers) {
      // A mention of the peer without addresses is no use to the caller, so the lookup goes on.
      if (p.id == peer && !p.addrs.empty()) {
        found = AddrInfo{p.id, p.addrs};
        return false;
      }
    }
    return true;
  });
  // Tested before the lookup's own result, so an address found counts even if the lookup then
  // ended in an error.
  if (found) return *found;
  if (!r) return base::Fail(r.error());
  return base::Fail("kad: peer " + peer.ToString() + " not found", base::Kind::NotFound);
}

base::Status Dht::Impl::provide(const base::Context& ctx, const Bytes& key) {
  if (closed) return base::Fail(closedErr());
  // Stored locally first, so that we answer as a provider even if no other peer can be reached.
  providers.Add(key, self, {});
  // noted before the lookup: a failed round is tried again on the next due check
  noteProvided(key);
  Message fn;
  fn.type = MessageType::FindNode;
  fn.key = key;
  auto closest = query(ctx, fn, {});
  if (!closest) return base::Fail(closest.error().Wrap("find closest peers"));
  if (closest->closest.empty()) return base::Fail("no peer to provide to");
  std::atomic<size_t> told{0};
  base::WaitGroup wg;
  base::Error last = base::Error::New("no peer took the record");
  std::mutex lastMu;
  for (const auto& p : closest->closest) {
    // The sends run in parallel. Capturing locals by reference works because wg.Wait comes before
    // any return; `p` is copied because it ends with its loop round.
    wg.Go([&, p] {
      if (auto s = sendProvider(ctx, p, key); s) {
        told++;
      } else {
        std::lock_guard lock(lastMu);
        last = s.error();
      }
    });
  }
  wg.Wait();
  // One peer taking the record is success: with 20 peers and 19 failures the result is Ok. If all
  // fail, the error is that of the send which finished last.
  if (told == 0) return base::Fail(last.Wrap("add provider"));
  return base::Ok();
}

base::Status Dht::Provide(const base::Context& ctx, const Bytes& key) {
  if (!validKey(key)) return base::Fail("kad: key empty or over 80 bytes");
  return impl->provide(ctx, key);
}

base::Status Dht::FindProviders(const base::Context& ctx, const Bytes& key, size_t max,
                                const std::function<bool(const AddrInfo&)>& onProvider) {
  if (!validKey(key)) return base::Fail("kad: key empty or over 80 bytes");
  // Needed up front, because the limit is tested only after a provider has been handed over, so
  // zero would still deliver one.
  if (max == 0) return base::Ok();
  std::set<PeerId> seen;
  for (auto& p : impl->providers.Get(key, max)) {
    // Loopback addresses are included, as the caller is on this machine.
    if (p.id == impl->self) p.addrs = impl->ownAddrs(true);
    seen.insert(p.id);
    if (!onProvider(p) || seen.size() >= max) return base::Ok();
  }
  Message m;
  m.type = MessageType::GetProviders;
  m.key = key;
  bool stopped = false;
  auto r = impl->query(ctx, m, [&](const AddrInfo&, const Message& a) {
    for (const auto& p : a.providerPeers) {
      // `seen` also holds the local records, so each provider is reported once however many peers
      // name it, and its size is the number delivered. With max 3 and one local record, the second
      // new one from the network ends the lookup.
      if (!seen.insert(p.id).second) continue;
      if (!onProvider(AddrInfo{p.id, p.addrs}) || seen.size() >= max) {
        stopped = true;
        return false;
      }
    }
    return true;
  });
  // An error after we ended the lookup ourselves does not matter; one before that is returned even
  // if some providers were already delivered.
  if (!r && !stopped) return base::Fail(r.error());
  return base::Ok();
}

std::vector<AddrInfo> Dht::LocalProviders(const Bytes& key, size_t max) const {
  return impl->providers.Get(key, max);
}

size_t Dht::ProviderRecords() const { return impl->providers.Records(); }

Counters Dht::Stats() const {
  const auto& c = impl->count;
  // Each counter is read by itself, so while requests run the values may be from slightly
  // different moments.
  Counters out;
  out.oversized = c.oversized;
  out.malformed = c.malformed;
  out.badKeys = c.badKeys;
  out.unsupported = c.unsupported;
  out.spoofedProviders = c.spoofedProviders;
  out.providersNoAddrs = c.providersNoAddrs;
  out.refusedProviders = c.refusedProviders;
  out.timeouts = c.timeouts;
  out.failedRequests = c.failedRequests;
  out.selfPointers = c.selfPointers;
  out.unroutableAddrs = c.unroutableAddrs;
  out.droppedPeers = c.droppedPeers;
  out.droppedAddrs = c.droppedAddrs;
  out.requests = c.requests;
  return out;
}

base::Result<std::unique_ptr<Dht>> NewDht(Host& host, DhtOptions opts) {
  if (opts.bucketSize == 0 || opts.alpha == 0) return base::Fail("kad: bucket size and alpha must be positive");
  // Copied before `opts` is moved away below.
  ModeSetting setting = opts.mode;
  auto impl = std::make_shared<Dht::Impl>(host, std::move(opts));
  std::weak_ptr<Dht::Impl> weak = impl;
  impl->identifySub = host.SubscribeIdentify([weak](const IdentifyInfo& info) {
    if (auto me = weak.lock()) me->onIdentify(info);
  });
  if (impl->opts.idleConnGrace > base::Duration::zero()) {
    // Four checks per grace period, but at most one every 20 ms. A grace of 60 s gives a check
    // every 15 s, so an idle connection closes roughly 60 to 75 s after its last request.
    auto every = std::max<base::Duration>(impl->opts.idleConnGrace / 4, std::chrono::milliseconds(20));
    impl->trimTimer = base::Timer::Every(every, [weak] {
      if (auto me = weak.lock()) me->trimIdle();
    });
  }
  // peers identified before the DHT existed
  for (const auto& p : host.ConnectedPeers())
    if (host.Peerstore().SupportsProtocol(p, kProtocol)) impl->admit(p);
  {
    std::lock_guard lock(impl->modeMu);
    impl->setting = setting;
    impl->reach = impl->opts.reachability;
    // Done here and not in the constructor, because registering the handler takes a weak_ptr to
    // the object, which exists only once make_shared has returned.
    impl->applyModeLocked();
  }
  return std::make_unique<Dht>(std::move(impl));
}

}  // namespace velkaris::libp2p::kad
