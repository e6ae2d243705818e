// Costs of moving one 16 MiB block, against copying the same bytes once:
//  - a frame read through the growing buffer (what a claimed length costs when the
//    bytes do arrive), a chunk read the same way, and one read into a buffer of the
//    claimed length allocated up front, as a reader that trusts the peer would;
//  - a block answer as JSON with Base64 (encode on the server, decode on the asker)
//    next to the raw chunk that file transfer sends instead.
// Read the "x baseline" counter: time per iteration over the memcpy baseline.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "wire/protocol.h"

namespace {
using namespace velkaris;

constexpr size_t kBlock = 16 * 1024 * 1024;
constexpr size_t kReadSize = 256 * 1024;  // what one stream read typically returns

class BufferStream : public wire::ByteStream {
 public:
  explicit BufferStream(const std::string& d) : data(d) {}
  base::Result<size_t> ReadSome(const base::Context&, std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), data.size() - pos, kReadSize});
    std::memcpy(buf.data(), data.data() + pos, n);
    pos += n;
    return n;
  }
  base::Status WriteAll(const base::Context&, std::span<const uint8_t>) override { return base::Ok(); }
  base::Status CloseWrite() override { return base::Ok(); }
  base::Status Close() override { return base::Ok(); }
  void Reset() override {}
  void SetReadDeadline(std::optional<base::TimePoint>) override {}
  void Rewind() { pos = 0; }

 private:
  const std::string& data;
  size_t pos = 0;
};

std::string withLength(const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + body;
}

const std::string& block() {
  static const std::string b = [] {
    std::string s(kBlock, '\0');
    for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<char>(i * 131 + (i >> 9));
    return s;
  }();
  return b;
}

double& baselineNs() {
  static double ns = 0;
  return ns;
}

void report(benchmark::State& state, double totalNs) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
  if (baselineNs() > 0)
    state.counters["x baseline"] = totalNs / static_cast<double>(state.iterations()) / baselineNs();
}

template <class Fn>
double timed(benchmark::State& state, Fn fn) {
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  }
  return total;
}

void BM_Baseline_Memcpy(benchmark::State& state) {
  std::string dst(kBlock, '\0');
  double total = timed(state, [&] {
    std::memcpy(dst.data(), block().data(), kBlock);
    benchmark::DoNotOptimize(dst.data());
  });
  baselineNs() = total / static_cast<double>(state.iterations());
  report(state, total);
}

// What the frame reader did before it grew its buffer: one allocation of the
// claimed length, then reads into it.
void BM_ReadUpFront(benchmark::State& state) {
  const std::string wire = withLength(block());
  BufferStream s(wire);
  double total = timed(state, [&] {
    s.Rewind();
    uint8_t len[4];
    (void)s.ReadSome(base::Context::Background(), len);
    std::string buf(kBlock, '\0');
    size_t got = 0;
    while (got < kBlock) {
      auto n = s.ReadSome(base::Context::Background(),
                          std::span(reinterpret_cast<uint8_t*>(buf.data()) + got, kBlock - got));
      got += *n;
    }
    benchmark::DoNotOptimize(buf.data());
  });
  report(state, total);
}

void BM_ReadFrame(benchmark::State& state) {
  const std::string wire = withLength(block());
  BufferStream s(wire);
  double total = timed(state, [&] {
    s.Rewind();
    auto f = wire::ReadFrame(base::Context::Background(), s, wire::kMaxFrameSize);
    benchmark::DoNotOptimize(f->data());
  });
  report(state, total);
}

void BM_ReadChunk(benchmark::State& state) {
  const std::string wire = withLength(block());
  BufferStream s(wire);
  double total = timed(state, [&] {
    s.Rewind();
    auto c = wire::ReadChunk(base::Context::Background(), s);
    benchmark::DoNotOptimize(c->data());
  });
  report(state, total);
}

void BM_BlockResponseJson(benchmark::State& state) {
  double total = timed(state, [&] {
    std::string wire = wire::EncodeMessage(wire::kTypeBlockResponse, wire::Encode(wire::BlockResponse{block(), ""}));
    wire::BlockResponse back;
    (void)wire::DecodeEnvelope(wire, back);
    benchmark::DoNotOptimize(back.Data->data());
  });
  report(state, total);
}

BENCHMARK(BM_Baseline_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadUpFront)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadChunk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockResponseJson)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
