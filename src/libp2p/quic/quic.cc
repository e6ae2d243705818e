/*
 * Carries multiplexed libp2p connections over QUIC: ngtcp2 keeps the protocol state, GnuTLS runs
 * the handshake, and the code here moves datagrams, stream bytes and wake-ups between the UDP
 * socket and coroutines. A datagram is routed by connection ID to its connection, whose callbacks
 * fill stream buffers or set flags; what may call out to the host waits until ngtcp2 has returned.
 * Written bytes stay in their stream until acknowledged, and a connection packs queued streams
 * into packets after a batch of reads, on a posted turn or when a timer fires. The endpoint's ID
 * map and its connections own each other, so a connection must go through finish() to be released.
 * Nothing here takes a lock: calls must come on the executor that also runs the receive loops and
 * timers.
 */
#include "libp2p/quic/quic.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/log.h"
#include "libp2p/tls/tls.h"

#ifndef UDP_SEGMENT
// Stands in where the system headers lack the name. Whether the running kernel accepts the option
// is found out in Endpoint::init.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace velkaris::libp2p::quic {

namespace {

using udp = asio::ip::udp;

// Length of the connection IDs made here. A short-header packet does not say how long its ID is,
// so onDatagram hands this length to the decoder; an ID of another length would not be found in
// byCid.
constexpr size_t kCidLen = 18;
// One GSO send carries at most this many packets (the kernel allows 64).
constexpr size_t kMaxGsoSegments = 32;
// With GRO one read can return many datagrams joined together, so the buffer has to be much larger
// than a single packet.
constexpr size_t kRecvBufSize = 64 * 1024;
// Upper bound for a packet built here. It sizes the temporary buffers and, times kMaxGsoSegments,
// the endpoint's send buffer: 32 * 1500 = 48000 bytes.
constexpr size_t kMaxDatagram = 1500;
// Datagrams read in one turn of the io thread before other work gets a go.
constexpr int kRecvBatch = 64;
// Received stream data is gathered in buffers of this size.
constexpr size_t kRxChunk = 64 * 1024;
// A Retry token is good for this long.
constexpr ngtcp2_duration kRetryTokenLifetime = 10ULL * NGTCP2_SECONDS;

// Nanoseconds of the steady clock. armTimer turns ngtcp2's expiry times straight back into
// steady_timer time points, so both must use this clock.
ngtcp2_tstamp nowTs() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void fillRandom(uint8_t* p, size_t n) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, p, n) != 0) {
    // the process cannot go on safely without randomness
    base::Logf("libp2p: quic: no random bytes");
    std::abort();
  }
}

// Takes the raw bytes with their length, so an ID with a zero byte in it is kept whole as a map
// key.
std::string cidKey(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// The storage starts zeroed, so that padding nobody fills in stays equal when resetBy compares two
// addresses byte by byte.
struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&ss); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&ss); }
};

// ngtcp2 takes addresses it never writes through non-const pointers.
ngtcp2_path pathOf(const SockAddr& local, const SockAddr& remote) {
  // The path points into both arguments and copies nothing, so they must outlive its use.
  ngtcp2_path path{};
  path.local.addr = const_cast<sockaddr*>(local.get());
  path.local.addrlen = local.len;
  path.remote.addr = const_cast<sockaddr*>(remote.get());
  path.remote.addrlen = remote.len;
  return path;
}

ngtcp2_cid randomCid() {
  ngtcp2_cid cid;
  cid.datalen = kCidLen;
  fillRandom(cid.data, kCidLen);
  return cid;
}

// For IPv4 the address is the first 4 bytes of ep.addr. The length is that of the family's own
// structure, not of the storage, since it is passed on to bind and sendmsg.
SockAddr toSockAddr(const IpEndpoint& ep) {
  SockAddr a;
  if (ep.v6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&a.ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(ep.port);
    std::memcpy(&s->sin6_addr, ep.addr.data(), 16);
    a.len = sizeof(sockaddr_in6);
  } else {
    auto* s = reinterpret_cast<sockaddr_in*>(&a.ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(ep.port);
    std::memcpy(&s->sin_addr, ep.addr.data(), 4);
    a.len = sizeof(sockaddr_in);
  }
  return a;
}

IpEndpoint fromSockAddr(const sockaddr* sa) {
  IpEndpoint ep;
  if (sa->sa_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(sa);
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(&s->sin6_addr, mapped, 12) == 0) {
      std::memcpy(ep.addr.data(), reinterpret_cast<const uint8_t*>(&s->sin6_addr) + 12, 4);
    } else {
      std::memcpy(ep.addr.data(), &s->sin6_addr, 16);
      ep.v6 = true;
    }
    ep.port = ntohs(s->sin6_port);
  } else {
    const auto* s = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(ep.addr.data(), &s->sin_addr, 4);
    ep.port = ntohs(s->sin_port);
  }
  return ep;
}

base::Error quicError(std::string text, base::Kind kind = base::Kind::Other) {
  return base::Error::New("quic: " + text, kind);
}

class Endpoint;
class QuicConn;

// What the transport's endpoints and connections share; it outlives the
// transport for as long as a connection someone still holds.
struct Shared {
  Shared(const Executor& ex, tls::Identity id, Options o, const std::array<uint8_t, 32>& reset)
      : ex(ex), identity(std::move(id)), opts(std::move(o)), resetSecret(reset) {
    // Drawn afresh for each transport, so a Retry token handed out before a restart no longer
    // verifies after it.
    fillRandom(secret.data(), secret.size());
  }
  Executor ex;
  tls::Identity identity;
  Options opts;
  std::array<uint8_t, 32> secret{};  // for Retry tokens
  // For stateless reset tokens: the same after a restart, so that a peer still
  // holding a connection from before learns at its next packet that it is gone.
  std::array<uint8_t, 32> resetSecret{};
  // Inbound connections whose handshake is still under way. acceptInitial raises it and compares
  // it with retryAbove and maxPendingHandshakes; a connection's countedPending flag says whether
  // it still has a share in it.
  size_t pending = 0;
  Stats stats;
};

// ---- stream ----

class QuicStream final : public MuxedStream, public std::enable_shared_from_this<QuicStream> {
 public:
  QuicStream(std::shared_ptr<QuicConn> c, int64_t id, bool inbound, const Executor& ex);
  Task<size_t> ReadSome(std::span<uint8_t> buf) override;
  Task<void> Write(ByteView data) override;
  Task<void> CloseWrite() override;
  void Close() override;
  void Reset() override;
  // Cut to 32 bits for the interface. Calls into ngtcp2 use the full 64-bit id.
  uint32_t Id() const override { return static_cast<uint32_t>(id); }
  Task<std::deque<Bytes>> ReadChunks(size_t max) override;
  Task<void> WriteChunks(std::deque<Bytes> chunks) override;
  StreamReservation* Reservation() override { return res ? &res : nullptr; }

 private:
  friend class QuicConn;
  // Write and WriteChunks both end here. It returns when the last chunk has been queued, not when
  // it has been sent or acknowledged.
  Task<void> queue(std::deque<Bytes> chunks);
  Task<void> waitForRoom();
  void consumed(size_t n);
  void onData(const uint8_t* data, size_t n, bool fin);
  void onAcked(uint64_t end);
  void fail(bool rx, bool tx);
  // A FIN still to go counts as something to send, so that CloseWrite on a stream with no bytes
  // left gets it into the send queue.
  bool hasUnsent() const { return sentOff < endOff || (finQueued && !finSent); }

  // Weak because the connection owns its streams through its map. Each use has to lock it and also
  // check the connection's closed flag, since a closed connection may still be held by someone.
  std::weak_ptr<QuicConn> conn;
  int64_t id;
  bool inbound;
  Signal readable;
  Signal writable;
  // receiving
  std::deque<Bytes> rx;
  // Bytes of rx.front() already read. rxBuffered leaves them out, so the two change together.
  size_t rxPos = 0;
  size_t rxBuffered = 0;
  bool finReceived = false;
  bool rxReset = false;
  // Set by Close: data that still arrives is credited back to the peer and dropped, and readers
  // see the end of the stream.
  bool discarding = false;
  // sending: tx holds every byte from ackedOff to endOff; tx[0] starts at baseOff
  std::deque<Bytes> tx;
  // The offsets keep the order baseOff <= ackedOff <= sentOff <= endOff. With chunks of 100 and 50
  // bytes, both sent, and 120 bytes acknowledged, baseOff is 100 and ackedOff 120: the first chunk
  // is freed, the second stays until 150. ngtcp2 keeps pointers into sent data for retransmission,
  // so a chunk must not move or change before it is acknowledged.
  uint64_t baseOff = 0;
  uint64_t ackedOff = 0;
  uint64_t sentOff = 0;
  uint64_t endOff = 0;
  size_t cursor = 0;     // index in tx of the chunk holding sentOff
  uint64_t cursorOff = 0;  // stream offset where tx[cursor] starts
  bool finQueued = false;
  bool finSent = false;
  bool txReset = false;
  bool blocked = false;  // by the peer's flow control
  // Mirrors whether the connection's sendQueue holds this stream. That queue stores raw pointers,
  // so the flag and the entry must change together.
  bool inSendQueue = false;
  bool gone = false;     // ngtcp2 forgot it
  StreamReservation res;
};

// ---- connection ----

class QuicConn final : public MuxedConn, public std::enable_shared_from_this<QuicConn> {
 public:
  QuicConn(std::shared_ptr<Shared> t, std::shared_ptr<Endpoint> ep, bool server);
  ~QuicConn() override;

