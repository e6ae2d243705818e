// The QUIC transport facing strangers: datagrams of garbage, floods of Initial
// packets from many source ports, and TLS clients that break libp2p's rules.
// A raw ngtcp2 client of the test's own plays the stranger.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>

#include "libp2p/host.h"
#include "libp2p/quic/quic.h"
#include "libp2p/tls/tls.h"
#include "testutil/testutil.h"

namespace velkaris::libp2p {
namespace {

using namespace std::chrono_literals;

// ngtcp2 takes its time in nanoseconds from the caller. Start time, reads, writes and expiry
// checks must all use this one clock, which never runs backwards.
uint64_t nowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// A failed ASSERT returns only from this function; the caller goes on with the buffer as it is.
void randomFill(uint8_t* p, size_t n) { ASSERT_EQ(gnutls_rnd(GNUTLS_RND_NONCE, p, n), 0); }

// A UDP socket connected to the server, so that it hears only from there.
struct UdpSocket {
  // Connecting also makes the kernel choose a local address and port, which getsockname then reads
  // for the ngtcp2 path. Each socket gets a port of its own, so to the server each one is another
  // stranger.
  explicit UdpSocket(uint16_t port) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    socklen_t len = sizeof(local);
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    remote = to;
  }
  ~UdpSocket() { close(fd); }
  void send(const uint8_t* p, size_t n) const { (void)::send(fd, p, n, 0); }
  // One datagram, or none within `limit`.
  std::optional<std::vector<uint8_t>> recv(std::chrono::milliseconds limit) const {
    pollfd pfd{fd, POLLIN, 0};
    // A time-out and a poll error both count as no datagram.
    if (poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    // Larger than any UDP payload, so a datagram is never cut off.
    std::vector<uint8_t> buf(65536);
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  int fd = -1;
  sockaddr_in local{}, remote{};
};

// An ngtcp2 client with a libp2p TLS session that `tweak` may spoil first.
class RawClient {
 public:
  // Prepares everything but sends nothing; the first flush() produces the Initial. The object must
  // stay where it is, since ngtcp2 and the TLS session keep pointers to it and to `ref`.
  RawClient(uint16_t port, const PeerId& expected, const std::function<void(gnutls_session_t)>& tweak)
      : sock(port) {
    auto key = KeyPair::Generate();
    auto id = tls::MakeIdentity(*key);
    EXPECT_TRUE(id);
    ngtcp2_cid dcid, scid;
    // The client invents the first destination ID too. QUIC wants at least 8 bytes there and
    // allows 20 at most.
    dcid.datalen = scid.datalen = 18;
    randomFill(dcid.data, 18);
    randomFill(scid.data, 18);
    ngtcp2_callbacks cb{};
    // The stock helpers do the packet protection and feed the TLS session. They find the
    // connection through `ref`, which is set up further down.
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](uint8_t* d, size_t n, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_NONCE, d, n); };
    // ngtcp2 asks here for further connection IDs, each with the reset token that belongs to it; a
    // value other than 0 would fail the connection.
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void*) -> int {
      gnutls_rnd(GNUTLS_RND_NONCE, cid->data, len);
      cid->datalen = len;
      gnutls_rnd(GNUTLS_RND_NONCE, token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    cb.handshake_completed = [](ngtcp2_conn*, void* user) -> int {
      // `user` is the `this` given to ngtcp2_conn_client_new below.
      static_cast<RawClient*>(user)->done = true;
      return 0;
    };
    ngtcp2_settings s;
    ngtcp2_settings_default(&s);
    s.initial_ts = nowNs();
    ngtcp2_transport_params p;
    ngtcp2_transport_params_default(&p);
    // 1 MiB for the connection and for each stream this client opens; the other limits keep their
    // defaults.
    p.initial_max_data = 1 << 20;
    p.initial_max_stream_data_bidi_local = 1 << 20;
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&sock.local), sizeof(sock.local)},
                     {reinterpret_cast<sockaddr*>(&sock.remote), sizeof(sock.remote)},
                     nullptr};
    EXPECT_EQ(ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, this), 0);
    auto sess = tls::Session::New(*id, tls::Role::Client, expected);
    EXPECT_TRUE(sess);
    session = std::move(*sess);
    ngtcp2_crypto_gnutls_configure_client_session(session->Native());
    // The crypto helpers are handed only the TLS session. Its user pointer leads to `ref`, and
    // `ref` leads to the connection.
    ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<RawClient*>(r->user_data)->conn; };
    ref.user_data = this;
    gnutls_session_set_ptr(session->Native(), &ref);
    ngtcp2_conn_set_tls_native_handle(conn, session->Native());
    // Runs last, so it overrides what the session was set up with, and before the first flush, so
    // the ClientHello already carries the change.
    if (tweak) tweak(session->Native());
  }
  ~RawClient() {
    // The connection goes first, while the session and `ref` it refers to still exist. Deleting it
    // sends nothing, so the server is not told that this client left.
    if (conn) ngtcp2_conn_del(conn);
  }

  // Sends what ngtcp2 has to send now; false when the connection failed.
  bool flush() {
    for (;;) {
      uint8_t buf[1500];
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      // Each call yields at most one packet: a positive size is sent and the loop asks again, 0
      // means nothing more for now.
      auto n = ngtcp2_conn_write_pkt(conn, &ps.path, &pi, buf, sizeof(buf), nowNs());
      if (n < 0) return false;
      if (n == 0) return true;
      sock.send(buf, static_cast<size_t>(n));
    }
  }

  // Drives the handshake to its end: true when it completed.
  bool handshake(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    if (!flush()) return false;
    while (!done && std::chrono::steady_clock::now() < end) {
      // The short wait also paces the timer check below, so lost packets are sent again even when
      // the server stays silent.
      auto pkt = sock.recv(20ms);
      if (pkt) {
        ngtcp2_path path{{reinterpret_cast<sockaddr*>(&sock.local), sizeof(sock.local)},
                         {reinterpret_cast<sockaddr*>(&sock.remote), sizeof(sock.remote)},
                         nullptr};
        ngtcp2_pkt_info pi{};
        if (ngtcp2_conn_read_pkt(conn, &path, &pi, pkt->data(), pkt->size(), nowNs()) != 0) return false;
      } else if (ngtcp2_conn_get_expiry(conn) <= nowNs()) {
        // Lets ngtcp2 act on its timer, such as declaring packets lost; what it wants to resend
        // goes out with the next flush. An error means the connection is over.
        if (ngtcp2_conn_handle_expiry(conn, nowNs()) != 0) return false;
      }
      // Also runs in the round that sets `done`, so the client's last handshake messages leave
      // before the loop ends.
      if (!flush()) return false;
    }
    return done;
  }

  UdpSocket sock;
  ngtcp2_conn* conn = nullptr;
  std::unique_ptr<tls::Session> session;
  ngtcp2_crypto_conn_ref ref{};
  bool done = false;
};

