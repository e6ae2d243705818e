// The WebSocket server on Boost.Beast. Everything runs on one io_context thread:
// sessions, their write queues and the tables of connections are touched only
// there, so nothing here takes a lock.
#include "signal/ws_server.h"

#include <atomic>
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
#include <deque>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/log.h"

namespace velkaris::signal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {
// Makes an awaited operation hand back its error code in a tuple instead of throwing, so each
// failure is handled where it occurs.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Hides whether a session runs over TLS, so that one table can hold both kinds.
struct SessionBase {
  virtual ~SessionBase() = default;
  virtual void send(std::string text) = 0;  // io thread
  virtual void close() = 0;                 // io thread
  virtual void kill() = 0;                  // io thread; no closing handshake
};
}  // namespace

struct WsServer::Impl {
  WsServerOptions options;
  WsHandlers handlers;
  asio::io_context ioc;
  std::optional<ssl::context> sslCtx;
  tcp::acceptor acceptor{ioc};
  std::string urlText;
  uint16_t port = 0;
  std::thread thread;
  // Lets only the first Stop do the work, from whichever thread. The plain flag stopped below is
  // set later on the io thread and silences the handlers.
  std::atomic<bool> stopping{false};

  // io thread only
  bool stopped = false;
  ConnID nextID = 1;
  // Counts connections from their acceptance, handshake included, until serve ends; perIP splits
  // the same count by address.
  size_t total = 0;
  std::unordered_map<std::string, size_t> perIP;
  std::unordered_map<ConnID, std::shared_ptr<SessionBase>> sessions;

  asio::awaitable<void> acceptLoop();
  template <bool Tls>
  asio::awaitable<void> serve(tcp::socket sock, std::string ip, std::string remote);
};

