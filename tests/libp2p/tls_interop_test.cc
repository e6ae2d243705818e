// Our TLS handshake against a foreign QUIC stack: js-libp2p's QUIC transport
// (quinn with rust's libp2p TLS inside), each side dialling. Only the handshake
// runs here; the streams above it belong to the transport's own tests. Runs
// inside a private network namespace.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "../interop/js_peer.h"
#include "testutil/testutil.h"
#include "tls_quic_peer.h"

namespace velkaris::libp2p::tls {
namespace {

using namespace std::chrono_literals;
using interop::JsPeer;
using interop::Json;

// Sixty-four hex digits, so 32 bytes of seed, passed to the script as --seed.
constexpr char kJsSeed[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// ngtcp2 counts time in nanoseconds. The steady clock cannot jump back, and each `now` given to
// the peer comes from here, so its Expiry can be compared with it.
ngtcp2_tstamp timestamp() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One UDP socket on loopback and the QUIC handshake on it, moved by a thread of
// its own: as a client towards `remote`, or as a server for the first client.
class UdpEnd {
 public:
  // Keeps the pointer without copying, so the identity must outlive this object. The fixture's
  // `id` does, since each `UdpEnd` is local to a test body.
  explicit UdpEnd(const Identity* id) : id(id) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    local = Loopback(0);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t len = sizeof local;
    // Port 0 lets the kernel choose, so the real port is read back into `local` for Port() and for
    // the QUIC path.
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  }
  ~UdpEnd() {
    // The thread must be joined before the descriptor is closed, or run() could poll a closed one;
    // destroying a joinable std::thread would also end the process.
    Stop();
    close(fd);
  }
  uint16_t Port() const { return ntohs(local.sin_port); }

  void Dial(uint16_t port, PeerId expected) {
    remote = Loopback(port);
    // `peer` and `remote` are set before the thread starts, so run() finds them ready without a
    // lock.
    peer = QuicPeer::Client(id, std::move(expected), std::nullopt, local, remote, timestamp());
    ASSERT_TRUE(peer);
    start();
  }
  // Leaves `peer` null; run() builds it from the first datagram that Accept takes.
  void Listen() { start(); }
  void Stop() {
    stop = true;
    // A second call, such as the destructor's after a test's own Stop, finds nothing joinable and
    // returns.
    if (loop.joinable()) loop.join();
  }
  bool Done() const { return done; }
  // Only after Stop.
  QuicPeer* Peer() const { return peer.get(); }

 private:
  void start() {
    loop = std::thread([this] { run(); });
  }
  void run() {
    uint8_t buf[65536];
    while (!stop) {
      pollfd pfd{fd, POLLIN, 0};
      // Wakes after at most 5 ms even without input, so timers, the stop flag and a client's first
      // packet don't wait for a datagram.
      poll(&pfd, 1, 5);
      ngtcp2_tstamp now = timestamp();
      for (;;) {
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n <= 0) break;
        ByteView pkt(buf, static_cast<size_t>(n));
        if (!peer) {
          // Accept reads only the header, so the same packet still goes to Incoming below. If it
          // returns null, the next datagram is tried.
          peer = QuicPeer::Accept(id, pkt, local, from, now);
          remote = from;
        }
        if (peer) peer->Incoming(pkt, now);
      }
      if (!peer) continue;
      // Timers run before Outgoing, so a retransmission they call for leaves in this same pass.
      if (now >= peer->Expiry()) peer->HandleExpiry(now);
      for (const auto& p : peer->Outgoing(now)) {
        sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
      }
      // Set only after sending, so a refusal's CONNECTION_CLOSE has been handed to the socket
      // before a test sees Done. It stays true, and the loop goes on answering until Stop.
      if (peer->Done()) done = true;
    }
  }