  void Start(StreamFn onStream, CloseFn onClose) override;
  Task<std::shared_ptr<MuxedStream>> OpenStream() override;
  void Close(const base::Error& reason) override;
  bool IsClosed() const override { return closed; }
  Task<std::chrono::nanoseconds> Ping() override;

  // Both init methods need an object already held by a shared_ptr, because registerCid calls
  // shared_from_this.
  base::Status initClient(const SockAddr& remote, const PeerId& expected);
  base::Status initServer(const SockAddr& remote, const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid);
  void onPacket(const uint8_t* data, size_t n, const SockAddr& from);
  void writeOut();
  void scheduleWrite();
  Task<void> awaitHandshake();

  const PeerId& peer() const { return verifiedPeer; }
  Multiaddr localAddr() const;
  Multiaddr remoteAddr() const { return FromQuicEndpoint(fromSockAddr(remote.get())); }
  bool handshakeDone() const { return handshakeComplete; }
  // Whether `token` is the stateless reset token of one of the peer's
  // connection IDs we use, and the packet came from the peer's address.
  bool resetBy(const uint8_t* token, const SockAddr& from) const {
    // The source address must match byte for byte before the token is looked at, so a token seen
    // from elsewhere does not end the connection.
    if (closed || !conn || from.len != remote.len || std::memcmp(from.get(), remote.get(), remote.len) != 0) return false;
    // The first call gives the number of IDs to make room for, the second fills them in and
    // returns how many it wrote.
    size_t n = ngtcp2_conn_get_num_active_dcid(conn);
    std::vector<ngtcp2_cid_token> ids(n);
    n = ngtcp2_conn_get_active_dcid(conn, ids.data());
    for (size_t i = 0; i < n; ++i)
      if (ids[i].token_present && std::memcmp(ids[i].token, token, NGTCP2_STATELESS_RESET_TOKENLEN) == 0) return true;
    return false;
  }
  void peerReset() { finish(quicError("reset by the peer (it no longer knows the connection)", base::Kind::Closed)); }
  void setOnHandshake(std::function<void()> fn) { onHandshake = std::move(fn); }
  // For an inbound connection it is held here during the handshake, then moved into the Connection
  // given to onAccept.
  ConnReservation res;
  // True while this connection is counted in Shared::pending. The handshake's end, finish() and
  // the destructor each look at it, so that the count falls once whichever comes first.
  bool countedPending = false;

 private:
  friend class QuicStream;
  static QuicConn* of(void* user) { return static_cast<QuicConn*>(user); }
  // ngtcp2's crypto callbacks have just the GnuTLS session; from it they reach `ref`, and through
  // this function the ngtcp2 connection.
  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConn*>(ref->user_data)->conn; }
  ngtcp2_callbacks callbacks() const;
  void settingsAndParams(ngtcp2_settings& s, ngtcp2_transport_params& p);
  base::Status setupTls(tls::Role role, std::optional<PeerId> expected);
  void registerCid(const ngtcp2_cid& cid);
  void setKeepAlive() {
    // Zero or less is passed on as 0 and not cast, since a negative count would turn into a huge
    // unsigned duration.
    auto k = transport.opts.keepAlive.count();
    ngtcp2_conn_set_keep_alive_timeout(conn, k > 0 ? static_cast<ngtcp2_duration>(k) * NGTCP2_MILLISECONDS : 0);
  }
  void afterRead();
  void armTimer();
  void onTimer();
  void closeWithError(const ngtcp2_connection_close_error& ccerr, base::Error reason);
  void finish(base::Error reason);
  void addToSendQueue(QuicStream* s);
  std::shared_ptr<QuicStream> newStream(int64_t id, bool inbound);
  void handOver(const std::shared_ptr<QuicStream>& s);
  base::Error tlsFailure(int liberr);

  std::shared_ptr<Shared> keep;
  // Refers to what `keep` owns, and so stays valid as long as this connection.
  Shared& transport;
  std::shared_ptr<Endpoint> ep;
  bool server;
  ngtcp2_conn* conn = nullptr;
  std::unique_ptr<tls::Session> session;
  ngtcp2_crypto_conn_ref ref{};
  SockAddr remote;
  // The keys under which byCid holds this connection, so that finish() can remove them without
  // searching the whole map.
  std::vector<std::string> cids;
  std::map<int64_t, std::shared_ptr<QuicStream>> streams;
  // Raw pointers, so a stream has to leave this queue before `streams` lets go of it; stream_close
  // and finish() see to that.
  std::deque<QuicStream*> sendQueue;
  std::vector<std::shared_ptr<QuicStream>> opened;  // by the peer, during the last read
  std::deque<std::shared_ptr<QuicStream>> early;    // opened by the peer before Start
  asio::steady_timer timer;
  // The expiry the timer is set for, or UINT64_MAX for none. It spares armTimer from setting the
  // timer again when nothing changed.
  ngtcp2_tstamp armedAt = UINT64_MAX;
  Signal handshakeSignal;
  Signal streamCredit;
  // Set inside an ngtcp2 callback. handshakeHandled follows in afterRead, once the peer's identity
  // is taken from the session; code that needs a verified peer must wait for that second flag.
  bool handshakeComplete = false;
  bool handshakeHandled = false;
  bool started = false;
  bool closed = false;
  bool writeScheduled = false;
  bool inRead = false;
  base::Error closeReason;
  PeerId verifiedPeer;
  std::optional<PeerId> expectedPeer;
  StreamFn onStream;
  CloseFn onClose;
  std::function<void()> onHandshake;
};

// ---- UDP endpoint ----

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  Endpoint(std::shared_ptr<Shared> t, udp::socket s) : keep(t), transport(*t), sock(std::move(s)) {}
  base::Status init();
  void startReceiving();
  void close();
  // Sends `len` bytes cut into packets of `seg` bytes (the last may be shorter).
  // False: the socket is full; the caller tries again when it drains.
  bool send(const uint8_t* data, size_t len, size_t seg, const ngtcp2_addr& to);
  void waitWritable(const std::shared_ptr<QuicConn>& c);
  // The set keeps one entry for a connection however many of its packets a batch holds, so it
  // writes once afterwards and its acknowledgements can share packets.
  void markDirty(const std::shared_ptr<QuicConn>& c) {
    if (dirtySet.insert(c.get()).second) dirty.push_back(c);
  }
  void flushDirty();

  std::shared_ptr<Shared> keep;
  Shared& transport;
  udp::socket sock;
  SockAddr local;
  IpEndpoint localEp;
  // A socket bound for dialling leaves this false and ignores handshakes and unknown versions from
  // strangers.
  bool listening = false;
  bool closed = false;
  bool gso = false;
  bool gro = false;
  // Set by send() when the socket is full and cleared when it drains. Until then writeOut builds
  // no packets, as they would be dropped at once.
  bool blockedOnSend = false;
  std::function<void(Connection)> onAccept;
  // One connection stands here under several IDs, so counting or visiting connections must skip
  // repeats. The entries are strong references and keep a connection alive until finish().
  std::unordered_map<std::string, std::shared_ptr<QuicConn>> byCid;
  std::vector<std::weak_ptr<QuicConn>> waitingWritable;
  std::vector<std::shared_ptr<QuicConn>> dirty;
  std::unordered_set<QuicConn*> dirtySet;
  // Shared by the endpoint's connections. This works because writeOut fills and sends it without
  // suspending in between.
  std::vector<uint8_t> txbuf = std::vector<uint8_t>(kMaxGsoSegments * kMaxDatagram);

 private:
  Task<void> recvLoop();
  void onDatagram(const uint8_t* data, size_t n, const SockAddr& from);
  void acceptInitial(const uint8_t* data, size_t n, const SockAddr& from);
  void sendRetry(const ngtcp2_pkt_hd& hd, const SockAddr& from);
  void sendVersionNegotiation(const ngtcp2_version_cid& vc, const SockAddr& from);
  void sendStatelessReset(const ngtcp2_version_cid& vc, size_t received, const SockAddr& from);
};

// ---- transport ----

class TransportImpl final : public Transport {
 public:
  TransportImpl(const Executor& ex, tls::Identity id, Options o, const std::array<uint8_t, 32>& reset)
      : sh(std::make_shared<Shared>(ex, std::move(id), std::move(o), reset)), ex(ex) {}
  ~TransportImpl() override { Close(); }
  bool CanDial(const Multiaddr& addr) const override { return !closed && IsQuicAddr(addr); }
  base::Result<Multiaddr> Listen(const Multiaddr& addr, std::function<void(Connection)> onAccept) override;
  Task<Connection> Dial(const Multiaddr& addr, const PeerId& expected) override;
  void Close() override;
  Stats GetStats() const override {
    Stats s = sh->stats;
    s.pendingHandshakes = sh->pending;
    s.connections = 0;
    for (const auto& e : endpoints) {
      // Counts connections and not IDs: an accepted connection starts with two entries in byCid,
      // its own ID and the one the client first chose.
      std::unordered_set<const QuicConn*> seen;
      for (const auto& [k, c] : e->byCid) seen.insert(c.get());
      s.connections += seen.size();
    }
    return s;
  }

  base::Result<std::shared_ptr<Endpoint>> bind(const udp::endpoint& at);
  std::shared_ptr<Endpoint> dialEndpoint(bool v6);

  std::shared_ptr<Shared> sh;
  Executor ex;
  std::vector<std::shared_ptr<Endpoint>> endpoints;
  bool closed = false;
};

// ===== stream =====

QuicStream::QuicStream(std::shared_ptr<QuicConn> c, int64_t id, bool inbound, const Executor& ex)
    : conn(c), id(id), inbound(inbound), readable(ex), writable(ex) {}

