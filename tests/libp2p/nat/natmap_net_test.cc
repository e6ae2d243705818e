// Port mapping against real routers in namespaces: a home LAN behind a router
// doing NAT with nftables masquerade, the router running miniupnpd (UPnP and
// NAT-PMP on its LAN side), a public side in 198.18.0.0/15. And routers that
// answer with garbage.
//
//   pub 198.18.0.2 ── wan 198.18.0.1 [router] lan 10.77.0.1 ── eth0 10.77.0.2 (home)
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "libp2p/nat/nat.h"
#include "netlab.h"
#include "p2p/node.h"
#include "testutil/testutil.h"

namespace velkaris {
namespace {

using libp2p::Multiaddr;
using libp2p::nat::Mapper;
using libp2p::nat::MapperOptions;
using netlab::Netns;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs the port mapper, and in one test whole nodes, inside a home network namespace and judges
// them from outside by dialling the router's WAN address, reading reported events and counting log
// lines. Home builds the network and can start miniupnpd; other tests put scripted gateways on the
// router instead. Sockets are created inside Netns::Run because a socket stays in the namespace it
// was created in, after which any thread may use it. Background servers poll a stop flag and are
// joined on destruction. The mapper's callback writes to a locked Events list that the test polls,
// so that list has to outlive the mapper.
constexpr const char* kPubIp = "198.18.0.2";
constexpr const char* kWanIp = "198.18.0.1";
// The LAN side listens here for both TCP and UDP, so the two mappings share an internal port and
// differ in protocol alone. The outside node takes the next port, 43101.
constexpr uint16_t kPort = 43100;

// Owns one descriptor, with -1 meaning none. Declaring the moves removes the copies, so two
// objects cannot close the same descriptor.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  // Swapping hands the old descriptor to the source, whose destructor closes it. In `*sock =
  // Listen(...)` the source is a temporary, so that happens at the end of the statement.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
};

sockaddr_in Sa(const char* ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

// Has to be called inside the Run of the namespace that owns `ip`. An empty Fd reports failure, so
// callers that need the socket check for a negative descriptor.
Fd Listen(int type, const char* ip, uint16_t port) {
  Fd s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto sa = Sa(ip, port);
  // A failed socket() is caught here too, since bind on descriptor -1 fails.
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Fd();
  if (type == SOCK_STREAM) ::listen(s.fd, 16);
  return s;
}

// True also when the socket has an error or a hang-up, which the caller's next accept or receive
// then sees. poll ignores a negative descriptor and just times out, so a server whose bind failed
// idles instead of spinning.
bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

// A TCP connection from the namespace `from` to ip:port within 3 s.
bool Dial(const Netns& from, const char* ip, uint16_t port) {
  bool ok = false;
  from.Run([&] {
    // Non-blocking, so that connect returns at once and the poll below bounds the wait. A blocking
    // connect to a port whose packets are dropped would sit through the kernel's retries.
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    auto sa = Sa(ip, port);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      ok = true;
      return;
    }
    pollfd p{s.fd, POLLOUT, 0};
    // A timeout leaves `ok` false, the same result as a refusal.
    if (::poll(&p, 1, 3000) <= 0) return;
    // A refused connection makes the socket writable as well, so success can be told only from the
    // pending socket error.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    ok = err == 0;
  });
  return ok;
}

// The peer address of the next connection accepted on `listener`.
std::string AcceptFrom(int listener) {
  // Works even when the dialler has already closed its end, because a completed connection stays
  // in the listen queue until accepted. An empty string stands for a timeout or a failed accept
  // and equals no address.
  if (!Readable(listener, 5000)) return "";
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  Fd c(::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len));
  if (c.fd < 0) return "";
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, buf, sizeof buf);
  return buf;
}

// Runs `serve` on its own thread until the object dies.
class Server {
 public:
  // `serve` runs once and has to watch `stop` itself. The loops in this document wait at most 100
  // ms for input before they look at the flag again.
  explicit Server(std::function<void(const std::atomic<bool>& stop)> serve)
      : thread([this, serve = std::move(serve)] { serve(stop); }) {}
  ~Server() {
    // The flag must be set before the join, or the join would wait for a loop that has no reason
    // to end.
    stop = true;
    thread.join();
  }

