// The protocols over real libp2p hosts on the loopback of a private namespace.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "libp2p/host.h"
#include "p2p/host_streams.h"
#include "testutil/testutil.h"
#include "wire/protocol.h"

using namespace velkaris;
using namespace velkaris::p2p;
using namespace std::chrono_literals;

namespace {

bool inPrivateNetns() {
  const char* v = std::getenv("VELKARIS_IN_NETNS");
  return v && std::string(v) == "1";
}

struct Device {
  std::unique_ptr<libp2p::Host> host;
  std::unique_ptr<HostStreams> streams;
  std::unique_ptr<wire::Protocol> protocol;
  std::string id;
  Device() {
    libp2p::HostOptions o;
    o.listenAddrs = {*libp2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
    auto h = libp2p::NewHost(std::move(o));
    EXPECT_TRUE(h) << h.error().Text();
    host = std::move(*h);
    streams = std::make_unique<HostStreams>(*host);
    protocol = std::move(*wire::NewProtocol(*streams));
    id = host->ID().ToString();
  }
  ~Device() {
    protocol.reset();
    (void)host->Close();
  }
};

}  // namespace

TEST(ProtocolOverHost, Exchanges) {
  if (!inPrivateNetns()) GTEST_SKIP() << "runs only inside scripts/netns.sh";
  Device server, client;
  const std::string big(16 * 1024 * 1024, '\x5a');
  std::atomic<int> notes{0};
  std::string askerSeen;
  server.protocol->SetHelloHandler([&](const std::string& peer, const wire::Hello& h) {
    askerSeen = peer;
    return wire::Hello{h.Proofs, "server"};
  });
  server.protocol->SetIndexRequestHandler([](const std::string&, const wire::IndexRequest&) {
    return wire::IndexResponse{"ok", "E", R"([{"path":"a"}])"};
  });
  server.protocol->SetBlockRequestHandler([](const std::string&, const wire::BlockRequest&) -> base::Result<wire::BlockResponse> {
    return base::Fail("block no longer matches the index");
  });
  server.protocol->SetIndexNotifyHandler([&](const std::string&, const wire::IndexNotify&) { notes++; });
  server.protocol->SetFileTransferHandler([&](const std::string&, const wire::FileTransferRequest& r,
                                              std::unique_ptr<wire::ByteStream> s) {
    for (size_t i = 0; i < r.Blocks.size(); i++)
      if (!wire::WriteChunk(base::Context::Background(), *s, i == 1 ? std::string_view(big) : "small")) return;
    (void)s->Close();
  });

  auto ctx = base::Context::WithTimeout(base::Context::Background(), 60s);
  ASSERT_TRUE(client.host->Connect(ctx, server.host->ID(), server.host->ListenAddrs()));

  auto h = client.protocol->SayHello(ctx, server.id, wire::Hello{{"p1", "p2"}, ""});
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(*h, (wire::Hello{{"p1", "p2"}, "server"}));
  EXPECT_EQ(askerSeen, client.id);

  auto idx = client.protocol->RequestIndex(ctx, server.id, wire::IndexRequest{"f", "a", {}});
  ASSERT_TRUE(idx) << idx.error().Text();
  EXPECT_EQ(idx->Files, R"([{"path":"a"}])");

  auto blk = client.protocol->RequestBlock(ctx, server.id, wire::BlockRequest{});
  ASSERT_FALSE(blk);
  EXPECT_EQ(blk.error().Text(), "remote error: block no longer matches the index");

  ASSERT_TRUE(client.protocol->NotifyIndexUpdate(ctx, server.id, wire::IndexNotify{"f", "a", "E"}));
  EXPECT_TRUE(testutil::WaitFor([&] { return notes == 1; }));

  std::vector<size_t> sizes;
  auto ft = client.protocol->RequestFileTransfer(
      ctx, server.id, wire::FileTransferRequest{"f", "a", "p", {{0, 1, "h"}, {1, 1, "h"}, {2, 1, "h"}}},
      [&](int, std::string_view b) {
        sizes.push_back(b.size());
        return base::Ok();
      });
  ASSERT_TRUE(ft) << ft.error().Text();
  EXPECT_EQ(sizes, (std::vector<size_t>{5, big.size(), 5}));

  // a transfer cancelled half way returns the context's error
  auto cancel = base::Context::WithCancel(ctx);
  auto cut = client.protocol->RequestFileTransfer(
      cancel, server.id, wire::FileTransferRequest{"f", "a", "p", {{0, 1, "h"}, {1, 1, "h"}, {2, 1, "h"}}},
      [&](int i, std::string_view) {
        if (i == 0) cancel.Cancel();
        return base::Ok();
      });
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(base::Kind::Cancelled)) << cut.error().Text();