void QuicStream::onData(const uint8_t* data, size_t n, bool fin) {
  if (n > 0) {
    if (discarding || rxReset) {
      // Nobody will read these bytes, so their window goes back to the peer at once; otherwise
      // unread data would use up the window that other streams share.
      consumed(n);
    } else {
      // packets' payloads join one buffer up to a frame's worth: one allocation
      // and one chunk for the reader per 64 KiB, not per packet
      if (rx.empty() || rx.back().size() + n > kRxChunk || (rx.size() == 1 && rxPos > 0)) {
        // A new buffer starts when there is none, when the last would outgrow 64 KiB, or when the
        // sole buffer is already partly read. For example, 65000 bytes held and 1200 arriving make
        // 66200, over 65536, so the 1200 open a new buffer.
        rx.emplace_back();
        rx.back().reserve(std::max(kRxChunk, n));
      }
      rx.back().insert(rx.back().end(), data, data + n);
      rxBuffered += n;
    }
  }
  if (fin) finReceived = true;
  // Also needed when a FIN comes without data: a waiting reader has to wake to see the end.
  readable.Notify();
}

// Gives n bytes of flow-control window back to the peer. It runs when a reader takes the bytes,
// not when they arrive, so a slow reader holds its sender back and memory stays bounded by the
// window.
void QuicStream::consumed(size_t n) {
  auto c = conn.lock();
  if (!c || c->closed || n == 0) return;
  // ngtcp2 forgets a stream once both ways ended, which may be before its
  // reader took what it holds: the connection's window is still owed for that
  if (!gone) ngtcp2_conn_extend_max_stream_offset(c->conn, id, n);
  ngtcp2_conn_extend_max_offset(c->conn, n);
  // During a read no write is posted, because onPacket marks the connection dirty and flushDirty
  // sends the window updates.
  if (!c->inRead) c->scheduleWrite();
}

void QuicStream::onAcked(uint64_t end) {
  if (end <= ackedOff) return;
  ackedOff = end;
  // A chunk is freed once it is acknowledged to its last byte, but not while the cursor stands on
  // it, since writeOut indexes tx by the cursor. With chunks of 100 and 50, cursor 1 and an
  // acknowledgement up to 100, the first goes, baseOff becomes 100 and the cursor 0, still on the
  // same chunk.
  while (!tx.empty() && baseOff + tx.front().size() <= ackedOff && cursor > 0) {
    baseOff += tx.front().size();
    tx.pop_front();
    --cursor;
  }
  writable.Notify();
}

void QuicStream::fail(bool failRx, bool failTx) {
  // After the peer's FIN everything has been received, so a later failure leaves the buffered
  // bytes for the reader.
  if (failRx && !finReceived) {
    rxReset = true;
    rx.clear();
    rxPos = 0;
    rxBuffered = 0;
  }
  // A sending side whose FIN went out and whose bytes are all acknowledged counts as done and is
  // not marked as reset.
  if (failTx && !(finSent && ackedOff == endOff)) txReset = true;
  readable.Notify();
  writable.Notify();
}

Task<size_t> QuicStream::ReadSome(std::span<uint8_t> out) {
  for (;;) {
    // Buffered bytes come before any end or error, so a reader gets what arrived ahead of a FIN or
    // the loss of the connection. The states are checked again after each wake-up, because one
    // signal stands for data, FIN, reset and closing alike.
    if (rxBuffered > 0) {
      size_t n = 0;
      while (n < out.size() && !rx.empty()) {
        Bytes& c = rx.front();
        size_t k = std::min(out.size() - n, c.size() - rxPos);
        std::memcpy(out.data() + n, c.data() + rxPos, k);
        n += k;
        rxPos += k;
        if (rxPos == c.size()) {
          rx.pop_front();
          rxPos = 0;
        }
      }
      rxBuffered -= n;
      consumed(n);
      co_return n;
    }
    if (rxReset) ThrowClosed("stream reset");
    if (finReceived || discarding) co_return 0;
    auto c = conn.lock();
    if (!c || c->closed) ThrowClosed("connection closed");
    co_await readable.Wait();
  }
}

Task<std::deque<Bytes>> QuicStream::ReadChunks(size_t max) {
  std::deque<Bytes> out;
  for (;;) {
    if (rxBuffered > 0) break;
    if (rxReset) ThrowClosed("stream reset");
    if (finReceived || discarding) co_return out;
    auto c = conn.lock();
    if (!c || c->closed) ThrowClosed("connection closed");
    co_await readable.Wait();
  }
  // Chunks are handed over whole, so the part ReadSome already took is cut off first. rxBuffered
  // does not count that part, and the subtraction below would otherwise take too much.
  if (rxPos > 0) {
    Bytes& front = rx.front();
    front.erase(front.begin(), front.begin() + static_cast<ptrdiff_t>(rxPos));
    rxPos = 0;
  }
  size_t n = 0;
  // The first chunk goes out even if it is larger than `max`, so a call makes progress: with max
  // 16 KiB and a 64 KiB chunk in front, the caller gets 64 KiB. Further chunks are added while the
  // total stays within max.
  while (!rx.empty() && (out.empty() || n + rx.front().size() <= max)) {
    n += rx.front().size();
    out.push_back(std::move(rx.front()));
    rx.pop_front();
  }
  rxBuffered -= n;
  consumed(n);
  co_return out;
}

// Waits while the stream holds its share of unacknowledged bytes; a peer that
// acknowledges nothing and grants nothing for the stall time-out resets it.
Task<void> QuicStream::waitForRoom() {
  auto c = conn.lock();
  if (!c || c->transport.opts.writeStallTimeout.count() <= 0) {
    co_await writable.Wait();
    co_return;
  }
  // Remembered so that a time-out counts as a stall only if no byte was acknowledged meanwhile.
  uint64_t before = ackedOff;
  // Shared with the watchdog's callback, so the flag does not depend on this coroutine's frame.
  auto stalled = std::make_shared<bool>(false);
  {
    Signal* w = &writable;
    Watchdog dog(c->transport.ex, c->transport.opts.writeStallTimeout, [stalled, w] {
      *stalled = true;
      w->Notify();
    });
    co_await writable.Wait();
  }
  // If anything was acknowledged during the wait, the stream is left alone: queue() looks at the
  // room again and, if there is still none, waits with a new time-out.
  if (*stalled && ackedOff == before && !txReset) {
    Reset();
    Throw(base::Error::New(base::Sprintf("quic: peer took nothing for %lld ms",
                                         static_cast<long long>(c->transport.opts.writeStallTimeout.count())),
                           base::Kind::DeadlineExceeded));
  }
}

Task<void> QuicStream::queue(std::deque<Bytes> chunks) {
  // Held for the whole call, so the connection object survives the waits below. It may still be
  // closed meanwhile, hence the checks on every round.
  auto c = conn.lock();
  while (!chunks.empty()) {
    if (txReset) ThrowClosed("stream reset");
    if (!c || c->closed) ThrowClosed("connection closed");
    if (finQueued) ThrowClosed("stream closed for writing");
    // The limit is checked before a chunk is added, not against its size: one byte below the
    // limit, a 64 KiB chunk still goes in whole. The excess is therefore less than one chunk.
    if (endOff - ackedOff >= c->transport.opts.maxUnackedPerStream) {
      co_await waitForRoom();
      continue;
    }
    Bytes b = std::move(chunks.front());
    chunks.pop_front();
    // Empty chunks are dropped, as they would take a place in tx without moving any offset.
    if (b.empty()) continue;
    endOff += b.size();
    tx.push_back(std::move(b));
    c->addToSendQueue(this);
    c->scheduleWrite();
  }
}

Task<void> QuicStream::Write(ByteView data) {
  std::deque<Bytes> chunks;
  constexpr size_t kChunk = 64 * 1024;
  // Copies the data, since the view belongs to the caller and the bytes must last until
  // acknowledged. 150000 bytes become chunks of 65536, 65536 and 18928, so memory is freed piece
  // by piece as acknowledgements come in.
  for (size_t at = 0; at < data.size(); at += kChunk) {
    size_t n = std::min(kChunk, data.size() - at);
    chunks.emplace_back(data.begin() + static_cast<ptrdiff_t>(at), data.begin() + static_cast<ptrdiff_t>(at + n));
  }
  co_await queue(std::move(chunks));
}

Task<void> QuicStream::WriteChunks(std::deque<Bytes> chunks) { co_await queue(std::move(chunks)); }

Task<void> QuicStream::CloseWrite() {
  auto c = conn.lock();
  if (txReset) ThrowClosed("stream reset");
  if (!c || c->closed) ThrowClosed("connection closed");
  // A second call does nothing. The FIN goes out behind the bytes already queued, which are still
  // sent.
  if (finQueued) co_return;
  finQueued = true;
  c->addToSendQueue(this);
  c->scheduleWrite();
}

void QuicStream::Close() {
  auto c = conn.lock();
  if (!c || c->closed || gone) return;
  // Close ends the sending side in order: what was queued still goes out, followed by the FIN.
  // Reset is the call that gives it up.
  if (!finQueued && !txReset) {
    finQueued = true;
    c->addToSendQueue(this);
  }
  if (!discarding && !finReceived && !rxReset) {
    // what the peer still sends is of no use: tell it to stop (as go does)
    ngtcp2_conn_shutdown_stream_read(c->conn, id, 0);
  }
  discarding = true;
  // The bytes thrown away were not credited yet, so they are counted before the buffers are
  // cleared and then given back to the peer's windows.
  size_t dropped = rxBuffered;
  rx.clear();
  rxPos = 0;
  rxBuffered = 0;
  consumed(dropped);
  readable.Notify();
  c->scheduleWrite();
}

