// One stream carrying 16 MiB blocks between two of our hosts on loopback, over
// QUIC and over TCP+Noise+Yamux in the same run, rounds alternating so that both
// see the same machine: MiB/s of each and the ratio QUIC/TCP (target >= 0.6).
// Each round opens a fresh stream on the standing connection, sends `blocks`
// blocks and waits for the receiver's count of bytes.
// Starts hosts: run it only inside scripts/netns.sh.
//   quic_stream_bench [blocks=16] [rounds=5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libp2p/host.h"

using namespace velkaris;
using namespace velkaris::libp2p;
using namespace std::chrono_literals;

namespace {

constexpr char kSink[] = "/bench/sink/1.0.0";
constexpr size_t kBlock = 16 << 20;

std::unique_ptr<Host> newHost(const std::string& listen) {
  HostOptions o;
  o.listenAddrs = {*Multiaddr::Parse(listen)};
  auto h = NewHost(std::move(o));
  if (!h) {
    std::fprintf(stderr, "host: %s\n", h.error().Text().c_str());
    std::exit(1);
  }
  return std::move(*h);
}

// Reads everything, then answers with the byte count.
void serveSink(Host& h) {
  h.SetStreamHandler(kSink, [](StreamPtr s) {
    Bytes buf(1 << 20);
    uint64_t total = 0;
    for (;;) {
      auto n = s->Read(buf);
      if (!n) return;
      if (*n == 0) break;
      total += *n;
    }
    (void)s->Write(std::to_string(total));
    (void)s->Close();
  });
}

// MiB/s of one stream carrying `blocks` blocks; negative on failure.
double oneRound(Host& from, const PeerId& to, const Bytes& block, int blocks) {
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 300s);
  auto t0 = std::chrono::steady_clock::now();
  auto s = from.NewStream(ctx, to, kSink);
  if (!s) {
    std::fprintf(stderr, "stream: %s\n", s.error().Text().c_str());
    return -1;
  }
  for (int i = 0; i < blocks; ++i)
    if (auto st = (*s)->Write(block); !st) {
      std::fprintf(stderr, "write: %s\n", st.error().Text().c_str());
      return -1;
    }
  (void)(*s)->CloseWrite();
  auto answer = (*s)->ReadAll(64);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!answer || std::string(answer->begin(), answer->end()) != std::to_string(block.size() * blocks)) {
    std::fprintf(stderr, "receiver's count is wrong\n");
    return -1;
  }
  return static_cast<double>(block.size()) * blocks / (1 << 20) / secs;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int blocks = argc > 1 ? std::atoi(argv[1]) : 16;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  Bytes block(kBlock);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 131 + (i >> 13));

  struct Pair {
    const char* name;
    std::unique_ptr<Host> a, b;
    std::vector<double> rates;
  };
  Pair pairs[] = {{"quic", newHost("/ip4/127.0.0.1/udp/0/quic-v1"), newHost("/ip4/127.0.0.1/udp/0/quic-v1"), {}},
                  {"tcp+noise+yamux", newHost("/ip4/127.0.0.1/tcp/0"), newHost("/ip4/127.0.0.1/tcp/0"), {}}};
  for (auto& p : pairs) {
    serveSink(*p.b);
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 30s);
    if (auto st = p.a->Connect(ctx, p.b->ID(), p.b->ListenAddrs()); !st) {
      std::fprintf(stderr, "%s connect: %s\n", p.name, st.error().Text().c_str());
      return 1;
    }
    // a warm-up round: windows grow, code and pages are hot
    if (oneRound(*p.a, p.b->ID(), block, 2) < 0) return 1;
  }
  for (int r = 0; r < rounds; ++r) {
    for (auto& p : pairs) {
      double rate = oneRound(*p.a, p.b->ID(), block, blocks);
      if (rate < 0) return 1;
      p.rates.push_back(rate);
      std::printf("round %d %-16s %8.1f MiB/s\n", r + 1, p.name, rate);
    }
  }
  double q = median(pairs[0].rates), t = median(pairs[1].rates);
  std::printf("median: quic %.1f MiB/s, tcp+noise+yamux %.1f MiB/s, ratio quic/tcp %.2f (target >= 0.6)\n", q, t,
              t > 0 ? q / t : 0);
  for (auto& p : pairs) {
    (void)p.a->Close();
    (void)p.b->Close();
  }
  return 0;
}
