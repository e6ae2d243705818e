// One Yamux stream between two of our hosts over loopback, against two baselines
// measured in the same run: raw loopback TCP and single-core ChaCha20-Poly1305
// (the cipher every byte of the stream goes through once each way). Also the
// time from dial to identify completed, and what the resource manager's
// bookkeeping costs: the same stream, and many short streams, with the hosts'
// accounting on and off, rounds alternating, best of each. Run inside
// scripts/netns.sh.
//
//   libp2p_bench [MiB to move, default 1024] [dials to time, default 21] [rounds, default 3]
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "libp2p/host.h"

using namespace velkaris;
using namespace velkaris::libp2p;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Both ends live in this process: a writer thread fills one socket while this thread drains the
// other. The clock covers starting and joining the writer, and the rate is in decimal megabytes,
// like the other figures here.
double rawTcpMBps(size_t total) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  asio::io_context io;
  // Port 0 lets the kernel pick a free port, which local_endpoint() then reports to the client.
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io), server(io);
  // Connecting before accepting on the same thread works because the kernel completes the
  // handshake for a listening socket and queues the connection until accept takes it.
  client.connect(acc.local_endpoint());
  acc.accept(server);
  std::vector<uint8_t> buf(1 << 20, 0x5a);
  auto start = Clock::now();
  // The writes need their own thread: once the socket buffers were full, a blocking write would
  // wait for a reader that never got its turn.
  std::thread writer([&] {
    for (size_t sent = 0; sent < total; sent += buf.size()) asio::write(client, asio::buffer(buf));
    // Closing the send side gives the reader its end of file, the normal way out of the read loop
    // below.
    client.shutdown(tcp::socket::shutdown_send);
  });
  std::vector<uint8_t> in(1 << 20);
  size_t got = 0;
  // With an error_code, end of file ends the loop instead of throwing. A real error ends it the
  // same way and shows up as a short count below.
  boost::system::error_code ec;
  while (!ec) got += server.read_some(asio::buffer(in), ec);
  writer.join();
  if (got != total) std::fprintf(stderr, "raw tcp moved %zu of %zu bytes\n", got, total);
  return total / 1e6 / seconds(Clock::now() - start);
}

double chachaMBps(size_t total) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t key[32] = {1}, iv[12] = {0};
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nullptr);
  // The output has room for the 16-byte tag behind the ciphertext: 65519 + 16 = 65535, the largest
  // length 16 bits can express.
  std::vector<uint8_t> in(65519, 0x33), out(65519 + 16);
  auto start = Clock::now();
  int len = 0;
  for (size_t done = 0; done < total; done += in.size()) {
    iv[4]++;
    // Passing null for cipher and key keeps both from the first call and sets only the nonce, so
    // each record pays for its own setup but not for loading the key again.
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + in.size());
  }
  double mbps = total / 1e6 / seconds(Clock::now() - start);
  EVP_CIPHER_CTX_free(ctx);
  return mbps;
}

std::unique_ptr<Host> newHost(bool accounting = true) {
  HostOptions o;
  o.resourceAccounting = accounting;
  // Port 0 lets several hosts listen at once without clashing; callers read the real address from
  // ListenAddrs().
  o.listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  auto h = NewHost(std::move(o));
  if (!h) {
    std::fprintf(stderr, "host: %s\n", h.error().Text().c_str());
    std::exit(1);
  }
  return std::move(*h);
}

