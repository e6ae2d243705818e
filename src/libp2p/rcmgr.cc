/*
 * Counts connections, streams and bytes in overlapping scopes and refuses what would push a scope
 * past its limit. Each handle points to a ReservationSpan, whose peer, protocol and flags decide
 * the chain of scopes it counts in. ResourceManager enters a new span through admit(); later steps
 * such as SetPeer or SetProtocol go through change(), which builds the old and new chains and has
 * moveLocked() shift the usage as a whole or not at all. When the last handle lets go, the span's
 * destructor gives its usage back. One mutex in State guards scopes, limits and refusal counts;
 * refusals are logged after it is released.
 */
#include "libp2p/rcmgr.h"

#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/names.h"
#include "base/ratelog.h"

namespace velkaris::libp2p {

namespace {
constexpr int64_t kMiB = 1024 * 1024;

// `used` is the sum of what the counting spans hold. It cannot tell whether a scope is still
// needed, because a memory span of zero bytes adds nothing to it; `refs` decides that.
struct ScopeState {
  Usage used;
  int64_t refs = 0;  // spans counting here
};

// One step of a span's chain. `scope` points into State, often at a map element: inserting into
// std::map or std::unordered_map does not move elements, so it stays valid until that entry is
// erased. `limit` is a copy taken when the chain was built.
struct ChainEntry {
  ScopeKind kind;
  ScopeState* scope;
  Limit limit;
};

// Conn and Stream spans count one unit of their kind plus the bytes reserved on them; a Memory
// span counts bytes only.
enum class SpanKind { Conn, Stream, Memory };

// The conditional picks the field to set, so a Conn span going In yields connsInbound = 1 and
// zeros elsewhere. Memory matches neither test and yields an empty Usage.
Usage countOf(SpanKind k, Dir d) {
  Usage u;
  if (k == SpanKind::Conn) (d == Dir::In ? u.connsInbound : u.connsOutbound) = 1;
  if (k == SpanKind::Stream) (d == Dir::In ? u.streamsInbound : u.streamsOutbound) = 1;
  return u;
}

Usage plus(Usage a, const Usage& b) {
  a.connsInbound += b.connsInbound;
  a.connsOutbound += b.connsOutbound;
  a.streamsInbound += b.streamsInbound;
  a.streamsOutbound += b.streamsOutbound;
  a.memory += b.memory;
  return a;
}

Usage minus(Usage a, const Usage& b) {
  a.connsInbound -= b.connsInbound;
  a.connsOutbound -= b.connsOutbound;
  a.streamsInbound -= b.streamsInbound;
  a.streamsOutbound -= b.streamsOutbound;
  a.memory -= b.memory;
  return a;
}

// Comparing with limit - add avoids the sum used + add, which could overflow when the limit is
// huge. With a limit of 8 and add = 1, used = 7 passes (7 > 7 is false) and used = 8 is refused.
// An add of zero or less passes even when the scope is already above its limit, so giving back is
// not refused.
bool over(int64_t used, int64_t add, int64_t limit) { return add > 0 && used > limit - add; }

// A peer holding more than a few streams' windows is using its share: others'
// shares make room for it.
constexpr int64_t kActivePeerMemory = 4 * kMiB;

// The resource of `add` that `u` cannot take within `l`, or nullptr.
const char* firstOver(const Usage& u, const Usage& add, const Limit& l) {
  // The order here decides which resource a refusal names when several are exceeded.
  // refusedLocked() sorts refusals by these strings, so their wording matters: "memory" is matched
  // exactly and "connections" as a substring.
  if (over(u.connsInbound, add.connsInbound, l.connsInbound)) return "inbound connections";
  if (over(u.connsOutbound, add.connsOutbound, l.connsOutbound)) return "outbound connections";
  if (over(u.streamsInbound, add.streamsInbound, l.streamsInbound)) return "inbound streams";
  if (over(u.streamsOutbound, add.streamsOutbound, l.streamsOutbound)) return "outbound streams";
  if (over(u.memory, add.memory, l.memory)) return "memory";
  return nullptr;
}
}  // namespace

std::string_view ScopeName(ScopeKind k) {
  switch (k) {
    case ScopeKind::System: return "system";
    case ScopeKind::Transient: return "transient";
    case ScopeKind::TransientPeer: return "transient-peer";
    case ScopeKind::Unauthenticated: return "unauthenticated";
    case ScopeKind::UnauthenticatedPeer: return "unauthenticated-peer";
    case ScopeKind::Peer: return "peer";
    case ScopeKind::Protocol: return "protocol";
    case ScopeKind::ProtocolPeer: return "protocol-peer";
  }
  // Reached only for a value outside the enumerators; leaving out a default case lets compilers
  // warn when a new scope has no name.
  return "?";
}

// Fields not set here keep the value a plain ResourceLimits has, the same one Unlimited() returns.
// The transient outbound stream limit is one of them: OpenStream() marks only inbound streams
// transient.
ResourceLimits ResourceLimits::Defaults() {
  ResourceLimits l;
  l.system.connsInbound = 512;
  l.system.connsOutbound = 512;
  l.system.streamsInbound = 4096;
  l.system.streamsOutbound = 4096;
  l.system.memory = 192 * kMiB;
  // Handshakes and negotiations last seconds at most; a peer opening a burst
  // of streams at once (js-libp2p opens dozens) fits in its part.
  l.transient.connsInbound = 64;
  l.transient.connsOutbound = 128;
  l.transient.streamsInbound = 512;
  l.transient.memory = 96 * kMiB;
  // Against the shared 512 streams and 96 MiB, four peers at their full 128 streams, or three at
  // their full 32 MiB, use up the transient share.
  l.transientPerPeer.streamsInbound = 128;
  l.transientPerPeer.memory = 32 * kMiB;
  // Strangers together: DHT, relay, hellos. Each stream being served is a
  // thread of its own, so the share stays small.
  l.unauthenticated.streamsInbound = 48;
  l.unauthenticated.streamsOutbound = 256;
  l.unauthenticated.memory = 16 * kMiB;
  // Six peers with 8 inbound streams each fill the 48 that unauthenticated protocols share.
  l.unauthenticatedPerPeer.streamsInbound = 8;
  l.unauthenticatedPerPeer.streamsOutbound = 64;
  l.unauthenticatedPerPeer.memory = 2 * kMiB;
  // One device: a transfer's largest blocks, the one being sent and those read
  // ahead of it, with its streams' windows. Three such peers would fill the
  // system, so while others hold memory each one's share is smaller.
  l.peer.connsInbound = 8;
  l.peer.connsOutbound = 8;
  l.peer.streamsInbound = 256;
  l.peer.streamsOutbound = 512;
  l.peer.memory = 64 * kMiB;
  // three of the largest blocks (one being sent, two read ahead), the send
  // queue and windows: what a pull needs to keep the connection busy
  l.peerMemoryFloor = 56 * kMiB;
  return l;
}

ResourceLimits ResourceLimits::Unlimited() { return ResourceLimits{}; }

// Held by shared_ptr from the manager and from each span, so a reservation that outlives its
// manager can still give back its usage. `clock` must stay declared before `log`: members are
// initialised in declaration order and `log` is built from `clock`.
struct ResourceManager::State {
  explicit State(ResourceManagerOptions o)
      : limits(std::move(o.limits)), clock(std::move(o.now)), log(std::chrono::seconds(60), clock) {}