// A transport listening on its own io thread; what it accepts is kept.
class Server {
 public:
  // The guard keeps io.run() from returning while there is nothing to do. The transport is set up
  // before the thread starts; after that, it and `kept` are touched only on the io thread.
  explicit Server(quic::Options o, std::optional<KeyPair> k = std::nullopt) : guard(io.get_executor()) {
    key = k ? *k : *KeyPair::Generate();
    auto t = quic::NewTransport(io.get_executor(), key, std::move(o));
    EXPECT_TRUE(t);
    transport = std::move(*t);
    auto a = transport->Listen(*Multiaddr::Parse("/ip4/127.0.0.1/udp/0/quic-v1"),
                               [this](quic::Connection c) { kept.push_back(std::move(c)); ++accepted; });
    EXPECT_TRUE(a);
    // The address with the real port in place of the 0 that was asked for.
    addr = *a;
    port = quic::ToQuicEndpoint(addr)->port;
    thread = std::thread([this] { io.run(); });
  }
  template <class F>
  auto onIo(F fn) {
    // Runs `fn` on the io thread and blocks for its result. Calling it from the io thread itself
    // would wait forever, and so would calling it when that thread is not running.
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto f = task.get_future();
    boost::asio::post(io, [&task] { task(); });
    return f.get();
  }
  ~Server() {
    // Connections are dropped before their transport closes, both on the io thread. Only then may
    // the loop stop, since onIo needs it running, and the join must come before the members are
    // destroyed.
    onIo([this] {
      kept.clear();
      transport->Close();
    });
    guard.reset();
    io.stop();
    thread.join();
  }
  quic::Stats stats() {
    return onIo([this] { return transport->GetStats(); });
  }
  PeerId id() const { return PeerId::FromPublicKey(key.Public()); }

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  KeyPair key = *KeyPair::Generate();
  std::unique_ptr<quic::Transport> transport;
  std::vector<quic::Connection> kept;  // io thread only
  std::atomic<int> accepted{0};
  Multiaddr addr;
  uint16_t port = 0;
  std::thread thread;
};

