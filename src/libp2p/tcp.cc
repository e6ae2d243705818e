/*
 * Dials and accepts TCP connections and delivers each as a RawConn holding a byte stream and both
 * endpoints as multiaddrs. Listen records what it bound, and later dials look there for a port to
 * leave from, so listening first changes how dials go out. Each listener has a detached accept
 * loop that shares ownership of its acceptor and ends once Close has closed it. Connections
 * already handed out own their sockets and are not affected by Close.
 */
#include "libp2p/tcp.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#ifndef _WIN32
#include <sys/socket.h>
#endif
#include <cstring>
#include <list>

#include "base/log.h"

namespace velkaris::libp2p {

namespace {

using tcp = asio::ip::tcp;

// The address array holds 16 meaningful bytes for IPv6 and 4 for IPv4, so the v6 flag decides how
// many are copied.
tcp::endpoint toEndpoint(const IpEndpoint& ep) {
  if (ep.v6) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), ep.addr.data(), 16);
    return tcp::endpoint(asio::ip::address_v6(b), ep.port);
  }
  asio::ip::address_v4::bytes_type b;
  std::memcpy(b.data(), ep.addr.data(), 4);
  return tcp::endpoint(asio::ip::address_v4(b), ep.port);
}

Multiaddr fromEndpoint(const tcp::endpoint& e) {
  IpEndpoint ep;
  auto a = e.address();
  // An IPv4 peer seen through an IPv6 socket is turned back into plain IPv4, so one host does not
  // appear under two forms.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::memcpy(ep.addr.data(), b.data(), 4);
  } else {
    auto b = a.to_v6().to_bytes();
    std::memcpy(ep.addr.data(), b.data(), 16);
    ep.v6 = true;
  }
  ep.port = e.port();
  return Multiaddr::FromTcpEndpoint(ep);
}

#ifdef _WIN32
// Windows has no SO_REUSEPORT, and its SO_REUSEADDR would let another program
// bind over our listener: there dials leave from ports of their own.
constexpr bool kSharePort = false;
#else
constexpr bool kSharePort = true;
using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
#endif

// Owns one connected socket. Failed reads and writes throw, while closing in either form ignores
// errors, because the connection may already be gone.
class TcpStream : public ByteStream {
 public:
  explicit TcpStream(tcp::socket s) : sock(std::move(s)) {}
  Task<size_t> ReadSome(std::span<uint8_t> buf) override {
    boost::system::error_code ec;
    size_t n = co_await sock.async_read_some(asio::buffer(buf.data(), buf.size()),
                                             asio::redirect_error(asio::use_awaitable, ec));
    // A peer's orderly close is reported as 0 bytes and not as an exception; the error code is
    // captured above to tell the two apart.
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw boost::system::system_error(ec);
    co_return n;
  }
  Task<void> Write(ByteView data) override {
    // async_write goes on until the whole buffer is sent. The bytes are not copied, so the caller
    // keeps them alive until this completes.
    co_await asio::async_write(sock, asio::buffer(data.data(), data.size()), asio::use_awaitable);
  }
  Task<void> WriteV(std::span<const ByteView> parts) override {
    // Lists the parts for one gathered write. The list stays in the coroutine frame during the
    // write, but the bytes still belong to the caller.
    std::vector<asio::const_buffer> bufs;
    bufs.reserve(parts.size());
    for (auto p : parts) bufs.emplace_back(p.data(), p.size());
    co_await asio::async_write(sock, bufs, asio::use_awaitable);
  }
  Task<void> CloseWrite() override {
    boost::system::error_code ec;
    // Ends our sending side only; reads continue until the peer closes too.
    sock.shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  }
  void Close() override {
    boost::system::error_code ec;
    sock.close(ec);
  }

 private:
  tcp::socket sock;
};

class TcpTransport : public Transport {
 public:
  explicit TcpTransport(const Executor& ex) : ex(ex) {}
  ~TcpTransport() override { Close(); }

