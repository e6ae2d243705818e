// Floods by a hostile peer of our own against a serving device: the device's
// memory and threads stay within its resource limits while it lasts, what the
// flood held is given back, and a well-behaved device is served at the end.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "block/block.h"
#include "flood_fixture.h"

namespace velkaris::p2p::testing {
namespace {

using namespace std::chrono_literals;
constexpr char kKey[] = "0123456789abcdef0123456789abcdef";
constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kBlock = 16 * kMiB;
constexpr int kBlocks = 4;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;  // its quarantine keeps freed memory resident
#else
constexpr bool kAsan = false;
#endif

struct Bounds {
  int threads;       // above the idle count
  int64_t rss;       // above the idle RSS
  int64_t memory;    // most the manager may have reserved at once
};

TEST(Flood, HostileFloodsStayWithinLimitsAndAWellBehavedPeerIsServed) {
  if (!InPrivateNetns()) GTEST_SKIP() << "runs only inside scripts/netns.sh";
  // the allocator as the program sets it up, so that RSS means what it means there
  ::mallopt(M_ARENA_MAX, 2);
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  const auto limits = libp2p::ResourceLimits::Defaults();
  struct Case {
    FloodKind kind;
    // whether the flood's streams are given back while its peers stay connected
    bool releasedConnected;
    Bounds bounds;
    // whether the limits refuse some of it; stalled transfers wait their turn
    // and are ended as they stall instead
    bool refused = true;
  };
  const Case cases[] = {
      {HelloFlood(), false, Bounds{50 + 48 + 48, 160 * kMiB, limits.unauthenticated.memory + limits.transient.memory}},
      // per peer: the transfers its memory holds and twelve waiting for it;
      // pool threads of earlier waves linger idle a while, more of them on a
      // busy machine, where each wave takes longer to give its threads back
      {StalledTransferFlood(kKey, "big.bin"), true,
       Bounds{3 + 3 * (4 + 12) + 96, 3 * 64 * kMiB + 96 * kMiB, limits.system.memory}, false},
      {StreamOpenFlood(), true, Bounds{1 + 48, 96 * kMiB, limits.transientPerPeer.memory + 8 * kMiB}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind.name);
    testutil::LogCapture logs;
    NodeOptions no = QuietNode();
    no.writeStallTimeout = 2s;
    TransportOptions to = Device::Fast();
    Device dev("server", to, no);
    const std::string dir = dev.AddFolder(kKey);
    // a file of four of the largest blocks
    std::string data(kBlocks * kBlock, '\0');
    for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i / 4096 * 7 + 1);
    {
      std::ofstream out(dir + "/big.bin", std::ios::binary);
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    std::vector<wire::FileTransferBlock> blocks;
    for (int b = 0; b < kBlocks; b++)
      blocks.push_back({b * kBlock, kBlock, block::HashBlock(std::string_view(data).substr(b * kBlock, kBlock))});
    data.clear();
    data.shrink_to_fit();
    dev.Start();
    Bare honest;
    ASSERT_TRUE(honest.ConnectTo(dev));
    auto ctx = Bare::Ctx();
    const wire::IndexRequest ask{folderid::Public(kKey), honest.Proof(kKey, dev.id), {}};
    auto first = honest.protocol->RequestIndex(ctx, dev.id, ask);
    ASSERT_TRUE(first) << first.error().Text();
    auto& rm = dev.node->Host().Resources();
    const ProcStatus idle = ReadStatus();

    Flood f;
    {
      Sampler sample(rm);
      ASSERT_TRUE(c.kind.Start(dev, f, blocks));
      ASSERT_TRUE(testutil::WaitFor([&] { return c.kind.saturated(dev, f); }, 60s)) << "resets " << f.resets();
      // served meanwhile
      auto during = honest.protocol->RequestIndex(ctx, dev.id, ask);
      ASSERT_TRUE(during) << during.error().Text();
      EXPECT_EQ(during->Status, "ok");
      if (c.releasedConnected) {
        // given back while the flood's peers are still there
        EXPECT_TRUE(testutil::WaitFor(
            [&] {
              for (const auto& p : f.peers)
                if (rm.PeerUsage(p->ID()).streamsInbound != 0 || rm.PeerUsage(p->ID()).memory != 0) return false;
              return true;
            },
            60s));
      }
      sample.Stop();
      EXPECT_LE(sample.maxMemory, c.bounds.memory);
      EXPECT_LE(sample.maxMemory, limits.system.memory);
      EXPECT_LE(sample.maxUnauthStreams, limits.unauthenticated.streamsInbound);
      EXPECT_LE(sample.maxTransientStreams, limits.transient.streamsInbound);
      EXPECT_LE(sample.maxThreads - idle.threads, c.bounds.threads);
      if (!kAsan) {
        EXPECT_LE(sample.maxRss - idle.rss, c.bounds.rss);
      }
      for (const auto& p : f.peers) EXPECT_FALSE(p->Counts().closed) << "a flood costs streams, not the connection";
    }
    if (c.refused) {
      EXPECT_GT(rm.Refusals().Total(), 0u);
    }
    // one line a minute per peer, however many refusals
    EXPECT_LE(logs.Count("libp2p: refused"), f.peers.size());
    f.peers.clear();
    ASSERT_TRUE(testutil::WaitFor(
        [&] { return rm.UnauthenticatedUsage() == libp2p::Usage{} && rm.TransientUsage() == libp2p::Usage{}; }, 30s));

    // the well-behaved device is greeted and gets the whole file
    ctx = Bare::Ctx();
    auto hello = honest.protocol->SayHello(ctx, dev.id, wire::Hello{{honest.Proof(kKey, dev.id)}, "honest"});
    ASSERT_TRUE(hello) << hello.error().Text();
    EXPECT_EQ(hello->DeviceName, "server");
    wire::FileTransferRequest whole{folderid::Public(kKey), honest.Proof(kKey, dev.id), "big.bin", blocks};
    int got = 0;
    auto pulled = honest.protocol->RequestFileTransfer(ctx, dev.id, whole, [&](int i, wire::ReceivedBlock&& b) {
      EXPECT_EQ(b.Hash(), blocks[static_cast<size_t>(i)].Hash);
      got++;
      return base::Ok();
    });
    ASSERT_TRUE(pulled) << pulled.error().Text();
    EXPECT_EQ(got, kBlocks);
  }
}

}  // namespace
}  // namespace velkaris::p2p::testing

