// Our device pulling from a js-libp2p device that knows only the five stream
// protocols: it lists neither block deltas nor batches of small files, so a
// changed block comes whole and every small file in a file transfer of its
// own, and the folder still ends byte for byte as the js device has it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "block/block.h"
#include "config/config.h"
#include "js_peer.h"
#include "p2p/engine_access.h"
#include "p2p/node.h"
#include "p2p/transport.h"
#include "pull/syncrun.h"
#include "store/store.h"
#include "sync/engine.h"
#include "sync/index.h"
#include "testutil/testutil.h"
#include "vclock/vclock.h"
#include "wire/records.h"

namespace velkaris::interop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kKey[] = "5a1e0fd7c33b4e0aa6f1c2d3e4f50617";

bool InPrivateNetns() {
  const char* v = std::getenv("VELKARIS_IN_NETNS");
  return v && std::string(v) == "1";
}

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
  return s;
}

TEST(FiveProtocolPeer, StillSyncsWithWholeBlocksAndAFileTransferPerFile) {
  if (!InPrivateNetns()) GTEST_SKIP() << "runs only inside scripts/netns.sh";
  testutil::TempDir home;
  config::Config cfg;
  cfg.DeviceName = "ours";
  cfg.DataDir = home.Str();
  const std::string root = (home / "shared").string();
  const std::string old = pattern(3 << 20, 1);
  testutil::WriteFile(fs::path(root) / "big.bin", old);
  cfg.AddFolder(config::SyncFolder{kKey, "shared", root, false, false, true, {}});
  auto d = store::Open(home.Str());
  ASSERT_TRUE(d);
  auto db = std::move(*d);
  p2p::NodeOptions no;
  no.mdns = false;
  auto n = p2p::NewNode(0, std::nullopt, no);
  ASSERT_TRUE(n);
  auto node = std::move(*n);
  sync::EngineOptions eo;
  eo.Watch = false;
  eo.Settle = 0ms;
  auto e = sync::NewEngine(cfg, *db, node->IDText(), eo);
  ASSERT_TRUE(e);
  auto engine = std::move(*e);
  auto view = p2p::EngineAccessOf(*engine);
  auto transport = p2p::NewTransport(*node, *view, cfg);
  auto puller = std::make_unique<pull::Puller>(*transport, *engine, cfg);
  // the transport goes before the puller it calls, on every way out
  struct stopping {
    sync::Engine& engine;
    p2p::Node& node;
    std::unique_ptr<p2p::Transport>& transport;
    ~stopping() {
      engine.Stop();
      (void)node.Stop();
      transport.reset();
    }
  } stop{*engine, *node, transport};
  ASSERT_TRUE(node->Start());
  ASSERT_TRUE(engine->Start());
  ASSERT_TRUE(transport->Start());
  ASSERT_TRUE(testutil::WaitFor([&] { return engine->FolderReady(kKey); }));
  auto row = engine->GetMetaStore()->GetFile(kKey, "big.bin");
  ASSERT_TRUE(row && *row);

  auto js = JsPeer::StartScript("velkaris_proto_peer.mjs", {"--key", kKey});
  ASSERT_TRUE(js) << js.error().Text();
  auto& peer = *js;
  const std::string jsKey = vclock::DeviceKey(peer->Id().ToString());

  // The js device's folder: our big file with a change inside its second
  // block, and small files we do not have.
  std::map<std::string, std::string> files;
  files["big.bin"] = old;
  files["big.bin"].replace((1 << 20) + 100, 1000, pattern(1000, 2));
  for (int i = 0; i < 40; i++) files["small/s" + std::to_string(i)] = pattern(300 + static_cast<size_t>(i) * 50, 3 + i);
  testutil::TempDir theirs;
  std::vector<sync::FileIndex> entries;
  Json list = Json::array();
  for (const auto& [rel, content] : files) {
    testutil::WriteFile(theirs / rel, content);
    auto fb = block::NewManager(block::ComputeBlockSize(static_cast<int64_t>(content.size())))->SplitFile((theirs / rel).string());
    ASSERT_TRUE(fb);
    sync::FileIndex f;
    f.Path = rel;
    f.Name = fs::path(rel).filename().string();
    f.Size = static_cast<int64_t>(content.size());
    f.ModTime = 1700000000;
    f.Vector = rel == "big.bin" ? vclock::Bump((*row)->Vector, jsKey) : vclock::Vector{{jsKey, 1}};
    f.ModifiedBy = jsKey;
    f.BlockHash = fb->FileHash;
    f.Blocks = fb->Blocks;
    entries.push_back(std::move(f));
    list.push_back({{"path", rel}, {"base64", wire::Base64Encode(content)}});
  }
  const std::string index = sync::EncodeFiles(entries);
  auto served = peer->Command("serve", {{"index", index}, {"etag", sync::ETagOf(index)}, {"files", list}});
  ASSERT_TRUE(served) << served.error().Text();

  testutil::LogCapture log;
  ASSERT_TRUE(node->ConnectToPeer(peer->Addrs().at(0).WithPeerId(peer->Id()).ToString()));
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        for (const auto& [rel, content] : files)
          if (!fs::exists(fs::path(root) / rel) || testutil::ReadFile(fs::path(root) / rel) != content) return false;
        return true;
      },
      60s))
      << peer->Log();
  // the changed block came whole, the two others from the file we had
  EXPECT_TRUE(log.Contains("[DOWNLOAD] big.bin: 3 blocks, resumed=0 local=2 to_fetch=1"));
  EXPECT_FALSE(log.Contains("deltas="));
  for (const auto& [rel, content] : files) {
    if (rel == "big.bin") continue;
    EXPECT_TRUE(peer->WaitEvent(
        [&](const Json& ev) {
          return ev.value("event", "") == "served" && ev.value("path", "") == rel && ev.value("blocks", 0) == 1;
        },
        5s))
        << rel;
  }
}

}  // namespace
}  // namespace velkaris::interop
