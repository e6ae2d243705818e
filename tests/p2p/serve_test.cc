// The serving side, driven by a bare peer over real hosts: index statuses, single
// blocks, block streams and announcements.
#include <gtest/gtest.h>
#include <unistd.h>

#include "block/block.h"
#include "base/names.h"
#include "p2p/transport.h"
#include "transport_fixture.h"

using namespace velkaris;
using namespace velkaris::p2p;
using namespace velkaris::p2p::testing;
using namespace std::chrono_literals;

namespace {

const std::string kKey = "c0ffee00112233445566778899aabbcc";
const std::string kPausedKey = "deadbeef112233445566778899aabbcc";
const std::string kPendingKey = "feedface112233445566778899aabbcc";

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InPrivateNetns()) GTEST_SKIP() << "runs only inside scripts/netns.sh";
    root = dev.AddFolder(kKey);
    dev.AddFolder(kPendingKey, /*autoAccept=*/false);
    dev.cfg.AddFolder(config::SyncFolder{kPausedKey, "p", (dev.home / "paused").string(), false, true, true, {}});
    std::filesystem::create_directories(dev.home / "paused");
    testutil::WriteFile(dev.home / "paused" / "f.txt", "paused");
    dev.Start();
  }
  void connect() { ASSERT_TRUE(peer.ConnectTo(dev)); }

  wire::BlockRequest blockReq(const std::string& path, int64_t off, int64_t size, const std::string& hash,
                        const std::string& key = kKey) {
    return wire::BlockRequest{folderid::Public(key), peer.Proof(key, dev.id), path, off, size, hash};
  }
  wire::FileTransferRequest transferReq(const std::string& path, std::vector<wire::FileTransferBlock> blocks) {
    return wire::FileTransferRequest{folderid::Public(kKey), peer.Proof(kKey, dev.id), path, std::move(blocks)};
  }

  Device dev{"server"};
  Bare peer;
  std::string root;
};

}  // namespace