namespace {

template <bool Tls>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Tls>> {
  using Next = std::conditional_t<Tls, ssl::stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  Session(WsServer::Impl& srv, tcp::socket sock) : srv(srv), ws(makeWs(srv, std::move(sock))) {}

  // Takes one connection from handshake to end. Leaving before opened calls no handler; after it,
  // the one way out of the read loop calls closed, unless the server is stopping.
  asio::awaitable<void> run(ConnID id, std::string remote) {
    auto self = this->shared_from_this();
    // One deadline covers the TLS handshake, the request and the upgrade together. Early returns
    // need no cancel: destroying the timer aborts the wait, and the callback then sees an error
    // and leaves the session alone.
    asio::steady_timer limit(srv.ioc, srv.options.handshakeTimeout);
    limit.async_wait([self](const beast::error_code& ec) {
      if (!ec) self->kill();
    });
    if constexpr (Tls) {
      auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, tuple);
      if (ec) {
        base::Logf("signal: %s: tls handshake: %s", remote.c_str(), ec.message().c_str());
        co_return;
      }
    }
    beast::flat_buffer buf;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(8192);
    // The request is read here rather than by async_accept, so that the path can be checked and
    // ordinary HTTP answered before any upgrade.
    auto [rerr, rn] = co_await http::async_read(ws.next_layer(), buf, parser, tuple);
    if (rerr) co_return;
    auto req = parser.release();
    std::string_view target(req.target().data(), req.target().size());
    // Drops the query: "/ws?x=1" becomes "/ws". Without a '?', find gives npos and the whole
    // target stays.
    target = target.substr(0, target.find('?'));
    if (!websocket::is_upgrade(req) || target != srv.options.path) {
      // A wrong path wins over a missing upgrade: it gets 404 either way, and only the right path
      // without an upgrade gets 426.
      http::response<http::string_body> res{
          target != srv.options.path ? http::status::not_found : http::status::upgrade_required,
          req.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = target != srv.options.path ? "not found\n" : "websocket only\n";
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(ws.next_layer(), res, tuple);
      kill();
      co_return;
    }
    ws.read_message_max(srv.options.maxMessage);
    auto t = websocket::stream_base::timeout::suggested(beast::role_type::server);
    t.handshake_timeout = std::chrono::seconds(5);  // also bounds the closing handshake
    // Silence is not judged at this level; the owner of the handlers decides when a quiet
    // connection must go.
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    auto [aerr] = co_await ws.async_accept(req, tuple);
    limit.cancel();
    if (aerr) co_return;
    // Stop may have run while the accept was suspended. As opened was not called, no closed is
    // owed.
    if (srv.stopped) co_return;

    if (srv.handlers.opened) srv.handlers.opened(id, remote);
    while (true) {
      beast::flat_buffer in;
      auto [ec, n] = co_await ws.async_read(in, tuple);
      // A close by the peer, a kill from this side and an oversized message all surface here as a
      // read error.
      if (ec) break;
      if (srv.stopped) break;
      if (srv.handlers.message) srv.handlers.message(id, beast::buffers_to_string(in.data()));
    }
    // Also sets closing, so a drain still under way stops and later sends are ignored.
    kill();
    if (!srv.stopped && srv.handlers.closed) srv.handlers.closed(id);
  }

  // Queues the text and starts drain if none is running. Beast allows one write at a time on a
  // stream, so writing guards against a second drain.
  void send(std::string text) override {
    if (closing) return;
    outbox.push_back(std::move(text));
    // The message being written still sits in outbox and counts: with maxQueued at 64, the push
    // that makes 65 drops the connection.
    if (outbox.size() > srv.options.maxQueued) {
      base::Logf("signal: dropping a connection that does not read");
      kill();
      return;
    }
    if (writing) return;
    // Set before the spawn, so that no other send can start a second drain before the first one
    // runs.
    writing = true;
    auto self = this->shared_from_this();
    auto writer = [self]() -> asio::awaitable<void> { co_await self->drain(); };
    asio::co_spawn(srv.ioc, writer, asio::detached);
  }

  // Messages still queued are not sent, because drain stops once closing is set. The closing
  // handshake also ends the pending read in run, which then reports closed.
  void close() override {
    if (closing) return;
    closing = true;
    // Before the upgrade there is no WebSocket to close politely, only a socket.
    if (!ws.is_open()) {
      kill();
      return;
    }
    auto self = this->shared_from_this();
    ws.async_close(websocket::close_code::normal, [self](const beast::error_code&) { self->kill(); });
  }

  // Closing the socket makes pending operations complete with errors, which is how run and drain
  // learn of it. Repeated calls are fine; the error code is discarded.
  void kill() override {
    closing = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  }

 private:
  static websocket::stream<Next> makeWs(WsServer::Impl& srv, tcp::socket sock) {
    if constexpr (Tls) return websocket::stream<Next>(beast::tcp_stream(std::move(sock)), *srv.sslCtx);
    else return websocket::stream<Next>(beast::tcp_stream(std::move(sock)));
  }

  asio::awaitable<void> drain() {
    while (!outbox.empty() && !closing) {
      ws.text(true);
      // the front stays put while later messages are appended behind it
      auto [ec, n] = co_await ws.async_write(asio::buffer(outbox.front()), tuple);
      if (ec) {
        kill();
        break;
      }
      outbox.pop_front();
    }
    writing = false;
  }

  WsServer::Impl& srv;
  websocket::stream<Next> ws;
  std::deque<std::string> outbox;
  bool writing = false;
  bool closing = false;
};

// "[::1]:8443" gives host "::1" and port "8443"; the brackets keep the colons of an IPv6 address
// apart from the port. An empty host, as in ":8443", is refused.
base::Status splitListen(std::string_view listen, std::string& host, std::string& port) {
  if (listen.starts_with('[')) {
    auto close = listen.find("]:");
    if (close == std::string_view::npos) return base::Fail("listen address needs [host]:port");
    host = std::string(listen.substr(1, close - 1));
    port = std::string(listen.substr(close + 2));
  } else {
    auto colon = listen.rfind(':');
    if (colon == std::string_view::npos) return base::Fail("listen address needs host:port");
    host = std::string(listen.substr(0, colon));
    port = std::string(listen.substr(colon + 1));
  }
  if (host.empty() || port.empty()) return base::Fail("listen address needs host:port");
  return base::Ok();
}

}  // namespace

asio::awaitable<void> WsServer::Impl::acceptLoop() {
  while (true) {
    auto [ec, sock] = co_await acceptor.async_accept(tuple);
    if (stopped) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    beast::error_code epErr;
    auto ep = sock.remote_endpoint(epErr);
    // The peer may already be gone, in which case it has no endpoint; the socket closes as it goes
    // out of scope.
    if (epErr) continue;
    std::string ip = ep.address().to_string();
    std::string remote = ep.address().is_v6() ? "[" + ip + "]:" + std::to_string(ep.port())
                                             : ip + ":" + std::to_string(ep.port());
    if (total >= options.maxConns || perIP[ip] >= options.maxConnsPerIP) {
      base::Logf("signal: refused connection from %s: too many connections", remote.c_str());
      sock.close(epErr);
      continue;
    }
    // Counted before the coroutine is spawned, so the next accept already sees this connection in
    // the limits. serve takes both counts back at its end.
    ++total;
    ++perIP[ip];
    if (sslCtx) {
      auto run = [this, s = std::move(sock), ip, remote]() mutable -> asio::awaitable<void> {
        co_await serve<true>(std::move(s), ip, remote);
      };
      asio::co_spawn(ioc, std::move(run), asio::detached);
    } else {
      auto run = [this, s = std::move(sock), ip, remote]() mutable -> asio::awaitable<void> {
        co_await serve<false>(std::move(s), ip, remote);
      };
      asio::co_spawn(ioc, std::move(run), asio::detached);
    }
  }
}