namespace velkaris::p2p::testing {
namespace {

// A device asking for more large transfers at once than its memory share
// holds gets them all: those that find no memory wait for the others to give
// some back instead of being refused, whether the block that finds none is the
// first of its transfer or one read ahead while the transfer holds no other.
TEST(Flood, TransfersBeyondThePeersMemoryWaitTheirTurn) {
  if (!InPrivateNetns()) GTEST_SKIP() << "runs only inside scripts/netns.sh";
  struct Case {
    const char* name;
    int blocks;             // per transfer
    int64_t peerMemory;
  };
  const Case cases[] = {
      {"one block each, two fit", 1, 2 * kBlock + 4 * kMiB},
      {"blocks read ahead, one fits", 3, kBlock + 4 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeOptions no = QuietNode();
    no.limits.peer.memory = c.peerMemory;
    Device dev("server", Device::Fast(), no);
    const std::string dir = dev.AddFolder(kKey);
    std::string data(static_cast<size_t>(c.blocks * kBlock), '\0');
    for (size_t i = 0; i < data.size(); i += 512) data[i] = static_cast<char>(i / 512 + 3);
    {
      std::ofstream out(dir + "/one.bin", std::ios::binary);
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    std::vector<wire::FileTransferBlock> blocks;
    for (int b = 0; b < c.blocks; b++)
      blocks.push_back({b * kBlock, kBlock, block::HashBlock(std::string_view(data).substr(b * kBlock, kBlock))});
    dev.Start();
    Bare asker;
    ASSERT_TRUE(asker.ConnectTo(dev));
    auto ctx = Bare::Ctx();
    const wire::FileTransferRequest req{folderid::Public(kKey), asker.Proof(kKey, dev.id), "one.bin", blocks};
    std::atomic<int> ok{0};
    std::vector<std::thread> askers;
    for (int i = 0; i < 8; i++) {
      askers.emplace_back([&] {
        int got = 0;
        auto r = asker.protocol->RequestFileTransfer(ctx, dev.id, req, [&](int b, wire::ReceivedBlock&& rb) {
          EXPECT_EQ(rb.Hash(), blocks[static_cast<size_t>(b)].Hash);
          got++;
          return base::Ok();
        });
        if (r && got == c.blocks) ok++;
        else if (!r) ADD_FAILURE() << r.error().Text();
      });
    }
    for (auto& t : askers) t.join();
    EXPECT_EQ(ok.load(), 8);
    EXPECT_EQ(dev.node->Host().Resources().Refusals().memory, 0u);
    EXPECT_TRUE(testutil::WaitFor([&] {
      return dev.node->Host().Resources().PeerUsage(libp2p::PeerId::Parse(asker.id).value()).memory == 0;
    }));
  }
}

}  // namespace
}  // namespace velkaris::p2p::testing

namespace velkaris::p2p::testing {
namespace {

// Three approved peers take as many transfers as they may and never grant
// window, for longer than the whole case: a well-behaved device's pull of the
// file still completes while they hold what they hold, and the transfers they
// keep open cost a few threads, not one each.
TEST(Flood, AWellBehavedPullCompletesWhileApprovedPeersStall) {
  if (!InPrivateNetns()) GTEST_SKIP() << "runs only inside scripts/netns.sh";
  ::mallopt(M_ARENA_MAX, 2);
  NodeOptions no = QuietNode();
  no.writeStallTimeout = 600s;  // nothing the flood holds comes back by itself
  Device dev("server", Device::Fast(), no);
  const std::string dir = dev.AddFolder(kKey);
  // long enough that the pull needs memory again and again while the flood holds its own
  constexpr int kPullBlocks = 8;
  std::string data(kPullBlocks * kBlock, '\0');
  for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i / 4096 * 5 + 2);
  {
    std::ofstream out(dir + "/big.bin", std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  Blocks blocks;
  for (int b = 0; b < kPullBlocks; b++)
    blocks.push_back({b * kBlock, kBlock, block::HashBlock(std::string_view(data).substr(b * kBlock, kBlock))});
  data.clear();
  data.shrink_to_fit();
  dev.Start();
  Bare honest;
  ASSERT_TRUE(honest.ConnectTo(dev));
  const wire::FileTransferRequest whole{folderid::Public(kKey), honest.Proof(kKey, dev.id), "big.bin", blocks};
  auto pullAll = [&] {
    int got = 0;
    auto ctx = Bare::Ctx();  // the asker's bound for the whole pull
    auto r = honest.protocol->RequestFileTransfer(ctx, dev.id, whole, [&](int i, wire::ReceivedBlock&& b) {
      EXPECT_EQ(b.Hash(), blocks[static_cast<size_t>(i)].Hash);
      got++;
      return base::Ok();
    });
    if (!r) return r.error().Text();
    return got == kPullBlocks ? std::string() : base::Sprintf("%d of %d blocks", got, kPullBlocks);
  };
  ASSERT_EQ(pullAll(), "");  // the pool's threads for a pull exist before the idle count
  auto& rm = dev.node->Host().Resources();
  ASSERT_TRUE(testutil::WaitFor([&] { return rm.SystemUsage().memory < 4 * kMiB; }, 30s));
  const ProcStatus idle = ReadStatus();

  const FloodKind kind = StalledTransferFlood(kKey, "big.bin");
  Flood f;
  Sampler sample(rm);
  ASSERT_TRUE(kind.Start(dev, f, blocks));
  ASSERT_TRUE(testutil::WaitFor([&] { return kind.saturated(dev, f); }, 60s));
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    EXPECT_EQ(pullAll(), "");
  }
  sample.Stop();
  EXPECT_LE(sample.maxMemory, rm.Limits().system.memory);
  // per flood peer the handlers it may run at once, the pull's thread and two
  // read-ahead workers, and pool threads that start as others idle out
  EXPECT_LE(sample.maxThreads - idle.threads, 3 * 4 + 3 + 12);
  for (const auto& p : f.peers) EXPECT_FALSE(p->Counts().closed);
}

}  // namespace
}  // namespace velkaris::p2p::testing