void QuicStream::Reset() {
  auto c = conn.lock();
  // Taken before the flags change: after the two lines below it would come out true for any
  // stream, and the peer would not be told of the reset.
  bool wasDone = txReset && (rxReset || finReceived);
  fail(true, true);
  // fail() leaves a fully acknowledged sending side unmarked; it is marked here all the same, so
  // that later writes throw.
  txReset = true;
  if (!c || c->closed || gone || wasDone) return;
  ngtcp2_conn_shutdown_stream(c->conn, id, 0);
  c->scheduleWrite();
}

// ===== connection =====

QuicConn::QuicConn(std::shared_ptr<Shared> t, std::shared_ptr<Endpoint> e, bool srv)
    : keep(t),
      transport(*t),
      ep(std::move(e)),
      server(srv),
      timer(t->ex),
      handshakeSignal(t->ex),
      streamCredit(t->ex) {
  ref.get_conn = &QuicConn::getConn;
  // ngtcp2 and GnuTLS keep this address, so the object must stay where it was created.
  ref.user_data = this;
}

QuicConn::~QuicConn() {
  // Covers a connection destroyed without finish() having run.
  if (countedPending && transport.pending > 0) --transport.pending;
  if (conn) ngtcp2_conn_del(conn);
}

Multiaddr QuicConn::localAddr() const { return FromQuicEndpoint(ep->localEp); }

ngtcp2_callbacks QuicConn::callbacks() const {
  ngtcp2_callbacks cb{};
  if (server) {
    // The two roles differ in how the first keys are set up, and only a client can be sent a
    // Retry. The remaining callbacks are common to both.
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { fillRandom(dest, len); };
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) -> int {
    auto* self = of(user);
    fillRandom(cid->data, cidlen);
    cid->datalen = cidlen;
    // The reset token is computed from the secret and the ID, not stored. After a restart
    // sendStatelessReset computes the same token from the ID in a stray packet alone.
    if (ngtcp2_crypto_generate_stateless_reset_token(token, self->transport.resetSecret.data(),
                                                     self->transport.resetSecret.size(), cid) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    // Registered before the peer can hear of the ID, so its first packet under it finds the
    // connection.
    self->registerCid(*cid);
    return 0;
  };
  cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* user) -> int {
    auto* self = of(user);
    auto key = cidKey(cid->data, cid->datalen);
    self->ep->byCid.erase(key);
    std::erase(self->cids, key);
    return 0;
  };
  cb.handshake_completed = [](ngtcp2_conn*, void* user) -> int {
    // Sets a flag and nothing more, as ngtcp2 is still running. Checking the peer and waking
    // waiters is left to afterRead.
    of(user)->handshakeComplete = true;
    return 0;
  };
  cb.stream_open = [](ngtcp2_conn*, int64_t id, void* user) -> int {
    auto* self = of(user);
    if (!ngtcp2_is_bidi_stream(id)) return 0;
    // The stream is registered at once, because data for it can follow in the same packet and
    // finds it through the user data set by newStream. The host hears of it later, from afterRead.
    self->opened.push_back(self->newStream(id, true));
    return 0;
  };
  cb.recv_stream_data = [](ngtcp2_conn* c, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                           void*, void* sud) -> int {
    auto* s = static_cast<QuicStream*>(sud);
    if (!s) {
      // a stream we no longer track: keep the peer's window moving
      ngtcp2_conn_extend_max_stream_offset(c, id, len);
      ngtcp2_conn_extend_max_offset(c, len);
      return 0;
    }
    s->onData(data, len, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
    return 0;
  };
  cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t, uint64_t offset, uint64_t len, void*, void* sud) -> int {
    if (auto* s = static_cast<QuicStream*>(sud)) s->onAcked(offset + len);
    return 0;
  };
  cb.stream_close = [](ngtcp2_conn* c, uint32_t flags, int64_t id, uint64_t, void* user, void* sud) -> int {
    auto* self = of(user);
    if (auto* s = static_cast<QuicStream*>(sud)) {
      // From here on ngtcp2 must not be called with this stream's id, though a reader may still
      // hold the stream and drain its buffers.
      s->gone = true;
      bool appError = flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET;
      // Reading fails if the stream was closed with an error code and without a FIN; writing fails
      // if any byte or the FIN was still unacknowledged. A stream that ended in order keeps what
      // it buffered.
      s->fail(appError && !s->finReceived, !(s->finSent && s->ackedOff == s->endOff));
      // Must come before the stream leaves the map, which may hold the last reference to it.
      std::erase(self->sendQueue, s);
      s->inSendQueue = false;
      self->streams.erase(id);
    }
    // Gives the peer a new stream for each one of its own that ended. Without this it could open
    // maxIncomingStreams streams in the connection's whole life and no more.
    if (!ngtcp2_conn_is_local_stream(c, id) && ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(c, 1);
    return 0;
  };
  cb.stream_reset = [](ngtcp2_conn*, int64_t, uint64_t, uint64_t, void*, void* sud) -> int {
    // The peer gave up its sending side. Ours stays usable, so only reading fails.
    if (auto* s = static_cast<QuicStream*>(sud)) s->fail(true, false);
    return 0;
  };
  // (ngtcp2's stream_stop_sending reports our own shutdown of reading; the
  // peer's STOP_SENDING shows as NGTCP2_ERR_STREAM_SHUT_WR on the next write.)
  cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t, uint64_t, void* user, void* sud) -> int {
    if (auto* s = static_cast<QuicStream*>(sud)) {
      // Cleared first, because addToSendQueue turns away blocked streams.
      s->blocked = false;
      of(user)->addToSendQueue(s);
    }
    return 0;
  };
  cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, uint64_t, void* user) -> int {
    // Wakes the OpenStream calls that wait for the peer to allow more streams.
    of(user)->streamCredit.Notify();
    return 0;
  };
  return cb;
}

void QuicConn::settingsAndParams(ngtcp2_settings& s, ngtcp2_transport_params& p) {
  const Options& o = transport.opts;
  ngtcp2_settings_default(&s);
  s.initial_ts = nowTs();
  // Upper bounds up to which ngtcp2 may enlarge the windows on its own; the initial sizes are set
  // below in the transport parameters.
  s.max_window = o.maxConnWindow;
  s.max_stream_window = o.maxStreamWindow;
  s.handshake_timeout = static_cast<ngtcp2_duration>(o.handshakeTimeout.count()) * NGTCP2_MILLISECONDS;
  // Static because the settings keep a pointer to it that must hold after this function returns.
  static uint32_t v1 = NGTCP2_PROTO_VER_V1;
  s.preferred_versions = &v1;
  s.preferred_versionslen = 1;
  ngtcp2_transport_params_default(&p);
  // "local" is for streams we open, "remote" for those the peer opens; both get the same window.
  // Unidirectional streams get no window and a count of 0, so a peer may not open any.
  p.initial_max_stream_data_bidi_local = o.initialStreamWindow;
  p.initial_max_stream_data_bidi_remote = o.initialStreamWindow;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = o.initialConnWindow;
  p.initial_max_streams_bidi = o.maxIncomingStreams;
  p.initial_max_streams_uni = 0;
  // Options are in milliseconds and ngtcp2 counts nanoseconds: 30000 ms become 30000 * 1000000 ns,
  // or 30 seconds.
  p.max_idle_timeout = static_cast<ngtcp2_duration>(o.idleTimeout.count()) * NGTCP2_MILLISECONDS;
  p.active_connection_id_limit = 4;
}

// Needs `conn` to exist, since the session is attached to it at the end; both init methods call it
// after creating the connection.
base::Status QuicConn::setupTls(tls::Role role, std::optional<PeerId> expected) {
  auto s = tls::Session::New(transport.identity, role, std::move(expected));
  if (!s) return base::Fail(s.error().Wrap("quic tls"));
  session = std::move(*s);
  gnutls_session_t native = session->Native();
  int rv = role == tls::Role::Client ? ngtcp2_crypto_gnutls_configure_client_session(native)
                                     : ngtcp2_crypto_gnutls_configure_server_session(native);
  if (rv != 0) return base::Fail(quicError("cannot configure the TLS session for QUIC"));
  // How getConn is reached from the session: ngtcp2's crypto helpers read this pointer back as an
  // ngtcp2_crypto_conn_ref.
  gnutls_session_set_ptr(native, &ref);
  ngtcp2_conn_set_tls_native_handle(conn, native);
  return base::Ok();
}

void QuicConn::registerCid(const ngtcp2_cid& cid) {
  auto key = cidKey(cid.data, cid.datalen);
  // Takes a strong reference, which keeps the connection alive while its IDs are in use.
  ep->byCid[key] = shared_from_this();
  cids.push_back(std::move(key));
}

base::Status QuicConn::initClient(const SockAddr& to, const PeerId& expected) {
  remote = to;
  expectedPeer = expected;
  ngtcp2_cid dcid = randomCid(), scid = randomCid();
  ngtcp2_path path = pathOf(ep->local, remote);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  settingsAndParams(s, p);
  auto cb = callbacks();
  int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, this);
  if (rv != 0) return base::Fail(quicError(std::string("client: ") + ngtcp2_strerror(rv)));
  setKeepAlive();
  if (auto st = setupTls(tls::Role::Client, expected); !st) return st;
  registerCid(scid);
  return base::Ok();
}

