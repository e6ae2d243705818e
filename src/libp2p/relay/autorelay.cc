/*
 * Keeps reservations on a configured list of relays and publishes the addresses they give as the
 * host's relay addresses. One loop thread runs a pass over the candidates, then sleeps until the
 * earliest retry or refresh is due, or until a host callback about a candidate wakes it. A pass
 * connects, waits for the relay protocol to be known, reserves, and publishes the result. The
 * mutex guards the candidates and the wake flag, and is not held across network calls.
 */
#include "libp2p/relay/autorelay.h"

#include <algorithm>

#include "base/log.h"
#include "base/names.h"
#include "libp2p/relay/message.h"

namespace velkaris::libp2p::relay {

namespace {
constexpr auto kConnectTimeout = std::chrono::seconds(15);
constexpr auto kReserveTimeout = std::chrono::seconds(60);
constexpr int kLostRetries = 5;
constexpr auto kFirstLostRetry = std::chrono::seconds(5);
std::string shortPeer(const PeerId& p) { return base::shortPeer(p.ToString()); }
}  // namespace

// Delays after a lost reservation double from kFirstLostRetry: lostRetries 5, 4, 3, 2, 1 give 5,
// 10, 20, 40 and 80 seconds, none above opts.backoff. Each call uses one up; at zero the plain
// backoff applies.
std::chrono::milliseconds AutoRelay::retryDelay(Candidate& c) const {
  if (c.lostRetries <= 0) return opts.backoff;
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstLostRetry) * (1 << (kLostRetries - c.lostRetries));
  --c.lostRetries;
  return std::min(d, opts.backoff);
}

AutoRelay::AutoRelay(Host& h, RelayOptions o)
    : host(h), opts(std::move(o)), ctx(base::Context::WithCancel(base::Context::Background())) {
  std::lock_guard lock(mu);
  for (const auto& a : opts.staticRelays) {
    auto id = a.GetPeerId();
    // An address without a peer ID cannot be matched to a relay, and the host cannot be its own
    // relay.
    if (!id || *id == host.ID()) continue;
    auto it = std::find_if(cands.begin(), cands.end(), [&](const Candidate& c) { return c.id == *id; });
    // Addresses naming the same peer merge into one candidate, so IDs in cands are unique; pass()
    // relies on that when it copies results back.
    if (it == cands.end()) it = cands.insert(cands.end(), Candidate{*id, {}, std::nullopt, {}});
    Multiaddr bare = a.WithoutPeerId();
    if (!bare.Empty()) it->addrs.push_back(bare);
  }
}

AutoRelay::~AutoRelay() { Stop(); }

void AutoRelay::Start() {
  // Runs on the host's callbacks, so it only sets a flag and wakes the loop; peers that are not
  // candidates are ignored.
  auto poke = [this](const PeerId& p) {
    {
      std::lock_guard lock(mu);
      bool ours = std::any_of(cands.begin(), cands.end(), [&](const Candidate& c) { return c.id == p; });
      if (!ours) return;
      poked = true;
    }
    wake.notify_all();
  };
  notifyId = host.Notify(Notifiee{nullptr, [poke](const ConnInfo& c) { poke(c.peer); }});
  identifyId = host.SubscribeIdentify([poke](const IdentifyInfo& i) { poke(i.peer); });
  loop = std::jthread([this](std::stop_token st) { run(st); });
}

void AutoRelay::Stop() {
  if (!loop.joinable()) return;
  // Cancelling first ends the host calls that attempt() makes under contexts derived from ctx, so
  // the join need not wait out their timeouts.
  ctx.Cancel();
  loop.request_stop();
  wake.notify_all();
  loop.join();
  host.StopNotify(notifyId);
  host.UnsubscribeIdentify(identifyId);
  // Only after the join, or a last publish() could put the addresses back.
  host.Addresses().SetRelay({});
}

std::vector<RelayReservation> AutoRelay::Reservations() const {
  std::lock_guard lock(mu);
  std::vector<RelayReservation> out;
  for (const auto& c : cands)
    if (c.rsvp) out.push_back(*c.rsvp);
  return out;
}

bool AutoRelay::waitFor(std::stop_token stop, base::TimePoint until, const std::function<bool()>& pred) {
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    // Cleared before pred runs, without the lock: a poke arriving during the check stays set and
    // makes the wait below return at once.
    poked = false;
    lock.unlock();
    bool ok = pred();
    lock.lock();
    if (ok) return true;
    if (base::Clock::now() >= until) return false;
    wake.wait_until(lock, stop, until, [this] { return poked; });
  }
  return false;
}