  mutable base::Mutex mu;
  ResourceLimits limits GUARDED_BY(mu);
  std::map<std::string, ProtocolLimits, std::less<>> protocols GUARDED_BY(mu);
  ScopeState system GUARDED_BY(mu);
  ScopeState transient GUARDED_BY(mu);
  // The keyed scopes from here to `protoPeer` gain entries when chainLocked() looks them up and
  // lose them in pruneLocked(), so they hold only the peers and protocols now in use.
  std::unordered_map<PeerId, ScopeState> transientPeers GUARDED_BY(mu);
  ScopeState unauth GUARDED_BY(mu);
  std::unordered_map<PeerId, ScopeState> unauthPeers GUARDED_BY(mu);
  std::unordered_map<PeerId, ScopeState> peers GUARDED_BY(mu);
  std::map<std::string, ScopeState, std::less<>> protoScopes GUARDED_BY(mu);
  std::map<std::pair<std::string, PeerId>, ScopeState> protoPeer GUARDED_BY(mu);
  RefusalCounts refusals GUARDED_BY(mu);
  std::function<base::TimePoint()> clock;
  base::RateLimitedLog log;

  // A protocol without limits of its own gets the general ones. The result refers into State, so
  // use or copy it before letting go of the mutex.
  const ProtocolLimits& protocolLimitsLocked(std::string_view protocol) const REQUIRES(mu) {
    auto it = protocols.find(protocol);
    return it == protocols.end() ? limits.protocol : it->second;
  }