base::Status QuicConn::initServer(const SockAddr& from, const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid) {
  remote = from;
  ngtcp2_cid scid = randomCid();
  ngtcp2_path path = pathOf(ep->local, remote);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  settingsAndParams(s, p);
  // After a Retry the client addresses us by the ID that the Retry gave it, and its first choice
  // comes back out of the token. Both go into the transport parameters, where the client compares
  // them with what it saw and gives up if they differ.
  if (odcid) {
    s.token = hd.token;
    p.original_dcid = *odcid;
    p.retry_scid = hd.dcid;
    p.retry_scid_present = 1;
  } else {
    p.original_dcid = hd.dcid;
  }
  // The server's first ID is not issued through get_new_connection_id, so its reset token travels
  // in the transport parameters. It is derived in the same way as the others.
  p.stateless_reset_token_present = 1;
  if (ngtcp2_crypto_generate_stateless_reset_token(p.stateless_reset_token, transport.resetSecret.data(),
                                                   transport.resetSecret.size(), &scid) != 0)
    return base::Fail(quicError("stateless reset token"));
  auto cb = callbacks();
  int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr, this);
  if (rv != 0) return base::Fail(quicError(std::string("server: ") + ngtcp2_strerror(rv)));
  setKeepAlive();
  if (auto st = setupTls(tls::Role::Server, std::nullopt); !st) return st;
  registerCid(scid);
  // The client uses the ID it chose itself until it has seen a reply, so repeated or further
  // first-flight packets must find the connection under that ID too.
  registerCid(hd.dcid);
  return base::Ok();
}

base::Error QuicConn::tlsFailure(int liberr) {
  // The most telling reason wins: first what the check of the peer's certificate said, then
  // GnuTLS's error, then ngtcp2's own, with the alert's name added to either of the last two.
  std::string why = session ? session->VerifyFailure() : std::string();
  if (why.empty()) {
    int tlsErr = ngtcp2_conn_get_tls_error(conn);
    why = tlsErr != 0 ? gnutls_strerror(tlsErr) : ngtcp2_strerror(liberr);
    if (uint8_t alert = ngtcp2_conn_get_tls_alert(conn))
      why += base::Sprintf(" (alert %s)", gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert)));
  }
  return quicError("tls handshake failed: " + why, base::Kind::Protocol);
}

void QuicConn::onPacket(const uint8_t* data, size_t n, const SockAddr& from) {
  if (closed) return;
  ngtcp2_path path = pathOf(ep->local, from);
  ngtcp2_pkt_info pi{};
  // Tells QuicStream::consumed that a write will follow this read anyway.
  inRead = true;
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, n, nowTs());
  inRead = false;
  if (rv != 0) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    switch (rv) {
      // The peer has closed, so no close packet is sent back: this case and the next call finish()
      // directly, while the others go through closeWithError.
      case NGTCP2_ERR_DRAINING:
        finish(quicError("closed by the peer", base::Kind::Closed));
        return;
      case NGTCP2_ERR_DROP_CONN:
        finish(quicError("connection dropped", base::Kind::Closed));
        return;
      case NGTCP2_ERR_CRYPTO:
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn), nullptr,
                                                                    0);
        closeWithError(ccerr, tlsFailure(rv));
        return;
      default:
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
        closeWithError(ccerr, handshakeComplete ? quicError(ngtcp2_strerror(rv), base::Kind::Protocol)
                                                : tlsFailure(rv));
        return;
    }
  }
  afterRead();
  // Written later by flushDirty, so that several packets read in one batch are answered together.
  // afterRead may have closed the connection, hence the check.
  if (!closed) ep->markDirty(shared_from_this());
}

// Work the callbacks of a read left for after it: ngtcp2 is not re-entered
// from inside its own callbacks.
void QuicConn::afterRead() {
  // Closing takes the connection out of byCid, and the host's callbacks may drop theirs; this
  // reference keeps it alive to the end of the method.
  auto self = shared_from_this();
  if (handshakeComplete && !handshakeHandled) {
    handshakeHandled = true;
    // The identity is settled before anyone is told that the handshake is done. An empty identity,
    // or one other than the dialled peer, closes the connection, and awaitHandshake then throws
    // that reason.
    verifiedPeer = session->VerifiedPeer();
    if (verifiedPeer.Empty() || (expectedPeer && verifiedPeer != *expectedPeer)) {
      Close(quicError("peer not verified", base::Kind::Protocol));
      return;
    }
    if (countedPending) {
      countedPending = false;
      if (transport.pending > 0) --transport.pending;
    }
    handshakeSignal.Notify();
    if (onHandshake) {
      // Moved out before the call, so it runs once and what it captured is released afterwards.
      auto fn = std::move(onHandshake);
      onHandshake = nullptr;
      fn();
    }
  }
  // Moved out first, so the host's code called from the loop does not meet a list that is being
  // walked.
  auto fresh = std::move(opened);
  opened.clear();
  for (auto& s : fresh) {
    // A stream can open and end within a single packet, and an earlier turn of the loop can close
    // the connection; neither kind is handed over.
    if (s->gone || closed) continue;
    if (transport.opts.admitStream) {
      // Admission is asked stream by stream, and the initial window is reserved as memory because
      // the peer may fill that much at once. A refusal resets the one stream and leaves the
      // connection up.
      auto r = transport.opts.admitStream(verifiedPeer, Dir::In);
      if (!r) {
        s->Reset();
        continue;
      }
      s->res = std::move(*r);
      if (auto st = s->res.ReserveMemory(static_cast<int64_t>(transport.opts.initialStreamWindow)); !st) {
        s->Reset();
        continue;
      }
    }
    handOver(s);
  }
}

void QuicConn::handOver(const std::shared_ptr<QuicStream>& s) {
  // Between the handshake and Start there is nobody to take a stream, so it waits here; Start
  // hands these over in the order they came.
  if (!started) {
    early.push_back(s);
    return;
  }
  if (onStream) onStream(s);
}

std::shared_ptr<QuicStream> QuicConn::newStream(int64_t id, bool inbound) {
  auto s = std::make_shared<QuicStream>(shared_from_this(), id, inbound, transport.ex);
  // ngtcp2 gets a raw pointer, valid because `streams` holds the stream until stream_close or
  // finish(). After finish() the closed flag keeps further packets away from ngtcp2.
  ngtcp2_conn_set_stream_user_data(conn, id, s.get());
  streams[id] = s;
  return s;
}

void QuicConn::addToSendQueue(QuicStream* s) {
  // Can be called at any time, as a stream already queued is not queued twice. A stream blocked by
  // flow control is turned away here and comes back through extend_max_stream_data.
  if (s->inSendQueue || s->gone || s->txReset || s->blocked) return;
  if (!s->hasUnsent()) return;
  s->inSendQueue = true;
  sendQueue.push_back(s);
}

void QuicConn::scheduleWrite() {
  // Several writes in one turn of the executor post one writeOut, which can then fill packets from
  // all of them.
  if (writeScheduled || closed) return;
  writeScheduled = true;
  asio::post(transport.ex, [w = weak_from_this()] {
    if (auto c = w.lock()) {
      // Cleared before the write, so that a request made during it posts another turn and is not
      // lost.
      c->writeScheduled = false;
      c->writeOut();
    }
  });
}

