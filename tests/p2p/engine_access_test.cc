// The transport on the real sync engine: a scanned folder is served and
// announced as the engine indexed it.
#include <gtest/gtest.h>

#include "p2p/engine_access.h"
#include "sync/engine.h"
#include "sync/index.h"
#include "transport_fixture.h"

using namespace velkaris;
using namespace velkaris::p2p;
using namespace velkaris::p2p::testing;
using namespace std::chrono_literals;

TEST(EngineAccess, ServesTheScannedIndex) {
  if (!InPrivateNetns()) GTEST_SKIP() << "runs only inside scripts/netns.sh";
  const std::string key = "0badc0de112233445566778899aabbcc";
  testutil::TempDir home;
  config::Config cfg;
  cfg.DeviceName = "real";
  cfg.DataDir = home.Str();
  const std::string root = (home / "f").string();
  testutil::WriteFile(std::filesystem::path(root) / "a.txt", "hello");
  cfg.AddFolder(config::SyncFolder{key, "f", root, false, false, true, {}});
  auto db = store::Open(home.Str());
  ASSERT_TRUE(db) << db.error().Text();
  auto node = NewNode(0, std::nullopt, QuietNode());
  ASSERT_TRUE(node);
  sync::EngineOptions eo;
  eo.Watch = false;
  eo.Settle = 0ms;
  auto engine = sync::NewEngine(cfg, **db, (*node)->IDText(), eo);
  ASSERT_TRUE(engine);
  auto view = EngineAccessOf(**engine);
  auto transport = NewTransport(**node, *view, cfg);
  ASSERT_TRUE((*engine)->Start());
  ASSERT_TRUE(transport->Start());
  ASSERT_TRUE(testutil::WaitFor([&] { return (*engine)->FolderReady(key); }));

  Bare peer;
  ASSERT_TRUE(peer.node->ConnectToPeer((*node)->GetFullAddr()));
  auto r = peer.protocol->RequestIndex(Bare::Ctx(), (*node)->IDText(),
                                       wire::IndexRequest{folderid::Public(key), peer.Proof(key, (*node)->IDText()), {}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status, "ok");
  auto files = sync::DecodeFiles(r->Files);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].Path, "a.txt");
  EXPECT_EQ(r->ETag, sync::ETagOf(r->Files));

  (*engine)->Stop();
  (void)(*node)->Stop();
  transport.reset();
}