  // The memory `self` may hold while the other peers hold what they hold.
  int64_t peerShareLocked(const ScopeState* self) const REQUIRES(mu) {
    // Without a floor, or without a system limit to divide, the share does not depend on other
    // peers and the fixed peer limit applies.
    if (limits.peerMemoryFloor <= 0 || limits.system.memory == kUnlimited) return limits.peer.memory;
    int64_t others = 0;
    // Walks all peers with a live scope. One holding exactly kActivePeerMemory does not count yet.
    // `self` may be null, and then no peer is left out.
    for (const auto& [id, scope] : peers)
      if (&scope != self && scope.used.memory > kActivePeerMemory) others++;
    // room for one more peer than those holding memory now
    const int64_t share = std::max(limits.peerMemoryFloor, limits.system.memory / (others + 2));
    // With Defaults(): no other active peer gives 192 / 2 = 96 MiB, cut to the peer limit of 64;
    // one gives 192 / 3 = 64; two give 192 / 4 = 48, which the floor lifts to 56. The peer limit
    // is applied last, so it also wins over a larger floor.
    return std::min(share, limits.peer.memory);
  }
};

// The record behind every handle. The fields from `peer` to `unauth` are its place: they must
// describe the scopes it is counted in now, because release() rebuilds the chain from them to know
// where to subtract. Change them on a live span only through change().
struct ReservationSpan {
  std::shared_ptr<ResourceManager::State> st;
  SpanKind kind = SpanKind::Memory;
  Dir dir = Dir::In;
  std::optional<PeerId> peer;
  bool hasProtocol = false;
  std::string protocol;  // as opened, for messages
  // Kept from the time the protocol was set, so a later change of its group does not make this
  // span subtract from a scope it never counted in.
  std::string protoKey;  // the scope's name
  bool protoUnauth = false;
  bool transient = false;  // handshaking or negotiating
  bool unauth = false;     // counts in the unauthenticated share
  // -1 marks a span that holds nothing, such as a refused one or a copy of a place; release() then
  // does nothing.
  int64_t memory = 0;

  ~ReservationSpan() { release(); }

  Usage held() const {
    Usage u = countOf(kind, dir);
    u.memory = memory;
    return u;
  }

  // Builds the scopes for the current place, widest first, which is also the order in which limits
  // are tested. An inbound stream starts in system, transient, transient-peer and peer; with an
  // unauthenticated protocol set it is in system, unauthenticated, unauthenticated-peer, peer,
  // protocol and protocol-peer. The map lookups create absent entries with refs = 0, so a caller
  // that does not end up counting in them must prune.
  std::vector<ChainEntry> chainLocked() REQUIRES(st->mu) {
    auto& s = *st;
    std::vector<ChainEntry> out;
    out.push_back({ScopeKind::System, &s.system, s.limits.system});
    if (transient) {
      out.push_back({ScopeKind::Transient, &s.transient, s.limits.transient});
      if (peer) out.push_back({ScopeKind::TransientPeer, &s.transientPeers[*peer], s.limits.transientPerPeer});
    }
    if (unauth) {
      out.push_back({ScopeKind::Unauthenticated, &s.unauth, s.limits.unauthenticated});
      if (peer)
        out.push_back({ScopeKind::UnauthenticatedPeer, &s.unauthPeers[*peer], s.limits.unauthenticatedPerPeer});
    }
    if (peer) out.push_back({ScopeKind::Peer, &s.peers[*peer], s.limits.peer});
    if (hasProtocol) {
      // Limits are looked up by protocol but usage by `protoKey`. Protocols in one group therefore
      // add to a common total, and each is tested against its own limits.
      const ProtocolLimits& pl = s.protocolLimitsLocked(protocol);
      out.push_back({ScopeKind::Protocol, &s.protoScopes[protoKey], pl.total});
      if (peer) out.push_back({ScopeKind::ProtocolPeer, &s.protoPeer[{protoKey, *peer}], pl.perPeer});
    }
    return out;
  }

