/*
 * Keeps a router forwarding ports to our listen addresses for as long as a Mapper lives. One
 * background thread groups the addresses into entries, discovers a gateway, then loops: ask for
 * the external address, map or renew what is due, report changes, publish a snapshot, and sleep
 * until the next entry is due. The entries belong to that thread alone; other threads see only the
 * protocol, mappings and counters, copied under a mutex. Stop cancels the context, upon which the
 * thread removes its mappings and withdraws its addresses before it is joined.
 */
#include <algorithm>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "libp2p/nat/gateway.h"

namespace velkaris::libp2p::nat {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// One budget for all removals together, not for each, since run() creates a single context with
// it.
constexpr auto kRemoveTimeout = std::chrono::seconds(2);
// A router that grants only permanent mappings is asked again this often, so a
// mapping it lost (a reboot) and a changed external address come back.
constexpr auto kPermanentRecheck = std::chrono::minutes(10);
// These come on top of the first attempt, so one refresh makes at most four Map calls.
constexpr int kRandomPortTries = 3;

const char* Name(Transport t) { return t == Transport::Tcp ? "TCP" : "UDP"; }

// An external address worth announcing: unicast, not loopback, not "none".
bool Usable(uint32_t ip) {
  if (ip == 0 || (ip >> 24) == 127 || (ip >> 24) == 0) return false;
  if ((ip >> 28) >= 14) return false;  // multicast and reserved
  if ((ip >> 16) == 0xA9FE) return false;  // link-local
  return true;
}

// `listen` with the router's address and port in place of its own.
Multiaddr ExternalOf(const Multiaddr& listen, uint32_t ip, uint16_t port) {
  std::string text;
  bool ipDone = false, portDone = false;
  for (const auto& c : listen.Components()) {
    text += "/";
    text += ProtoName(c.proto);
    if (c.proto == Proto::Ip4 && !ipDone) {
      text += "/" + Ip4Text(ip);
      ipDone = true;
    } else if ((c.proto == Proto::Tcp || c.proto == Proto::Udp) && !portDone) {
      text += "/" + std::to_string(port);
      portDone = true;
    } else if (!c.value.empty()) {
      text += "/" + c.ValueText();
    }
  }
  auto m = Multiaddr::Parse(text);
  return m ? *m : Multiaddr();
}

// One port to forward, identified by transport and internal port, with every listen address that
// shares it. `expires` has meaning only while `mapped` is set. `due` starts at the clock's epoch,
// so the first round handles the entry at once. `reported` is what the callback was last told, and
// `failing` keeps a run of failures down to one log line.
struct Entry {
  Transport transport = Transport::Tcp;
  uint16_t internal = 0;
  std::vector<Multiaddr> listens;
  bool mapped = false;
  uint16_t external = 0;
  base::TimePoint expires{};
  base::TimePoint due{};
  std::vector<Multiaddr> reported;
  bool failing = false;
};

std::vector<Entry> EntriesOf(const std::vector<Multiaddr>& listenAddrs) {
  std::vector<Entry> out;
  for (const auto& a : listenAddrs) {
    auto cs = a.Components();
    // Only addresses that begin with IPv4 followed directly by TCP or UDP qualify; others are
    // skipped without an error.
    if (cs.size() < 2 || cs[0].proto != Proto::Ip4) continue;
    Transport t;
    if (cs[1].proto == Proto::Tcp) {
      t = Transport::Tcp;
    } else if (cs[1].proto == Proto::Udp) {
      t = Transport::Udp;
    } else {
      continue;
    }
    int port = std::atoi(cs[1].ValueText().c_str());
    // Port 0 is not a concrete port, so there is nothing to forward to.
    if (port <= 0 || port > 65535) continue;
    // Two listen addresses on TCP 4001 give one entry with two listens, while UDP 4001 gets an
    // entry of its own.
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const Entry& e) { return e.transport == t && e.internal == port; });
    if (it == out.end()) {
      Entry e;
      e.transport = t;
      e.internal = static_cast<uint16_t>(port);
      out.push_back(std::move(e));
      // push_back may move the storage, so the iterator is taken anew before it is used.
      it = out.end() - 1;
    }
    it->listens.push_back(a);
  }
  return out;
}