// Our host dials the server over QUIC: proof that it still serves.
base::Status realDial(const Server& srv) {
  HostOptions o;
  o.listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/udp/0/quic-v1")};
  auto h = NewHost(std::move(o));
  if (!h) return base::Fail(h.error());
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 20s);
  const Multiaddr addrs[] = {srv.addr};
  // The status is kept first, then the host closes, so a successful dial leaves no lasting
  // connection behind.
  auto st = (*h)->Connect(ctx, srv.id(), addrs);
  (void)(*h)->Close();
  return st;
}

std::vector<uint8_t> longHeader(uint32_t version, size_t size) {
  std::vector<uint8_t> p(size);
  randomFill(p.data(), p.size());
  // The top two bits mark a long header; in version 1 the zero bits after them make it an Initial.
  p[0] = 0xc0;
  // The version goes out with its high byte first: 0x1a2a3a4a becomes 1a 2a 3a 4a.
  p[1] = static_cast<uint8_t>(version >> 24);
  p[2] = static_cast<uint8_t>(version >> 16);
  p[3] = static_cast<uint8_t>(version >> 8);
  p[4] = static_cast<uint8_t>(version);
  // Destination ID in bytes 6 to 13, the source ID's length in byte 14, its 8 bytes after that,
  // then random filling. `size` must therefore be at least 15.
  p[5] = 8;   // dcid length
  p[14] = 8;  // scid length
  return p;
}

std::vector<uint8_t> shortHeader(size_t size) {
  std::vector<uint8_t> p(size);
  randomFill(p.data(), p.size());
  // Top bit clear for a short header, the next one set as QUIC demands. The connection ID that
  // follows is random, so it matches no connection.
  p[0] = 0x40;
  return p;
}

TEST(QuicTransport, GarbageDatagramsKeepNoStateAndGetOnlyTheirStandardAnswers) {
  Server srv(quic::Options{});
  enum class Reply { None, VersionNegotiation, StatelessReset };
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    Reply reply;
  };
  const Case cases[] = {
      {"one byte", {0x40}, Reply::None},
      {"short header of no connection", shortHeader(100), Reply::StatelessReset},
      {"short header too small to answer", shortHeader(21), Reply::None},
      {"v1 long header of random bytes", longHeader(NGTCP2_PROTO_VER_V1, 1200), Reply::None},
      {"v1 Initial below the minimum size", longHeader(NGTCP2_PROTO_VER_V1, 400), Reply::None},
      {"unknown version", longHeader(0x1a2a3a4a, 1200), Reply::VersionNegotiation},
      {"unknown version, too small to answer", longHeader(0x1a2a3a4a, 200), Reply::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new socket for each case, so a late answer cannot be taken for the next one's.
    UdpSocket s(srv.port);
    s.send(c.datagram.data(), c.datagram.size());
    // An expected reply may take up to 5 s. Silence can only be shown by waiting, so those cases
    // cost 300 ms each.
    auto reply = s.recv(c.reply != Reply::None ? 5000ms : 300ms);
    ASSERT_EQ(reply.has_value(), c.reply != Reply::None);
    if (c.reply == Reply::VersionNegotiation) {
      ASSERT_GE(reply->size(), 5u);
      // A version negotiation packet has 0 in its version field, bytes 1 to 4.
      EXPECT_EQ((*reply)[1] | (*reply)[2] | (*reply)[3] | (*reply)[4], 0) << "not a version negotiation";
    }
    if (c.reply == Reply::StatelessReset) {
      EXPECT_LT(reply->size(), c.datagram.size()) << "a reset must be smaller than what it answers";
      EXPECT_EQ((*reply)[0] & 0xc0, 0x40) << "a reset looks like a short header";
    }
    auto st = srv.stats();
    // Also holds for the cases that were answered: neither answer may leave state behind.
    EXPECT_EQ(st.connections, 0u);
    EXPECT_EQ(st.pendingHandshakes, 0u);
  }
  auto dialled = realDial(srv);
  EXPECT_TRUE(dialled) << dialled.error().Text();
}

