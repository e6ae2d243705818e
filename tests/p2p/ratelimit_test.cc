/*
 * Pins down two parts of the bandwidth limiter: which multiaddrs count as local, and how transfers
 * are booked against the upload and download buckets. The first test is a plain table of
 * addresses. The second drives one limiter through a hand-held clock and a fake LAN test, so its
 * results depend on the calls made and their order, not on real time.
 */
#include "p2p/ratelimit.h"

#include <gtest/gtest.h>

#include "libp2p/multiaddr.h"

using namespace velkaris;
using namespace std::chrono_literals;

TEST(Bandwidth, LanAddresses) {
  struct Case {
    const char* addr;
    bool lan;
  };
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/1", true},
      {"/ip4/10.1.2.3/tcp/1", true},
      {"/ip4/172.16.0.9/tcp/1", true},
      {"/ip4/172.32.0.9/tcp/1", false},
      {"/ip4/192.168.1.20/udp/1/quic-v1", true},
      {"/ip4/169.254.7.7/tcp/1", true},
      {"/ip4/100.64.0.1/tcp/1", false},  // carrier NAT: the peer may be anywhere
      {"/ip4/198.18.0.5/tcp/1", false},
      {"/ip4/8.8.8.8/tcp/1", false},
      {"/ip6/::1/tcp/1", true},
      {"/ip6/fe80::1/tcp/1", true},
      {"/ip6/fd00::1/tcp/1", true},
      {"/ip6/2001:4860::1/tcp/1", false},
      {"/ip6/::ffff:192.168.0.1/tcp/1", true},
      {"/ip6/::ffff:100.100.0.1/tcp/1", false},
      {"/dns4/localhost/tcp/1", false},
      {"/ip4/192.168.1.2/tcp/1/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN/p2p-circuit", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto a = libp2p::Multiaddr::Parse(c.addr);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(p2p::IsLanAddress(*a), c.lan);
  }
}

// Both directions share one bucket each across peers; LAN peers take nothing from
// them, and no limit asks nobody anything.
TEST(Bandwidth, LanPeersAreExemptAndOthersShareTheBuckets) {
  // The clock never advances, so no bucket refills between calls.
  base::TimePoint now{};
  p2p::Bandwidth bw(1000, 500, [&] { return now; });
  int asked = 0;
  bw.SetLanTest([&](const std::string& peer) {
    asked++;
    return peer == "lan";
  });
  auto ctx = base::Context::Background();
  struct Case {
    const char* name;
    bool upload;
    const char* peer;
    int64_t bytes;
    // Running totals over one limiter, so row order matters: 150 from "far" plus 50 from "other"
    // gives 200.
    int64_t wantUp, wantDown;  // reserved so far
  };
  const Case cases[] = {
      {"LAN upload", true, "lan", 150, 0, 0},
      {"LAN download", false, "lan", 100, 0, 0},
      {"internet upload", true, "far", 150, 150, 0},
      {"another peer shares the upload bucket", true, "other", 50, 200, 0},
      {"internet download", false, "far", 100, 200, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.upload ? bw.Upload(ctx, c.peer, c.bytes) : bw.Download(ctx, c.peer, c.bytes));
    EXPECT_EQ(bw.UploadBucket().Reserved(), c.wantUp);
    EXPECT_EQ(bw.DownloadBucket().Reserved(), c.wantDown);
  }
  // the two buckets hold 200 and 100: both are empty now
  EXPECT_EQ(bw.UploadBucket().Reserve(100), 100ms);
  // 50 bytes at 500 per second wait 100 ms, as do 100 at 1000 above.
  EXPECT_EQ(bw.DownloadBucket().Reserve(50), 100ms);

  bw.SetRates(0, 0);
  // The table's calls raised the counter, so it restarts here.
  asked = 0;
  ASSERT_TRUE(bw.Upload(ctx, "far", 1 << 30));
  ASSERT_TRUE(bw.Download(ctx, "far", 1 << 30));
  EXPECT_EQ(asked, 0);
}