TEST_F(ServeTest, IndexStatuses) {
  testutil::LogCapture logs;
  connect();
  const std::string pub = folderid::Public(kKey);
  const std::string good = peer.Proof(kKey, dev.id);
  dev.engine->SetIndex(kKey, R"([{"path":"a.txt","name":"a.txt","size":1,"mod_time":1,"vv":{}}])",
                       "0123456789abcdef01234567");
  struct Case {
    const char* name;
    wire::IndexRequest req;
    std::function<void()> before;
    wire::IndexResponse want;
  };
  const std::string kList = R"([{"path":"a.txt","name":"a.txt","size":1,"mod_time":1,"vv":{}}])";
  const Case cases[] = {
      {"ok", {pub, good, {}}, nullptr, {"ok", "0123456789abcdef01234567", kList}},
      {"etag among others", {pub, good, {"x", "0123456789abcdef01234567"}}, nullptr,
       {"not_modified", "0123456789abcdef01234567", ""}},
      {"other etags only", {pub, good, {"x"}}, nullptr, {"ok", "0123456789abcdef01234567", kList}},
      {"no such folder", {folderid::Public("nope"), good, {}}, nullptr, {"unknown", "", ""}},
      {"proof for another pair", {pub, folderid::folderProof(kKey, peer.id, peer.id), {}}, nullptr,
       {"unknown", "", ""}},
      {"not approved", {folderid::Public(kPendingKey), peer.Proof(kPendingKey, dev.id), {}}, nullptr,
       {"pending", "", ""}},
      {"not ready", {pub, good, {}}, [&] { dev.engine->SetReady(kKey, false); }, {"not_ready", "", ""}},
      {"index fails", {pub, good, {}},
       [&] {
         dev.engine->SetReady(kKey, true);
         dev.engine->FailIndex(kKey, "disk on fire");
       },
       {"not_ready", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    auto r = peer.protocol->RequestIndex(Bare::Ctx(), dev.id, c.req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.want);
  }
  EXPECT_TRUE(logs.Contains("[SERVE] building index of " + folderid::Tag(kKey) + ": disk on fire"));
}

TEST_F(ServeTest, SingleBlocks) {
  connect();
  const std::string content = "0123456789abcdefghij";
  testutil::WriteFile(std::filesystem::path(root) / "dir" / "a.txt", content);
  testutil::WriteFile(dev.home / "secret.txt", "outside");
  testutil::WriteFile(std::filesystem::path(root) / ".hidden" / "h.txt", "hidden");
  ASSERT_EQ(::symlink((dev.home / "secret.txt").c_str(), (std::filesystem::path(root) / "link.txt").c_str()), 0);
  ASSERT_EQ(::symlink(dev.home.Str().c_str(), (std::filesystem::path(root) / "up").c_str()), 0);
  const std::string whole = block::HashBlock(content);
  const std::string head = block::HashBlock(content.substr(0, 10));
  const std::string tail = block::HashBlock(content.substr(15));
  struct Case {
    const char* name;
    wire::BlockRequest req;
    std::string wantData;  // empty: a refusal
    std::string wantError;
  };
  const Case cases[] = {
      {"first half", blockReq("dir/a.txt", 0, 10, head), content.substr(0, 10), ""},
      {"largest size, short file", blockReq("dir/a.txt", 0, block::kMaxBlockSize, whole), content, ""},
      {"past the end, hash of what is there", blockReq("dir/a.txt", 15, 10, tail), content.substr(15), ""},
      {"past the end, indexed hash", blockReq("dir/a.txt", 15, 10, head), "", "block no longer matches the index"},
      {"changed since the scan", blockReq("dir/a.txt", 0, 10, tail), "", "block no longer matches the index"},
      {"size 0", blockReq("dir/a.txt", 0, 0, head), "", "invalid block range"},
      {"size above 16 MiB", blockReq("dir/a.txt", 0, block::kMaxBlockSize + 1, head), "", "invalid block range"},
      {"negative offset", blockReq("dir/a.txt", -1, 10, head), "", "invalid block range"},
      {"at the end", blockReq("dir/a.txt", 20, 10, head), "", "read block: EOF"},
      {"traversal", blockReq("../secret.txt", 0, 7, head), "", "invalid path \"../secret.txt\""},
      {"hidden", blockReq(".hidden/h.txt", 0, 6, head), "", "invalid path \".hidden/h.txt\""},
      {"absolute", blockReq("/etc/passwd", 0, 6, head), "", "invalid path \"/etc/passwd\""},
      {"not approved", blockReq("dir/a.txt", 0, 10, head, kPendingKey), "", "folder refused (pending)"},
      {"unknown folder", blockReq("dir/a.txt", 0, 10, head, "0000"), "", "folder refused (unknown)"},
      {"paused", blockReq("f.txt", 0, 6, block::HashBlock("paused"), kPausedKey), "", "folder is paused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = peer.protocol->RequestBlock(Bare::Ctx(), dev.id, c.req);
    if (c.wantError.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->Data, c.wantData);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(base::Kind::Remote));
      EXPECT_EQ(r.error().Text(), "remote error: " + c.wantError);
    }
  }
  // A folder whose disk is gone (or whose path is refused) serves no block, not
  // even one whose hash the peer knows from an earlier index.
  dev.engine->SetUnavailable(kKey, true);
  {
    auto r = peer.protocol->RequestBlock(Bare::Ctx(), dev.id, blockReq("dir/a.txt", 0, 10, head));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "remote error: folder is unavailable");
    auto t = peer.protocol->RequestFileTransfer(Bare::Ctx(), dev.id, transferReq("dir/a.txt", {{0, 10, head}}),
                                                [](int, std::string_view) { return base::Ok(); });
    EXPECT_FALSE(t);
  }
  dev.engine->SetUnavailable(kKey, false);
  // Links lead out of the folder: never followed, whatever hash is asked for.
  for (const char* path : {"link.txt", "up/secret.txt"}) {
    SCOPED_TRACE(path);
    auto r = peer.protocol->RequestBlock(Bare::Ctx(), dev.id, blockReq(path, 0, 7, block::HashBlock("outside")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text().rfind("remote error: read block: ", 0), 0u) << r.error().Text();
  }
}

TEST_F(ServeTest, BlockStreams) {
  testutil::LogCapture logs;
  connect();
  // Small files are read on the serving thread, large ones ahead of the stream
  // on two workers: the answers must be the same.
  for (const int64_t n : {int64_t{1000}, int64_t{1} << 20}) {
    SCOPED_TRACE(n);
    const std::string a(n, 'a'), b(n, 'b'), c(n / 2, 'c');
    testutil::WriteFile(std::filesystem::path(root) / "f.bin", a + b + c);
    auto blocks = [&](const std::string& thirdHash) {
      return std::vector<wire::FileTransferBlock>{
          {0, n, block::HashBlock(a)}, {n, n, block::HashBlock(b)}, {2 * n, n, thirdHash}};
    };
    auto fetch = [&](const wire::FileTransferRequest& r, std::vector<std::string>& got) {
      return peer.protocol->RequestFileTransfer(Bare::Ctx(), dev.id, r, [&](int i, std::string_view bytes) {
        EXPECT_EQ(i, static_cast<int>(got.size()));
        got.emplace_back(bytes);
        return base::Ok();
      });
    };

    std::vector<std::string> got;
    auto s = fetch(transferReq("f.bin", blocks(block::HashBlock(c))), got);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(got, (std::vector<std::string>{a, b, c}));

    // The file changed after the scan: the blocks before the changed one arrive,
    // then the stream is reset.
    got.clear();
    s = fetch(transferReq("f.bin", blocks(block::HashBlock("old"))), got);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text().rfind("block 2 transfer error: ", 0), 0u) << s.error().Text();
    EXPECT_EQ(got, (std::vector<std::string>{a, b}));
    EXPECT_TRUE(logs.Contains("[SERVE] f.bin: block 2 no longer matches the index"));

    got.clear();
    auto bad = blocks(block::HashBlock(c));
    bad[1].Size = 0;
    s = fetch(transferReq("f.bin", bad), got);
    ASSERT_FALSE(s);
    EXPECT_EQ(got.size(), 1u);
    EXPECT_TRUE(logs.Contains("[SERVE] file transfer request from " + base::shortPeer(peer.id) + " refused: invalid block 1"));

    got.clear();
    s = fetch(transferReq("../f.bin", blocks(block::HashBlock(c))), got);
    ASSERT_FALSE(s);
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(logs.Contains("[SERVE] file transfer request from " + base::shortPeer(peer.id) +
                              " refused: invalid path \"../f.bin\""));

    got.clear();
    s = fetch(transferReq("missing.bin", blocks(block::HashBlock(c))), got);
    ASSERT_FALSE(s);
    EXPECT_TRUE(logs.Contains("[SERVE] missing.bin: reading block 0: "));

    // Other peers keep being served after all of that.
    got.clear();
    ASSERT_TRUE(fetch(transferReq("f.bin", blocks(block::HashBlock(c))), got));
    EXPECT_EQ(got.size(), 3u);
  }
}

