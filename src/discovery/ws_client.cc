// The WebSocket client on Boost.Beast. Each connection runs its own io_context on
// one thread; the blocking calls post their operation there and wait for it, so
// the stream is only ever touched from that thread.
#include "discovery/ws_client.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "base/log.h"

namespace velkaris::discovery {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative values other than EOF, which bytes above
  // 127 become where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

base::Result<uint16_t> parsePort(std::string_view s) {
  // Five characters at most, so v can't pass 99999 or overflow before the range check below. Only
  // digits are taken, which rules out signs and spaces.
  if (s.empty() || s.size() > 5) return base::Fail("invalid port " + base::Quote(s));
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return base::Fail("invalid port " + base::Quote(s));
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 65535) return base::Fail("invalid port " + base::Quote(s));
  return static_cast<uint16_t>(v);
}

// "host", "host:port", "[v6]" or "[v6]:port".
base::Status splitHostPort(std::string_view authority, std::string& host,
                           std::optional<uint16_t>& port) {
  // Without a port in the text, port stays empty and the caller picks its own default.
  // "[::1]:8080" gives host "::1", without the brackets, and port 8080; "host:" fails because
  // parsePort refuses an empty text.
  port.reset();
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return base::Fail("missing ']' in host");
    host = std::string(authority.substr(1, close - 1));
    auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return base::Fail("invalid host " + base::Quote(authority));
      auto p = parsePort(rest.substr(1));
      if (!p) return base::Fail(p.error());
      port = *p;
    }
  } else {
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      // More than one colon outside brackets would make the port ambiguous, so a bare "::1" is
      // refused and has to be written "[::1]".
      if (authority.find(':') != colon) return base::Fail("invalid host " + base::Quote(authority));
      auto p = parsePort(authority.substr(colon + 1));
      if (!p) return base::Fail(p.error());
      port = *p;
      authority = authority.substr(0, colon);
    }
    host = std::string(authority);
  }
  if (host.empty()) return base::Fail("missing host");
  return base::Ok();
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' not followed by two hex digits is kept as it is, so decoding can't fail: "a%40b" gives
    // "a@b" and "50%" stays "50%".
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string base64(std::string_view s) {
  // EVP_EncodeBlock writes four characters for every three input bytes begun, plus a terminating
  // NUL, hence the extra byte. Five input bytes need 4 * 2 + 1 = 9; the call returns 8, and the
  // resize drops the NUL.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

const char* envFirst(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const char* v = std::getenv(n);
    // An empty variable counts as unset and the next name is tried, so the order of the names is
    // their precedence.
    if (v != nullptr && *v != '\0') return v;
  }
  return nullptr;
}

bool isLoopbackHost(const std::string& host) {
  if (lower(host) == "localhost") return true;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  return !ec && ip.is_loopback();
}

bool inCidr(const asio::ip::address& ip, std::string_view cidr) {
  auto slash = cidr.find('/');
  boost::system::error_code ec;
  auto net = asio::ip::make_address(std::string(cidr.substr(0, slash)), ec);
  // An IPv4 address never matches an IPv6 network or the reverse, so the byte arrays below have
  // the same length.
  if (ec || net.is_v4() != ip.is_v4()) return false;
  int bits = std::atoi(std::string(cidr.substr(slash + 1)).c_str());
  std::vector<uint8_t> a, b;
  if (ip.is_v4()) {
    auto x = ip.to_v4().to_bytes(), y = net.to_v4().to_bytes();
    a.assign(x.begin(), x.end());
    b.assign(y.begin(), y.end());
  } else {
    auto x = ip.to_v6().to_bytes(), y = net.to_v6().to_bytes();
    a.assign(x.begin(), x.end());
    b.assign(y.begin(), y.end());
  }
  if (bits < 0 || bits > static_cast<int>(a.size() * 8)) return false;
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((a[static_cast<size_t>(i / 8)] & mask) != (b[static_cast<size_t>(i / 8)] & mask)) return false;
  }
  return true;
}