// Turns one search answer into a working gateway, or an error that says why not. A device is
// accepted only when one of its services reports a usable external address, so a router without a
// working uplink is passed over.
base::Result<std::unique_ptr<Gateway>> TryUpnp(const base::Context& ctx, const std::string& location,
                                               const MapperOptions& o) {
  auto url = ParseHttpUrl(location);
  if (!url) return base::Fail(url.error());
  // the description's host is where every later call goes: keep it on our own network
  if (!OnLocalSubnet(url->ip)) return base::Fail("not on a network of ours");
  std::string req = "GET " + url->path + " HTTP/1.1\r\nHost: " + url->HostPort() + "\r\nConnection: close\r\n\r\n";
  auto res = HttpExchange(ctx, *url, req, kMaxDescription, o.requestTimeout);
  if (!res) return base::Fail(res.error().Wrap("description"));
  if (res->response.status != 200)
    return base::Fail(base::Error::New(base::Sprintf("HTTP status %d", res->response.status)).Wrap("description"));
  auto services = ServicesFromDescription(res->response.body, *url);
  if (!services) return base::Fail(services.error().Wrap("description"));
  base::Error last = base::Error::New("no usable service");
  for (auto& s : *services) {
    // The local address of the description request is the one the router can reach us at, so it
    // becomes the target of the mappings.
    auto gw = NewUpnpGateway(s, res->localIp, o.description, o.requestTimeout);
    auto ip = gw->ExternalIp(ctx);
    if (ip && Usable(*ip)) return gw;
    // If no service qualifies, the caller gets the reason of the last one tried.
    last = ip ? base::Error::New("no external address (" + Ip4Text(*ip) + ")") : ip.error();
  }
  return base::Fail(last);
}

}  // namespace

std::unique_ptr<Gateway> Discover(const base::Context& ctx, const MapperOptions& o) {
  const auto deadline = base::Clock::now() + o.discoveryTimeout;
  auto route = DefaultGateway();
  if (!route) {
    base::Logf("NAT: no default route; port mapping off");
    return nullptr;
  }
  std::unique_ptr<NatPmpProbe> pmp;
  // Sent before the first UPnP search so that its answer can arrive meanwhile. A probe that cannot
  // start leaves just UPnP.
  if (auto p = NatPmpProbe::Start(*route)) pmp = std::move(*p);
  std::set<std::string> refused;
  while (!ctx.Done() && base::Clock::now() < deadline) {
    const auto round = base::Clock::now();
    // UPnP is tried before the NAT-PMP answer is read, so it wins when both respond in the same
    // round.
    for (const auto& location : SearchUpnp()) {
      if (ctx.Done()) return nullptr;
      if (refused.contains(location)) continue;
      auto gw = TryUpnp(ctx, location, o);
      if (gw) return std::move(*gw);
      // A request cut short by cancellation says nothing about the device, so it is neither logged
      // nor remembered as refused.
      if (ctx.Done()) return nullptr;
      refused.insert(location);
      base::Logf("NAT: refused UPnP device %s: %s", base::Quote(location).c_str(), gw.error().Text().c_str());
    }
    if (pmp) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - base::Clock::now());
      // The lower bound gives an answer already received a chance even if the search used up the
      // time.
      auto got = pmp->Poll(ctx, std::clamp(left, milliseconds(1), milliseconds(500)));
      if (!got) {
        // An error rules out NAT-PMP only; the UPnP searches go on until the deadline.
        pmp.reset();
      } else if (*got) {
        return pmp->TakeGateway(o.requestTimeout);
      }
    }
    // a search that failed at once (no socket, no route) must not spin
    auto spent = base::Clock::now() - round;
    // Stretches a round to a full second: after 200 ms of work it sleeps 800 ms, or less if the
    // deadline is nearer.
    auto rest = std::min<base::Duration>(seconds(1) - spent, deadline - base::Clock::now());
    if (rest > base::Duration::zero()) ctx.SleepFor(rest);
  }
  if (!ctx.Done())
    base::Logf("NAT: no UPnP or NAT-PMP gateway answered within %lld s; port mapping off",
               static_cast<long long>(std::chrono::duration_cast<seconds>(o.discoveryTimeout).count()));
  return nullptr;
}

// Shared by the Mapper and its thread. `mu` covers just the three annotated fields; `options`
// needs no lock because it is set before the thread starts and not changed afterwards.
struct Mapper::State {
  MapperOptions options;
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  mutable base::Mutex mu;
  std::string protocol GUARDED_BY(mu);
  std::vector<Mapping> mappings GUARDED_BY(mu);
  MapperStats stats GUARDED_BY(mu);
  std::once_flag stopOnce;
  std::thread thread;