  // Drops scope entries nobody counts in any more.
  void pruneLocked() REQUIRES(st->mu) {
    // An entry goes only at refs == 0, so scopes shared with other spans survive. Call it after
    // the last use of a chain, whose pointers into erased entries would dangle.
    auto& s = *st;
    if (peer) {
      auto it = s.peers.find(*peer);
      if (it != s.peers.end() && it->second.refs == 0) s.peers.erase(it);
      auto u = s.unauthPeers.find(*peer);
      if (u != s.unauthPeers.end() && u->second.refs == 0) s.unauthPeers.erase(u);
      auto t = s.transientPeers.find(*peer);
      if (t != s.transientPeers.end() && t->second.refs == 0) s.transientPeers.erase(t);
    }
    if (hasProtocol) {
      if (peer) {
        auto it = s.protoPeer.find({protoKey, *peer});
        if (it != s.protoPeer.end() && it->second.refs == 0) s.protoPeer.erase(it);
      }
      auto it = s.protoScopes.find(protoKey);
      if (it != s.protoScopes.end() && it->second.refs == 0) s.protoScopes.erase(it);
    }
  }

  struct Refusal {
    ScopeKind scope;
    std::string resource;
  };

  // Moves what the span holds from chain `from` to chain `to`, adding `delta` on
  // the way; nothing changes when a scope of `to` cannot take it.
  std::optional<Refusal> moveLocked(const std::vector<ChainEntry>& from, const std::vector<ChainEntry>& to,
                                    const Usage& have, const Usage& delta) REQUIRES(st->mu) {
    // Scopes are compared by address: the same element in both chains means the span stays in that
    // scope.
    auto inChain = [](const std::vector<ChainEntry>& c, ScopeState* s) {
      for (const auto& e : c)
        if (e.scope == s) return true;
      return false;
    };
    // All scopes are tested before one is changed, which makes the move all or nothing. A scope
    // the span is already in takes only `delta`; a new one must take everything. When a connection
    // holding 4 MiB gets its peer, system is asked for nothing more, while the peer scope is asked
    // for one connection and 4 MiB.
    for (const auto& e : to) {
      Usage add = inChain(from, e.scope) ? delta : plus(have, delta);
      Limit limit = e.limit;
      // The shrinking share is applied only when memory would grow. A peer that is above it
      // because others became active keeps what it holds and is refused only more.
      if (e.kind == ScopeKind::Peer && add.memory > 0) limit.memory = st->peerShareLocked(e.scope);
      if (const char* what = firstOver(e.scope->used, add, limit)) return Refusal{e.kind, what};
    }
    // Scopes left behind lose `have` without `delta`, since the addition was never counted there.
    for (const auto& e : from) {
      if (inChain(to, e.scope)) continue;
      e.scope->used = minus(e.scope->used, have);
      e.scope->refs--;
    }
    for (const auto& e : to) {
      if (inChain(from, e.scope)) {
        e.scope->used = plus(e.scope->used, delta);
      } else {
        e.scope->used = plus(e.scope->used, plus(have, delta));
        e.scope->refs++;
      }
    }
    return std::nullopt;
  }