void QuicConn::writeOut() {
  if (closed || !conn) return;
  if (ep->blockedOnSend) {
    ep->waitWritable(shared_from_this());
    return;
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_tstamp ts = nowTs();
  // The size ngtcp2 allows on this path, but no more than a packet's share of txbuf.
  const size_t maxPkt = std::min<size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(conn), kMaxDatagram);
  const size_t maxPkts = ep->gso ? kMaxGsoSegments : 1;
  uint8_t* buf = ep->txbuf.data();
  size_t used = 0, npkts = 0, seg = 0;
  // Sends the packets gathered so far and empties the batch either way. False means the socket is
  // full and the batch was dropped, so the loop stops.
  auto flush = [&]() -> bool {
    if (used == 0) return true;
    bool ok = ep->send(buf, used, seg, ps.path.remote);
    used = npkts = seg = 0;
    return ok;
  };
  // Takes the stream out of the queue wherever it stands: ngtcp2's callbacks
  // during a write may have moved or removed it already.
  auto unqueue = [this](QuicStream* st) {
    if (!st->inSendQueue) return;
    st->inSendQueue = false;
    std::erase(sendQueue, st);
  };
  for (int guard = 0; guard < 100000; ++guard) {
    QuicStream* s = nullptr;
    // Takes out streams that lost their reason to be queued since they were added, for instance by
    // a reset, until one with something to send stands in front.
    while (!sendQueue.empty()) {
      QuicStream* f = sendQueue.front();
      if (!f->gone && !f->txReset && !f->blocked && f->hasUnsent()) {
        s = f;
        break;
      }
      f->inSendQueue = false;
      sendQueue.pop_front();
    }
    // a stream closed inside the write below must outlive it
    std::shared_ptr<QuicStream> hold = s ? s->shared_from_this() : nullptr;
    std::array<ngtcp2_vec, 16> vec{};
    size_t nvec = 0;
    // Allows ngtcp2 to leave a packet open when a stream does not fill it, so that the next
    // stream's data joins the same packet.
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    // Without a stream, -1 asks for what the connection itself has to send, such as
    // acknowledgements, and also completes a packet left open by an earlier stream.
    int64_t sid = -1;
    if (s) {
      sid = s->id;
      uint64_t off = s->cursorOff;
      for (size_t i = s->cursor; i < s->tx.size() && nvec < vec.size(); ++i) {
        const Bytes& b = s->tx[i];
        // The first chunk may be partly sent: with cursorOff 100 and sentOff 130, its first 30
        // bytes are skipped. Chunks after it start at their beginning.
        size_t skip = i == s->cursor ? static_cast<size_t>(s->sentOff - off) : 0;
        if (skip < b.size()) {
          vec[nvec].base = const_cast<uint8_t*>(b.data()) + skip;
          vec[nvec].len = b.size() - skip;
          ++nvec;
        }
      }
      if (s->finQueued) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf + used, maxPkt, &ndatalen, flags, sid,
                                                    nvec ? vec.data() : nullptr, nvec, ts);
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED && s) {
        // Out of the queue until the peer grants more; `continue` lets the other streams go on
        // filling the packet.
        s->blocked = true;
        unqueue(s);
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR && s) {
        // The peer asked us to stop sending. Writers waiting for room are woken so that they see
        // the reset and throw.
        s->txReset = true;
        unqueue(s);
        s->writable.Notify();
        continue;
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE && s) {
        // the packet has room left: advance and fill it from the next stream
      } else {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(nwrite), nullptr, 0);
        // Packets already finished in the buffer go out ahead of the close packet.
        flush();
        closeWithError(ccerr, quicError(ngtcp2_strerror(static_cast<int>(nwrite))));
        return;
      }
    }
    if (s && ndatalen >= 0) {
      uint64_t total = 0;
      for (size_t i = 0; i < nvec; ++i) total += vec[i].len;
      // ngtcp2 may take less than it was offered. With chunks of 100 and 50 from offset 0 and 120
      // bytes taken, sentOff becomes 120 and the cursor moves to the second chunk with cursorOff
      // 100.
      s->sentOff += static_cast<uint64_t>(ndatalen);
      while (s->cursor < s->tx.size() && s->cursorOff + s->tx[s->cursor].size() <= s->sentOff) {
        s->cursorOff += s->tx[s->cursor].size();
        ++s->cursor;
      }
      if (s->finQueued && static_cast<uint64_t>(ndatalen) == total && s->sentOff == s->endOff) s->finSent = true;
      // round robin: a stream with more to send goes behind the others
      unqueue(s);
      addToSendQueue(s);
    }
    // The packet is still open, so `used` stays put: ngtcp2 must get the same buffer position
    // again to go on with it.
    if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
    // Nothing more may go out now, be it for lack of data or by congestion control or pacing; the
    // timer armed below brings the connection back.
    if (nwrite == 0) break;
    size_t n = static_cast<size_t>(nwrite);
    // In a GSO batch all packets have the size of the first, except that the last may be shorter.
    // After two of 1200 bytes, one of 1400 makes the 2400 go out first and then opens a new batch
    // at the start of the buffer.
    if (npkts > 0 && n > seg) {
      // a bigger packet after smaller ones cannot join their batch
      uint8_t tmp[kMaxDatagram];
      std::memcpy(tmp, buf + used, n);
      if (!flush()) break;
      std::memcpy(buf, tmp, n);
    }
    if (npkts == 0) seg = n;
    used += n;
    ++npkts;
    // A packet shorter than the batch's size has to be its last: 1200, 1200 and 700 go out at once
    // as 3100 bytes. Without GSO maxPkts is 1, so each packet is sent alone.
    if (n < seg || npkts >= maxPkts) {
      if (!flush()) break;
    }
  }
  flush();
  // Tells ngtcp2 when this burst was sent, from which it works out the pacing of the next. It must
  // come before armTimer, which reads the expiry.
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  armTimer();
  // the socket was full: go on once it drains rather than at the next timer
  if (ep->blockedOnSend) ep->waitWritable(shared_from_this());
}

void QuicConn::armTimer() {
  if (closed || !conn) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
  if (expiry == armedAt) return;
  armedAt = expiry;
  // ngtcp2 has nothing to wait for, so any earlier wait is cancelled.
  if (expiry == UINT64_MAX) {
    timer.cancel();
    return;
  }
  // Setting a new time cancels the wait in progress; its handler then gets an error and returns,
  // so one wait is live at a time.
  timer.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(expiry)));
  timer.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto c = w.lock()) c->onTimer();
  });
}

void QuicConn::onTimer() {
  // No wait is pending any more. Left as it was, armTimer would take an equal expiry for one
  // already armed and the connection would stall.
  armedAt = UINT64_MAX;
  if (closed) return;
  int rv = ngtcp2_conn_handle_expiry(conn, nowTs());
  if (rv != 0) {
    // An idle connection and a handshake that ran out of time end without a close packet.
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      finish(quicError("idle time-out", base::Kind::DeadlineExceeded));
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      finish(quicError("handshake timed out", base::Kind::DeadlineExceeded));
    } else {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      closeWithError(ccerr, quicError(ngtcp2_strerror(rv)));
    }
    return;
  }
  // Expiry makes packets due, such as probes, acknowledgements or keep-alives, and writeOut also
  // arms the timer again.
  writeOut();
}

void QuicConn::closeWithError(const ngtcp2_connection_close_error& ccerr, base::Error reason) {
  if (closed) return;
  // A connection already closing or draining has no close packet to send. `conn` is null when
  // creating it failed.
  if (conn && !ngtcp2_conn_is_in_closing_period(conn) && !ngtcp2_conn_is_in_draining_period(conn)) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::array<uint8_t, kMaxDatagram> buf;
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr, nowTs());
    // Sent once and not repeated. If it is lost, the peer's next short-header packet finds no
    // connection under its ID and is answered with a stateless reset.
    if (n > 0) ep->send(buf.data(), static_cast<size_t>(n), static_cast<size_t>(n), ps.path.remote);
  }
  finish(std::move(reason));
}

void QuicConn::Close(const base::Error& reason) {
  if (closed) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
  closeWithError(ccerr, reason);
}

void QuicConn::finish(base::Error reason) {
  // Every way of ending leads here, and the first one sets the reason; later calls change nothing.
  if (closed) return;
  closed = true;
  closeReason = std::move(reason);
  // Erasing the IDs below may drop the last other reference while the method is still running.
  auto self = shared_from_this();
  timer.cancel();
  if (countedPending) {
    countedPending = false;
    if (transport.pending > 0) --transport.pending;
  }
  if (!handshakeComplete) ++transport.stats.handshakesFailed;
  for (const auto& k : cids) {
    auto it = ep->byCid.find(k);
    // The client picked one of these IDs, so another connection may have registered the same one
    // since; an entry that is not ours is left alone.
    if (it != ep->byCid.end() && it->second.get() == this) ep->byCid.erase(it);
  }
  cids.clear();
  // Moved out so that the loop walks a map nobody else can change. Streams held by the host live
  // on, marked as gone, and their waiters wake.
  auto all = std::move(streams);
  streams.clear();
  sendQueue.clear();
  for (auto& [id, s] : all) {
    s->gone = true;
    s->inSendQueue = false;
    s->fail(true, true);
  }
  early.clear();
  // Both kinds of waiters, for the handshake and for stream credit, wake up, see `closed` and
  // throw.
  handshakeSignal.Notify();
  streamCredit.Notify();
  // If Start has not run yet, nobody is told now; Start reports the stored reason when it comes.
  if (started && onClose) {
    auto fn = std::move(onClose);
    onClose = nullptr;
    fn(closeReason);
  }
}

void QuicConn::Start(StreamFn s, CloseFn c) {
  started = true;
  onStream = std::move(s);
  onClose = std::move(c);
  if (closed) {
    auto fn = std::move(onClose);
    onClose = nullptr;
    auto reason = closeReason;
    // The connection ended before Start. The close is reported on a later turn, so the caller is
    // not called back from inside Start.
    asio::post(transport.ex, [fn = std::move(fn), reason] { fn(reason); });
    return;
  }
  // Hands over the streams that arrived before Start, leaving out those that ended meanwhile.
  auto waiting = std::move(early);
  early.clear();
  for (auto& st : waiting)
    if (!st->gone) onStream(st);
}

Task<std::shared_ptr<MuxedStream>> QuicConn::OpenStream() {
  auto self = shared_from_this();
  StreamReservation r;
  // Admission and the memory for one window are settled before an id is taken, so a refusal costs
  // no stream. If opening fails later, `r` is released with this frame.
  if (transport.opts.admitStream) {
    auto a = transport.opts.admitStream(verifiedPeer, Dir::Out);
    if (!a) Throw(a.error());
    r = std::move(*a);
    if (auto st = r.ReserveMemory(static_cast<int64_t>(transport.opts.initialStreamWindow)); !st) Throw(st.error());
  }
  for (;;) {
    if (closed) ThrowClosed("connection closed");
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn, &id, nullptr);
    if (rv == 0) {
      // Nothing is sent yet: the peer learns of the stream with its first data or FIN.
      auto s = newStream(id, false);
      s->res = std::move(r);
      co_return s;
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) Throw(quicError(ngtcp2_strerror(rv)));
    // The peer's stream limit is used up. After a wake-up the loop tries again, as another waiter
    // may have taken the new credit.
    co_await streamCredit.Wait();
  }
}

Task<std::chrono::nanoseconds> QuicConn::Ping() {
  if (closed) ThrowClosed("connection closed");
  // Sends nothing: the answer is the smoothed round-trip time ngtcp2 measures from ordinary
  // acknowledgements.
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn, &st);
  co_return std::chrono::nanoseconds(st.smoothed_rtt);
}

Task<void> QuicConn::awaitHandshake() {
  auto self = shared_from_this();
  while (!handshakeHandled && !closed) co_await handshakeSignal.Wait();
  // A waiter that wakes to a closed connection throws the reason it ended; otherwise the peer has
  // been verified.
  if (closed) Throw(closeReason);
}