  bool CanDial(const Multiaddr& addr) const override { return addr.ToTcpEndpoint().has_value(); }
  bool CanListen(const Multiaddr& addr) const override { return CanDial(addr); }

  // Dials from the listen port when there is one, so that a NAT maps our
  // outgoing connections to the port peers observe and dial back (and a hole
  // punch's two dials meet as one connection). A port that cannot be shared
  // for this destination (the same connection exists, or lingers closing)
  // falls back to an ephemeral one.
  Task<RawConn> Dial(const Multiaddr& addr) override { return dial(addr, true); }
  Task<RawConn> DialFromAnyPort(const Multiaddr& addr) override { return dial(addr, false); }

  // Tries the shared listen port first where allowed, then an ephemeral one. The address is taken
  // by value so that the coroutine frame owns it after Dial's argument is gone.
  Task<RawConn> dial(Multiaddr addr, bool sharePort) {
    auto ep = addr.ToTcpEndpoint();
    if (!ep) Throw(base::Error::New("not a tcp address: " + addr.ToString()));
    const tcp::endpoint remote = toEndpoint(*ep);
    tcp::socket sock(ex);
    bool connected = false;
    std::optional<tcp::endpoint> from;
    if (kSharePort && sharePort) from = reuseFrom(remote);
#ifndef _WIN32
    if (from) {
      boost::system::error_code ec;
      // Each step runs only if the ones before it succeeded, and any failure up to the bind leads
      // to the ephemeral attempt. The reuse options must be set before bind to have an effect on
      // it.
      sock.open(remote.protocol(), ec);
      if (!ec) sock.set_option(tcp::socket::reuse_address(true), ec);
      if (!ec) sock.set_option(reuse_port(true), ec);
      if (!ec && remote.address().is_v6()) sock.set_option(asio::ip::v6_only(true), ec);
      if (!ec) sock.bind(*from, ec);
      if (!ec) {
        co_await sock.async_connect(remote, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
          // These three errors concern the local port or address pair, so another port can help.
          // Others, such as a refused connection, would meet the second attempt too and are thrown
          // at once.
          connected = true;
        } else if (ec != asio::error::address_in_use && ec != boost::system::errc::address_not_available &&
                   ec != asio::error::invalid_argument) {
          throw boost::system::system_error(ec);
        }
      }
      if (!connected) {
        boost::system::error_code ignored;
        // Drops the binding to the shared port. The connect below opens a closed socket afresh and
        // lets the system choose the port.
        sock.close(ignored);
      }
    }
#endif
    if (!connected) co_await sock.async_connect(remote, asio::use_awaitable);
    sock.set_option(tcp::no_delay(true));
    RawConn c;
    // Both endpoints are read while `sock` still owns the connection; the next step moves it away.
    c.local = fromEndpoint(sock.local_endpoint());
    c.remote = fromEndpoint(sock.remote_endpoint());
    c.stream = std::make_unique<TcpStream>(std::move(sock));
    co_return c;
  }