bool noProxyMatches(const WsURL& url, std::string_view list) {
  std::string host = lower(url.host);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  bool isIP = !ec;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string entry = lower(trim(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    // After the last entry start is set past the end of the list, which is what ends the loop.
    start = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (isIP && inCidr(ip, entry)) return true;
      continue;
    }
    std::string eHost;
    std::optional<uint16_t> ePort;
    if (!splitHostPort(entry, eHost, ePort)) continue;
    if (ePort && *ePort != url.port) continue;
    if (isIP) {
      // Addresses are compared as values, so different spellings of one IPv6 address match. An IP
      // host never goes on to the name suffix rules below.
      auto eip = asio::ip::make_address(eHost, ec);
      if (!ec && eip == ip) return true;
      continue;
    }
    // "*.example.com" is reduced to ".example.com", which matches subdomains only. Plain
    // "example.com" matches itself and its subdomains but not "badexample.com", because the dot is
    // part of the suffix.
    if (eHost.starts_with("*.")) eHost = eHost.substr(1);
    if (eHost.starts_with('.')) {
      if (host.ends_with(eHost)) return true;
    } else if (host == eHost || host.ends_with("." + eHost)) {
      return true;
    }
  }
  return false;
}

base::Error fromBeast(const beast::error_code& ec) {
  auto e = base::Error::New(ec.message());
  // The ways a connection can end, from this side or the other, share the kind Closed, so callers
  // can tell them from other errors without knowing Beast's codes.
  if (ec == asio::error::operation_aborted || ec == websocket::error::closed ||
      ec == beast::http::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
    return e.WithKind(base::Kind::Closed);
  return e;
}

// Makes co_await return the error code as the first tuple element instead of throwing, so that
// handshake can name the step that failed.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// One connection: plain or TLS underneath the WebSocket layer.
template <bool Tls>
class BeastConn final : public WsConn {
  using Next = std::conditional_t<Tls, ssl::stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  BeastConn(WsURL url, const WsDialOptions& options)
      : url(std::move(url)),
        options(options),
        sslCtx(ssl::context::tls_client),
        ws(makeWs()),
        work(asio::make_work_guard(ioc)) {
    // Started only in the body, when every member the io thread uses exists. The work guard keeps
    // run() from returning while no operation is pending.
    thread = std::thread([this] { ioc.run(); });
  }

  ~BeastConn() override {
    // The order matters: Close is posted while the guard still keeps the thread running; dropping
    // the guard then lets run() return once the pending handlers are done, and join waits for
    // that. Members are destroyed only after the thread has ended.
    Close();
    work.reset();
    thread.join();
  }

  // Runs the whole opening handshake, bounded by the time limit and ctx.
  base::Status Dial(const base::Context& ctx, const std::optional<ProxyTarget>& proxy) {
    if (Tls) {
      if (auto s = setupTls(); !s) return s;
    }
    std::promise<base::Status> done;
    auto fut = done.get_future();
    auto deadline = std::chrono::steady_clock::now() + options.handshakeTimeout;
    auto timer = std::make_shared<asio::steady_timer>(ioc, deadline);
    auto resolver = std::make_shared<tcp::resolver>(ioc);
    // Both flags live on the io thread; a late timer or cancellation must not
    // close a connection that has already been handed out.
    auto finished = std::make_shared<bool>(false);
    auto timedOut = std::make_shared<bool>(false);
    // Cancelling the resolver ends a name lookup and closing the socket ends a connect, read or
    // write, so whichever step handshake is waiting in fails and it returns. Runs on the io
    // thread, which is why the ctx callback posts it instead of calling it.
    auto abort = [this, resolver, finished] {
      if (*finished) return;
      resolver->cancel();
      beast::error_code ec;
      beast::get_lowest_layer(ws).socket().close(ec);
    };
    timer->async_wait([timedOut, finished, abort](const beast::error_code& ec) {
      if (ec || *finished) return;
      *timedOut = true;
      abort();
    });
    auto cancelHandle = ctx.OnDone([this, abort] { asio::post(ioc, abort); });
    auto run = [this, proxy, resolver, &done, timer, finished]() -> asio::awaitable<void> {
      base::Status s = co_await handshake(proxy, *resolver);
      *finished = true;
      timer->cancel();
      done.set_value(std::move(s));
    };
    asio::co_spawn(ioc, run, asio::detached);
    // Blocks the caller until the coroutine has finished, which is also what keeps done, captured
    // by reference, alive long enough.
    base::Status s = fut.get();
    cancelHandle.reset();
    if (!s) {
      // An aborted handshake reports only a closed socket or a cancelled operation, so the real
      // cause is put in its place: ctx first, then the time limit.
      if (ctx.Done()) return base::Fail(ctx.Err());
      if (*timedOut)
        return base::Fail(base::Error::New("opening handshake timed out", base::Kind::DeadlineExceeded));
    }
    return s;
  }

  base::Result<std::string> ReadText() override {
    std::promise<base::Result<std::string>> done;
    auto fut = done.get_future();
    asio::post(ioc, [this, &done] {
      // The buffer is shared by all reads and Beast allows one read at a time, so only one thread
      // may call ReadText. It can run alongside a WriteText.
      buffer.clear();
      ws.async_read(buffer, [this, &done](const beast::error_code& ec, size_t) {
        if (ec) {
          done.set_value(base::Fail(fromBeast(ec)));
          return;
        }
        done.set_value(beast::buffers_to_string(buffer.data()));
      });
    });
    return fut.get();
  }

  base::Status WriteText(std::string_view text) override {
    std::promise<base::Status> done;
    auto fut = done.get_future();
    std::string copy(text);
    asio::post(ioc, [this, &done, &copy] {
      // Checked on the io thread, so a write posted after Close fails here without touching the
      // stream. Callers must not overlap writes, since Beast allows one at a time; SignalingClient
      // ensures this with its mutex.
      if (closing) {
        done.set_value(base::Fail(base::Error::New("connection closed", base::Kind::Closed)));
        return;
      }
      // The timer closes the socket under a write that does not move; the
      // reader then fails too, so the owner drops the connection.
      auto timedOut = std::make_shared<bool>(false);
      auto finished = std::make_shared<bool>(false);
      auto timer = std::make_shared<asio::steady_timer>(ioc, options.writeTimeout);
      timer->async_wait([this, timedOut, finished](const beast::error_code& ec) {
        if (ec || *finished) return;
        *timedOut = true;
        closing = true;
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
      });
      ws.text(true);
      ws.async_write(asio::buffer(copy), [&done, timer, timedOut, finished](const beast::error_code& ec, size_t) {
        *finished = true;
        timer->cancel();
        // Looks at timedOut first because the closed socket makes the write end with an error of
        // its own, which would hide the timeout.
        if (*timedOut) done.set_value(base::Fail(base::Error::New("write timed out", base::Kind::DeadlineExceeded)));
        else if (ec) done.set_value(base::Fail(fromBeast(ec)));
        else done.set_value(base::Ok());
      });
    });
    return fut.get();
  }

  void Close() override {
    // Only posts the work and returns at once, so any thread may call it, even while ReadText or
    // WriteText blocks in another. Later calls find closing set and do nothing.
    asio::post(ioc, [this] {
      if (closing) return;
      closing = true;
      // No WebSocket session is open, so there is nobody to send a close frame to and the socket
      // is simply closed.
      if (!ws.is_open()) {
        beast::error_code ec;
        beast::get_lowest_layer(ws).socket().close(ec);
        return;
      }
      // The close handshake is polite but bounded: a silent server gets its
      // socket closed under it.
      auto timer = std::make_shared<asio::steady_timer>(ioc, std::chrono::seconds(2));
      timer->async_wait([this, timer](const beast::error_code& ec) {
        if (ec) return;
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
      });
      ws.async_close(websocket::close_code::normal, [this, timer](const beast::error_code&) {
        // Closing the socket here also ends a read still waiting, so a blocked ReadText returns
        // with an error.
        timer->cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
      });
    });
  }

 private:
  websocket::stream<Next> makeWs() {
    // The plain stream takes no TLS context, so the two forms need different constructor arguments
    // and the choice has to be made at compile time.
    if constexpr (Tls) return websocket::stream<Next>(ioc, sslCtx);
    else return websocket::stream<Next>(ioc);
  }

  base::Status setupTls() {
    if constexpr (Tls) {
      beast::error_code ec;
      // Loading trust roots after ws was built still works, because its SSL object uses the
      // context's certificate store and not a copy. The extra file adds to the system's roots and
      // does not replace them.
      sslCtx.set_default_verify_paths(ec);
      if (ec) return base::Fail(fromBeast(ec).Wrap("load trust store"));
      if (!options.extraTrustFile.empty()) {
        sslCtx.load_verify_file(options.extraTrustFile, ec);
        if (ec) return base::Fail(fromBeast(ec).Wrap("load trust file"));
      }
      sslCtx.set_verify_mode(ssl::verify_peer);
      SSL* h = ws.next_layer().native_handle();
      X509_VERIFY_PARAM* param = SSL_get0_param(h);
      boost::system::error_code ipErr;
      asio::ip::make_address(url.host, ipErr);
      // A literal IP must be checked against the certificate's address entries, not its host
      // names, and gets no server name, as that TLS extension carries DNS names only.
      if (!ipErr) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str()) != 1)
          return base::Fail("set certificate address check");
      } else {
        // "*.example.com" in a certificate is accepted, while a wildcard that covers part of a
        // label, such as "w*.example.com", is not.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), 0) != 1)
          return base::Fail("set certificate host check");
        if (SSL_set_tlsext_host_name(h, url.host.c_str()) != 1) return base::Fail("set server name");
      }
      // The SSL object copied its verify mode from the context when ws was built, before the mode
      // was set there, so it has to be set on the object too.
      SSL_set_verify(h, SSL_VERIFY_PEER, nullptr);
    }
    return base::Ok();
  }

  asio::awaitable<base::Status> handshake(std::optional<ProxyTarget> proxy, tcp::resolver& resolver) {
    // Behind a proxy only the proxy's name is resolved here; the server's name goes out in the
    // CONNECT request and the proxy resolves it.
    const std::string& dialHost = proxy ? proxy->host : url.host;
    uint16_t dialPort = proxy ? proxy->port : url.port;
    auto [rerr, endpoints] = co_await resolver.async_resolve(dialHost, std::to_string(dialPort), tuple);
    if (rerr) co_return base::Fail(fromBeast(rerr).Wrap("resolve " + dialHost));
    auto& lowest = beast::get_lowest_layer(ws);
    auto [cerr, ep] = co_await lowest.async_connect(endpoints, tuple);
    if (cerr) co_return base::Fail(fromBeast(cerr).Wrap("connect"));
    // Sends small frames without waiting to fill a packet. A failure costs only latency and is
    // ignored.
    beast::error_code optErr;
    lowest.socket().set_option(tcp::no_delay(true), optErr);

    // IPv6 hosts are stored without brackets and need them back before a port is added: "::1" with
    // port 8080 becomes "[::1]:8080".
    std::string authority = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    std::string hostPort = authority + ":" + std::to_string(url.port);
    if (proxy) {
      http::request<http::empty_body> req{http::verb::connect, hostPort, 11};
      req.set(http::field::host, hostPort);
      if (!proxy->authorization.empty()) req.set(http::field::proxy_authorization, proxy->authorization);
      auto [werr, wn] = co_await http::async_write(lowest, req, tuple);
      if (werr) co_return base::Fail(fromBeast(werr).Wrap("proxy connect"));
      beast::flat_buffer buf;
      http::response_parser<http::empty_body> parser;
      parser.skip(true);  // a CONNECT answer has no body even when it says so
      auto [herr, hn] = co_await http::async_read_header(lowest, buf, parser, tuple);
      if (herr) co_return base::Fail(fromBeast(herr).Wrap("proxy connect"));
      unsigned status = parser.get().result_int();
      if (status < 200 || status > 299)
        co_return base::Fail(base::Sprintf("proxy connect: proxy answered %u", status));
      // Bytes read past the header sit in buf, where the TLS or WebSocket layer would never see
      // them, so going on would lose the start of the stream.
      if (buf.size() != 0) co_return base::Fail("proxy connect: proxy sent data before the tunnel");
    }
    if constexpr (Tls) {
      // Runs through the tunnel when there is one, so the certificate checked is the server's and
      // not the proxy's.
      auto [terr] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, tuple);
      if (terr) co_return base::Fail(fromBeast(terr).Wrap("tls handshake"));
    }
    // The Host header leaves out a default port: port 443 over TLS gives "example.com", port 8443
    // gives "example.com:8443".
    bool defaultPort = url.port == (Tls ? 443 : 80);
    ws.read_message_max(options.maxMessage);
    websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::client);
    t.handshake_timeout = std::chrono::seconds(2);  // applies to the closing handshake from now on
    auto [werr] = co_await ws.async_handshake(defaultPort ? authority : hostPort, url.target, tuple);
    if (werr) co_return base::Fail(fromBeast(werr).Wrap("websocket handshake"));
    // Set only after the opening handshake, which the two-second limit would otherwise cut short;
    // that one is bounded by the timer in Dial.
    ws.set_option(t);
    co_return base::Ok();
  }

  const WsURL url;
  const WsDialOptions options;
  // The order of these members matters: ws is built from ioc and sslCtx, so both must come before
  // it, and they are destroyed after it.
  asio::io_context ioc;
  ssl::context sslCtx;
  websocket::stream<Next> ws;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  beast::flat_buffer buffer;
  bool closing = false;  // io thread only
  std::thread thread;
};

}  // namespace