// ===== endpoint =====

base::Status Endpoint::init() {
  int fd = sock.native_handle();
  boost::system::error_code ec;
  sock.non_blocking(true, ec);
  if (ec) return base::Fail(base::Error::FromSystem(ec).Wrap("udp socket"));
  auto le = sock.local_endpoint(ec);
  if (ec) return base::Fail(base::Error::FromSystem(ec).Wrap("udp socket"));
  std::memcpy(&local.ss, le.data(), le.size());
  local.len = static_cast<socklen_t>(le.size());
  localEp = fromSockAddr(local.get());
  int one = 1;
  gro = setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof(one)) == 0;
  // GSO works where the kernel has UDP_SEGMENT; a socket that refuses it sends packet by packet
  int segProbe = 1200;
  // This call is a probe. On success the option goes back to 0, so that the socket cuts nothing by
  // itself and send() states the packet size with each batch.
  gso = setsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &segProbe, sizeof(segProbe)) == 0;
  if (gso) {
    int zero = 0;
    setsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &zero, sizeof(zero));
  }
  // big socket buffers: a burst of a window's packets must not be dropped at the socket
  int size = 4 * 1024 * 1024;
  // The results are ignored: the kernel may grant less, and the endpoint works with what it gets.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  return base::Ok();
}

void Endpoint::startReceiving() {
  asio::co_spawn(transport.ex, recvLoop(), asio::detached);
}

void Endpoint::close() {
  if (closed) return;
  closed = true;
  listening = false;
  // Collected first, because closing a connection erases its entries from byCid, which would break
  // a loop over the map itself.
  std::vector<std::shared_ptr<QuicConn>> all;
  std::unordered_set<QuicConn*> seen;
  for (auto& [k, c] : byCid)
    if (seen.insert(c.get()).second) all.push_back(c);
  for (auto& c : all) c->Close(quicError("transport closed", base::Kind::Closed));
  byCid.clear();
  boost::system::error_code ec;
  sock.close(ec);
}

bool Endpoint::send(const uint8_t* data, size_t len, size_t seg, const ngtcp2_addr& to) {
  // Reports success so that callers do not start waiting for a closed socket to drain.
  if (closed) return true;
  int fd = sock.native_handle();
  for (;;) {
    iovec iov{const_cast<uint8_t*>(data), len};
    msghdr msg{};
    msg.msg_name = to.addr;
    msg.msg_namelen = to.addrlen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
    // The control message tells the kernel where to cut: 3100 bytes with seg 1200 leave as packets
    // of 1200, 1200 and 700. A single packet needs none.
    if (gso && len > seg) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = IPPROTO_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t s = static_cast<uint16_t>(seg);
      std::memcpy(CMSG_DATA(cm), &s, sizeof(s));
    }
    ssize_t n = sendmsg(fd, &msg, 0);
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      blockedOnSend = true;
      // the batch is dropped; QUIC's loss recovery sends it again
      return false;
    }
    if (errno == EIO && gso && len > seg) {
      // the device cannot segment: send packet by packet from now on
      gso = false;
      for (size_t at = 0; at < len; at += seg)
        if (!send(data + at, std::min(seg, len - at), seg, to)) return false;
      return true;
    }
    // unreachable peers and the like: the packet is lost like any other
    return true;
  }
}

void Endpoint::waitWritable(const std::shared_ptr<QuicConn>& c) {
  bool first = waitingWritable.empty();
  waitingWritable.push_back(c);
  // One wait on the socket serves all connections in the list; the first to arrive starts it.
  if (!first) return;
  sock.async_wait(udp::socket::wait_write, [self = shared_from_this()](const boost::system::error_code& ec) {
    // Must be cleared before the writes below, since writeOut does nothing while it is set.
    self->blockedOnSend = false;
    // Moved out because a writeOut that fills the socket again puts its connection back on the
    // list for the next wait.
    auto waiting = std::move(self->waitingWritable);
    self->waitingWritable.clear();
    if (ec || self->closed) return;
    for (auto& w : waiting)
      if (auto c = w.lock()) c->writeOut();
  });
}

void Endpoint::flushDirty() {
  // Taken out before writing, so a connection marked dirty during the writes goes to the next
  // flush and does not disturb this loop.
  auto all = std::move(dirty);
  dirty.clear();
  dirtySet.clear();
  for (auto& c : all) c->writeOut();
}

Task<void> Endpoint::recvLoop() {
  // Keeps the endpoint alive for as long as the coroutine runs; closing the socket ends the wait
  // and with it the loop.
  auto self = shared_from_this();
  std::vector<uint8_t> buf(kRecvBufSize);
  int fd = sock.native_handle();
  for (;;) {
    boost::system::error_code ec;
    co_await sock.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || closed) co_return;
    for (int i = 0; i < kRecvBatch && !closed; ++i) {
      SockAddr from;
      iovec iov{buf.data(), buf.size()};
      msghdr msg{};
      msg.msg_name = &from.ss;
      msg.msg_namelen = sizeof(from.ss);
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))] = {};
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // an ICMP error of an earlier send: nothing to read, go on
        continue;
      }
      from.len = msg.msg_namelen;
      // Without a GRO message the whole read is one datagram.
      size_t seg = static_cast<size_t>(n);
      for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == UDP_GRO) {
          int v = 0;
          std::memcpy(&v, CMSG_DATA(cm), sizeof(v));
          // The kernel joined datagrams of this size, with the last perhaps shorter: a read of
          // 3100 bytes with size 1200 is handed on as 1200, 1200 and 700.
          if (v > 0) seg = static_cast<size_t>(v);
        }
      }
      for (size_t at = 0; at < static_cast<size_t>(n) && !closed; at += seg)
        onDatagram(buf.data() + at, std::min(seg, static_cast<size_t>(n) - at), from);
    }
    // Runs after the whole batch, so each connection touched by it writes once.
    flushDirty();
  }
}

void Endpoint::onDatagram(const uint8_t* data, size_t n, const SockAddr& from) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, n, kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (listening) sendVersionNegotiation(vc, from);
    return;
  }
  if (rv != 0) return;
  if (auto it = byCid.find(cidKey(vc.dcid, vc.dcidlen)); it != byCid.end()) {
    // A copy, not a reference into the map: handling the packet can erase that entry, and with it
    // what might be the last owner.
    auto c = it->second;
    c->onPacket(data, n, from);
    return;
  }
  // The top bit marks a long header, used during the handshake. With an unknown ID it may be the
  // start of a new connection, which a listening endpoint alone takes up.
  if (data[0] & 0x80) {
    if (listening) acceptInitial(data, n, from);
    return;
  }
  // A stateless reset carries a random connection ID: it is recognised by the
  // token at its end, among those the sender gave the connections we hold to it.
  if (n >= NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN + 1) {
    const uint8_t* token = data + n - NGTCP2_STATELESS_RESET_TOKENLEN;
    // Gathered first, because peerReset takes connections out of the map being walked. One
    // connection can be met under several IDs, hence the check for repeats.
    std::vector<std::shared_ptr<QuicConn>> reset;
    for (const auto& [k, c] : byCid)
      if (c->resetBy(token, from) && std::find(reset.begin(), reset.end(), c) == reset.end()) reset.push_back(c);
    for (auto& c : reset) c->peerReset();
    if (!reset.empty()) return;
  }
  sendStatelessReset(vc, n, from);
}

// A short-header packet of no connection we hold: most likely one from before
// our restart. The reset is smaller than what came, so two endpoints cannot
// answer each other's resets for ever, and it needs a packet of some size.
void Endpoint::sendStatelessReset(const ngtcp2_version_cid& vc, size_t received, const SockAddr& from) {
  constexpr size_t kMinReset = NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN + 1;
  // The packet must leave room for a smaller reset that still has the least size allowed, and the
  // token can be derived only for an ID of the length we issue.
  if (received <= kMinReset + 1 || vc.dcidlen != kCidLen) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, transport.resetSecret.data(), transport.resetSecret.size(),
                                                   &cid) != 0)
    return;
  // Keeps the reset shorter than what came: for 40 bytes received it is 39 - 16 - 1 = 22 random
  // bytes, which with the 16-byte token make 38. From 65 bytes up it stays at 47 random bytes, 63
  // in all.
  size_t randLen = std::min<size_t>(received - 1, 64) - NGTCP2_STATELESS_RESET_TOKENLEN - 1;
  uint8_t rand[64];
  fillRandom(rand, randLen);
  std::array<uint8_t, 128> buf;
  auto n = ngtcp2_pkt_write_stateless_reset(buf.data(), buf.size(), token, rand, randLen);
  if (n <= 0) return;
  ngtcp2_addr to{const_cast<sockaddr*>(from.get()), from.len};
  send(buf.data(), static_cast<size_t>(n), static_cast<size_t>(n), to);
}

void Endpoint::sendVersionNegotiation(const ngtcp2_version_cid& vc, const SockAddr& from) {
  // a reply no larger than what came, so that we amplify nothing
  if (vc.dcidlen > NGTCP2_MAX_CIDLEN || vc.scidlen > NGTCP2_MAX_CIDLEN) return;
  std::array<uint8_t, kMaxDatagram> buf;
  uint8_t unused = 0;
  // The bits of the first byte that carry no meaning in this packet are filled at random.
  fillRandom(&unused, 1);
  uint32_t sv = NGTCP2_PROTO_VER_V1;
  // The IDs change places: what the sender called its source is the destination of the reply.
  // Version 1 is the sole version offered.
  auto n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid, vc.scidlen, vc.dcid,
                                                vc.dcidlen, &sv, 1);
  if (n <= 0) return;
  ngtcp2_addr to{const_cast<sockaddr*>(from.get()), from.len};
  send(buf.data(), static_cast<size_t>(n), static_cast<size_t>(n), to);
}