 private:
  // Declared before the thread because members are initialised in this order; the new thread may
  // read the flag immediately.
  std::atomic<bool> stop{false};
  std::thread thread;
};

// Answers STUN binding requests with the sender's address, so miniupnpd learns
// that its WAN address is reachable as it is and allows port forwarding.
std::unique_ptr<Server> StunServer(const Netns& pub) {
  // Shared because std::function needs a copyable callable, and a lambda holding an Fd directly
  // could not be copied.
  auto sock = std::make_shared<Fd>();
  pub.Run([&] { *sock = Listen(SOCK_DGRAM, kPubIp, 3478); });
  return std::make_unique<Server>([sock](const std::atomic<bool>& stop) {
    while (!stop) {
      if (!Readable(sock->fd, 100)) continue;
      uint8_t in[1024];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(sock->fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // A STUN header is 20 bytes; anything shorter lacks the cookie and id that have to be
      // echoed.
      if (n < 20) continue;
      // type 0x0101, length 12, the request's cookie and id, MAPPED-ADDRESS (IPv4)
      uint8_t out[32] = {0x01, 0x01, 0x00, 0x0c};
      // Bytes 4 to 19 hold the 4-byte cookie and the 12-byte id, by which the client matches the
      // answer to its request.
      std::memcpy(out + 4, in + 4, 16);
      // Attribute type 1, value length 8, a zero byte and family 1 for IPv4. The 4-byte attribute
      // header plus 8 bytes of value give the 12 announced in the message header, and 20 + 12
      // fills the 32-byte buffer.
      uint8_t attr[12] = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01};
      // Port and address are already in network byte order in the socket address, so they are
      // copied without conversion.
      std::memcpy(attr + 6, &from.sin_port, 2);
      std::memcpy(attr + 8, &from.sin_addr, 4);
      std::memcpy(out + 20, attr, 12);
      ::sendto(sock->fd, out, sizeof out, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
}

// The three namespaces and the router's NAT.
struct Home {
  // Members are destroyed in reverse order: the daemon's handle goes first, then the STUN server,
  // the directory with its files and finally the namespaces they ran in.
  Netns pub, router, lan;
  testutil::TempDir dir;
  std::unique_ptr<Server> stun;
  std::unique_ptr<Netns::Process> upnpd;
  // Names the step that failed; the tests print it when Build or StartMiniupnpd returns false.
  std::string why;

  bool Build() {
    if (!pub.Ok() || !router.Ok() || !lan.Ok()) return fail("namespaces");
    if (!netlab::Link(router, "wan", std::string(kWanIp) + "/24", pub, "pub0", std::string(kPubIp) + "/24") ||
        !netlab::Link(router, "lan", "10.77.0.1/24", lan, "eth0", "10.77.0.2/24"))
      return fail("links");
    if (lan.Sh("ip route add default via 10.77.0.1") != 0) return fail("default route");
    if (router.Sh("sysctl -qw net.ipv4.ip_forward=1") != 0) return fail("forwarding");
    // filter and nat chains where miniupnpd puts its rules, and the masquerade
    testutil::WriteFile(dir / "rules.nft",
                        "table inet filter {\n"
                        " chain forward { type filter hook forward priority 0; policy drop;\n"
                        "  ct state established,related accept\n  iifname \"lan\" accept\n  jump miniupnpd\n }\n"
                        " chain miniupnpd { }\n"
                        " chain prerouting { type nat hook prerouting priority -100; policy accept;\n"
                        "  jump prerouting_miniupnpd\n }\n"
                        " chain postrouting { type nat hook postrouting priority 100; policy accept;\n"
                        "  jump postrouting_miniupnpd\n  oifname \"wan\" masquerade\n }\n"
                        " chain prerouting_miniupnpd { }\n chain postrouting_miniupnpd { }\n}\n");
    // The forward chain drops by default and accepts new connections from the LAN side alone. A
    // connection from the public side therefore gets through only by a rule added to the miniupnpd
    // chain, which is what makes a successful dial from there proof of a mapping.
    if (router.Sh("nft -f " + (dir / "rules.nft").string()) != 0) return fail("nftables rules");
    return true;
  }

  bool StartMiniupnpd(bool upnp, bool natpmp) {
    // Must be answering before the daemon starts, because the daemon checks its WAN address by
    // STUN at startup and the wait below needs that to succeed.
    stun = StunServer(pub);
    // The minimum lifetime of one second lets the two-second leases of the tests through. The last
    // two lines permit mappings from the LAN's unprivileged ports and deny the rest.
    std::string conf = "ext_ifname=wan\nlistening_ip=lan\nhttp_port=0\nipv6_disable=yes\n"
                       "ext_perform_stun=yes\next_stun_host=" +
                       std::string(kPubIp) +
                       "\next_stun_port=3478\nsecure_mode=yes\nmin_lifetime=1\n"
                       "uuid=3a1f7c2e-0b4d-4c55-9e1a-7d2b6c8e9f01\n"
                       "lease_file=" +
                       (dir / "leases").string() + "\nenable_upnp=" + (upnp ? "yes" : "no") +
                       "\nenable_natpmp=" + (natpmp ? "yes" : "no") +
                       "\nallow 1024-65535 10.77.0.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    testutil::WriteFile(dir / "miniupnpd.conf", conf);
    upnpd = router.Spawn({"miniupnpd", "-f", (dir / "miniupnpd.conf").string(), "-d", "-P",
                          (dir / "miniupnpd.pid").string()},
                         (dir / "miniupnpd.log").string());
    // ready once its STUN check allowed forwarding and its sockets listen
    const char* ready = natpmp ? "Listening for NAT-PMP" : "HTTP listening";
    // With both protocols on, the NAT-PMP line is the one waited for. The log is read afresh on
    // each poll and goes into the failure text.
    if (!testutil::WaitFor([&] { return Log().find(ready) != std::string::npos; }, seconds(30)))
      return fail("miniupnpd did not start:\n" + Log());
    // Listening sockets do not prove that the daemon will forward, so its verdict on the WAN
    // address is looked up separately.
    if (Log().find("Port forwarding is now enabled") == std::string::npos)
      return fail("miniupnpd refused to forward:\n" + Log());
    return true;
  }

  // Gives an empty string while the daemon has not yet created its log, so polling may begin right
  // after the spawn.
  std::string Log() const { return std::ifstream(dir / "miniupnpd.log") ? testutil::ReadFile(dir / "miniupnpd.log") : ""; }

 private:
  // Returning false lets a step record its reason and leave in one statement.
  bool fail(std::string what) {
    why = std::move(what);
    return false;
  }
};

// GTEST_SKIP returns from the enclosing function, so this has to stand directly in a test body; in
// a helper it would end just the helper.
#define SKIP_WITHOUT_LAB(...)                                           \
  do {                                                                  \
    std::string why = netlab::Unavailable({__VA_ARGS__});               \
    if (!why.empty()) GTEST_SKIP() << "no namespace network: " << why; \
  } while (0)

// What the mapper reported, in order.
struct Events {
  // Guards the list, which the mapper's callback fills while the test polls it.
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> list;
  void Add(const Multiaddr& a, bool added) {
    std::lock_guard lock(mu);
    list.emplace_back(a.ToString(), added);
  }
  // Returns a copy, so the test can keep iterators into it without holding the lock.
  std::vector<std::pair<std::string, bool>> Get() {
    std::lock_guard lock(mu);
    return list;
  }
  // The first address added that contains `part` ("/tcp/", "/udp/").
  std::string FirstAdded(const std::string& part = "/") {
    std::lock_guard lock(mu);
    for (const auto& [a, added] : list)
      if (added && a.find(part) != std::string::npos) return a;
    return "";
  }
};

// The port of "/ip4/a.b.c.d/tcp|udp/PORT[/...]".
uint16_t PortOf(const std::string& addr) {
  auto cs = Multiaddr::Parse(addr)->Components();
  return static_cast<uint16_t>(std::stoi(cs[1].ValueText()));
}

// The callback keeps a reference to `events`, so callers declare it before the mapper and it is
// destroyed after it. Two listen addresses are given, one TCP and one UDP, which is why the tests
// expect two additions and two removals.
std::unique_ptr<Mapper> StartMapper(const Netns& lan, Events& events, seconds lease, milliseconds discovery) {
  MapperOptions o;
  o.listenAddrs = {*Multiaddr::Parse("/ip4/0.0.0.0/tcp/" + std::to_string(kPort)),
                   *Multiaddr::Parse("/ip4/0.0.0.0/udp/" + std::to_string(kPort) + "/quic-v1")};
  o.lease = lease;
  o.discoveryTimeout = discovery;
  o.requestTimeout = seconds(3);
  o.onExternal = [&events](const Multiaddr& a, bool added) { events.Add(a, added); };
  std::unique_ptr<Mapper> m;
  // Started inside the LAN namespace so that it sees the router as its gateway rather than the
  // test machine's own.
  lan.Run([&] { m = Mapper::Start(std::move(o)); });
  return m;
}

TEST(NatMapNet, MapsPortsThatThePublicSideCanReachRenewsAndRemovesThem) {
  SKIP_WITHOUT_LAB("nsenter", "ip", "nft", "miniupnpd");
  struct Case {
    const char* name;
    bool upnp, natpmp;
    seconds lease;
    const char* protocol;
  };
  // The first row offers both protocols and expects UPnP to win. The two-second leases would lapse
  // during the test unless renewed, while sixty seconds outlasts the short checks.
  const Case cases[] = {
      {"UPnP, preferred over NAT-PMP", true, true, seconds(60), "UPnP"},
      {"NAT-PMP alone", false, true, seconds(60), "NAT-PMP"},
      {"UPnP, a short lease outlived", true, false, seconds(2), "UPnP"},
      {"NAT-PMP, a short lease outlived", false, true, seconds(2), "NAT-PMP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    ASSERT_TRUE(home.Build()) << home.why;
    ASSERT_TRUE(home.StartMiniupnpd(c.upnp, c.natpmp)) << home.why;
    // Real sockets have to wait behind the mappings: without them a forwarded connection would be
    // refused and look like a missing mapping.
    Fd listener, udp;
    home.lan.Run([&] {
      listener = Listen(SOCK_STREAM, "0.0.0.0", kPort);
      udp = Listen(SOCK_DGRAM, "0.0.0.0", kPort);
    });
    ASSERT_GE(listener.fd, 0);
    ASSERT_GE(udp.fd, 0);

    Events events;
    auto mapper = StartMapper(home.lan, events, c.lease, seconds(10));
    // The two ports are reported separately and in no promised order, so both are awaited.
    ASSERT_TRUE(testutil::WaitFor(
        [&] { return !events.FirstAdded("/tcp/").empty() && !events.FirstAdded("/udp/").empty(); }, seconds(30)))
        << home.Log();
    EXPECT_EQ(mapper->Protocol(), c.protocol);
    const std::string addr = events.FirstAdded("/tcp/");
    const std::string udpAddr = events.FirstAdded("/udp/");
    ASSERT_EQ(addr.rfind(std::string("/ip4/") + kWanIp + "/tcp/", 0), 0u) << addr;
    // the rest of the listen address stays
    ASSERT_EQ(udpAddr.rfind(std::string("/ip4/") + kWanIp + "/udp/", 0), 0u) << udpAddr;
    // The suffix is 8 characters long; it must survive although the address and possibly the port
    // in front of it were replaced.
    EXPECT_EQ(udpAddr.substr(udpAddr.size() - 8), "/quic-v1");
    const uint16_t external = PortOf(addr);

    if (c.lease < seconds(10)) {
      // renewed at a third of the lease: four renewals of each port outlast one lease
      ASSERT_TRUE(testutil::WaitFor([&] { return mapper->Stats().renewed >= 8; }, seconds(30)));
      // A renewal that failed and succeeded on retry would still bring the count to eight, so
      // failures are checked apart from it.
      EXPECT_EQ(mapper->Stats().failures, 0u);
    }
    // the router forwards the public side's connection to us, its source intact
    ASSERT_TRUE(Dial(home.pub, kWanIp, external));
    // Seeing the public host's own address shows that the router rewrote the destination alone.
    // Masquerading applies to what leaves by the wan interface, not to traffic entering the LAN.
    EXPECT_EQ(AcceptFrom(listener.fd), kPubIp);
    home.pub.Run([&] {
      Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      // Takes the port from the UDP address, since the router may have granted a different
      // external port than for TCP.
      auto to = Sa(kWanIp, PortOf(udpAddr));
      ::sendto(s.fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    });
    EXPECT_TRUE(Readable(udp.fd, 5000)) << "no datagram through the UDP mapping";

    mapper->Stop();
    auto ev = events.Get();
    // Two additions and two removals. Renewals must not be reported, or the short-lease rows, with
    // at least eight of them, would exceed four.
    ASSERT_EQ(ev.size(), 4u);
    // The search starts after the two additions and accepts the removals in either order.
    EXPECT_NE(std::find(ev.begin() + 2, ev.end(), std::make_pair(addr, false)), ev.end());
    EXPECT_NE(std::find(ev.begin() + 2, ev.end(), std::make_pair(udpAddr, false)), ev.end());
    // Polled because the router may need a moment to drop the rule; a single failed dial ends the
    // wait.
    EXPECT_TRUE(testutil::WaitFor([&] { return !Dial(home.pub, kWanIp, external); }, seconds(20)))
        << "the mapping outlived Stop\n"
        << home.Log();
  }
}

TEST(NatMapNet, NodeIsDialledOnItsMappedAddress) {
  SKIP_WITHOUT_LAB("nsenter", "ip", "nft", "miniupnpd");
  Home home;
  ASSERT_TRUE(home.Build()) << home.why;
  ASSERT_TRUE(home.StartMiniupnpd(true, true)) << home.why;

  p2p::NodeOptions o;
  o.mdns = false;
  std::unique_ptr<p2p::Node> inside, outside;
  home.lan.Run([&] {
    auto n = p2p::NewNode(kPort, std::nullopt, o);
    // A fatal assertion inside a lambda leaves just the lambda, so the test goes on; the check of
    // both pointers after the two blocks is what stops it.
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    inside = std::move(*n);
    (void)inside->Start();
  });
  home.pub.Run([&] {
    auto n = p2p::NewNode(kPort + 1, std::nullopt, o);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    outside = std::move(*n);
  });
  ASSERT_TRUE(inside && outside);

  // Picks the first advertised address on the router's WAN side. An empty address means that no
  // mapping has been announced yet.
  auto mapped = [&] {
    for (const auto& a : inside->Addrs())
      if (a.ToString().rfind(std::string("/ip4/") + kWanIp + "/", 0) == 0) return a;
    return Multiaddr();
  };
  ASSERT_TRUE(testutil::WaitFor([&] { return !mapped().Empty(); }, seconds(30))) << home.Log();
  // Kept as a copy because it is still needed for the last dial, after the node has been stopped.
  const Multiaddr addr = mapped();
  auto info = inside->GetConnectionInfo();
  EXPECT_NE(std::find(info.ListenAddrs.begin(), info.ListenAddrs.end(), addr.ToString()), info.ListenAddrs.end());

  // The peer id is appended to the bare mapped address, so the dial succeeds only if the node
  // answering behind the router proves to be the expected one.
  auto s = outside->ConnectToPeer(addr.ToString() + "/p2p/" + inside->IDText());
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  // identify told the outside node the mapped address
  EXPECT_TRUE(testutil::WaitFor([&] {
    auto known = outside->Host().Peerstore().Addrs(inside->ID());
    return std::find(known.begin(), known.end(), addr) != known.end();
  }));

  (void)inside->Stop();
  const uint16_t external = static_cast<uint16_t>(std::stoi(addr.Components()[1].ValueText()));
  EXPECT_TRUE(testutil::WaitFor([&] { return !Dial(home.pub, kWanIp, external); }, seconds(20)));
  (void)outside->Stop();
}

TEST(NatMapNet, RouterWithNeitherProtocolIsLoggedOnceAndLeftAlone) {
  SKIP_WITHOUT_LAB("nsenter", "ip", "nft");
  Home home;
  ASSERT_TRUE(home.Build()) << home.why;
  // Installed before the mapper starts, so that its first log lines are counted too.
  testutil::LogCapture logs;
  Events events;
  // No daemon was started on this router, so both searches go unanswered and the three-second
  // discovery limit decides when the mapper reports that.
  auto mapper = StartMapper(home.lan, events, seconds(60), seconds(3));
  ASSERT_TRUE(testutil::WaitFor([&] { return logs.Count("NAT: no UPnP or NAT-PMP gateway answered") == 1; },
                                seconds(30)));
  mapper->Stop();
  // Counted again after Stop with the bare prefix: the message awaited above must be the sole NAT
  // line, with no repeat and no complaint about the shutdown.
  EXPECT_EQ(logs.Count("NAT:"), 1u);
  EXPECT_TRUE(events.Get().empty());
  EXPECT_EQ(mapper->Protocol(), "");
}

// A fake gateway: SSDP answers naming `location`, an HTTP server answering each
// request with `answer(request)` (or streaming when it returns "stream").
struct FakeGateway {
  // The counters are declared before the servers, so the server threads are joined before the
  // counters they update are destroyed.
  std::atomic<uint64_t> streamed{0};
  std::atomic<int> requests{0};
  std::unique_ptr<Server> ssdp, http;

  // The two namespaces are separate so that a router on the LAN can name a description served
  // elsewhere. `httpIp` has to belong to `httpNs`, and `location` has to match it.
  void Start(const Netns& ssdpNs, const Netns& httpNs, const char* httpIp, std::string location,
             std::function<std::string(const std::string&)> answer) {
    auto udp = std::make_shared<Fd>();
    ssdpNs.Run([&] {
      *udp = Listen(SOCK_DGRAM, "0.0.0.0", 1900);
      // Searches are sent to a multicast group, which the kernel delivers only to members. The
      // interface is named by the router's LAN address because the router has two.
      ip_mreq m{};
      ::inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
      ::inet_pton(AF_INET, "10.77.0.1", &m.imr_interface);
      ::setsockopt(udp->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    });
    ssdp = std::make_unique<Server>([udp, location](const std::atomic<bool>& stop) {
      while (!stop) {
        if (!Readable(udp->fd, 100)) continue;
        char in[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        // Any datagram counts as a search and gets the same answer, so the device turns up again
        // in every search round.
        if (::recvfrom(udp->fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len) <= 0) continue;
        std::string out = "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
                          "USN: uuid:fake::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nLOCATION: " +
                          location + "\r\n\r\n";
        ::sendto(udp->fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
    auto tcp = std::make_shared<Fd>();
    httpNs.Run([&] { *tcp = Listen(SOCK_STREAM, httpIp, 43180); });
    // Connections are served one after another, and `answer` runs on this thread.
    http = std::make_unique<Server>([this, tcp, answer = std::move(answer)](const std::atomic<bool>& stop) {
      while (!stop) {
        if (!Readable(tcp->fd, 100)) continue;
        Fd c(::accept(tcp->fd, nullptr, nullptr));
        if (c.fd < 0) continue;
        ++requests;
        std::string req;
        char buf[4096];
        // Reads up to the blank line that ends the header, giving up after 64 KiB or two seconds
        // of silence. A request body may be missing from `req`, so answers should depend on the
        // header alone.
        while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536 && Readable(c.fd, 2000)) {
          ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        std::string out = answer(req);
        if (out == "stream") {
          // an answer without end: a header, then the same bytes for ever
          std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<root>";
          ::send(c.fd, head.data(), head.size(), MSG_NOSIGNAL);
          std::string chunk(64 * 1024, 'A');
          // Ends the stream at 256 MiB even if the client would read on, far above the 64 MiB the
          // test tolerates. The count runs across all connections of this gateway.
          while (!stop && streamed < (256u << 20)) {
            pollfd p{c.fd, POLLOUT, 0};
            // A client that keeps the connection open but stops reading ends the stream after five
            // seconds.
            if (::poll(&p, 1, 5000) <= 0) break;
            // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE
            // would kill the test program when the client hangs up.
            ssize_t n = ::send(c.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            streamed += static_cast<uint64_t>(n);
          }
          continue;
        }
        ::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL);
      }
    });
  }
};

// The length is taken from the body, so a damaged document still arrives in a well-formed HTTP
// answer and is judged by the parser behind it.
std::string Http200(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string IgdDescription(const std::string& control) {
  return "<?xml version=\"1.0\"?><root><device><deviceList><device><deviceList><device><serviceList><service>"
         "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><controlURL>" +
         control + "</controlURL></service></serviceList></device></deviceList></device></deviceList></device></root>";
}

TEST(NatMapNet, GatewayAnsweringGarbageIsRefused) {
  SKIP_WITHOUT_LAB("nsenter", "ip", "nft");
  struct Case {
    const char* name;
    bool outside;  // the description is served from the public side
    std::function<std::string(const std::string&)> answer;
    // Text expected in exactly one log line; it shows at which stage the gateway was turned down.
    const char* reason;
  };
  // The rows move through the stages of discovery: status line, header and body limits, the
  // description's contents, the control address and the control answer. The first row passes its
  // length of 14 because its text begins with a zero byte and would otherwise be empty.
  const Case cases[] = {
      {"garbage", false, [](const std::string&) { return std::string("\x00\xff\x13garbage\r\n\r\n", 14); },
       "bad status line"},
      {"endless description", false, [](const std::string&) { return std::string("stream"); }, "too large"},
      {"huge content length", false,
       [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 4000000000\r\n\r\n<root>"); },
       "answer body too large"},
      {"endless header", false,
       [](const std::string&) { return "HTTP/1.1 200 OK\r\nX-Junk: " + std::string(64 * 1024, 'j'); },
       "header too large"},
      {"XML without a gateway service", false,
       [](const std::string&) { return Http200("<root><<<\x01\x02 not xml ]]>&&</"); }, "no WAN connection service"},
      {"control calls sent elsewhere", false,
       [](const std::string&) { return Http200(IgdDescription("http://198.18.0.2:43180/ctl")); },
       "no WAN connection service"},
      {"garbage control answer", false,
       [](const std::string& req) {
         // The description is fetched with GET and has to be good, so that the mapper goes on to
         // the control call and fails there.
         if (req.rfind("GET", 0) == 0) return Http200(IgdDescription("/ctl"));
         return Http200("<s:Envelope>\x01\x02<<<>>>");
       },
       "answer without an external address"},
      {"description outside our networks", true,
       [](const std::string&) { return Http200(IgdDescription("/ctl")); }, "not on a network of ours"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    ASSERT_TRUE(home.Build()) << home.why;
    FakeGateway fake;
    const char* httpIp = c.outside ? kPubIp : "10.77.0.1";
    fake.Start(home.router, c.outside ? home.pub : home.router, httpIp,
               std::string("http://") + httpIp + ":43180/rootDesc.xml", c.answer);
    testutil::LogCapture logs;
    Events events;
    auto mapper = StartMapper(home.lan, events, seconds(60), seconds(4));
    ASSERT_TRUE(testutil::WaitFor([&] { return logs.Count("NAT: no UPnP or NAT-PMP gateway answered") == 1; },
                                  seconds(60)));
    mapper->Stop();
    // refused once, not at every search round
    EXPECT_EQ(logs.Count("NAT: refused UPnP device"), 1u);
    // The lambda is called on the spot and, like anything streamed into an expectation, runs only
    // when the check fails.
    EXPECT_EQ(logs.Count(c.reason), 1u) << [&] {
      std::string all;
      for (const auto& l : logs.Lines()) all += l + "\n";
      return all;
    }();
    EXPECT_TRUE(events.Get().empty());
    if (c.outside) {
      // The address in the search answer is enough for a refusal: no connection to it may be made.
      EXPECT_EQ(fake.requests, 0);
    }
    // an endless answer is cut off near the cap, not read to the end
    EXPECT_LT(fake.streamed.load(), 64u << 20);
  }
}

// A NAT-PMP gateway that answers every request twice, as a router does when the
// client's retransmission crossed its first answer; the mapping it grants is the
// port asked for. Every answer but the first of each pair is stale.
std::unique_ptr<Server> TwiceAnsweringPmp(const Netns& router, std::atomic<int>& maps) {
  auto sock = std::make_shared<Fd>();
  router.Run([&] { *sock = Listen(SOCK_DGRAM, "10.77.0.1", 5351); });
  return std::make_unique<Server>([sock, &maps](const std::atomic<bool>& stop) {
    while (!stop) {
      if (!Readable(sock->fd, 100)) continue;
      uint8_t in[64];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(sock->fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Byte 0 is the protocol version, 0 for NAT-PMP, and byte 1 the operation. Both must be
      // present before they are read.
      if (n < 2 || in[0] != 0) continue;
      // An answer carries the request's operation plus 128, so a UDP mapping request, 1, is
      // answered with 129 and a TCP one, 2, with 130. Then come a result code of 0 for success and
      // a gateway uptime of one second.
      uint8_t out[16] = {0, static_cast<uint8_t>(128 + in[1]), 0, 0, 0, 0, 0, 1};
      // The address answer is the 8-byte head plus 4 bytes of address; a mapping answer needs 16.
      size_t size = 12;
      if (in[1] == 0) {
        ::inet_pton(AF_INET, kWanIp, out + 8);
      } else if ((in[1] == 1 || in[1] == 2) && n >= 12) {
        // Ports and lifetime are in network byte order on both sides and are copied as they are.
        std::memcpy(out + 8, in + 4, 2);    // internal port
        std::memcpy(out + 10, in + 4, 2);   // mapped to the same port
        std::memcpy(out + 12, in + 8, 4);   // the lifetime asked for
        size = 16;
        ++maps;
      } else {
        continue;
      }
      // The second copy is left over once the client has taken the first, so it can arrive while
      // the client waits for the answer to its next request.
      for (int i = 0; i < 2; ++i) ::sendto(sock->fd, out, size, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
}

// Both mappings use internal port 43100, so a stale TCP answer differs from the awaited UDP one
// chiefly in its operation byte, 130 against 129. Taking one for the other would show up as a
// failure or as an extra or missing event.
TEST(NatMapNet, StaleNatPmpAnswersAreNotTakenForTheNextRequest) {
  SKIP_WITHOUT_LAB("nsenter", "ip", "nft");
  Home home;
  ASSERT_TRUE(home.Build()) << home.why;
  // Declared before the gateway, whose thread holds a reference to it and is joined first.
  std::atomic<int> maps{0};
  auto gateway = TwiceAnsweringPmp(home.router, maps);
  Events events;
  // a short lease, so that renewals of both ports follow each other closely
  auto mapper = StartMapper(home.lan, events, seconds(2), seconds(3));
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return !events.FirstAdded("/tcp/").empty() && !events.FirstAdded("/udp/").empty(); }, seconds(30)));
  EXPECT_EQ(mapper->Protocol(), "NAT-PMP");
  // Six renewals over two ports are about three of each, enough for leftovers of one request to
  // meet the next many times.
  ASSERT_TRUE(testutil::WaitFor([&] { return mapper->Stats().renewed >= 6; }, seconds(30)));
  EXPECT_EQ(mapper->Stats().failures, 0u);
  mapper->Stop();
  auto ev = events.Get();
  EXPECT_EQ(ev.size(), 4u) << "a stale answer broke a mapping or its removal";
}

}  // namespace
}  // namespace velkaris