  const Identity* id;
  int fd = -1;
  sockaddr_in local{}, remote{};
  std::unique_ptr<QuicPeer> peer;
  std::atomic<bool> stop{false}, done{false};
  std::thread loop;
};

uint16_t quicPort(const JsPeer& js) {
  for (const auto& a : js.Addrs()) {
    std::string text = a.ToString();
    auto at = text.find("/udp/");
    if (at != std::string::npos && text.find("/quic-v1") != std::string::npos) {
      return static_cast<uint16_t>(std::stoi(text.substr(at + 5)));
    }
  }
  return 0;
}

class TlsInterop : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the tests can use `js`, `port` and
  // `id` unchecked.
  void SetUp() override {
    auto started = JsPeer::StartScript("tls_quic_peer.mjs", {"--seed", kJsSeed});
    ASSERT_TRUE(started) << started.error().Text();
    js = std::move(*started);
    port = quicPort(*js);
    ASSERT_NE(port, 0);
    auto made = MakeIdentity(host);
    ASSERT_TRUE(made);
    id = *made;
  }
  // `direction` is as js sees it: "inbound" when we dialled.
  bool jsSawUs(const char* direction) {
    return js
        ->WaitEvent(
            [&](const Json& e) {
              return e.value("event", "") == "connection:open" && e.value("peerId", "") == id.Peer().ToString() &&
                     e.value("direction", "") == direction;
            },
            20s)
        .has_value();
  }

  KeyPair host = *KeyPair::FromSeed(Bytes(32, 7));
  Identity id;
  std::unique_ptr<JsPeer> js;
  uint16_t port = 0;
};

TEST_F(TlsInterop, WeDialJs) {
  UdpEnd end(&id);
  end.Dial(port, js->Id());
  ASSERT_TRUE(testutil::WaitFor([&] { return end.Done(); }, 20s));
  // js counts the connection once its side is through too; keep answering
  bool seen = jsSawUs("inbound");
  // The join makes the thread's last writes to the peer visible here and ends its use of it.
  end.Stop();
  QuicPeer* p = end.Peer();
  ASSERT_TRUE(p->Completed()) << ngtcp2_strerror(p->ReadError()) << " " << p->Ours()->VerifyFailure();
  EXPECT_EQ(p->Ours()->VerifiedPeer(), js->Id());
  EXPECT_TRUE(seen) << js->Log();
}

TEST_F(TlsInterop, WeRefuseJsWhenWeDialledAnother) {
  UdpEnd end(&id);
  PeerId other = PeerId::FromPublicKey(KeyPair::FromSeed(Bytes(32, 8))->Public());
  end.Dial(port, other);
  ASSERT_TRUE(testutil::WaitFor([&] { return end.Done(); }, 20s));
  end.Stop();
  QuicPeer* p = end.Peer();
  EXPECT_FALSE(p->Completed());
  // Done is also true for a refusal, so the test checks the error, and then the text below to tell
  // a wrong peer id from other TLS failures.
  EXPECT_EQ(p->ReadError(), NGTCP2_ERR_CRYPTO);
  EXPECT_NE(p->Ours()->VerifyFailure().find("not the dialled"), std::string::npos) << p->Ours()->VerifyFailure();
}

TEST_F(TlsInterop, JsDialsUs) {
  UdpEnd end(&id);
  end.Listen();
  // The /p2p/ part tells js which peer id to expect from us.
  std::string addr = "/ip4/127.0.0.1/udp/" + std::to_string(end.Port()) + "/quic-v1/p2p/" + id.Peer().ToString();
  auto answer = js->Command("dial", {{"addr", addr}}, 30s);
  ASSERT_TRUE(answer) << answer.error().Text() << "\n" << js->Log();
  EXPECT_EQ((*answer).value("remotePeer", ""), id.Peer().ToString());
  // A TLS 1.3 client finishes before the server has read its last message, so js may answer the
  // command before our side is done.
  ASSERT_TRUE(testutil::WaitFor([&] { return end.Done(); }, 20s));
  end.Stop();
  QuicPeer* p = end.Peer();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Completed()) << ngtcp2_strerror(p->ReadError()) << " " << p->Ours()->VerifyFailure();
  EXPECT_EQ(p->Ours()->VerifiedPeer(), js->Id());
  // Looks the peer up again from the bare GnuTLS handle, which must agree with the Session.
  EXPECT_EQ(VerifiedPeer(p->Ours()->Native()), js->Id());
}

}  // namespace
}  // namespace velkaris::libp2p::tls