void Endpoint::sendRetry(const ngtcp2_pkt_hd& hd, const SockAddr& from) {
  // A Retry leaves no state here. The token holds the client's first destination ID, bound to its
  // address, this new ID and the time; acceptInitial gets everything back from the token when the
  // client returns with it.
  ngtcp2_cid scid = randomCid();
  std::array<uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  auto tokenLen = ngtcp2_crypto_generate_retry_token(token.data(), transport.secret.data(), transport.secret.size(),
                                                     hd.version, from.get(), from.len, &scid, &hd.dcid, nowTs());
  if (tokenLen < 0) return;
  std::array<uint8_t, kMaxDatagram> buf;
  auto n = ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &scid, &hd.dcid, token.data(),
                                     static_cast<size_t>(tokenLen));
  if (n <= 0) return;
  ngtcp2_addr to{const_cast<sockaddr*>(from.get()), from.len};
  send(buf.data(), static_cast<size_t>(n), static_cast<size_t>(n), to);
  ++transport.stats.retriesSent;
}

void Endpoint::acceptInitial(const uint8_t* data, size_t n, const SockAddr& from) {
  ngtcp2_pkt_hd hd;
  // refuses anything but a client Initial of full size
  if (ngtcp2_accept(&hd, data, n) != 0) return;
  if (hd.version != NGTCP2_PROTO_VER_V1) return;
  const Options& o = transport.opts;
  ngtcp2_cid odcid;
  bool retried = false;
  // The first byte tells a Retry token from other kinds. Any other token is ignored and the packet
  // treated as if it had none.
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    // Checks that the token was made with our secret for this address and ID within its lifetime,
    // and fills odcid with the ID the client chose first.
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, transport.secret.data(),
                                         transport.secret.size(), hd.version, from.get(), from.len, &hd.dcid,
                                         kRetryTokenLifetime, nowTs()) != 0) {
      ++transport.stats.initialsDropped;
      return;
    }
    retried = true;
  }
  // At the limit even a client with a valid token is dropped. With retryAbove 64 and a limit of
  // 256, for example, 100 pending handshakes mean a newcomer gets a Retry and one returning with
  // its token goes on, while at 256 both are dropped.
  if (transport.pending >= o.maxPendingHandshakes) {
    ++transport.stats.initialsDropped;
    return;
  }
  if (!retried && transport.pending >= o.retryAbove) {
    sendRetry(hd, from);
    return;
  }
  // Held locally until the connection is set up, so an early return releases it.
  ConnReservation res;
  if (o.admitConn) {
    auto r = o.admitConn(Dir::In);
    if (!r) {
      ++transport.stats.initialsDropped;
      return;
    }
    res = std::move(*r);
  }
  auto c = std::make_shared<QuicConn>(keep, shared_from_this(), true);
  if (auto st = c->initServer(from, hd, retried ? &odcid : nullptr); !st) {
    base::Logf("libp2p: quic: cannot accept from %s: %s", fromSockAddr(from.get()).AddrText().c_str(),
               st.error().Text().c_str());
    // Works on a half-built connection too: finish() removes whatever IDs it had registered.
    c->Close(st.error());
    return;
  }
  c->res = std::move(res);
  // The flag and the count go up together, and after initServer, so that a failed set-up does not
  // touch the count.
  c->countedPending = true;
  ++transport.pending;
  // The callback is stored in the connection itself; a strong reference in it would keep the
  // connection alive through itself.
  std::weak_ptr<QuicConn> weak = c;
  c->setOnHandshake([weak, self = shared_from_this()] {
    // handed over on a turn of its own: the host must not run inside ngtcp2's read
    asio::post(self->transport.ex, [weak, self] {
      auto c = weak.lock();
      // The connection may have ended between the handshake and this turn.
      if (!c || c->IsClosed() || !self->onAccept) return;
      Connection out;
      out.conn = c;
      out.peer = c->peer();
      out.local = c->localAddr();
      out.remote = c->remoteAddr();
      out.res = std::move(c->res);
      self->onAccept(std::move(out));
    });
  });
  // The same datagram starts the handshake. It comes last because everything above must be in
  // place if the read completes or ends the connection.
  c->onPacket(data, n, from);
}

// ===== transport =====

base::Result<std::shared_ptr<Endpoint>> TransportImpl::bind(const udp::endpoint& at) {
  udp::socket s(ex);
  boost::system::error_code ec;
  s.open(at.protocol(), ec);
  // Keeps IPv4 off this socket, so that an IPv4 listener can use the same port and an endpoint
  // stands for a single address family.
  if (!ec && at.address().is_v6()) s.set_option(asio::ip::v6_only(true), ec);
  if (!ec) s.bind(at, ec);
  if (ec) return base::Fail(base::Error::FromSystem(ec).Wrap("bind udp " + at.address().to_string() + ":" +
                                                             std::to_string(at.port())));
  auto e = std::make_shared<Endpoint>(sh, std::move(s));
  if (auto st = e->init(); !st) return base::Fail(st.error());
  // Also for sockets used just for dialling, since the replies come in through the same loop.
  e->startReceiving();
  endpoints.push_back(e);
  return e;
}

std::shared_ptr<Endpoint> TransportImpl::dialEndpoint(bool v6) {
  // a listener of the family goes first: the peer then sees our listening port
  for (auto& e : endpoints)
    if (e->listening && e->localEp.v6 == v6) return e;
  for (auto& e : endpoints)
    if (!e->closed && e->localEp.v6 == v6) return e;
  // Port 0 lets the system choose. The new endpoint joins the list, so later dials of the same
  // family share it.
  auto r = bind(udp::endpoint(v6 ? udp::v6() : udp::v4(), 0));
  if (!r) return nullptr;
  return *r;
}

base::Result<Multiaddr> TransportImpl::Listen(const Multiaddr& addr, std::function<void(Connection)> onAccept) {
  if (closed) return base::Fail(quicError("transport closed", base::Kind::Closed));
  auto ep = ToQuicEndpoint(addr);
  if (!ep) return base::Fail(quicError("not a quic-v1 address: " + addr.ToString()));
  SockAddr sa = toSockAddr(*ep);
  udp::endpoint at;
  // The raw address carries its family with it, so the copy makes the endpoint IPv4 or IPv6.
  std::memcpy(at.data(), &sa.ss, sa.len);
  auto e = bind(at);
  if (!e) return base::Fail(e.error());
  (*e)->listening = true;
  (*e)->onAccept = std::move(onAccept);
  // Built from the bound socket, so a request for port 0 returns the port the system chose.
  return FromQuicEndpoint((*e)->localEp);
}

Task<Connection> TransportImpl::Dial(const Multiaddr& addr, const PeerId& expected) {
  if (closed) ThrowClosed("transport closed");
  auto target = ToQuicEndpoint(addr);
  if (!target) Throw(quicError("not a quic-v1 address: " + addr.ToString()));
  auto ep = dialEndpoint(target->v6);
  if (!ep) Throw(quicError("no udp socket to dial from"));
  auto c = std::make_shared<QuicConn>(sh, ep, false);
  if (auto st = c->initClient(toSockAddr(*target), expected); !st) {
    c->Close(st.error());
    Throw(st.error());
  }
  // Sends the first packet and arms the timer, which bounds the wait below by the handshake
  // time-out.
  c->writeOut();
  std::optional<base::Error> failed;
  try {
    co_await c->awaitHandshake();
  } catch (...) {
    failed = ErrorFrom(std::current_exception());
  }
  if (failed) {
    // Does nothing if the connection already ended by itself; after any other failure it removes
    // the connection from the endpoint.
    c->Close(*failed);
    Throw(*failed);
  }
  Connection out;
  out.conn = c;
  out.peer = c->peer();
  out.local = c->localAddr();
  out.remote = c->remoteAddr();
  co_return out;
}

void TransportImpl::Close() {
  if (closed) return;
  closed = true;
  // Moved out first, so callbacks run by the closing connections find the transport closed and its
  // list empty. The destructor calls this too, and a second call returns at once.
  auto all = std::move(endpoints);
  endpoints.clear();
  for (auto& e : all) e->close();
}

}  // namespace

base::Result<std::unique_ptr<Transport>> NewTransport(const Executor& ex, const KeyPair& identity, Options opts) {
  auto id = tls::MakeIdentity(identity);
  if (!id) return base::Fail(id.error().Wrap("quic certificate"));
  std::array<uint8_t, 32> reset{};
  // The reset secret is the SHA-256 of this label followed by the private key. The same identity
  // thus gives the same secret after a restart, and changing the label would make peers ignore
  // resets for connections from before.
  const std::string_view label = "velkaris quic stateless reset";
  Bytes seed(label.begin(), label.end());
  Bytes key = identity.MarshalPrivate();
  seed.insert(seed.end(), key.begin(), key.end());
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, seed.data(), seed.size(), reset.data()) != 0)
    return base::Fail(quicError("stateless reset secret"));
  std::fill(key.begin(), key.end(), 0);
  std::fill(seed.begin(), seed.end(), 0);
  return std::unique_ptr<Transport>(std::make_unique<TransportImpl>(ex, std::move(*id), std::move(opts), reset));
}

}  // namespace velkaris::libp2p::quic