// The reset token for a connection ID comes from the host key: a device that
// restarted answers the packets of its old connections with the tokens it gave
// out before, so their peers drop them at once instead of after the idle time-out.
TEST(QuicTransport, StatelessResetTokensOutliveARestartAndDifferPerKey) {
  auto key = *KeyPair::Generate();
  // The same packet goes to all three servers, so the connection ID is the same and only the key
  // can change the token.
  const auto packet = shortHeader(100);
  auto tokenFrom = [&](Server& srv) {
    UdpSocket s(srv.port);
    s.send(packet.data(), packet.size());
    auto reply = s.recv(5000ms);
    EXPECT_TRUE(reply);
    if (!reply || reply->size() < NGTCP2_STATELESS_RESET_TOKENLEN) return std::vector<uint8_t>{};
    // The token is the tail of a reset. The bytes before it are random filling and differ each
    // time, so only the tail is compared.
    return std::vector<uint8_t>(reply->end() - NGTCP2_STATELESS_RESET_TOKENLEN, reply->end());
  };
  std::vector<uint8_t> before, after, other;
  {
    // Each server is gone at the end of its block, which plays the restart; the second one shares
    // only the key with the first.
    Server srv(quic::Options{}, key);
    before = tokenFrom(srv);
  }
  {
    Server srv(quic::Options{}, key);
    after = tokenFrom(srv);
  }
  {
    Server srv(quic::Options{});
    other = tokenFrom(srv);
  }
  // A missing reply gives an empty token, and two empty ones would compare equal.
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before, after);
  EXPECT_NE(before, other);
}

TEST(QuicTransport, InitialFloodFromManyPortsStaysBoundedAndARealClientGetsThrough) {
  quic::Options o;
  // Up to 8 open handshakes are taken directly, beyond that strangers get a Retry, and 16 is the
  // hard limit.
  o.retryAbove = 8;
  o.maxPendingHandshakes = 16;
  o.handshakeTimeout = 2000ms;
  Server srv(o);
  // each stranger sends its first Initial and nothing more, each from a port of its own
  constexpr int kFlood = 200;
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(std::make_unique<RawClient>(srv.port, srv.id(), nullptr));
    ASSERT_TRUE(flood.back()->flush());
  }
  // Each Initial ends either as a Retry or as a pending handshake, so the sum reaches 200 once the
  // server has dealt with them all.
  ASSERT_TRUE(testutil::WaitFor([&] { return srv.stats().retriesSent + srv.stats().pendingHandshakes >= kFlood; }));
  auto st = srv.stats();
  EXPECT_LE(st.pendingHandshakes, o.maxPendingHandshakes);
  EXPECT_LE(st.connections, o.maxPendingHandshakes);
  // At least 200 - 8 = 192 must have been sent a Retry.
  EXPECT_GE(st.retriesSent, static_cast<uint64_t>(kFlood) - o.retryAbove);
  // while the half-open ones stand, a real client answers the Retry and connects
  auto dialled = realDial(srv);
  EXPECT_TRUE(dialled) << dialled.error().Text();
  // and the flood's state goes once its handshakes time out
  flood.clear();
  // Destroying the clients tells the server nothing, so the count falls only through its own 2 s
  // handshake time-out.
  EXPECT_TRUE(testutil::WaitFor([&] { return srv.stats().pendingHandshakes == 0; }, 20s));
  EXPECT_TRUE(testutil::WaitFor([&] { return srv.stats().connections <= 1; }, 20s));
}

TEST(QuicTransport, TlsClientsBreakingTheRulesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(gnutls_session_t)> tweak;
    bool connects;
  };
  const Case cases[] = {
      {"by the rules", nullptr, true},
      {"wrong ALPN",
       [](gnutls_session_t s) {
         // ALPN names carry a length and no terminator, hence the 2.
         gnutls_datum_t h3{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
         gnutls_alpn_set_protocols(s, &h3, 1, 0);
       },
       false},
      {"no client certificate",
       [](gnutls_session_t s) {
         // GnuTLS keeps only a pointer to the credentials, so they must outlive the session; one
         // static set serves the whole run.
         static gnutls_certificate_credentials_t empty = [] {
           gnutls_certificate_credentials_t c;
           gnutls_certificate_allocate_credentials(&c);
           return c;
         }();
         gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, empty);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server srv(quic::Options{});
    RawClient client(srv.port, srv.id(), c.tweak);
    // The result is not checked: in TLS 1.3 a client can finish before the server has judged its
    // certificate, so only the server's counters decide.
    client.handshake(10s);
    if (c.connects) {
      EXPECT_TRUE(testutil::WaitFor([&] { return srv.accepted == 1; }));
    } else {
      EXPECT_TRUE(testutil::WaitFor([&] { return srv.stats().handshakesFailed >= 1; }));
      // Checked after the failure was counted, so a handshake still under way cannot pass for a
      // refused one.
      EXPECT_EQ(srv.accepted, 0);
    }
  }
}

}  // namespace
}  // namespace velkaris::libp2p