// Measures from the first write to the sink's one-byte reply, leaving out creating the hosts,
// connecting and opening the stream.
double streamMBps(size_t total, bool accounting = true) {
  auto a = newHost(accounting);
  auto b = newHost(accounting);
  std::atomic<size_t> received{0};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  b->SetStreamHandler("/bench/sink/1.0.0", [&](StreamPtr s) {
    std::vector<uint8_t> buf(1 << 20);
    size_t got = 0;
    for (;;) {
      // An error and the end of the stream both end the loop; the comparison of received with
      // total tells a cut-off transfer from a full one.
      auto n = s->Read(buf);
      if (!n || *n == 0) break;
      got += *n;
    }
    received = got;
    (void)s->Write("k");
    (void)s->Close();
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  // This deadline is handed to Connect and NewStream; the writes below take no context.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  if (!a->Connect(ctx, b->ID(), b->ListenAddrs())) std::exit(1);
  auto s = a->NewStream(ctx, b->ID(), "/bench/sink/1.0.0");
  if (!s) {
    std::fprintf(stderr, "stream: %s\n", s.error().Text().c_str());
    std::exit(1);
  }
  std::vector<uint8_t> buf(1 << 20, 0xa5);
  auto start = Clock::now();
  for (size_t sent = 0; sent < total; sent += buf.size()) {
    if (auto w = (*s)->Write(buf); !w) {
      std::fprintf(stderr, "write: %s\n", w.error().Text().c_str());
      std::exit(1);
    }
  }
  (void)(*s)->CloseWrite();
  // The sink replies only after its read loop has ended. Stopping the clock after the last write
  // instead would count bytes still sitting in buffers as delivered.
  uint8_t ack[1];
  (void)(*s)->ReadFull(ack);  // the sink has read everything
  double mbps = total / 1e6 / seconds(Clock::now() - start);
  std::unique_lock lock(mu);
  // The handler uses received, mu, cv and done by reference, and these are destroyed before the
  // hosts. Waiting for done keeps them alive until the handler has finished with them.
  cv.wait(lock, [&] { return done; });
  if (received != total) std::fprintf(stderr, "stream moved %zu of %zu bytes\n", received.load(), total);
  return mbps;
}

// Streams opened, written (16 KiB), answered and closed per second, eight at a
// time: each one is admitted, moved to its protocol, given its window and
// released, so the per-stream bookkeeping shows here if anywhere.
double shortStreamsPerSec(int count, bool accounting) {
  auto a = newHost(accounting);
  auto b = newHost(accounting);
  // This handler captures nothing, so unlike the sink above it needs no wait before the function
  // returns.
  b->SetStreamHandler("/bench/short/1.0.0", [](StreamPtr s) {
    auto all = s->ReadAll(1 << 20);
    (void)s->Write("k");
    (void)s->Close();
  });
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  if (!a->Connect(ctx, b->ID(), b->ListenAddrs())) std::exit(1);
  std::vector<uint8_t> body(16 * 1024, 0x3c);
  std::atomic<int> next{0}, failed{0};
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; w++) {
    workers.emplace_back([&] {
      // Each worker draws a ticket per stream. With count 5000, tickets 0 to 4999 each run one
      // stream, then each of the eight workers draws one more, sees it is too high and stops.
      while (next.fetch_add(1) < count) {
        auto s = a->NewStream(ctx, b->ID(), "/bench/short/1.0.0");
        uint8_t ack[1];
        // The order matters: the handler's ReadAll needs the write side closed before it can
        // finish and reply, so ReadFull before CloseWrite would leave both ends waiting.
        if (!s || !(*s)->Write(body) || !(*s)->CloseWrite() || !(*s)->ReadFull(ack)) {
          failed++;
          continue;
        }
        (void)(*s)->Close();
      }
    });
  }
  for (auto& t : workers) t.join();
  // count is the number of streams attempted, failed ones included; failures are reported
  // separately on stderr.
  double perSec = count / seconds(Clock::now() - start);
  if (failed) std::fprintf(stderr, "%d short streams failed\n", failed.load());
  return perSec;
}

double medianDialToIdentifyMs(int rounds) {
  auto a = newHost();
  std::mutex mu;
  std::condition_variable cv;
  PeerId waitingFor;
  Clock::time_point identifiedAt;
  a->SubscribeIdentify([&](const IdentifyInfo& info) {
    std::lock_guard lock(mu);
    // One subscription serves all rounds, so the filter keeps a late event from an earlier round's
    // host from being taken for the current one.
    if (info.peer == waitingFor) {
      identifiedAt = Clock::now();
      cv.notify_all();
    }
  });
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    // A new host each round, gone at the round's end, means no dial can reuse an earlier
    // connection.
    auto b = newHost();
    {
      // The target is set before dialing because identify may complete before Connect returns. The
      // zero time point means "not yet" and is what the wait below tests.
      std::lock_guard lock(mu);
      waitingFor = b->ID();
      identifiedAt = {};
    }
    auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    auto start = Clock::now();
    if (!a->Connect(ctx, b->ID(), b->ListenAddrs())) continue;
    std::unique_lock lock(mu);
    // The predicate is checked before sleeping, so an event that came during Connect is not lost.
    // A failed dial or a timeout drops the round from the samples.
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return identifiedAt != Clock::time_point{}; })) continue;
    // Uses the time taken in the callback, so this thread's wake-up delay is not counted.
    ms.push_back(std::chrono::duration<double, std::milli>(identifiedAt - start).count());
  }
  if (ms.empty()) return -1;
  std::sort(ms.begin(), ms.end());
  // With 21 samples this is index 10, the true middle; with an even number, say 4, it is index 2,
  // the upper of the two middle values.
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  int dials = argc > 2 ? std::atoi(argv[2]) : 21;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  // Whole MiB keep the total a multiple of the 1 MiB write buffers, so the loops send exactly
  // total bytes and the byte-count checks can demand equality.
  size_t total = mib << 20;
  double tcp = rawTcpMBps(total);
  double chacha = chachaMBps(total);
  double stream = streamMBps(total);
  double dialMs = medianDialToIdentifyMs(dials);
  double counted = 0, uncounted = 0, shortCounted = 0, shortUncounted = 0;
  for (int r = 0; r < rounds; r++) {
    // Every call builds new hosts, so no connection or accounting state carries over between the
    // off and on runs.
    uncounted = std::max(uncounted, streamMBps(total, false));
    counted = std::max(counted, streamMBps(total, true));
    shortUncounted = std::max(shortUncounted, shortStreamsPerSec(5000, false));
    shortCounted = std::max(shortCounted, shortStreamsPerSec(5000, true));
  }
  std::printf("moved %zu MiB over one yamux stream between two hosts on loopback\n", mib);
  std::printf("raw loopback tcp        %9.1f MB/s\n", tcp);
  std::printf("chacha20-poly1305 1 core %8.1f MB/s\n", chacha);
  std::printf("yamux stream            %9.1f MB/s\n", stream);
  std::printf("ratio to raw tcp          %6.3f\n", stream / tcp);
  std::printf("ratio to chacha20-poly1305 %5.3f (target >= 0.5)\n", stream / chacha);
  // Prints -1 if no dial was identified in time; the dial count shown is the number requested.
  std::printf("median dial to identify  %7.3f ms over %d dials\n", dialMs, dials);
  std::printf("resource accounting, best of %d rounds each, alternating:\n", rounds);
  std::printf("  one stream   off %9.1f MB/s   on %9.1f MB/s   ratio %5.3f (target >= 0.97)\n", uncounted,
              counted, counted / uncounted);
  std::printf("  short streams off %8.0f /s     on %8.0f /s     ratio %5.3f (target >= 0.97)\n", shortUncounted,
              shortCounted, shortCounted / shortUncounted);
  return 0;
}