  // Tells the callback only the difference, withdrawals first, then additions. It runs on the
  // mapper thread without `mu` held, so the callback may call Mappings(), which still shows the
  // previous round. It must not call Stop(), which would join the very thread it runs on.
  void report(Entry& e, std::vector<Multiaddr> want) {
    if (want == e.reported) return;
    for (const auto& a : e.reported)
      if (std::find(want.begin(), want.end(), a) == want.end() && options.onExternal) options.onExternal(a, false);
    for (const auto& a : want)
      if (std::find(e.reported.begin(), e.reported.end(), a) == e.reported.end() && options.onExternal)
        options.onExternal(a, true);
    e.reported = std::move(want);
  }

  void publish(const std::vector<Entry>& entries, uint32_t ext) {
    // Builds the list outside the lock and swaps it in whole, so readers see a complete round.
    // Without a usable external address a mapping is still listed, with `external` left at its
    // default.
    std::vector<Mapping> out;
    for (const auto& e : entries) {
      if (!e.mapped) continue;
      Mapping m;
      m.transport = e.transport;
      m.internalPort = e.internal;
      m.externalPort = e.external;
      if (Usable(ext)) m.external = ExternalOf(e.listens.front(), ext, e.external);
      out.push_back(std::move(m));
    }
    std::lock_guard lock(mu);
    mappings = std::move(out);
  }

  // Takes a pointer to member, so one function can lock and raise whichever counter the caller
  // names.
  void count(uint64_t MapperStats::*field) {
    std::lock_guard lock(mu);
    ++(stats.*field);
  }

  // Maps or renews one entry; false when the router refused or did not answer.
  bool refresh(Gateway& gw, Entry& e, std::mt19937& rng) {
    const auto lease = options.lease;
    // A renewal asks for the port already held, so announced addresses stay valid; a new mapping
    // first tries the same number as the internal port.
    auto r = gw.Map(ctx, e.transport, e.internal, e.mapped ? e.external : e.internal, lease);
    // Random ports are tried only for a new mapping whose port is taken. Any other error ends the
    // attempts, as more ports would not help.
    if (!r && !e.mapped && r.error().Is(base::Kind::Exists)) {
      std::uniform_int_distribution<int> port(10000, 60000);
      for (int i = 0; i < kRandomPortTries && !r && r.error().Is(base::Kind::Exists); ++i)
        r = gw.Map(ctx, e.transport, e.internal, static_cast<uint16_t>(port(rng)), lease);
    }
    const auto now = base::Clock::now();
    if (!r) {
      if (ctx.Done()) return false;
      count(&MapperStats::failures);
      if (!e.failing)
        base::Logf("NAT: %s could not map %s port %u: %s", gw.Name().c_str(), Name(e.transport), e.internal,
                   r.error().Text().c_str());
      e.failing = true;
      // A failed renewal does not end the mapping: the router is taken to keep it until its lease
      // runs out.
      if (e.mapped && now >= e.expires) e.mapped = false;
      // A third of the lease, held between 1 and 30 seconds: a lease of 3600 s gives 30 s, one of
      // 30 s gives 10 s.
      auto retry = std::clamp<base::Duration>(std::chrono::duration_cast<milliseconds>(lease) / 3, seconds(1),
                                              seconds(30));
      e.due = now + retry;
      return false;
    }
    // The router may grant another port than the one asked for, so the granted one is compared and
    // stored.
    bool fresh = !e.mapped || e.external != r->externalPort;
    if (fresh || e.failing)
      base::Logf("NAT: %s maps %s port %u to external port %u (lease %lld s)", gw.Name().c_str(),
                 Name(e.transport), e.internal, r->externalPort, static_cast<long long>(r->lease.count()));
    // Has to run before `mapped` is set below, or a first mapping would be counted as a renewal.
    count(e.mapped ? &MapperStats::renewed : &MapperStats::mapped);
    e.failing = false;
    e.mapped = true;
    e.external = r->externalPort;
    if (r->lease.count() == 0) {
      e.expires = base::TimePoint::max();
      e.due = now + kPermanentRecheck;
    } else {
      e.expires = now + r->lease;
      // Renewing after a third of the granted lease, 1200 s for 3600 s, leaves time for retries
      // before it expires. The floor of 500 ms stops very short leases from causing a busy loop.
      e.due = now + std::max<base::Duration>(std::chrono::duration_cast<milliseconds>(r->lease) / 3,
                                             milliseconds(500));
    }
    return true;
  }

