// Hole punching between two homes behind NAT routers (netlab::TwoHomes), with
// our relay on the public side. Each run builds the network afresh, lets B
// reserve on the relay, has A dial B through it, and times:
//   up      A's dial through the relay (a whole connection handshake on the
//           relayed path: the cost of one more handshake on a path that long)
//   direct  from the relayed connection up to the punched one
// then pulls a payload from B over the punched connection while counting, with
// an nftables counter on the relay's port, every byte the relay sent or got.
//
// Figures (medians over the runs):
//   direct / floor, floor = up + 2.5 relayed round trips (B's identify of the
//     relayed connection, CONNECT and its answer, SYNC): what the punch costs
//     beyond the messages it cannot do without
//   relayed bytes per peer pair during meeting, punch and pull, and their ratio
//     to what the relay would carry if the pull went through it (twice the
//     payload: in and out)
//
//   scripts/netns.sh build/bench/p2p/punch_bench [runs=10] [pull MiB=8]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libp2p/host.h"
#include "netlab.h"

using namespace velkaris;
using namespace velkaris::libp2p;
using namespace std::chrono_literals;

namespace {

constexpr char kPull[] = "/bench/pull/1.0.0";

bool waitFor(const std::function<bool()>& pred, base::Duration limit) {
  auto until = base::Clock::now() + limit;
  while (!pred()) {
    if (base::Clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "punch_bench: %s\n", why.c_str());
  std::exit(1);
}

std::unique_ptr<Host> hostIn(const netlab::Netns& ns, HostOptions o) {
  std::unique_ptr<Host> h;
  ns.Run([&] {
    auto r = NewHost(std::move(o));
    if (r) h = std::move(*r);
  });
  if (!h) die("host did not start");
  return h;
}

HostOptions home() {
  HostOptions o;
  o.listenAddrs = {*Multiaddr::Parse("/ip4/0.0.0.0/tcp/4100")};
  o.holePunch.addrs.allowTestRange = true;
  o.observedAddrThreshold = 1;  // the relay is the only observer
  o.forcePrivateReachability = true;
  return o;
}

bool hasPublic(Host& h) {
  for (const auto& a : h.Addrs())
    if (a.ToString().starts_with("/ip4/198.18.")) return true;
  return false;
}

bool direct(Host& h, const PeerId& p) {
  for (const auto& c : h.ConnsToPeer(p))
    if (!c.limited) return true;
  return false;
}

// Bytes through the relay's port so far, both ways.
uint64_t relayBytes(const netlab::Netns& pub) {
  std::string cmd = "nsenter --net=/proc/" + std::to_string(pub.Pid()) + "/ns/net nft list counter inet tally relay";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) die("nft");
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  auto at = out.find("bytes ");
  if (at == std::string::npos) die("no counter: " + out);
  return std::strtoull(out.c_str() + at + 6, nullptr, 10);
}

base::Context within(base::Duration d) { return base::Context::WithTimeout(base::Context::Background(), d); }

double ms(base::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Run {
  double upMs, directMs, rttMs;
  uint64_t relayed;
};

Run once(size_t pullBytes, const std::string& dir) {
  netlab::TwoHomes net;
  if (auto why = net.Build(false, dir); !why.empty()) die("network: " + why);
  const std::string meter =
      "table inet tally {\n counter relay { }\n"
      " chain inbound { type filter hook input priority 0; tcp dport 4001 counter name \"relay\"; }\n"
      " chain outbound { type filter hook output priority 0; tcp sport 4001 counter name \"relay\"; }\n}\n";
  std::FILE* f = std::fopen((dir + "/meter.nft").c_str(), "w");
  std::fputs(meter.c_str(), f);
  std::fclose(f);
  if (net.pub.Sh("nft -f " + dir + "/meter.nft") != 0) die("nft counter");

  HostOptions ro;
  ro.listenAddrs = {*Multiaddr::Parse("/ip4/0.0.0.0/tcp/4001")};
  ro.relay.service = true;
  ro.holePunch.enabled = false;
  auto r = hostIn(net.pub, ro);
  HostOptions bo = home();
  bo.relay.staticRelays = {*Multiaddr::Parse("/ip4/198.18.2.1/tcp/4001/p2p/" + r->ID().ToString())};
  auto b = hostIn(net.lanB, bo);
  auto a = hostIn(net.lanA, home());
  const Bytes payload(pullBytes, 0x5a);
  b->SetStreamHandler(kPull, [&payload](StreamPtr s) {
    (void)s->Write(payload);
    (void)s->CloseWrite();
  });
  if (!waitFor([&] { return !b->StaticReservations().empty() && hasPublic(*b); }, 60s)) die("no reservation");
  const Multiaddr relayA[] = {*Multiaddr::Parse("/ip4/198.18.1.1/tcp/4001")};
  if (!a->Connect(within(30s), r->ID(), relayA)) die("A cannot reach the relay");
  if (!waitFor([&] { return hasPublic(*a); }, 30s)) die("A has no public address");
  auto pa = a->Ping(within(10s), r->ID());
  auto pb = b->Ping(within(10s), r->ID());
  if (!pa || !pb) die("ping");

  const uint64_t before = relayBytes(net.pub);
  const Multiaddr via[] = {
      *Multiaddr::Parse("/ip4/198.18.1.1/tcp/4001/p2p/" + r->ID().ToString() + "/p2p-circuit")};
  const auto t0 = base::Clock::now();
  if (auto s = a->Connect(within(30s), b->ID(), via); !s) die("relayed dial: " + s.error().Text());
  const auto t1 = base::Clock::now();
  if (!waitFor([&] { return direct(*a, b->ID()); }, 60s)) die("no punch");
  const auto t2 = base::Clock::now();

  auto s = a->NewStream(within(60s), b->ID(), kPull);
  if (!s) die("pull: " + s.error().Text());
  if ((*s)->Conn().limited) die("pull went over the relay");
  auto got = (*s)->ReadAll(pullBytes + 1);
  if (!got || got->size() != pullBytes) die("pull short");
  // what the relay still carries settles once the relayed connection is gone
  waitFor([&] { return a->ConnsToPeer(b->ID()).size() == 1; }, 10s);
  const uint64_t after = relayBytes(net.pub);
  (void)a->Close();
  (void)b->Close();
  (void)r->Close();
  return Run{ms(t1 - t0), ms(t2 - t1), ms(*pa + *pb), after - before};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  const size_t pullBytes = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 8) << 20;
  if (std::string why = netlab::Unavailable({"nsenter", "ip", "nft"}); !why.empty()) die(why);
  char tmpl[] = "/tmp/punch_bench.XXXXXX";
  if (!::mkdtemp(tmpl)) die("temp dir");
  std::vector<double> up, dir, rtt, ratio;
  std::vector<double> relayed;
  for (int i = 0; i < runs; ++i) {
    Run r = once(pullBytes, tmpl);
    up.push_back(r.upMs);
    dir.push_back(r.directMs);
    rtt.push_back(r.rttMs);
    ratio.push_back(r.directMs / (r.upMs + 2.5 * r.rttMs));
    relayed.push_back(static_cast<double>(r.relayed));
    std::printf("run %2d: relayed up %.1f ms, direct after %.1f ms (relayed rtt %.2f ms), relay carried %llu bytes\n",
                i + 1, r.upMs, r.directMs, r.rttMs, static_cast<unsigned long long>(r.relayed));
  }
  const double relayedMedian = median(relayed);
  std::printf("relayed connection up (median)        %.1f ms\n", median(up));
  std::printf("relayed -> direct (median)            %.1f ms\n", median(dir));
  std::printf("relayed round trip (median)           %.2f ms\n", median(rtt));
  std::printf("direct / (up + 2.5 rtt) (median)      %.2f   (target <= 2)\n", median(ratio));
  std::printf("bytes through the relay per pair      %.0f   (target <= 65536)\n", relayedMedian);
  std::printf("relayed bytes, punched / through relay %.5f  (%.0f of %zu)\n", relayedMedian / (2.0 * pullBytes),
              relayedMedian, 2 * pullBytes);
  std::string rm = std::string("rm -rf ") + tmpl;
  (void)std::system(rm.c_str());
  return 0;
}