TEST_F(ServeTest, Announcements) {
  const std::string etag = "aaaaaaaaaaaaaaaaaaaaaaaa";
  dev.engine->SetIndex(kKey, "[]", etag);
  std::atomic<int> hellos{0};
  std::atomic<bool> member{false};
  peer.protocol->SetHelloHandler([&](const std::string&, const wire::Hello&) {
    hellos++;
    if (!member) return wire::Hello{};
    return wire::Hello{{peer.Proof(kKey, dev.id)}, "bare"};
  });
  connect();
  // Met, sharing nothing yet; then the peer joins the folder.
  ASSERT_TRUE(testutil::WaitFor([&] { return hellos >= 1; }));
  std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(dev.transport->sharesFolder(peer.id, kKey));
  member = true;
  auto notify = [&](const std::string& key, const std::string& tag) {
    ASSERT_TRUE(peer.protocol->NotifyIndexUpdate(Bare::Ctx(), dev.id,
                                                 wire::IndexNotify{folderid::Public(key), peer.Proof(key, dev.id), tag}));
  };

  // Not yet known to share the folder: the announcement starts a hello, and the
  // hello the pull.
  const int before = hellos;
  notify(kKey, "bbbbbbbbbbbbbbbbbbbbbbbb");
  ASSERT_TRUE(testutil::WaitFor([&] { return hellos > before && dev.rec.Pulls(peer.id, kKey) == 1; }));
  EXPECT_TRUE(dev.transport->sharesFolder(peer.id, kKey));

  // Known: an equal ETag starts nothing, a different one a pull.
  notify(kKey, etag);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(dev.rec.Pulls(peer.id, kKey), 1u);
  notify(kKey, "cccccccccccccccccccccccc");
  EXPECT_TRUE(testutil::WaitFor([&] { return dev.rec.Pulls(peer.id, kKey) == 2; }));

  // An unapproved peer with a valid proof becomes pending, once, and nothing starts.
  notify(kPendingKey, "dddddddddddddddddddddddd");
  notify(kPendingKey, "eeeeeeeeeeeeeeeeeeeeeeee");
  ASSERT_TRUE(testutil::WaitFor([&] { return dev.transport->GetPendingPeers(kPendingKey).size() == 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(dev.rec.Pulls(peer.id, kPendingKey), 0u);
  EXPECT_EQ(dev.transport->GetPendingPeers(kPendingKey).size(), 1u);
}

// The device's own announcements: nothing while no peer shares the folder or
// while it is not ready; one notification with this device's proof otherwise.
TEST_F(ServeTest, BroadcastIndex) {
  std::mutex mu;
  std::vector<wire::IndexNotify> seen;
  peer.protocol->SetIndexNotifyHandler([&](const std::string&, const wire::IndexNotify& n) {
    std::lock_guard lock(mu);
    seen.push_back(n);
  });
  peer.protocol->SetHelloHandler(
      [&](const std::string&, const wire::Hello&) { return wire::Hello{{peer.Proof(kKey, dev.id)}, "bare"}; });
  auto count = [&] {
    std::lock_guard lock(mu);
    return seen.size();
  };
  dev.engine->SetIndex(kKey, "[]", "ffffffffffffffffffffffff");
  connect();
  ASSERT_TRUE(testutil::WaitFor([&] { return dev.transport->sharesFolder(peer.id, kKey); }));

  dev.engine->SetReady(kKey, false);
  dev.transport->broadcastIndex(kKey);
  dev.transport->broadcastIndex(kPendingKey);  // nobody shares it
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count(), 0u);

  dev.engine->SetReady(kKey, true);
  dev.engine->IndexUpdate(kKey);  // what the engine calls after a scan recorded changes
  ASSERT_TRUE(testutil::WaitFor([&] { return count() == 1; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen[0].Folder, folderid::Public(kKey));
  EXPECT_EQ(seen[0].ETag, "ffffffffffffffffffffffff");
  EXPECT_TRUE(folderid::validProof(kKey, dev.id, peer.id, seen[0].Auth));
}

// A peer that keeps announcing a folder it was never seen to share gets one
// hello at a time, not one per announcement.
TEST_F(ServeTest, AnnouncementFloodGreetsOneAtATime) {
  std::atomic<int> inFlight{0}, most{0}, total{0};
  peer.protocol->SetHelloHandler([&](const std::string&, const wire::Hello&) {
    int now = ++inFlight;
    most = std::max(most.load(), now);
    total++;
    std::this_thread::sleep_for(100ms);
    inFlight--;
    return wire::Hello{};  // never proves the folder, so every announcement asks again
  });
  connect();
  ASSERT_TRUE(testutil::WaitFor([&] { return total >= 1; }));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 30; i++)
    ASSERT_TRUE(peer.protocol->NotifyIndexUpdate(
        Bare::Ctx(), dev.id, wire::IndexNotify{folderid::Public(kKey), peer.Proof(kKey, dev.id), "e"}));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(most, 1);
  // One hello running and one queued: the count follows the time the hellos
  // take (100 ms each), not the number of announcements, however slowly the
  // flood itself was sent.
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LE(total, 2 + took.count() / 100);
  EXPECT_LT(total, 30);
  EXPECT_EQ(dev.rec.AllPulls(), 0u);
}

// A peer that opens streams and never finishes a request, or sends a frame above
// the request limit, is reset; it cannot hold more than its share of streams, and
// another peer is served all along.
TEST(ServeHostile, StalledAndOversizedRequests) {
  if (!InPrivateNetns()) GTEST_SKIP() << "runs only inside scripts/netns.sh";
  TransportOptions o = Device::Fast();
  o.protocol.requestReadTimeout = std::chrono::seconds(3);  // margin for slow builds before the stalls end
  o.protocol.streamsPerPeer = 4;
  Device dev("server", o);
  dev.AddFolder(kKey);
  dev.Start();
  Bare hostile, honest;
  ASSERT_TRUE(hostile.ConnectTo(dev));
  ASSERT_TRUE(honest.ConnectTo(dev));
  auto ctx = Bare::Ctx();

  std::vector<std::unique_ptr<wire::ByteStream>> stalled;
  for (int i = 0; i < 4; i++) {
    auto s = hostile.node->Streams().NewStream(ctx, dev.id, wire::kIndexProtocol);
    ASSERT_TRUE(s) << s.error().Text();
    uint8_t half[2] = {0, 0};  // half a length field, then silence
    ASSERT_TRUE((*s)->WriteAll(ctx, half));
    stalled.push_back(std::move(*s));
  }
  // The host hands each stream to its handler on a task of its own: the stalled
  // streams must hold their places before the next one asks for one.
  ASSERT_TRUE(testutil::WaitFor([&] { return dev.transport->GetProtocol().OpenStreams(hostile.id) == 4; }));
  // Over its share: refused at once, while the stalled ones still wait.
  auto extra = hostile.protocol->RequestIndex(ctx, dev.id, wire::IndexRequest{folderid::Public(kKey), "x", {}});
  EXPECT_FALSE(extra);
  auto fine = honest.protocol->RequestIndex(
      ctx, dev.id, wire::IndexRequest{folderid::Public(kKey), honest.Proof(kKey, dev.id), {}});
  ASSERT_TRUE(fine) << fine.error().Text();
  EXPECT_EQ(fine->Status, "ok");

  // The stalled requests are reset once their time is up.
  for (auto& s : stalled) {
    uint8_t b[1];
    auto n = s->ReadSome(ctx, b);
    EXPECT_FALSE(n && *n > 0);
  }

  // A length field above the request limit: reset without reading the body.
  auto big = hostile.node->Streams().NewStream(ctx, dev.id, wire::kBlockProtocol);
  ASSERT_TRUE(big);
  const uint8_t len[4] = {0x01, 0x00, 0x00, 0x01};  // 16 MiB + 1
  ASSERT_TRUE((*big)->WriteAll(ctx, len));
  uint8_t b[1];
  auto n = (*big)->ReadSome(ctx, b);
  EXPECT_FALSE(n && *n > 0);
}
