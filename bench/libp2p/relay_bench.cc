// The relay service's memory: a relay in a child process of its own, idle, then
// holding 100 reservations and 50 relayed connections at once (each carrying a
// few pings), its resident set read from /proc between the stages. The figure is
// the growth over the idle relay of the same run, against the 32 MiB budget.
//
//   scripts/netns.sh build/bench/libp2p/relay_bench [reservations=100] [circuits=50]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libp2p/host.h"

using namespace velkaris;
using namespace velkaris::libp2p;
using namespace std::chrono_literals;

namespace {

double rssMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return -1;
}

std::unique_ptr<Host> newHost(bool service) {
  HostOptions o;
  o.listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  o.relay.service = service;
  // every client comes from 127.0.0.1: the per-address cap would stop at 8
  o.relay.limits.maxReservationsPerIp = 1000;
  o.relay.limits.maxReservations = 1000;
  auto h = NewHost(std::move(o));
  if (!h) {
    std::fprintf(stderr, "host: %s\n", h.error().Text().c_str());
    std::exit(1);
  }
  return std::move(*h);
}

// Settled resident set: the largest of a few samples a little apart.
double settled(pid_t pid) {
  double best = 0;
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(200ms);
    best = std::max(best, rssMiB(pid));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int reservations = argc > 1 ? std::atoi(argv[1]) : 100;
  const int circuits = argc > 2 ? std::atoi(argv[2]) : 50;
  if (reservations < 2 || circuits < 1 || circuits * 2 > reservations) {
    std::fprintf(stderr, "usage: relay_bench [reservations>=2] [circuits<=reservations/2]\n");
    return 2;
  }
  int fds[2];
  if (pipe(fds) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    auto relay = newHost(true);
    std::string line = relay->ListenAddrs().front().WithPeerId(relay->ID()).ToString() + "\n";
    if (write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(1);
    close(fds[1]);
    for (;;) pause();
  }
  close(fds[1]);
  std::string addr;
  char ch;
  while (read(fds[0], &ch, 1) == 1 && ch != '\n') addr.push_back(ch);
  close(fds[0]);
  auto relayAddr = Multiaddr::Parse(addr);
  if (!relayAddr) {
    kill(child, SIGKILL);
    return 1;
  }
  const PeerId relayId = *relayAddr->GetPeerId();
  const Multiaddr relayBare = relayAddr->WithoutPeerId();
  const double idle = settled(child);

  std::vector<std::unique_ptr<Host>> clients;
  int reserved = 0;
  for (int i = 0; i < reservations; ++i) {
    clients.push_back(newHost(false));
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 30s);
    const Multiaddr one[] = {relayBare};
    if (clients.back()->Reserve(ctx, relayId, one)) ++reserved;
  }
  const double afterReserve = settled(child);

  const Multiaddr via = relayAddr->Encapsulate(*Multiaddr::Parse("/p2p-circuit"));
  int open = 0, pings = 0;
  for (int i = 0; i < circuits; ++i) {
    auto& a = clients[i];
    auto& b = clients[reservations - 1 - i];
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 30s);
    const Multiaddr one[] = {via};
    if (!a->Connect(ctx, b->ID(), one)) continue;
    ++open;
    for (int p = 0; p < 5; ++p)
      if (a->Ping(ctx, b->ID())) ++pings;
  }
  const double loaded = settled(child);
  const double growth = loaded - idle;
  std::printf("relay idle RSS            %8.1f MiB (baseline)\n", idle);
  std::printf("with %3d reservations     %8.1f MiB (+%.1f)\n", reserved, afterReserve, afterReserve - idle);
  std::printf("and %3d circuits (%d pings) %6.1f MiB (+%.1f)\n", open, pings, loaded, growth);
  std::printf("growth / 32 MiB budget    %8.2f  (target <= 1.00)\n", growth / 32.0);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  for (auto& c : clients) (void)c->Close();
  return reserved == reservations && open == circuits ? 0 : 1;
}