  // Binds and starts accepting before it returns. Failures come back as a Result, and nothing is
  // recorded for them.
  base::Result<Multiaddr> Listen(const Multiaddr& addr,
                                 std::function<void(RawConn)> onAccept) override {
    auto ep = addr.ToTcpEndpoint();
    if (!ep) return base::Fail("not a tcp address: " + addr.ToString());
    // Shared between the list that Close walks and the accept loop, which may still be suspended
    // on it after the list is cleared.
    auto acc = std::make_shared<tcp::acceptor>(ex);
    boost::system::error_code ec;
    auto endpoint = toEndpoint(*ep);
    // Shared with our own dials only: a port another program holds must still
    // make this fail, so it is tried first without sharing.
    if (kSharePort && endpoint.port() != 0) {
      tcp::acceptor probe(ex);
      // The probe sets no reuse_port, so its bind fails if another program listens on the port,
      // even one that allows sharing. Port 0 needs no probe because the system picks a free one.
      probe.open(endpoint.protocol(), ec);
      if (!ec) probe.set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec && endpoint.address().is_v6()) probe.set_option(asio::ip::v6_only(true), ec);
      if (!ec) probe.bind(endpoint, ec);
      boost::system::error_code ignored;
      // Gives the port up before the real acceptor binds it. The close reports into its own
      // variable, so the bind error in ec survives for the check below.
      probe.close(ignored);
      if (ec) return base::Fail(base::Error::FromSystem(ec, "listen " + addr.ToString()));
    }
    acc->open(endpoint.protocol(), ec);
    if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
#ifndef _WIN32
    if (!ec) acc->set_option(reuse_port(true), ec);
#endif
    // Limits the socket to IPv6, which lets an IPv4 listener use the same port number beside it.
    if (!ec && endpoint.address().is_v6()) acc->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acc->bind(endpoint, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::Fail(base::Error::FromSystem(ec, "listen " + addr.ToString()));
    // Read back from the socket: after a request for port 0 this holds the port actually assigned.
    Multiaddr bound = fromEndpoint(acc->local_endpoint());
    acceptors.push_back(acc);
    bounds.push_back(acc->local_endpoint());
    asio::co_spawn(ex, acceptLoop(acc, std::move(onAccept)), asio::detached);
    return bound;
  }

  void Close() override {
    // Closing makes a pending accept finish with operation_aborted, which ends its loop. Emptying
    // both lists makes a second call, such as the destructor's, do nothing, and stops dials from
    // sharing the old ports.
    for (auto& a : acceptors) {
      boost::system::error_code ec;
      a->close(ec);
    }
    acceptors.clear();
    bounds.clear();
  }

 private:
  // The local end our dial to `remote` shares: a listen port of the same
  // family on an address that can reach it.
  std::optional<tcp::endpoint> reuseFrom(const tcp::endpoint& remote) const {
    for (const auto& b : bounds) {
      if (b.address().is_v6() != remote.address().is_v6()) continue;
      // A wildcard listener suits any destination of its family. Otherwise both sides must be
      // loopback or neither: a listener on loopback port 4001 is passed over for a LAN peer, and
      // without another match the dial uses an ephemeral port. The first match in listening order
      // wins.
      if (b.address().is_unspecified() || b.address().is_loopback() == remote.address().is_loopback()) return b;
    }
    return std::nullopt;
  }

  // Static, with everything it uses passed in, so it can finish after the transport has been
  // destroyed.
  static Task<void> acceptLoop(std::shared_ptr<tcp::acceptor> acc, std::function<void(RawConn)> onAccept) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    while (acc->is_open()) {
      boost::system::error_code ec;
      tcp::socket sock = co_await acc->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // is_open is checked again because Close may have run while the accept was pending.
      if (ec == asio::error::operation_aborted || !acc->is_open()) break;
      if (ec) {
        // out of descriptors and the like: back off instead of spinning
        base::Logf("libp2p: accept failed: %s", ec.message().c_str());
        // At most about ten attempts a second while the error lasts. The wait reuses ec, which the
        // next accept overwrites.
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      boost::system::error_code opt;
      sock.set_option(tcp::no_delay(true), opt);
      RawConn c;
      boost::system::error_code e1, e2;
      auto le = sock.local_endpoint(e1);
      auto re = sock.remote_endpoint(e2);
      // The peer may have disconnected between the accept and these lookups. That socket is
      // dropped and the listener carries on.
      if (e1 || e2) continue;
      c.local = fromEndpoint(le);
      c.remote = fromEndpoint(re);
      c.stream = std::make_unique<TcpStream>(std::move(sock));
      // Called inline, so the next accept waits until the callback returns.
      onAccept(std::move(c));
    }
  }

  Executor ex;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::vector<tcp::endpoint> bounds;  // what the acceptors bound, for dials to share
};

}  // namespace

std::unique_ptr<Transport> NewTcpTransport(const Executor& ex) {
  return std::make_unique<TcpTransport>(ex);
}

}  // namespace velkaris::libp2p
