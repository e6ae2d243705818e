// What the DHT costs in memory: two child processes started side by side, one a
// host without the DHT, one a host whose DHT serves and has joined a simulated
// keyspace of 200 of our nodes (dht_net.h, in the parent) and holds 10,000
// provider records sent to it over the wire (each network node announcing 50
// keys, then hanging up, as providers do). Both joined the network through the
// same three members; the figure is the difference of their resident sets.
//
//   scripts/netns.sh build/bench/p2p/dht_memory_bench [records=10000] [nodes=200]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "dht_net.h"
#include "libp2p/kad/message.h"

using namespace velkaris;
using namespace std::chrono_literals;
namespace kad = libp2p::kad;

namespace {

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

struct Pipe {
  int toChild[2];
  int fromChild[2];
};

std::string readLine(int fd) {
  std::string s;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') s.push_back(c);
  return s;
}

void writeLine(int fd, const std::string& s) {
  std::string l = s + "\n";
  (void)!::write(fd, l.data(), l.size());
}

// The child's whole life: join through the given members, tell the parent,
// wait for its word, then report the resident set.
[[noreturn]] void child(bool withDht, int in, int out) {
  std::istringstream members(readLine(in));
  auto host = bench::NewLoopbackHost();
  std::unique_ptr<kad::Dht> dht;
  if (withDht) dht = bench::NewBenchDht(*host, kad::ModeSetting::Server);
  std::string m;
  while (members >> m) {
    auto ma = libp2p::Multiaddr::Parse(m);
    if (!ma) continue;
    auto comps = ma->Components();
    auto id = libp2p::PeerId::FromBytes(comps.back().value);
    if (!id) continue;
    std::vector<libp2p::Multiaddr> addrs = {ma->Decapsulate(libp2p::Proto::P2p)};
    (void)host->Connect(bench::Within(10s), *id, addrs);
  }
  if (dht) {
    auto limit = base::Clock::now() + 10s;
    while (dht->RoutingTableSize() == 0 && base::Clock::now() < limit) std::this_thread::sleep_for(5ms);
    (void)dht->Bootstrap(bench::Within(120s));
  }
  writeLine(out, host->ID().ToString() + " " + host->Addrs().at(0).ToString());
  size_t want = std::strtoull(readLine(in).c_str(), nullptr, 10);
  if (dht) {
    auto limit = base::Clock::now() + 60s;
    while (dht->ProviderRecords() < want && base::Clock::now() < limit) std::this_thread::sleep_for(10ms);
  }
  std::ostringstream rep;
  rep << rssKiB() << " " << (dht ? dht->RoutingTableSize() : 0) << " " << (dht ? dht->ProviderRecords() : 0) << " "
      << host->ConnectedPeers().size();
  writeLine(out, rep.str());
  (void)readLine(in);  // the parent's word to end
  std::_Exit(0);
}

// ADD_PROVIDER of `keys` random keys from `from` to `to`, on one stream.
void announce(libp2p::Host& from, const libp2p::PeerId& to, const libp2p::Multiaddr& addr, size_t keys,
              uint64_t seed) {
  std::vector<libp2p::Multiaddr> addrs = {addr};
  bool had = from.ConnectednessTo(to) == libp2p::Connectedness::Connected;
  if (auto c = from.Connect(bench::Within(10s), to, addrs); !c) {
    std::fprintf(stderr, "announce: connect: %s\n", c.error().Text().c_str());
    return;
  }
  auto s = from.NewStream(bench::Within(10s), to, kad::kProtocol);
  if (!s) {
    std::fprintf(stderr, "announce: stream: %s\n", s.error().Text().c_str());
    return;
  }
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i < keys; ++i) {
    kad::Message m;
    m.type = kad::MessageType::AddProvider;
    m.key = {0x12, 0x20};
    for (int j = 0; j < 32; ++j) m.key.push_back(static_cast<uint8_t>(rng()));
    m.providerPeers.push_back(kad::WirePeer{from.ID(), from.Addrs(), kad::ConnectionType::Connected});
    if (auto w = (*s)->Write(kad::EncodeMessageFrame(m)); !w) {
      std::fprintf(stderr, "announce: write: %s\n", w.error().Text().c_str());
      return;
    }
  }
  (void)(*s)->CloseWrite();
  // the server closes its side once it has read all of them
  (*s)->SetDeadline(base::Clock::now() + 30s);
  uint8_t b;
  while (true) {
    auto n = (*s)->Read(std::span<uint8_t>(&b, 1));
    if (!n || *n == 0) break;
  }
  // providers hang up after announcing; the connections of the child's own
  // lookups stay, as they do in the product
  if (!had) from.ClosePeer(to);
}

}  // namespace