std::vector<Multiaddr> AutoRelay::dialable(const Candidate& c, const base::Context& cctx) const {
  std::vector<Multiaddr> out;
  for (const auto& a : c.addrs) {
    if (!a.Has(Proto::Dnsaddr) || !opts.resolve) {
      out.push_back(a);
      continue;
    }
    // the name may list several peers: only this relay's records count
    auto r = opts.resolve(cctx, a.WithPeerId(c.id));
    if (!r) {
      base::Logf("libp2p: cannot resolve relay address %s: %s", a.ToString().c_str(), r.error().Text().c_str());
      continue;
    }
    for (auto& m : *r)
      if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(std::move(m));
  }
  return out;
}

bool AutoRelay::attempt(Candidate& c, std::stop_token stop) {
  auto cctx = base::Context::WithTimeout(ctx, kConnectTimeout);
  const std::vector<Multiaddr> addrs = dialable(c, cctx);
  if (auto s = host.Connect(cctx, c.id, addrs); !s) {
    base::Logf("libp2p: cannot reach relay %s: %s", shortPeer(c.id).c_str(), s.error().Text().c_str());
    return false;
  }
  const PeerId id = c.id;
  auto until = base::Clock::now() + opts.identifyWait;
  // A connection alone does not tell which protocols the peer speaks; the identify callback pokes
  // this wait to look again.
  if (!waitFor(stop, until, [&] { return host.Peerstore().SupportsProtocol(id, kHopProtocol); })) {
    if (!stop.stop_requested())
      base::Logf("libp2p: %s offers no relay service", shortPeer(id).c_str());
    return false;
  }
  auto rctx = base::Context::WithTimeout(ctx, kReserveTimeout);
  auto r = host.Reserve(rctx, id, {});
  if (!r) {
    base::Logf("libp2p: reservation on relay %s failed: %s", shortPeer(id).c_str(), r.error().Text().c_str());
    return false;
  }
  std::lock_guard lock(mu);
  c.rsvp = std::move(*r);
  return true;
}

base::TimePoint AutoRelay::pass(std::stop_token stop) {
  std::vector<Candidate> work;
  {
    std::lock_guard lock(mu);
    // Work on a copy, so that Reservations() and the callbacks need not wait for dialing.
    work = cands;
  }
  auto next = base::Clock::now() + opts.refreshInterval;
  for (auto& c : work) {
    if (stop.stop_requested()) break;
    const auto now = base::Clock::now();
    if (c.rsvp && host.ConnectednessTo(c.id) != Connectedness::Connected) {
      base::Logf("libp2p: lost relay %s; its reservation is gone", shortPeer(c.id).c_str());
      c.rsvp.reset();
      // Due at once: the branch below tries again in this same pass.
      c.nextTry = now;
      c.lostRetries = kLostRetries;
    }
    if (c.rsvp && c.rsvp->expire - std::chrono::system_clock::now() <= opts.refreshSlack) {
      if (!attempt(c, stop)) {
        c.rsvp.reset();
        // A failed renewal gives up the old reservation even if it has time left, and publish()
        // then drops its addresses.
        c.nextTry = now + opts.backoff;
      }
    } else if (!c.rsvp && now >= c.nextTry) {
      if (attempt(c, stop)) {
        c.lostRetries = 0;
      } else {
        // Reads the clock again, since the attempt itself may have taken long.
        c.nextTry = base::Clock::now() + retryDelay(c);
      }
    }
    if (!c.rsvp) next = std::min(next, c.nextTry);
  }
  {
    std::lock_guard lock(mu);
    for (auto& c : cands)
      for (auto& w : work)
        if (w.id == c.id) c = std::move(w);
  }
  publish();
  return next;
}

void AutoRelay::publish() {
  std::vector<Multiaddr> addrs;
  {
    std::lock_guard lock(mu);
    for (const auto& c : cands)
      if (c.rsvp)
        for (const auto& a : c.rsvp->addrs)
          if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
  }
  if (addrs != host.Addresses().Relay()) host.Addresses().SetRelay(std::move(addrs));
}

void AutoRelay::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto next = pass(stop);
    std::unique_lock lock(mu);
    poked = false;
    // Attempts on later candidates may outlast an earlier one's retry time; the next pass then
    // starts without a wait.
    wake.wait_until(lock, stop, std::max(next, base::Clock::now()), [this] { return poked; });
  }
}

}  // namespace velkaris::libp2p::relay
