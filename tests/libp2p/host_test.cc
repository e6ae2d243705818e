#include "libp2p/host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/task.h"
#include "testutil/testutil.h"

namespace velkaris::libp2p {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Host> newHost() {
  HostOptions o;
  o.listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  auto h = NewHost(std::move(o));
  EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().Text());
  return std::move(*h);
}

TEST(Host, DialIdentifyPingEcho) {
  auto a = newHost();
  auto b = newHost();
  b->SetStreamHandler("/test/echo/1.0.0", [](StreamPtr s) {
    auto all = s->ReadAll(1 << 30);
    if (!all) return;
    (void)s->Write(*all);
    (void)s->Close();
  });
  std::atomic<int> identified{0};
  a->SubscribeIdentify([&](const IdentifyInfo& info) {
    if (info.peer == b->ID()) identified++;
  });
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 10s);
  auto st = a->Connect(ctx, b->ID(), b->ListenAddrs());
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_TRUE(testutil::WaitFor([&] { return identified.load() == 1; }));
  EXPECT_TRUE(a->Peerstore().SupportsProtocol(b->ID(), "/test/echo/1.0.0"));
  auto rtt = a->Ping(ctx, b->ID());
  ASSERT_TRUE(rtt) << rtt.error().Text();

  auto s = a->NewStream(ctx, b->ID(), "/test/echo/1.0.0");
  ASSERT_TRUE(s) << s.error().Text();
  Bytes data(8 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
  std::thread writer([&] {
    ASSERT_TRUE((*s)->Write(data));
    ASSERT_TRUE((*s)->CloseWrite());
  });
  auto back = (*s)->ReadAll(1 << 30);
  writer.join();
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(*back == data);
}

}  // namespace
}  // namespace velkaris::libp2p
