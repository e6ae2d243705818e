// The WebSocket dialer: URLs, proxies named by the environment, the opening
// handshake's time limit, and certificate checks of wss://.
#include <gtest/gtest.h>
#include <poll.h>

#include <cstdlib>

#include "discovery/ws_client.h"
#include "signal/ws_server.h"
#include "signaling_fixtures.h"
#include "testutil/scoped_env.h"
#include "testutil/testutil.h"

namespace velkaris {
namespace {

using namespace std::chrono_literals;
using testutil::WaitFor;

// Each accepted URL is compared field by field, while a rejected one only has to yield no value.
// Rows with ok set to false stop there, so their remaining members are value-initialised: host and
// target are null pointers.
TEST(ParseWsURL, SplitsSchemeHostPortAndTarget) {
  struct Case {
    const char* name;
    const char* url;
    bool ok;
    bool tls;
    const char* host;
    uint16_t port;
    const char* target;
  };
  // The accepted rows also pin down normalisation: the fragment is dropped but the query stays in
  // the target, IPv6 brackets are stripped from the host, the scheme may be upper case, and a
  // missing path becomes "/". 65536 is one more than a 16-bit port can hold.
  const Case cases[] = {
      {"default wss port", "wss://signal.example/ws", true, true, "signal.example", 443, "/ws"},
      {"explicit port, query kept", "ws://10.0.0.1:8080/ws?x=1#frag", true, false, "10.0.0.1", 8080, "/ws?x=1"},
      {"ipv6", "ws://[::1]:9/ws", true, false, "::1", 9, "/ws"},
      {"no path", "WS://host", true, false, "host", 80, "/"},
      {"http scheme", "https://host/ws", false},
      {"no host", "ws:///ws", false},
      {"port zero", "ws://host:0/ws", false},
      {"port too big", "ws://host:65536/ws", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = discovery::ParseWsURL(c.url);
    ASSERT_EQ(u.has_value(), c.ok);
    // Must come before the comparisons below, because a rejected URL has no value to dereference
    // and its row has null strings.
    if (!c.ok) continue;
    EXPECT_EQ(u->tls, c.tls);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
  }
}

// The result has two layers: the outer one says whether the settings could be used at all, the
// inner optional whether a proxy applies. An empty inner value means dial directly.
TEST(ProxyFromEnvironment, FollowsTheUsualVariables) {
  struct Case {
    const char* name;
    const char* url;
    const char* httpsProxy;
    const char* httpProxy;
    const char* noProxy;
    const char* wantHost;  // nullptr: direct
    uint16_t wantPort;
    const char* wantAuth;
  };
  // In the basic auth row "us%40r:pw" is percent-decoded to "us@r:pw" before base64 gives
  // dXNAcjpwdw==, and the absent port becomes 80. "bads.example" ends in "s.example" but not at a
  // dot, so it is still proxied. The entry "s.example:444" does not exempt a wss URL whose port
  // defaults to 443.
  const Case cases[] = {
      {"wss uses https_proxy", "wss://s.example/ws", "http://p.example:3128", "http://other:1", "", "p.example", 3128, ""},
      {"ws uses http_proxy", "ws://s.example/ws", "http://other:1", "p.example:8080", "", "p.example", 8080, ""},
      {"no proxy set", "wss://s.example/ws", "", "", "", nullptr},
      {"user becomes basic auth", "wss://s.example/ws", "http://us%40r:pw@p.example", "", "", "p.example", 80,
       "Basic dXNAcjpwdw=="},
      {"no_proxy exact", "wss://s.example/ws", "http://p:1", "", "a.example, s.example", nullptr},
      {"no_proxy domain covers subdomains", "wss://x.s.example/ws", "http://p:1", "", "s.example", nullptr},
      {"no_proxy dot form", "wss://x.s.example/ws", "http://p:1", "", ".s.example", nullptr},
      {"no_proxy is not a suffix match of names", "wss://bads.example/ws", "http://p:1", "", "s.example", "p", 1, ""},
      {"no_proxy star", "wss://s.example/ws", "http://p:1", "", "*", nullptr},
      {"no_proxy other port", "wss://s.example/ws", "http://p:1", "", "s.example:444", "p", 1, ""},
      {"no_proxy cidr", "ws://10.1.2.3:9/ws", "", "http://p:1", "10.0.0.0/8", nullptr},
      {"loopback never proxied", "ws://127.0.0.1:9/ws", "", "http://p:1", "", nullptr},
      {"localhost never proxied", "wss://localhost/ws", "http://p:1", "", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both spellings of each variable are set, so that proxy settings on the machine running the
    // tests cannot decide a row. The guards live for one iteration.
    testutil::ScopedEnv a("https_proxy", c.httpsProxy), b("http_proxy", c.httpProxy), n("no_proxy", c.noProxy);
    testutil::ScopedEnv A("HTTPS_PROXY", ""), B("HTTP_PROXY", ""), N("NO_PROXY", "");
    auto p = discovery::ProxyFromEnvironment(*discovery::ParseWsURL(c.url));
    ASSERT_TRUE(p);
    if (c.wantHost == nullptr) {
      EXPECT_FALSE(p->has_value());
      continue;
    }
    ASSERT_TRUE(p->has_value());
    EXPECT_EQ((*p)->host, c.wantHost);
    EXPECT_EQ((*p)->port, c.wantPort);
    EXPECT_EQ((*p)->authorization, c.wantAuth);
  }
  // An unsupported proxy scheme has to fail the outer result. Falling back to a direct connection
  // would silently bypass the configured proxy.
  testutil::ScopedEnv a("https_proxy", "socks5://p:1080");
  EXPECT_FALSE(discovery::ProxyFromEnvironment(*discovery::ParseWsURL("wss://s.example/ws")));
}

// A server that echoes every frame back.
std::unique_ptr<signal::WsServer> echoServer(signal::WsServerOptions o = {}) {
  // Port 0 lets the kernel pick a free port, so callers must ask Port() for the real one. This
  // replaces any listen address the caller passed.
  o.listen = "127.0.0.1:0";
  // The handler has to exist before the server it replies through, so it reads the server's
  // address from this shared slot. A message handled while the slot is still null gets no echo.
  // The slot holds a plain pointer and owns nothing, so there is no ownership cycle.
  auto self = std::make_shared<std::atomic<signal::WsServer*>>(nullptr);
  signal::WsHandlers h;
  h.message = [self](signal::ConnID id, std::string m) {
    if (auto* s = self->load()) s->Send(id, std::move(m));
  };
  auto s = signal::WsServer::Listen(o, std::move(h));
  if (!s) {
    // ADD_FAILURE is used because the ASSERT macros only work in functions that return void.
    ADD_FAILURE() << s.error().Text();
    return nullptr;
  }
  // Filled before the caller learns the port. Moving the unique_ptr out afterwards leaves the
  // server at the same address, so the stored pointer stays valid.
  self->store(s->get());
  return std::move(*s);
}

TEST(DialWebSocket, GoesThroughTheProxyTunnel) {
  auto target = echoServer();
  std::mutex mu;
  std::string seen;
  testutil::RawServer proxy([&](int fd) {
    std::string head = testutil::ReadHead(fd);
    {
      std::lock_guard l(mu);
      seen = head;
    }
    // The tunnel leads to the echo server whatever host CONNECT names, so signal.test never has to
    // resolve here.
    int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(target->Port());
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return;
    }
    testutil::WriteAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    pollfd fds[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
    char buf[4096];
    // Relays one chunk per pass. If both sides are readable, the client's goes first and the next
    // poll reports the other again. Five idle seconds end the tunnel, so the proxy's destructor
    // can join this worker.
    while (::poll(fds, 2, 5000) > 0) {
      int from = (fds[0].revents & (POLLIN | POLLHUP)) ? 0 : 1;
      ssize_t n = ::read(fds[from].fd, buf, sizeof buf);
      if (n <= 0) break;
      testutil::WriteAll(fds[1 - from].fd, std::string_view(buf, static_cast<size_t>(n)));
    }
    ::close(up);
    ::close(fd);
  });
  testutil::ScopedEnv p("http_proxy", "http://user:pw@127.0.0.1:" + std::to_string(proxy.port));
  testutil::ScopedEnv n("no_proxy", "");
  const std::string hostPort = "signal.test:" + std::to_string(target->Port());
  auto c = discovery::DialWebSocket(base::Context::Background(), "ws://" + hostPort + "/ws");
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE((*c)->WriteText("through"));
  auto back = (*c)->ReadText();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "through");
  std::lock_guard l(mu);
  EXPECT_TRUE(seen.starts_with("CONNECT " + hostPort + " HTTP/1.1\r\n")) << seen;
  EXPECT_NE(seen.find("Proxy-Authorization: Basic dXNlcjpwdw=="), std::string::npos) << seen;
}

TEST(DialWebSocket, OpeningHandshakeIsBounded) {
  // accepts, reads the upgrade request and never answers
  testutil::RawServer silent([](int fd) {
    testutil::ReadHead(fd);
    char c;
    // Holds the connection open without answering until the client gives up, so the dial can end
    // only by its own limit or by cancellation.
    while (::read(fd, &c, 1) > 0) {
    }
    ::close(fd);
  });
  const std::string url = "ws://127.0.0.1:" + std::to_string(silent.port) + "/ws";
  auto c = discovery::DialWebSocket(base::Context::Background(), url, {.handshakeTimeout = 300ms});
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(base::Kind::DeadlineExceeded)) << c.error().Text();

  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread cancel([&] {
    // The count includes the first dial, so 2 means the second connection has been accepted and
    // the cancellation lands during its handshake.
    testutil::WaitFor([&] { return silent.accepted.load() == 2; });
    ctx.Cancel();
  });
  auto d = discovery::DialWebSocket(ctx, url);
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a
  // joinable std::thread terminates the process.
  cancel.join();
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(base::Kind::Cancelled)) << d.error().Text();
}

class TlsTest : public ::testing::Test {
 protected:
  // A self-signed certificate for `name` (a DNS name and 127.0.0.1).
  std::pair<std::string, std::string> makeCert(const std::string& name) {
    auto cert = (dir / (name + ".crt")).string(), key = (dir / (name + ".key")).string();
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=" +
                      name + " -addext subjectAltName=DNS:" + name + ",IP:127.0.0.1 -keyout " + key + " -out " + cert +
                      " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return {cert, key};
  }
  testutil::TempDir dir;
};

TEST_F(TlsTest, SelfSignedRefusedUnlessTrusted) {
  auto [cert, key] = makeCert("localhost");
  auto [otherCert, otherKey] = makeCert("other.test");
  signal::WsServerOptions o;
  o.tlsCert = cert;
  o.tlsKey = key;
  auto server = echoServer(o);
  const std::string port = std::to_string(server->Port());
  struct Case {
    const char* name;
    std::string url;
    std::string trust;
    bool ok;
  };
  // A self-signed certificate is its own trust root, so passing the server's certificate as the
  // trust file is enough to accept it.
  const Case cases[] = {
      {"not trusted", "wss://localhost:" + port + "/ws", "", false},
      {"trusted, name matches", "wss://localhost:" + port + "/ws", cert, true},
      {"trusted, address matches", "wss://127.0.0.1:" + port + "/ws", cert, true},
      {"another trusted certificate", "wss://localhost:" + port + "/ws", otherCert, false},
      {"plain ws to a tls server", "ws://localhost:" + port + "/ws", cert, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = discovery::DialWebSocket(base::Context::Background(), c.url,
                                   {.handshakeTimeout = 5s, .extraTrustFile = c.trust});
    ASSERT_EQ(conn.has_value(), c.ok) << (conn ? "" : conn.error().Text());
    if (!c.ok) continue;
    ASSERT_TRUE((*conn)->WriteText("secret"));
    EXPECT_EQ((*conn)->ReadText().value_or(""), "secret");
  }
  // a server certificate whose name is not the one dialled, though trusted
  signal::WsServerOptions wrong;
  wrong.tlsCert = otherCert;
  wrong.tlsKey = otherKey;
  auto other = echoServer(wrong);
  auto conn = discovery::DialWebSocket(base::Context::Background(),
                                 "wss://localhost:" + std::to_string(other->Port()) + "/ws",
                                 {.handshakeTimeout = 5s, .extraTrustFile = otherCert});
  EXPECT_FALSE(conn);
}

TEST(DialWebSocket, WriteToAServerThatStopsReadingTimesOut) {
  // Declared before the server so that it outlives the worker that polls it.
  std::atomic<bool> done{false};
  // accepts the upgrade, then reads nothing more until the test ends
  testutil::RawServer deaf([&](int fd) {
    if (testutil::AcceptUpgrade(fd)) WaitFor([&] { return done.load(); }, 20s);
    ::close(fd);
  });
  auto c = discovery::DialWebSocket(base::Context::Background(), "ws://127.0.0.1:" + std::to_string(deaf.port) + "/ws",
                              {.writeTimeout = 300ms});
  ASSERT_TRUE(c) << c.error().Text();
  std::atomic<bool> readEnded{false};
  std::thread reader([&] {
    while ((*c)->ReadText()) {
    }
    readEnded = true;
  });
  // the socket buffers fill up, then a write stalls
  const std::string chunk(64 * 1024, 'x');
  base::Status s = base::Ok();
  // At most 4000 writes of 64 KiB, 250 MiB in total, far more than the socket buffers are expected
  // to absorb. The loop stops at the first failed write.
  for (int i = 0; i < 4000 && s; ++i) s = (*c)->WriteText(chunk);
  ASSERT_FALSE(s) << "every write went through";
  EXPECT_TRUE(s.error().Is(base::Kind::DeadlineExceeded)) << s.error().Text();
  // the connection is gone for good: the reader ends and later writes fail at once
  EXPECT_TRUE(WaitFor([&] { return readEnded.load(); }));
  EXPECT_FALSE((*c)->WriteText("late"));
  // Lets the server's worker close its socket now instead of waiting out its 20 seconds, which the
  // server's destructor would have to sit through.
  done = true;
  (*c)->Close();
  reader.join();
}

TEST(WsServer, RefusesOtherPathsAndOversizedMessages) {
  signal::WsServerOptions o;
  // Tested on both sides of the limit: 1024 bytes are echoed, 1025 end the connection.
  o.maxMessage = 1024;
  auto server = echoServer(o);
  const std::string base = "ws://127.0.0.1:" + std::to_string(server->Port());
  EXPECT_FALSE(discovery::DialWebSocket(base::Context::Background(), base + "/other"));
  auto c = discovery::DialWebSocket(base::Context::Background(), base + "/ws");
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->WriteText(std::string(1024, 'a')));
  EXPECT_EQ((*c)->ReadText().value_or("").size(), 1024u);
  (void)(*c)->WriteText(std::string(1025, 'a'));
  // The oversized write may succeed locally before the server has seen it, so its result is
  // ignored and the refusal shows in this read.
  EXPECT_FALSE((*c)->ReadText());  // the server hung up
}

}  // namespace
}  // namespace velkaris