  // a peer that does not speak a protocol: once its identify push has told the
  // client so, the host negotiates before the request and refuses at the open
  server.protocol.reset();
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return !client.host->Peerstore().SupportsProtocol(server.host->ID(), wire::kHelloProtocol); }));
  auto gone = client.protocol->SayHello(ctx, server.id, wire::Hello{});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "open stream: open stream /velkaris/hello/3.0.0: protocols not supported by peer");
  EXPECT_TRUE(gone.error().Is(base::Kind::NotFound)) << gone.error().Text();
  auto bad = client.protocol->SayHello(ctx, "not-a-peer", wire::Hello{});
  ASSERT_FALSE(bad);
}

namespace {

// What the libp2p host reports for a protocol the peer refused.
base::Error refusal() { return base::Error::New("protocols not supported by peer", base::Kind::NotFound); }

template <class T>
base::Status outcome(const base::Result<T>& r) {
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// A stream whose peer refused the lazily proposed protocol: the request goes
// out, and the first read brings the verdict.
class RefusedStream : public wire::ByteStream {
 public:
  base::Result<size_t> ReadSome(const base::Context&, std::span<uint8_t>) override { return base::Fail(refusal()); }
  base::Status WriteAll(const base::Context&, std::span<const uint8_t>) override { return base::Ok(); }
  base::Status CloseWrite() override { return base::Ok(); }
  base::Status Close() override { return base::Ok(); }
  void Reset() override {}
  void SetReadDeadline(std::optional<base::TimePoint>) override {}
};

// A peer that speaks none of the protocols, refusing them the way the libp2p
// host surfaces it: at the open (negotiated first; the test over real hosts pins
// that text), or at the first read (proposed without waiting, as for a protocol
// the peer's identify listed).
class RefusingHost : public wire::StreamHost {
 public:
  explicit RefusingHost(bool atOpen) : atOpen(atOpen) {}
  base::Result<std::unique_ptr<wire::ByteStream>> NewStream(const base::Context&, const std::string&,
                                                      std::string_view protocolId) override {
    if (atOpen) return base::Fail(refusal().Wrap("open stream " + std::string(protocolId)));
    return std::unique_ptr<wire::ByteStream>(std::make_unique<RefusedStream>());
  }
  void SetStreamHandler(std::string_view, Handler) override {}

 private:
  const bool atOpen;
};

}  // namespace

// Which way a refusal surfaces is the host's timing (whether the peer's identify
// push arrived yet), so callers must see one error either way.
TEST(ProtocolRefused, SameErrorAtOpenAndAtFirstRead) {
  const std::vector<wire::FileTransferBlock> large = {{0, 3 << 20, "h"}, {1, 3 << 20, "h"}};  // read ahead
  struct Call {
    const char* name;
    std::function<base::Status(wire::Protocol&)> run;
    std::string want;
  };
  auto ctx = base::Context::Background();
  auto noBlocks = [](int, wire::ReceivedBlock&&) { return base::Ok(); };
  const Call calls[] = {
      {"hello", [&](wire::Protocol& p) { return outcome(p.SayHello(ctx, "peer", wire::Hello{})); },
       "open stream: open stream /velkaris/hello/3.0.0: protocols not supported by peer"},
      {"index", [&](wire::Protocol& p) { return outcome(p.RequestIndex(ctx, "peer", wire::IndexRequest{})); },
       "open stream: open stream /velkaris/index/3.0.0: protocols not supported by peer"},
      {"block", [&](wire::Protocol& p) { return outcome(p.RequestBlock(ctx, "peer", wire::BlockRequest{})); },
       "open stream: open stream /velkaris/block/3.0.0: protocols not supported by peer"},
      {"one-block transfer",
       [&](wire::Protocol& p) {
         return p.RequestFileTransfer(ctx, "peer", wire::FileTransferRequest{"f", "p", "a", {{0, 5, "h"}}}, noBlocks);
       },
       "open file transfer stream: open stream /velkaris/filetransfer/3.0.0: protocols not supported by peer"},
      {"large transfer",
       [&](wire::Protocol& p) { return p.RequestFileTransfer(ctx, "peer", wire::FileTransferRequest{"f", "p", "a", large}, noBlocks); },
       "open file transfer stream: open stream /velkaris/filetransfer/3.0.0: protocols not supported by peer"},
  };
  for (const bool atOpen : {true, false}) {
    RefusingHost host(atOpen);
    auto p = wire::NewProtocol(host);
    ASSERT_TRUE(p);
    for (const auto& c : calls) {
      SCOPED_TRACE(std::string(c.name) + (atOpen ? " at open" : " at first read"));
      auto r = c.run(**p);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want);
      EXPECT_TRUE(r.error().Is(base::Kind::NotFound));
    }
  }
}