  // Updates the totals and builds the error but does not log, because the caller still holds the
  // mutex.
  base::Error refusedLocked(const Refusal& r) REQUIRES(st->mu) {
    auto& c = st->refusals;
    if (r.resource == "memory") {
      c.memory++;
    } else if (r.resource.find("connections") != std::string::npos) {
      c.conns++;
    } else {
      c.streams++;
    }
    c.byScope[static_cast<int>(r.scope)]++;
    return base::Error::New(base::Sprintf("resource limit: %s scope: %s", std::string(ScopeName(r.scope)).c_str(),
                                          r.resource.c_str()),
                            base::Kind::Busy);
  }

  // The peer is the key for the rate limit, and all peers not yet known share the key "-". Without
  // `asked`, the span's own protocol is named; change() passes it explicitly because by then the
  // place has been rolled back.
  void logRefusal(const base::Error& e, const char* what, std::optional<std::string> asked = std::nullopt) {
    std::string who = peer ? base::shortPeer(peer->ToString()) : std::string("a peer not yet identified");
    std::string key = peer ? peer->ToString() : std::string("-");
    if (!asked && hasProtocol) asked = protocol;
    std::string proto = asked ? " " + *asked : std::string();
    (void)st->log.Logf(key, "libp2p: refused %s%s of %s: %s", what, proto.c_str(), who.c_str(), e.Text().c_str());
  }

  // Applies a change of the span's place or size, or refuses it as a whole.
  template <class Change>
  base::Status change(Change&& mutate, const Usage& delta, const char* what, bool count = true) {
    base::Error err;
    std::optional<std::string> asked;
    {
      std::lock_guard lock(st->mu);
      // The old chain has to be built before `mutate` overwrites the place it is derived from.
      auto from = chainLocked();
      ReservationSpan before = copyPlace();
      mutate();
      // Read before the rollback, so that the log names the protocol that was asked for and not
      // the previous one.
      if (hasProtocol) asked = protocol;
      auto to = chainLocked();
      auto refused = moveLocked(from, to, held(), delta);
      if (!refused) {
        memory += delta.memory;
        // scopes the span left
        before.pruneLocked();
        return base::Ok();
      }
      // The refused place is copied before the rollback, because building `to` may have created
      // entries for it that nobody counts in. Those of the old place keep their references and
      // survive the pruning.
      ReservationSpan target = copyPlace();
      restorePlace(before);
      target.pruneLocked();  // entries made for the place refused
      if (!count) return base::Fail("resource limit: memory held back", base::Kind::Busy);
      err = refusedLocked(*refused);
    }
    logRefusal(err, what, asked);
    return base::Fail(std::move(err));
  }

  ReservationSpan copyPlace() const {
    ReservationSpan s;
    s.st = st;
    s.kind = kind;
    s.dir = dir;
    s.peer = peer;
    s.hasProtocol = hasProtocol;
    s.protocol = protocol;
    s.protoKey = protoKey;
    s.protoUnauth = protoUnauth;
    s.transient = transient;
    s.unauth = unauth;
    // Without this mark the copy's destructor would lock the mutex its caller already holds and
    // subtract usage that was never added for it.
    s.memory = -1;  // never released: a copy of the place only
    return s;
  }
  void restorePlace(const ReservationSpan& s) {
    peer = s.peer;
    hasProtocol = s.hasProtocol;
    protocol = s.protocol;
    protoKey = s.protoKey;
    protoUnauth = s.protoUnauth;
    transient = s.transient;
    unauth = s.unauth;
  }