// Owns a connection's place in the table and in the counts. The inner block drops this coroutine's
// hold on the session before the counts go down.
template <bool Tls>
asio::awaitable<void> WsServer::Impl::serve(tcp::socket sock, std::string ip, std::string remote) {
  ConnID id = nextID++;
  {
    // listed from the start, so that Stop reaches connections still in their handshake
    auto session = std::make_shared<Session<Tls>>(*this, std::move(sock));
    sessions[id] = session;
    co_await session->run(id, remote);
    sessions.erase(id);
  }
  if (--perIP[ip] == 0) perIP.erase(ip);
  --total;
}

WsServer::WsServer(std::unique_ptr<Impl> impl) : impl(std::move(impl)) {}

WsServer::~WsServer() { Stop(); }

// Loads the TLS files, binds and listens before the thread starts, so those failures reach the
// caller as a result.
base::Result<std::unique_ptr<WsServer>> WsServer::Listen(WsServerOptions options, WsHandlers handlers) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->handlers = std::move(handlers);
  const auto& o = impl->options;
  if (o.tlsCert.empty() != o.tlsKey.empty())
    return base::Fail("a certificate needs its key and a key its certificate");
  if (!o.tlsCert.empty()) {
    impl->sslCtx.emplace(ssl::context::tls_server);
    beast::error_code ec;
    // Leaves TLS 1.2 and newer.
    impl->sslCtx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                              ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    impl->sslCtx->use_certificate_chain_file(o.tlsCert, ec);
    if (ec) return base::Fail(base::Error::New(ec.message()).Wrap("load certificate " + o.tlsCert));
    impl->sslCtx->use_private_key_file(o.tlsKey, ssl::context::pem, ec);
    if (ec) return base::Fail(base::Error::New(ec.message()).Wrap("load key " + o.tlsKey));
  }
  std::string host, port;
  if (auto s = splitListen(o.listen, host, port); !s) return base::Fail(s.error());
  beast::error_code ec;
  tcp::resolver resolver(impl->ioc);
  auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty())
    return base::Fail(base::Error::New(ec ? ec.message() : "no address").Wrap("resolve " + o.listen));
  // Only the first address the name resolves to is served.
  tcp::endpoint ep = results.begin()->endpoint();
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(base::Error::FromSystem(ec, "listen on " + o.listen));
  // Read back from the socket, because with port 0 the system picks the number and the URL must
  // show the real one.
  auto bound = impl->acceptor.local_endpoint(ec);
  impl->port = bound.port();
  std::string h = bound.address().to_string();
  if (bound.address().is_v6()) h = "[" + h + "]";
  impl->urlText = std::string(impl->sslCtx ? "wss://" : "ws://") + h + ":" + std::to_string(impl->port) +
                  o.path;
  Impl* raw = impl.get();
  auto loop = [raw]() -> asio::awaitable<void> { co_await raw->acceptLoop(); };
  // Spawned before the thread starts, because run returns at once when the context has no work.
  // Later it returns when the accept loop and the sessions have ended.
  asio::co_spawn(impl->ioc, loop, asio::detached);
  impl->thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<WsServer>(new WsServer(std::move(impl)));
}

uint16_t WsServer::Port() const { return impl->port; }
std::string WsServer::URL() const { return impl->urlText; }

void WsServer::Send(ConnID id, std::string text) {
  // The lookup waits until the io thread runs it, since sessions belongs to that thread and the
  // connection may be gone by then.
  asio::post(impl->ioc, [i = impl.get(), id, t = std::move(text)]() mutable {
    auto it = i->sessions.find(id);
    if (it != i->sessions.end()) it->second->send(std::move(t));
  });
}

void WsServer::Close(ConnID id) {
  asio::post(impl->ioc, [i = impl.get(), id] {
    auto it = i->sessions.find(id);
    if (it != i->sessions.end()) it->second->close();
  });
}

void WsServer::Stop() {
  // A second call returns at once, possibly while the first is still joining. Stop must not be
  // called from a handler, where it would join the thread it runs on.
  if (!impl || impl->stopping.exchange(true)) return;
  asio::post(impl->ioc, [i = impl.get()] {
    i->stopped = true;
    beast::error_code ec;
    i->acceptor.close(ec);
    // kill leaves the table alone; each session is erased as its own coroutine ends, after this
    // loop.
    for (auto& [id, s] : i->sessions) s->kill();
  });
  // Waits for the remaining coroutines, which use Impl through bare pointers and references, so
  // Impl may be destroyed afterwards.
  if (impl->thread.joinable()) impl->thread.join();
}

}  // namespace velkaris::signal