int main(int argc, char** argv) {
  const char* inNs = std::getenv("VELKARIS_IN_NETNS");
  if (!inNs || std::string(inNs) != "1") {
    std::fprintf(stderr, "run inside scripts/netns.sh\n");
    return 2;
  }
  size_t records = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
  size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  base::SetLogSink([](std::string_view) {});

  // the children first, while this process has no threads to lose in a fork
  Pipe pp[2];
  pid_t pids[2];
  for (int i = 0; i < 2; ++i) {
    if (::pipe(pp[i].toChild) != 0 || ::pipe(pp[i].fromChild) != 0) return 1;
    pids[i] = ::fork();
    if (pids[i] == 0) {
      ::close(pp[i].toChild[1]);
      ::close(pp[i].fromChild[0]);
      child(i == 1, pp[i].toChild[0], pp[i].fromChild[1]);
    }
    ::close(pp[i].toChild[0]);
    ::close(pp[i].fromChild[1]);
  }

  auto nodes = bench::BuildDhtNetwork(count, 42);
  std::string members;
  for (size_t v : {size_t(0), count / 3, 2 * count / 3})
    members += nodes[v].host->Addrs().at(0).ToString() + "/p2p/" + nodes[v].host->ID().ToString() + " ";
  for (auto& p : pp) writeLine(p.toChild[1], members);

  std::string hello[2];
  for (int i = 0; i < 2; ++i) hello[i] = readLine(pp[i].fromChild[0]);
  std::istringstream h(hello[1]);
  std::string idText, addrText;
  h >> idText >> addrText;
  auto dhtId = libp2p::PeerId::Parse(idText);
  auto dhtAddr = libp2p::Multiaddr::Parse(addrText);
  if (!dhtId || !dhtAddr) {
    std::fprintf(stderr, "child: bad hello %s\n", hello[1].c_str());
    return 1;
  }
  size_t perNode = (records + count - 1) / count;
  for (size_t from = 0; from < count; from += 20) {
    base::WaitGroup wg;
    for (size_t i = from; i < std::min(count, from + 20); ++i) {
      size_t keys = std::min(perNode, records - std::min(records, i * perNode));
      if (keys == 0) continue;
      wg.Go([&, i, keys] { announce(*nodes[i].host, *dhtId, *dhtAddr, keys, 1000 + i); });
    }
    wg.Wait();
  }
  writeLine(pp[0].toChild[1], "0");
  writeLine(pp[1].toChild[1], std::to_string(records));
  long rss[2] = {0, 0};
  size_t table = 0, held = 0, conns[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    std::istringstream r(readLine(pp[i].fromChild[0]));
    size_t t, recs;
    r >> rss[i] >> t >> recs >> conns[i];
    if (i == 1) {
      table = t;
      held = recs;
    }
  }
  for (auto& p : pp) writeLine(p.toChild[1], "end");
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  std::printf("without the DHT: %.1f MiB resident, %zu connections\n", double(rss[0]) / 1024, conns[0]);
  std::printf("with the DHT:    %.1f MiB resident, %zu connections, routing table %zu peers, %zu provider records\n",
              double(rss[1]) / 1024, conns[1], table, held);
  double diff = double(rss[1] - rss[0]) / 1024;
  std::printf("the DHT's cost: %.1f MiB (%.2f of the 16 MiB budget)\n", diff, diff / 16);
  for (auto& n : nodes) n.dht->Close();
  return 0;
}