  void release() {
    // A span without State, or one already marked -1, has nothing to give back, so a second call
    // has no effect.
    if (!st || memory < 0) return;
    std::lock_guard lock(st->mu);
    // The place is the one last counted, so these lookups find existing entries, kept alive by
    // this span's own references.
    auto from = chainLocked();
    Usage have = held();
    for (const auto& e : from) {
      e.scope->used = minus(e.scope->used, have);
      e.scope->refs--;
    }
    pruneLocked();
    memory = -1;
  }
};

// ---- handles ----

ConnReservation::ConnReservation(ConnReservation&& o) noexcept : span(std::move(o.span)) {}
ConnReservation& ConnReservation::operator=(ConnReservation&& o) noexcept {
  // Taking over another span drops the old one, which returns its usage if no other handle shares
  // it.
  if (this != &o) span = std::move(o.span);
  return *this;
}
ConnReservation::~ConnReservation() = default;
// Drops this handle's reference only. ConnMemory handles share the span, so the connection stays
// counted until the last of them is gone too.
void ConnReservation::Release() { span.reset(); }

// Moves the connection from the transient scope to its peer's, with the memory it already holds.
// On refusal it stays transient and counted as before; letting go of the handle is what frees it.
base::Status ConnReservation::SetPeer(const PeerId& peer) {
  if (!span) return base::Fail("connection reservation released", base::Kind::Closed);
  ReservationSpan* s = span.get();
  return s->change(
      [s, &peer] {
        s->peer = peer;
        s->transient = false;
      },
      Usage{}, s->dir == Dir::In ? "inbound connection" : "outbound connection");
}

base::Status ConnReservation::ReserveMemory(int64_t bytes) {
  if (!span) return base::Fail("connection reservation released", base::Kind::Closed);
  if (bytes <= 0) return base::Ok();
  Usage d;
  d.memory = bytes;
  return span->change([] {}, d, "memory for a connection");
}

void ConnReservation::ReleaseMemory(int64_t bytes) {
  if (!span || bytes <= 0) return;
  // Giving back more than is held is cut to what is held: with 6 bytes reserved, releasing 10
  // makes the change -6, so the scopes do not fall below this span's part.
  bytes = std::min(bytes, span->memory);
  Usage d;
  // The place does not change and the delta is negative, so no limit test can fail and the result
  // can be ignored.
  d.memory = -bytes;
  (void)span->change([] {}, d, "");
}

ConnMemory ConnReservation::Memory() const {
  ConnMemory m;
  m.span = span;
  return m;
}

bool ConnMemory::Reserve(int64_t bytes) {
  // A handle without a span counts nothing and so grants every request.
  if (!span) return true;
  if (bytes <= 0) return true;
  Usage d;
  d.memory = bytes;
  // The final false keeps a refusal out of the counts and the log; the caller learns of it only
  // from the result.
  return static_cast<bool>(span->change([] {}, d, "memory for a connection", false));
}

void ConnMemory::Release(int64_t bytes) {
  if (!span || bytes <= 0) return;
  bytes = std::min(bytes, span->memory);
  Usage d;
  d.memory = -bytes;
  (void)span->change([] {}, d, "");
}

StreamReservation::StreamReservation(StreamReservation&& o) noexcept : span(std::move(o.span)) {}
StreamReservation& StreamReservation::operator=(StreamReservation&& o) noexcept {
  if (this != &o) span = std::move(o.span);
  return *this;
}
StreamReservation::~StreamReservation() = default;
void StreamReservation::Release() { span.reset(); }
int64_t StreamReservation::Memory() const { return span ? std::max<int64_t>(span->memory, 0) : 0; }

base::Status StreamReservation::SetProtocol(std::string_view protocol) {
  if (!span) return base::Fail("stream reservation released", base::Kind::Closed);
  auto* s = span.get();
  bool unauth;
  std::string key;
  {
    // This lock ends before change() below, which takes the same mutex.
    std::lock_guard lock(s->st->mu);
    const ProtocolLimits& pl = s->st->protocolLimitsLocked(protocol);
    unauth = pl.unauthenticated;
    key = pl.group.empty() ? std::string(protocol) : pl.group;
  }
  return s->change(
      [s, protocol, unauth, &key] {
        s->hasProtocol = true;
        s->protocol = std::string(protocol);
        s->protoKey = key;
        s->protoUnauth = unauth;
        // Ends negotiation: the stream leaves the transient scopes and enters those of its
        // protocol in one move, with the unauthenticated ones if the protocol's limits say so. If
        // any refuses, it remains where it was, still without the new protocol.
        s->transient = false;
        s->unauth = unauth;
      },
      Usage{}, s->dir == Dir::In ? "inbound stream" : "outbound stream");
}

base::Status StreamReservation::ReserveMemory(int64_t bytes) {
  if (!span) return base::Fail("stream reservation released", base::Kind::Closed);
  if (bytes <= 0) return base::Ok();
  Usage d;
  d.memory = bytes;
  return span->change([] {}, d, "memory for a stream");
}

void StreamReservation::ReleaseMemory(int64_t bytes) {
  if (!span || bytes <= 0) return;
  bytes = std::min(bytes, span->memory);
  Usage d;
  d.memory = -bytes;
  (void)span->change([] {}, d, "");
}

MemoryReservation::MemoryReservation(MemoryReservation&& o) noexcept : span(std::move(o.span)) {}
MemoryReservation& MemoryReservation::operator=(MemoryReservation&& o) noexcept {
  if (this != &o) span = std::move(o.span);
  return *this;
}
MemoryReservation::~MemoryReservation() = default;
void MemoryReservation::Release() { span.reset(); }
int64_t MemoryReservation::Bytes() const { return span ? std::max<int64_t>(span->memory, 0) : 0; }

// ---- manager ----

ResourceManager::ResourceManager(ResourceManagerOptions opts) : st(std::make_shared<State>(std::move(opts))) {}
ResourceManager::~ResourceManager() = default;

namespace {
// Enters a new span into its scopes. It is a move from an empty chain, so each scope must take the
// span's own unit and `delta` in full. On success the span is returned and its destructor gives
// the usage back.
base::Result<std::shared_ptr<ReservationSpan>> admit(const std::shared_ptr<ResourceManager::State>& st,
                                                     std::shared_ptr<ReservationSpan> span, const Usage& delta,
                                                     const char* what, bool count = true) {
  base::Error err;
  {
    std::lock_guard lock(st->mu);
    std::vector<ChainEntry> none;
    auto to = span->chainLocked();
    span->memory = 0;
    Usage have = span->kind == SpanKind::Memory ? Usage{} : span->held();
    if (auto refused = span->moveLocked(none, to, have, delta); !refused) {
      span->memory = delta.memory;
      return span;
    } else {
      // Building the chain may have created entries for this peer or protocol; without pruning,
      // each refused newcomer would leave some behind.
      span->pruneLocked();
      span->memory = -1;  // holds nothing: its destructor gives nothing back
      if (!count)
        return base::Fail(base::Error::New(base::Sprintf("resource limit: %s scope: %s",
                                                         std::string(ScopeName(refused->scope)).c_str(),
                                                         refused->resource.c_str()),
                                           base::Kind::Busy));
      err = span->refusedLocked(*refused);
    }
  }
  span->logRefusal(err, what);
  return base::Fail(std::move(err));
}
}  // namespace

base::Result<ConnReservation> ResourceManager::OpenConnection(Dir dir) {
  auto span = std::make_shared<ReservationSpan>();
  span->st = st;
  span->kind = SpanKind::Conn;
  span->dir = dir;
  // The peer is not known yet, so only the system and transient limits apply until SetPeer().
  span->transient = true;
  auto r = admit(st, std::move(span), Usage{}, dir == Dir::In ? "inbound connection" : "outbound connection");
  if (!r) return base::Fail(r.error());
  ConnReservation h;
  h.span = std::move(*r);
  return h;
}

base::Result<StreamReservation> ResourceManager::OpenStream(const PeerId& peer, Dir dir) {
  auto span = std::make_shared<ReservationSpan>();
  span->st = st;
  span->kind = SpanKind::Stream;
  span->dir = dir;
  // The peer is known from the start, so its own limit applies even while an inbound stream is
  // still negotiating.
  span->peer = peer;
  // our own streams know their protocol from the start: nothing to negotiate for anyone
  span->transient = dir == Dir::In;
  auto r = admit(st, std::move(span), Usage{}, dir == Dir::In ? "inbound stream" : "outbound stream");
  if (!r) return base::Fail(r.error());
  StreamReservation h;
  h.span = std::move(*r);
  return h;
}

base::Result<MemoryReservation> ResourceManager::ReserveMemory(const PeerId& peer, std::string_view protocol,
                                                               int64_t bytes, bool countRefusal) {
  auto span = std::make_shared<ReservationSpan>();
  span->st = st;
  span->kind = SpanKind::Memory;
  // An empty peer or protocol leaves out the scopes that belong to it; with both empty, only the
  // system scope counts the bytes.
  if (!peer.Empty()) span->peer = peer;
  if (!protocol.empty()) {
    std::lock_guard lock(st->mu);
    const ProtocolLimits& pl = st->protocolLimitsLocked(protocol);
    span->hasProtocol = true;
    span->protocol = std::string(protocol);
    span->protoKey = pl.group.empty() ? std::string(protocol) : pl.group;
    span->protoUnauth = pl.unauthenticated;
    span->unauth = pl.unauthenticated;
  }
  Usage d;
  // A negative size counts as zero. Such a span still enters its scopes and keeps their entries
  // alive.
  d.memory = std::max<int64_t>(bytes, 0);
  auto r = admit(st, std::move(span), d, "memory", countRefusal);
  if (!r) return base::Fail(r.error());
  MemoryReservation h;
  h.span = std::move(*r);
  return h;
}

void ResourceManager::SetProtocolLimits(std::string protocol, ProtocolLimits limits) {
  std::lock_guard lock(st->mu);
  // Takes effect at the next test. Spans already counted are not tested again, and they keep the
  // group and the unauthenticated flag they took when their protocol was set.
  st->protocols[std::move(protocol)] = std::move(limits);
}

ResourceLimits ResourceManager::Limits() const {
  std::lock_guard lock(st->mu);
  return st->limits;
}

ProtocolLimits ResourceManager::LimitsOf(std::string_view protocol) const {
  std::lock_guard lock(st->mu);
  return st->protocolLimitsLocked(protocol);
}

Usage ResourceManager::SystemUsage() const {
  std::lock_guard lock(st->mu);
  return st->system.used;
}

Usage ResourceManager::TransientUsage() const {
  std::lock_guard lock(st->mu);
  return st->transient.used;
}

Usage ResourceManager::UnauthenticatedUsage() const {
  std::lock_guard lock(st->mu);
  return st->unauth.used;
}

Usage ResourceManager::UnauthenticatedPeerUsage(const PeerId& peer) const {
  std::lock_guard lock(st->mu);
  // Uses find() and not operator[], so that asking about an unknown peer creates no entry that no
  // span would prune.
  auto it = st->unauthPeers.find(peer);
  return it == st->unauthPeers.end() ? Usage{} : it->second.used;
}

Usage ResourceManager::PeerUsage(const PeerId& peer) const {
  std::lock_guard lock(st->mu);
  auto it = st->peers.find(peer);
  return it == st->peers.end() ? Usage{} : it->second.used;
}

int64_t ResourceManager::PeerMemoryShare(const PeerId& peer) const {
  std::lock_guard lock(st->mu);
  auto it = st->peers.find(peer);
  // For a peer without a scope null is passed, so every active peer counts as another one.
  return st->peerShareLocked(it == st->peers.end() ? nullptr : &it->second);
}

Usage ResourceManager::ProtocolUsage(std::string_view protocol) const {
  std::lock_guard lock(st->mu);
  const ProtocolLimits& pl = st->protocolLimitsLocked(protocol);
  // Resolves the group as SetProtocol() does, so for a grouped protocol the answer is the usage of
  // the whole group.
  std::string key = pl.group.empty() ? std::string(protocol) : pl.group;
  auto it = st->protoScopes.find(key);
  return it == st->protoScopes.end() ? Usage{} : it->second.used;
}

Usage ResourceManager::ProtocolPeerUsage(std::string_view protocol, const PeerId& peer) const {
  std::lock_guard lock(st->mu);
  const ProtocolLimits& pl = st->protocolLimitsLocked(protocol);
  std::string key = pl.group.empty() ? std::string(protocol) : pl.group;
  auto it = st->protoPeer.find({key, peer});
  return it == st->protoPeer.end() ? Usage{} : it->second.used;
}

RefusalCounts ResourceManager::Refusals() const {
  std::lock_guard lock(st->mu);
  return st->refusals;
}

}  // namespace velkaris::libp2p