base::Result<WsURL> ParseWsURL(std::string_view text) {
  WsURL url;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return base::Fail("missing scheme in " + base::Quote(text));
  std::string scheme = lower(text.substr(0, sep));
  if (scheme == "wss") url.tls = true;
  else if (scheme != "ws") return base::Fail("unsupported scheme " + base::Quote(scheme));
  auto rest = text.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  // User info before the host is dropped and not sent. Searching from the right keeps an '@'
  // inside a password out of the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::optional<uint16_t> port;
  if (auto s = splitHostPort(authority, url.host, port); !s) return base::Fail(s.error());
  url.port = port.value_or(url.tls ? 443 : 80);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  url.target = target.empty() || target[0] != '/' ? "/" + std::string(target) : std::string(target);
  return url;
}

base::Result<std::optional<ProxyTarget>> ProxyFromEnvironment(const WsURL& url) {
  // An empty optional means a direct connection, while an error means a proxy setting that can't
  // be used. DialWebSocket fails on the latter and does not fall back to connecting directly.
  if (isLoopbackHost(url.host)) return std::nullopt;
  const char* proxyEnv = url.tls ? envFirst({"https_proxy", "HTTPS_PROXY"})
                                 : envFirst({"http_proxy", "HTTP_PROXY"});
  if (proxyEnv == nullptr) return std::nullopt;
  if (const char* no = envFirst({"no_proxy", "NO_PROXY"}); no != nullptr && noProxyMatches(url, no))
    return std::nullopt;
  std::string_view p = trim(proxyEnv);
  std::string scheme = "http";
  // A value without a scheme, such as "proxy:3128", is taken as an http proxy.
  if (auto sep = p.find("://"); sep != std::string_view::npos) {
    scheme = lower(p.substr(0, sep));
    p = p.substr(sep + 3);
  }
  if (scheme != "http") return base::Fail("unsupported proxy scheme " + base::Quote(scheme));
  p = p.substr(0, p.find('/'));
  ProxyTarget out;
  if (auto at = p.rfind('@'); at != std::string_view::npos) {
    // Credentials are percent-encoded in the variable but not in the header, so they are decoded
    // first: "me%40x:pw@proxy:3128" sends the base64 form of "me@x:pw" to host "proxy", port 3128.
    out.authorization = "Basic " + base64(percentDecode(p.substr(0, at)));
    p = p.substr(at + 1);
  }
  std::optional<uint16_t> port;
  if (auto s = splitHostPort(p, out.host, port); !s) return base::Fail(s.error().Wrap("proxy address"));
  out.port = port.value_or(80);
  return std::optional<ProxyTarget>(std::move(out));
}

base::Result<std::unique_ptr<WsConn>> DialWebSocket(const base::Context& ctx, std::string_view text,
                                                    const WsDialOptions& options) {
  auto url = ParseWsURL(text);
  if (!url) return base::Fail(url.error());
  auto proxy = ProxyFromEnvironment(*url);
  if (!proxy) return base::Fail(proxy.error());
  // A context that has already ended is caught before a connection object, and with it a thread,
  // is created.
  if (auto s = ctx.Check(); !s) return base::Fail(s.error());
  if (url->tls) {
    auto conn = std::make_unique<BeastConn<true>>(*url, options);
    // On failure conn is destroyed on return, and its destructor closes the socket and joins the
    // io thread, so nothing of the attempt is left running.
    if (auto s = conn->Dial(ctx, *proxy); !s) return base::Fail(s.error());
    return std::unique_ptr<WsConn>(std::move(conn));
  }
  auto conn = std::make_unique<BeastConn<false>>(*url, options);
  if (auto s = conn->Dial(ctx, *proxy); !s) return base::Fail(s.error());
  return std::unique_ptr<WsConn>(std::move(conn));
}

}  // namespace velkaris::discovery
