/*
 * Announces this peer on the local network by multicast DNS and reports the others it hears. The
 * free functions turn addresses into DNS messages and messages back into peers without touching a
 * socket; Impl adds the socket, the timers and the thread. Start opens the socket, queues the
 * first receive and query, and only then starts the thread. From there the query timer and the
 * receive handler keep rearming themselves, queries that concern this peer are answered, and peers
 * found in responses go to onPeer on separate tasks. Close ends the thread first and then waits
 * for those callbacks.
 */
#include "discovery/mdns.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <boost/asio.hpp>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/task.h"
#include "libp2p/netif.h"

namespace velkaris::discovery {

namespace asio = boost::asio;
using asio::ip::udp;
using base::Fail;

namespace {

constexpr std::string_view kTxtPrefix = "dnsaddr=";
constexpr int kMaxCallbacks = 16;
const auto kMulticastGap = std::chrono::seconds(1);

std::string_view trimDots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// The length is 32 plus 0 to 31, so at most 63, the longest label DNS allows. Letters and digits
// need no escaping, so the name can be joined to a domain as it is.
std::string randomPeerName() {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::mt19937 rng(rd());
  size_t n = 32 + rng() % 32;
  std::string s;
  for (size_t i = 0; i < n; i++) s += alphabet[rng() % 36];
  return s;
}

bool isIp(const libp2p::Multiaddr& a, libp2p::Proto p) {
  auto c = a.Components();
  return !c.empty() && c[0].proto == p;
}

// Every IPv4 address of an interface that is up.
std::vector<std::string> localIPv4Addrs() {
  std::vector<std::string> out;
  for (const auto& ia : libp2p::InterfaceList(false)) {
    asio::ip::address_v4::bytes_type b;
    std::copy_n(ia.ep.addr.begin(), 4, b.begin());
    out.push_back(asio::ip::address_v4(b).to_string());
  }
  return out;
}

// Addresses of the interfaces that can carry multicast.
std::vector<asio::ip::address_v4> multicastInterfaces() {
  std::vector<asio::ip::address_v4> out;
  for (const auto& ia : libp2p::InterfaceList(false)) {
    if (!ia.multicast) continue;
    asio::ip::address_v4::bytes_type b;
    std::copy_n(ia.ep.addr.begin(), 4, b.begin());
    out.emplace_back(b);
  }
  return out;
}

}  // namespace

// "_p2p._udp." and "._p2p._udp" both give "_p2p._udp.local."; an empty name or one made only of
// dots falls back to the default.
std::string MdnsServiceDomain(std::string_view serviceName) {
  std::string_view s = trimDots(serviceName);
  if (s.empty()) s = "_p2p._udp";
  return std::string(s) + ".local.";
}

// Keeps direct IP addresses, without their peer ID, and replaces the IPv4 wildcard by the local
// addresses. add drops duplicates, which arise when a listener names an address that a wildcard
// also expands to.
std::vector<libp2p::Multiaddr> MdnsAdvertisedAddrs(const std::vector<libp2p::Multiaddr>& listen,
                                                   const std::vector<std::string>& localIPv4) {
  std::vector<libp2p::Multiaddr> out;
  auto add = [&](const libp2p::Multiaddr& a) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  for (const auto& raw : listen) {
    if (!isIp(raw, libp2p::Proto::Ip4) && !isIp(raw, libp2p::Proto::Ip6)) continue;
    if (raw.Has(libp2p::Proto::P2pCircuit)) continue;
    libp2p::Multiaddr a = raw.WithoutPeerId();
    std::string text = a.ToString();
    constexpr std::string_view any4 = "/ip4/0.0.0.0";
    if (text.rfind(any4, 0) == 0 && (text.size() == any4.size() || text[any4.size()] == '/')) {
      for (const auto& ip : localIPv4) {
        auto m = libp2p::Multiaddr::Parse("/ip4/" + ip + text.substr(any4.size()));
        if (m) add(*m);
      }
      continue;
    }
    if (text.rfind("/ip6/::/", 0) == 0) continue;  // no IPv6 interface addresses to put in its place
    add(a);
  }
  return out;
}

dns::Message MdnsQuery(std::string_view serviceDomain) {
  dns::Message m;
  m.questions.push_back({std::string(serviceDomain), dns::kTypePTR, dns::kClassIN, false});
  return m;
}

dns::Message MdnsResponse(const MdnsIdentity& me, const std::vector<libp2p::Multiaddr>& addrs, uint32_t ttl) {
  const std::string instance = me.peerName + "." + me.serviceDomain;
  const std::string host = me.peerName + ".local.";
  dns::Message m;
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;

  // The PTR leaves cacheFlush off because every peer of the service has a PTR under this same
  // name, and a flush would evict theirs. The records below sit under this peer's own random name
  // and may replace older ones.
  dns::Record ptr;
  ptr.name = me.serviceDomain;
  ptr.type = dns::kTypePTR;
  ptr.ttl = ttl;
  ptr.target = instance;

  dns::Record txt;
  txt.name = instance;
  txt.type = dns::kTypeTXT;
  txt.cacheFlush = true;
  txt.ttl = ttl;
  uint16_t port = 0;
  std::vector<dns::Record> ips;
  for (const auto& a : addrs) {
    std::string s = std::string(kTxtPrefix) + a.WithPeerId(me.self).ToString();
    // Encode fails on a longer TXT string, so an address that does not fit is left out rather than
    // costing the whole response.
    if (s.size() <= 255) txt.txt.push_back(std::move(s));
    auto comps = a.Components();
    // The SRV record has room for one port, so the first non-zero one wins. The value is
    // big-endian: bytes 0x0F 0xA1 give 15 * 256 + 161 = 4001.
    if (comps.size() >= 2 && port == 0 &&
        (comps[1].proto == libp2p::Proto::Tcp || comps[1].proto == libp2p::Proto::Udp) && comps[1].value.size() == 2)
      port = static_cast<uint16_t>(comps[1].value[0] << 8 | comps[1].value[1]);
    if (comps.empty()) continue;
    dns::Record ip;
    ip.name = host;
    ip.cacheFlush = true;
    ip.ttl = ttl;
    ip.address.assign(comps[0].value.begin(), comps[0].value.end());
    if (comps[0].proto == libp2p::Proto::Ip4 && ip.address.size() == 4) {
      ip.type = dns::kTypeA;
    } else if (comps[0].proto == libp2p::Proto::Ip6 && ip.address.size() == 16) {
      ip.type = dns::kTypeAAAA;
    } else {
      continue;
    }
    // Listeners that share an IP, such as TCP and UDP on one interface, need a single address
    // record.
    if (std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(std::move(ip));
  }

  dns::Record srv;
  srv.name = instance;
  srv.type = dns::kTypeSRV;
  srv.cacheFlush = true;
  srv.ttl = ttl;
  // An SRV record must name some port, so 4001 stands in when no address supplied one;
  // MdnsPeersFrom reads only the TXT strings and is not affected.
  srv.port = port ? port : 4001;
  srv.target = host;

  // TXT, SRV and address records go into both sections, so a reader that walks both, as
  // MdnsPeersFrom does, meets them twice.
  m.answers = {ptr, txt, srv};
  m.additionals = {txt, srv};
  for (const auto& ip : ips) {
    m.answers.push_back(ip);
    m.additionals.push_back(ip);
  }
  return m;
}

// Works in two passes, first the PTR targets and then the TXT records of those names, because a
// TXT may come before its PTR or in another section. Peers are told apart by the ID inside the
// address text, not by instance name, so several TXT records can add to one peer. Addresses with
// our own ID are skipped, since multicast loopback brings our announcements back.
std::vector<MdnsPeer> MdnsPeersFrom(const dns::Message& m, std::string_view serviceDomain,
                                    const libp2p::PeerId& self) {
  std::vector<MdnsPeer> peers;
  if (!m.IsResponse()) return peers;
  const std::vector<dns::Record>* sections[] = {&m.answers, &m.authorities, &m.additionals};
  std::vector<std::string> instances;
  for (const auto* s : sections)
    for (const auto& r : *s)
      if (r.type == dns::kTypePTR && dns::NameEqual(r.name, serviceDomain) &&
          std::find(instances.begin(), instances.end(), r.target) == instances.end())
        instances.push_back(r.target);
  for (const auto& inst : instances) {
    for (const auto* s : sections) {
      for (const auto& r : *s) {
        if (r.type != dns::kTypeTXT || !dns::NameEqual(r.name, inst)) continue;
        for (const auto& t : r.txt) {
          if (t.rfind(kTxtPrefix, 0) != 0) continue;
          auto addr = libp2p::Multiaddr::Parse(std::string_view(t).substr(kTxtPrefix.size()));
          if (!addr) continue;
          auto id = addr->GetPeerId();
          if (!id || *id == self) continue;
          auto bare = addr->WithoutPeerId();
          auto it = std::find_if(peers.begin(), peers.end(), [&](const MdnsPeer& p) { return p.id == *id; });
          if (it == peers.end()) {
            peers.push_back({*id, {}});
            // push_back may have moved the elements, so the iterator is taken anew.
            it = peers.end() - 1;
          }
          // An address that is nothing but /p2p/<id> still lists the peer, just without addresses.
          if (!bare.Empty() && std::find(it->addrs.begin(), it->addrs.end(), bare) == it->addrs.end())
            it->addrs.push_back(std::move(bare));
        }
      }
    }
  }
  return peers;
}

// ---- the service ---------------------------------------------------------

namespace {
// Callbacks in flight, shared with the tasks that run them.
struct Inflight {
  std::mutex mu;
  std::condition_variable idle;
  // Peers whose callback has not returned yet; guarded by mu, with idle signalled when it becomes
  // empty.
  std::set<libp2p::PeerId> peers;
};
}  // namespace

// Everything but Close and QueryNow runs on the service's own thread.
struct MdnsService::Impl {
  Options opts;
  MdnsIdentity me;
  asio::io_context io;
  udp::socket sock{io};
  asio::steady_timer queryTimer{io};
  asio::steady_timer answerTimer{io};
  std::thread thread;
  std::vector<asio::ip::address_v4> joined;
  // One buffer and one sender endpoint serve every read. That works because receive starts the
  // next read only after onPacket has returned.
  std::array<uint8_t, 9000> buf{};
  udp::endpoint from;
  // Time of the last multicast response; queries and unicast replies do not touch it.
  base::TimePoint lastMulticast{};
  // True while answerTimer holds a postponed answer; requests arriving meanwhile are folded into
  // it.
  bool answerPending = false;
  // Rounds started by queryTimer, used to choose the next delay; QueryNow does not count.
  int queries = 0;
  std::shared_ptr<Inflight> inflight = std::make_shared<Inflight>();
  const asio::ip::address_v4 group = asio::ip::make_address_v4("224.0.0.251");

  base::Status open() {
    boost::system::error_code ec;
    sock.open(udp::v4(), ec);
    if (ec) return Fail("open mDNS socket: " + ec.message());
    // other responders on this machine (avahi, browsers) keep the port too
    sock.set_option(asio::socket_base::reuse_address(true), ec);
#ifdef SO_REUSEPORT
    int one = 1;
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
#endif
    // The reuse options take effect only if set before bind. Errors in setting them are passed
    // over, so a port that cannot be shared shows up here.
    sock.bind(udp::endpoint(asio::ip::address_v4::any(), opts.port), ec);
    if (ec) return Fail("bind mDNS socket: " + ec.message());
    sock.set_option(asio::ip::multicast::hops(255), ec);
    // Loopback lets other programs on this machine hear us, and us hear ourselves: our own
    // responses are dropped by peer ID, while our own query is answered like anyone else's.
    sock.set_option(asio::ip::multicast::enable_loopback(true), ec);
    joinInterfaces();
    if (joined.empty()) return Fail("mDNS: no multicast interface");
    return base::Ok();
  }

  // Runs at start and before each query. A failed join is not recorded, so it is tried again next
  // time; addresses already joined are skipped and never removed.
  void joinInterfaces() {
    for (const auto& a : multicastInterfaces()) {
      if (std::find(joined.begin(), joined.end(), a) != joined.end()) continue;
      boost::system::error_code ec;
      sock.set_option(asio::ip::multicast::join_group(group, a), ec);
      if (!ec) joined.push_back(a);
    }
  }

  void sendMulticast(const std::string& packet) {
    for (const auto& a : joined) {
      boost::system::error_code ec;
      // The outgoing interface is a setting of the shared socket, so it has to be chosen again
      // before each send. A failure on one interface does not keep the packet from the others.
      sock.set_option(asio::ip::multicast::outbound_interface(a), ec);
      if (ec) continue;
      sock.send_to(asio::buffer(packet), udp::endpoint(group, opts.port), 0, ec);
    }
  }

  // Built afresh for each answer, so changed listen addresses show at once; opts.listenAddrs
  // therefore runs on the service's thread. nullopt, when there is nothing to advertise or
  // encoding fails, means that no answer is sent.
  std::optional<std::string> responsePacket(const dns::Message* query) {
    auto listen = opts.listenAddrs ? opts.listenAddrs() : std::vector<libp2p::Multiaddr>{};
    auto addrs = MdnsAdvertisedAddrs(listen, localIPv4Addrs());
    if (addrs.empty()) return std::nullopt;
    dns::Message m = MdnsResponse(me, addrs, opts.ttl);
    if (query) {  // a one-shot resolver expects its ID and question back
      m.id = query->id;
      m.questions = query->questions;
    }
    auto wire = dns::Encode(m);
    if (!wire) return std::nullopt;
    return std::move(*wire);
  }

  // A record goes out by multicast at most once a second; a later answer waits.
  void answerMulticast() {
    auto now = base::Clock::now();
    if (now - lastMulticast < kMulticastGap) {
      if (answerPending) return;
      answerPending = true;
      // If the last answer left at 10.0 s, a request at 10.3 s sets the timer for 11.0 s, and one
      // at 10.6 s finds answerPending set and adds nothing.
      answerTimer.expires_at(lastMulticast + kMulticastGap);
      answerTimer.async_wait([this](const boost::system::error_code& ec) {
        // Cleared before the retry, which may have to arm the timer again.
        answerPending = false;
        if (!ec) answerMulticast();
      });
      return;
    }
    if (auto p = responsePacket(nullptr)) {
      // Set only when there is a packet, so having nothing to advertise does not delay the next
      // answer.
      lastMulticast = now;
      sendMulticast(*p);
    }
  }

  void sendQuery() {
    joinInterfaces();  // interfaces that came up since the last query
    if (auto wire = dns::Encode(MdnsQuery(me.serviceDomain))) sendMulticast(*wire);
  }

  void scheduleQueries() {
    // The first query goes out at once, the second a second later, and the rest at
    // opts.queryInterval.
    auto delay = queries == 0 ? std::chrono::milliseconds(0)
                 : queries == 1 ? std::chrono::milliseconds(1000)
                                : opts.queryInterval;
    queryTimer.expires_after(delay);
    queryTimer.async_wait([this](const boost::system::error_code& ec) {
      // stop cancels the timer; returning here keeps the chain from being armed again.
      if (ec) return;
      if (queries == 0) answerMulticast();  // announce once at start
      queries++;
      sendQuery();
      scheduleQueries();
    });
  }

  // Each of our three names counts only with the record types it holds, or with ANY. One matching
  // question is enough, and the answer then carries the full record set whatever was asked.
  bool asksForUs(const dns::Message& q) const {
    const std::string instance = me.peerName + "." + me.serviceDomain;
    const std::string host = me.peerName + ".local.";
    for (const auto& question : q.questions) {
      uint16_t t = question.type;
      if (dns::NameEqual(question.name, me.serviceDomain) && (t == dns::kTypePTR || t == dns::kTypeANY))
        return true;
      if (dns::NameEqual(question.name, instance) &&
          (t == dns::kTypeSRV || t == dns::kTypeTXT || t == dns::kTypeANY))
        return true;
      if (dns::NameEqual(question.name, host) && (t == dns::kTypeA || t == dns::kTypeAAAA || t == dns::kTypeANY))
        return true;
    }
    return false;
  }

  void onPacket(size_t n, const udp::endpoint& sender) {
    auto m = dns::Parse(std::span<const uint8_t>(buf.data(), n));
    if (!m) return;
    if (m->IsResponse()) {
      for (auto& p : MdnsPeersFrom(*m, me.serviceDomain, me.self)) report(std::move(p));
      return;
    }
    if ((m->flags & 0x7800) != 0 || !asksForUs(*m)) return;  // only standard queries
    // A sender on another port is an ordinary resolver that waits for the reply on that port and
    // would miss a multicast one. A question with the unicast bit set asks for a direct reply as
    // well.
    bool unicast = sender.port() != opts.port;
    for (const auto& q : m->questions) unicast = unicast || q.unicastResponse;
    if (!unicast) return answerMulticast();
    // Only a sender on another port gets its ID and questions back; one on the mDNS port gets the
    // same message a multicast would carry. Unicast replies are not held to the one-second gap.
    if (auto p = responsePacket(sender.port() != opts.port ? &*m : nullptr)) {
      boost::system::error_code ec;
      sock.send_to(asio::buffer(*p), sender, 0, ec);
    }
  }

  void receive() {
    sock.async_receive_from(asio::buffer(buf), from, [this](const boost::system::error_code& ec, size_t n) {
      // Other errors fall through to the next read, so one failed datagram does not end reception.
      if (ec == asio::error::operation_aborted || !sock.is_open()) return;
      if (!ec) onPacket(n, from);
      receive();
    });
  }

  // One callback per peer at a time, and a bounded number in all, so a flood of
  // answers cannot start unbounded connection attempts.
  void report(MdnsPeer p) {
    if (!opts.onPeer) return;
    {
      std::lock_guard lock(inflight->mu);
      // A peer turned away here is not queued; a later response can report it again.
      if (inflight->peers.size() >= static_cast<size_t>(kMaxCallbacks) || inflight->peers.count(p.id)) return;
      inflight->peers.insert(p.id);
    }
    // The task holds its own copies of the callback and the shared state and does not use this.
    // The peer stays listed until cb returns, so repeated answers meanwhile start no second
    // callback.
    base::Go([cb = opts.onPeer, state = inflight, p = std::move(p)] {
      cb(p);
      std::lock_guard lock(state->mu);
      state->peers.erase(p.id);
      if (state->peers.empty()) state->idle.notify_all();
    });
  }

  // Must not be called from onPeer, which would wait for itself, nor from the service's thread,
  // which cannot join itself. A second call, such as the destructor's after Close, finds nothing
  // to join.
  void stop() {
    if (thread.joinable()) {
      // The socket and timers belong to the service's thread, so they are closed there; io.stop
      // then makes run return.
      asio::post(io, [this] {
        boost::system::error_code ec;
        queryTimer.cancel();
        answerTimer.cancel();
        sock.close(ec);
        io.stop();
      });
      thread.join();
    }
    // With the thread joined no new report can start, so the set can only shrink during this wait.
    std::unique_lock lock(inflight->mu);
    inflight->idle.wait(lock, [&] { return inflight->peers.empty(); });
  }
};

base::Result<std::unique_ptr<MdnsService>> MdnsService::Start(Options opts) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  impl->me = MdnsIdentity{MdnsServiceDomain(impl->opts.serviceName), randomPeerName(), impl->opts.self};
  // Listing the interfaces or setting up the socket may throw; callers of Start get that as an
  // error result too.
  try {
    if (auto s = impl->open(); !s) return Fail(s.error());
  } catch (const std::exception& e) {
    return Fail(std::string("mDNS: ") + e.what());
  }
  // A plain pointer is enough: moving the unique_ptr does not move the Impl, and the destructor
  // joins the thread before the Impl is freed.
  Impl* i = impl.get();
  // Posted before the thread starts, because run returns at once when it finds no work. Later the
  // pending read keeps it going.
  asio::post(i->io, [i] {
    i->receive();
    i->scheduleQueries();
  });
  i->thread = std::thread([i] {
    // An exception leaving a thread's function would end the whole process; here it ends only the
    // service.
    try {
      i->io.run();
    } catch (const std::exception& e) {
      base::Logf("mDNS: service stopped: %s", e.what());
    }
  });
  return std::unique_ptr<MdnsService>(new MdnsService(std::move(impl)));
}

MdnsService::MdnsService(std::unique_ptr<Impl> i) : impl(std::move(i)) {}

MdnsService::~MdnsService() { Close(); }

void MdnsService::Close() { impl->stop(); }

// Posted because sendQuery uses the socket and joined, which belong to the service's thread. The
// regular schedule is not shifted, and after Close the posted call does not run.
void MdnsService::QueryNow() {
  Impl* i = impl.get();
  asio::post(i->io, [i] { i->sendQuery(); });
}

// me is set before the thread starts and not changed afterwards, so it can be read without a lock;
// the reference lasts as long as the service.
const MdnsIdentity& MdnsService::Identity() const { return impl->me; }

}  // namespace velkaris::discovery