  void run() {
    std::vector<Entry> entries = EntriesOf(options.listenAddrs);
    // Also guarantees the loop below at least one entry, so its next wake-up time is a real one.
    if (entries.empty()) return;  // nothing a router could forward
    auto gw = Discover(ctx, options);
    if (!gw) return;
    {
      std::lock_guard lock(mu);
      protocol = gw->Protocol();
    }
    base::Logf("NAT: using %s", gw->Name().c_str());
    std::mt19937 rng(std::random_device{}());
    // 0 is not usable, so nothing is announced until the router has named an address. Later
    // failures keep the last known one.
    uint32_t ext = 0;
    bool extFailing = false;
    while (!ctx.Done()) {
      auto ip = gw->ExternalIp(ctx);
      if (ip) {
        if (*ip != ext) base::Logf("NAT: external address %s", Ip4Text(*ip).c_str());
        ext = *ip;
        extFailing = false;
      } else if (!ctx.Done() && !extFailing) {
        base::Logf("NAT: %s: external address: %s", gw->Name().c_str(), ip.error().Text().c_str());
        extFailing = true;
      }
      auto now = base::Clock::now();
      for (auto& e : entries) {
        if (ctx.Done()) break;
        if (now >= e.due) refresh(*gw, e, rng);
        // Covers entries that were not due and leases that ran out during slow calls; the report
        // below then withdraws their addresses.
        if (e.mapped && base::Clock::now() >= e.expires) e.mapped = false;
      }
      // Leaves before reporting, since the shutdown path below withdraws everything anyway.
      if (ctx.Done()) break;
      for (auto& e : entries) {
        std::vector<Multiaddr> want;
        if (e.mapped && Usable(ext))
          for (const auto& l : e.listens)
            if (auto m = ExternalOf(l, ext, e.external); !m.Empty()) want.push_back(m);
        report(e, std::move(want));
      }
      publish(entries, ext);
      // Sleeps until the earliest due entry. Cancelling the context is what lets Stop end the
      // loop.
      auto next = base::TimePoint::max();
      for (const auto& e : entries) next = std::min(next, e.due);
      ctx.SleepFor(next - base::Clock::now());
    }
    // Stopping: take every mapping back.
    auto rc = base::Context::WithTimeout(base::Context::Background(), kRemoveTimeout);
    for (auto& e : entries) {
      if (e.mapped) {
        if (auto s = gw->Unmap(rc, e.transport, e.internal, e.external); !s)
          base::Logf("NAT: %s could not remove the %s mapping of port %u: %s", gw->Name().c_str(),
                     Name(e.transport), e.internal, s.error().Text().c_str());
        else
          base::Logf("NAT: removed the %s mapping of port %u", Name(e.transport), e.internal);
        e.mapped = false;
      }
      // Done even for entries no longer mapped, so no address stays announced after the thread
      // ends.
      report(e, {});
    }
    publish(entries, ext);
  }
};

std::unique_ptr<Mapper> Mapper::Start(MapperOptions options) {
  auto s = std::make_shared<State>();
  s->options = std::move(options);
  // The thread uses a raw pointer; it stays valid because the Mapper holds the state and its
  // destructor joins the thread first.
  State* raw = s.get();
  s->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<Mapper>(new Mapper(std::move(s)));
}

Mapper::~Mapper() { Stop(); }

void Mapper::Stop() {
  // A second caller waits in call_once until the first has finished joining. So when any Stop
  // returns, removal is over and no further callback comes.
  std::call_once(state->stopOnce, [this] {
    state->ctx.Cancel();
    if (state->thread.joinable()) state->thread.join();
  });
}

std::string Mapper::Protocol() const {
  // Returns a copy made under the lock; it is empty until a gateway has been found.
  std::lock_guard lock(state->mu);
  return state->protocol;
}

std::vector<Mapping> Mapper::Mappings() const {
  std::lock_guard lock(state->mu);
  return state->mappings;
}

MapperStats Mapper::Stats() const {
  std::lock_guard lock(state->mu);
  return state->stats;
}

}  // namespace velkaris::libp2p::nat
