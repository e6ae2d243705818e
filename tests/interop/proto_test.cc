// A foreign device against our node and transport: a js-libp2p peer that knows
// a share key builds its own frames, public IDs and proofs, and drives hello,
// index, block, file transfer and notify by hand. Its answers are compared byte
// for byte with the texts a peer relies on: key order, keys left out when empty,
// statuses and refusal texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/jsonstr.h"
#include "block/block.h"
#include "config/config.h"
#include "folderid/folderid.h"
#include "js_peer.h"
#include "p2p/engine_access.h"
#include "p2p/node.h"
#include "p2p/recording_pulls.h"
#include "p2p/transport.h"
#include "store/store.h"
#include "sync/engine.h"
#include "testutil/testutil.h"
#include "wire/records.h"

namespace velkaris::interop {
namespace {

using namespace std::chrono_literals;

constexpr char kKey[] = "5a1e0fd7c33b4e0aa6f1c2d3e4f50617";      // shared, auto-accepted
constexpr char kGuarded[] = "9d8c7b6a5f4e3d2c1b0a99887766554f";  // shared, needs approval
constexpr char kName[] = "desk-under-test";
// These 20 bytes are the reference for the block tests: the requested size, the hash and the
// expected base64 data all derive from this constant.
const std::string kFileA = "hello, foreign peer\n";

// Only the exact value "1" counts. The null check comes first because an unset variable must not
// be turned into a std::string.
bool InPrivateNetns() {
  const char* v = std::getenv("VELKARIS_IN_NETNS");
  return v && std::string(v) == "1";
}

std::string jsonString(const std::string& s) { return base::JSONString(s); }

// Runs a real store, node, engine and transport in this process and puts a js peer on the other
// end of the wire. SetUp builds them bottom up, waits for both folders, then lets the peer dial,
// so each test starts with a connected peer. Tests send commands through the peer and compare what
// it received. The only part replaced is pulling, which is recorded instead of carried out.
class ForeignPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp, but gtest still calls TearDown, so the members may all be unset
    // there.
    if (!InPrivateNetns()) GTEST_SKIP() << "runs only inside scripts/netns.sh";
    cfg.DeviceName = kName;
    cfg.DataDir = home.Str();
    root = (home / "shared").string();
    testutil::WriteFile(std::filesystem::path(root) / "a.txt", kFileA);
    fileB.resize(3000);
    // The bytes run 3, 10, 17 and so on, repeating after 256. Many are not valid text, so a
    // transfer that mishandled binary data would show up in the comparison.
    for (size_t i = 0; i < fileB.size(); i++) fileB[i] = static_cast<char>((i * 7 + 3) & 0xff);
    testutil::WriteFile(std::filesystem::path(root) / "sub" / "b.bin", fileB);
    testutil::WriteFile(std::filesystem::path(root) / ".hidden" / "x", "hidden");
    // This file lies one level above the shared folder, exactly where "../secret.txt" leads. It
    // really exists, so a refusal of that path cannot be mistaken for a missing file.
    testutil::WriteFile(home / "secret.txt", "outside the folder");
    cfg.AddFolder(config::SyncFolder{kKey, "shared", root, false, false, true, {}});
    const std::string guardedRoot = (home / "guarded").string();
    std::filesystem::create_directories(guardedRoot);
    // The entry differs from the first in its last flag, which is false here: a peer with a valid
    // proof for this folder becomes pending instead of being accepted.
    cfg.AddFolder(config::SyncFolder{kGuarded, "guarded", guardedRoot, false, false, false, {}});

    auto d = store::Open(home.Str());
    ASSERT_TRUE(d) << d.error().Text();
    db = std::move(*d);
    p2p::NodeOptions no;
    no.mdns = false;
    auto n = p2p::NewNode(0, std::nullopt, no);
    ASSERT_TRUE(n) << n.error().Text();
    node = std::move(*n);
    sync::EngineOptions eo;
    eo.Watch = false;
    eo.Settle = 0ms;
    eo.PeriodicSync = std::chrono::hours(1);  // only the pulls a test causes
    auto e = sync::NewEngine(cfg, *db, node->IDText(), eo);
    ASSERT_TRUE(e) << e.error().Text();
    engine = std::move(*e);
    view = p2p::EngineAccessOf(*engine);
    transport = p2p::NewTransport(*node, *view, cfg);
    // Pulls are only counted: the foreign peer serves nothing.
    recorder.onPass = [this](const std::string& peer, const std::string& folder) {
      // The callback can run on another thread while the test reads the list, so both sides take
      // mu.
      std::lock_guard lock(mu);
      pulls.emplace_back(peer, folder);
    };
    // The recorder is set before anything starts, so even the pull caused by the first hello is
    // counted.
    transport->SetPulls(&recorder);
    ASSERT_TRUE(node->Start());
    ASSERT_TRUE(engine->Start());
    ASSERT_TRUE(transport->Start());
    // The peer is started only after this wait, so its requests meet folders that are ready and
    // not a half-finished startup.
    ASSERT_TRUE(testutil::WaitFor([&] { return engine->FolderReady(kKey) && engine->FolderReady(kGuarded); }));

    auto js = JsPeer::StartScript("velkaris_proto_peer.mjs", {"--key", kKey});
    ASSERT_TRUE(js) << js.error().Text();
    peer = std::move(*js);
    ours = node->IDText();
    addr = node->GetFullAddr();
    auto dialed = peer->Command("dial", {{"addr", addr}});
    ASSERT_TRUE(dialed) << dialed.error().Text();
    auto c = peer->Command("proof", {{"key", kKey}, {"to", ours}});
    ASSERT_TRUE(c) << c.error().Text();
    // Kept for the hello cases. It is made from the peer's ID towards ours, the direction our node
    // accepts from this peer.
    jsProof = c->at("proof").get<std::string>();
  }

  // The peer goes first so that no new requests arrive, then the node, then the engine. The
  // transport is released here by hand because mu and pulls are declared after it and would
  // otherwise be destroyed before it, while the recorder's callback uses both. The null checks
  // cover a SetUp that was skipped or stopped early.
  void TearDown() override {
    peer.reset();
    if (node) (void)node->Stop();
    if (engine) engine->Stop();
    transport.reset();
  }

  // The one frame of an answer, with the stream ended by the other side.
  std::string Answer(const std::string& op, Json fields) {
    fields["addr"] = addr;
    auto r = peer->Command(op, std::move(fields));
    // ASSERT macros cannot be used in a function that returns a value, so a failure comes back as
    // text. It matches no expected frame, and the caller's comparison then prints the reason.
    if (!r) return "command failed: " + r.error().Text();
    EXPECT_EQ(r->at("trailing"), 0) << *r;
    EXPECT_EQ(r->at("end"), "eof") << *r;
    auto frames = r->at("frames");
    // Zero frames or several are reported with their contents, so an answer split in two fails as
    // clearly as a missing one.
    if (frames.size() != 1) return "frames: " + frames.dump();
    return frames[0].get<std::string>();
  }

  size_t Pulls() {
    std::lock_guard lock(mu);
    return pulls.size();
  }

  // The order of the two IDs gives the proof its direction: ours first, the peer second. jsProof
  // has them the other way round, which is why our own proof is worthless when it is sent back to
  // us.
  std::string OurProof(const std::string& key) const { return folderid::folderProof(key, ours, peer->Id().ToString()); }

  // Members are destroyed in reverse order, so those declared later may refer to earlier ones: the
  // transport uses the recorder, view, node and config, and the engine uses the store.
  testutil::TempDir home;
  config::Config cfg;
  std::string root, fileB;
  std::unique_ptr<store::DB> db;
  std::unique_ptr<p2p::Node> node;
  std::unique_ptr<sync::Engine> engine;
  std::unique_ptr<p2p::EngineAccess> view;
  p2p::testing::RecordingPulls recorder;
  std::unique_ptr<p2p::Transport> transport;
  std::unique_ptr<JsPeer> peer;
  std::string ours, addr, jsProof;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> pulls;
};

TEST_F(ForeignPeer, ProofsAndHellosAgreeBothWays) {
  // The foreign side's own derivations match ours.
  auto c = peer->Command("proof", {{"key", kKey}, {"to", ours}});
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->at("public"), folderid::Public(kKey));
  // Equality here means that both implementations derive the same proof from the same key and the
  // same ordered pair of IDs.
  EXPECT_EQ(jsProof, folderid::folderProof(kKey, peer->Id().ToString(), ours));

  // Our node greets a peer that offers hello after identify; the greeting holds
  // one proof per folder in configuration order and no name.
  auto greeting = peer->WaitEvent([](const Json& j) { return j.value("event", "") == "hello"; }, 30s);
  ASSERT_TRUE(greeting) << peer->Log();
  EXPECT_EQ(greeting->at("text"), Json::array({"{\"type\":\"hello\",\"payload\":{\"proofs\":[\"" + OurProof(kKey) +
                                               "\",\"" + OurProof(kGuarded) + "\"]}}"}));
  // The hello exchange must have two effects: the peer is known to share kKey, and at least one
  // pull for it has begun.
  ASSERT_TRUE(testutil::WaitFor([&] { return transport->sharesFolder(peer->Id().ToString(), kKey); }));
  ASSERT_TRUE(testutil::WaitFor([&] { return Pulls() >= 1; }));

  // All cases expect this same list, even when the peer proves nothing. Only the device_name key
  // depends on what the peer sent.
  const std::string proofs = "[\"" + OurProof(kKey) + "\",\"" + OurProof(kGuarded) + "\"]";
  struct Case {
    const char* name;
    Json proofs;
    std::string want;
  } cases[] = {
      {"shares a folder: name included", Json::array({jsProof}),
       "{\"type\":\"hello\",\"payload\":{\"proofs\":" + proofs + ",\"device_name\":\"" + kName + "\"}}"},
      {"no folders: no name", Json::array(), "{\"type\":\"hello\",\"payload\":{\"proofs\":" + proofs + "}}"},
      {"our own proof sent back", Json::array({OurProof(kKey)}),
       "{\"type\":\"hello\",\"payload\":{\"proofs\":" + proofs + "}}"},
      {"proof of another device pair",
       Json::array({folderid::folderProof(kKey, "12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo", ours)}),
       "{\"type\":\"hello\",\"payload\":{\"proofs\":" + proofs + "}}"},
  };
  // The name appears only for a proof that fits the key, the sender and the receiver. The last two
  // cases use the right key but the wrong direction or the wrong sender, and must look just like a
  // hello without proofs.
  for (const auto& tc : cases) {
    EXPECT_EQ(Answer("hello", {{"proofs", tc.proofs}}), tc.want) << tc.name;
  }
}

TEST_F(ForeignPeer, IndexAnswersByStatus) {
  auto enc = view->EncodedIndex(kKey);
  ASSERT_TRUE(enc) << enc.error().Text();
  // The expected answers embed these bytes unchanged, so the index on the wire has to be identical
  // to the engine's encoding and not merely equal as JSON.
  const std::string etag = enc->ETag, files = *enc->Bytes;
  ASSERT_NE(files.find("sub/b.bin"), std::string::npos) << files;
  EXPECT_EQ(files.find(".hidden"), std::string::npos) << files;

  // The key and the receiver are right but the sender is another device, so only the binding to
  // the connected peer's ID can make this proof fail.
  const std::string replayed = folderid::folderProof(kKey, "12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo", ours);
  const std::string head = "{\"type\":\"index_response\",\"payload\":";
  struct Case {
    const char* name;
    Json fields;
    std::string want;
  } cases[] = {
      {"no etags", {{"key", kKey}}, head + "{\"status\":\"ok\",\"etag\":\"" + etag + "\",\"files\":" + files + "}}"},
      {"other etag", {{"key", kKey}, {"ifNoneMatch", {"0123"}}},
       head + "{\"status\":\"ok\",\"etag\":\"" + etag + "\",\"files\":" + files + "}}"},
      {"current etag among others", {{"key", kKey}, {"ifNoneMatch", {"0123", etag}}},
       head + "{\"status\":\"not_modified\",\"etag\":\"" + etag + "\"}}"},
      {"not approved", {{"key", kGuarded}}, head + "{\"status\":\"pending\"}}"},
      {"no such folder", {{"key", "not-configured-here"}}, head + "{\"status\":\"unknown\"}}"},
      {"proof replayed from another pair", {{"key", kKey}, {"auth", replayed}}, head + "{\"status\":\"unknown\"}}"},
      {"our own proof sent back", {{"key", kKey}, {"auth", OurProof(kKey)}}, head + "{\"status\":\"unknown\"}}"},
  };
  // One matching etag in the list is enough for not_modified, and the files are then left out. An
  // unconfigured key and a bad proof both give "unknown", so the answer does not reveal whether
  // the folder exists.
  for (const auto& tc : cases) EXPECT_EQ(Answer("index", tc.fields), tc.want) << tc.name;

  // Asking twice keeps one pending entry.
  EXPECT_EQ(Answer("index", {{"key", kGuarded}}), head + "{\"status\":\"pending\"}}");
  auto pending = transport->GetPendingPeers(kGuarded);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].ID, peer->Id().ToString());
  // kKey needs no approval, and the rejected proofs sent for it above must not have left an entry
  // either.
  EXPECT_TRUE(transport->GetPendingPeers(kKey).empty());
}

TEST_F(ForeignPeer, BlockAnswersAndRefusals) {
  const std::string hashA = block::HashBlock(kFileA);
  const std::string ok = "{\"type\":\"block_response\",\"payload\":{\"data\":\"" + wire::Base64Encode(kFileA) + "\"}}";
  // The reason passes through JSON escaping, so the quotes around a refused path appear as \" in
  // the expected frame.
  auto refused = [](const std::string& why) {
    return "{\"type\":\"block_response\",\"payload\":{\"data\":null,\"error\":" + jsonString(why) + "}}";
  };
  const std::string replayed = folderid::folderProof(kKey, "12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo", ours);
  // The value is 20. The cases change one part of a valid request at a time; for example 16777216
  // is accepted and still returns these 20 bytes, while 16777217 is refused.
  const auto n = static_cast<int64_t>(kFileA.size());
  struct Case {
    const char* name;
    Json fields;
    std::string want;
  } cases[] = {
      {"whole file", {{"path", "a.txt"}, {"offset", 0}, {"size", n}, {"hash", hashA}}, ok},
      {"largest size, short read at the end", {{"path", "a.txt"}, {"offset", 0}, {"size", 16777216}, {"hash", hashA}},
       ok},
      {"size 0", {{"path", "a.txt"}, {"offset", 0}, {"size", 0}, {"hash", hashA}}, refused("invalid block range")},
      {"size over 16 MiB", {{"path", "a.txt"}, {"offset", 0}, {"size", 16777217}, {"hash", hashA}},
       refused("invalid block range")},
      {"negative offset", {{"path", "a.txt"}, {"offset", -1}, {"size", n}, {"hash", hashA}},
       refused("invalid block range")},
      {"stale hash", {{"path", "a.txt"}, {"offset", 0}, {"size", n}, {"hash", block::HashBlock("older")}},
       refused("block no longer matches the index")},
      {"path out of the folder",
       {{"path", "../secret.txt"}, {"offset", 0}, {"size", 18}, {"hash", block::HashBlock("outside the folder")}},
       refused("invalid path \"../secret.txt\"")},
      {"hidden segment", {{"path", ".hidden/x"}, {"offset", 0}, {"size", 6}, {"hash", block::HashBlock("hidden")}},
       refused("invalid path \".hidden/x\"")},
      {"missing file", {{"path", "gone.txt"}, {"offset", 0}, {"size", 1}, {"hash", hashA}}, ""},
      {"not approved", {{"key", kGuarded}, {"path", "a.txt"}, {"offset", 0}, {"size", n}, {"hash", hashA}},
       refused("folder refused (pending)")},
      {"proof replayed from another pair",
       {{"auth", replayed}, {"path", "a.txt"}, {"offset", 0}, {"size", n}, {"hash", hashA}},
       refused("folder refused (unknown)")},
  };
  for (auto& tc : cases) {
    // Cases without a key of their own ask for the approved folder; the "not approved" case keeps
    // the one it names.
    if (!tc.fields.contains("key")) tc.fields["key"] = kKey;
    std::string got = Answer("block", tc.fields);
    // An empty `want` marks the case whose full text depends on the system's error message.
    // Finding the prefix at position 0 is the test for "starts with".
    if (tc.want.empty()) {
      // The open error's own text follows the step.
      EXPECT_EQ(got.rfind("{\"type\":\"block_response\",\"payload\":{\"data\":null,\"error\":\"read block: ", 0), 0u)
          << tc.name << ": " << got;
    } else {
      EXPECT_EQ(got, tc.want) << tc.name;
    }
  }
}

TEST_F(ForeignPeer, FileTransferStreamsChunksAndStopsAtABadBlock) {
  // The 3000 bytes split into 2048 and 952.
  const std::string first = fileB.substr(0, 2048), second = fileB.substr(2048);
  // The second block asks for 2048 bytes although only 952 remain. Its hash covers just those 952,
  // so a short last block has to be accepted.
  Json good = Json::array({{{"offset", 0}, {"size", 2048}, {"hash", block::HashBlock(first)}},
                           {{"offset", 2048}, {"size", 2048}, {"hash", block::HashBlock(second)}}});
  auto r = peer->Command("transfer", {{"addr", addr}, {"key", kKey}, {"path", "sub/b.bin"}, {"blocks", good}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->at("chunks"), Json::array({wire::Base64Encode(first), wire::Base64Encode(second)})) << *r;
  EXPECT_EQ(r->at("trailing"), 0);
  EXPECT_EQ(r->at("end"), "eof");

  // Blocks before a bad one are delivered, then the stream ends.
  Json stale = good;
  // Only the second hash is wrong, so exactly the first chunk must arrive. How the stream ended is
  // not checked here, only that no partial frame was left over.
  stale[1]["hash"] = block::HashBlock("older");
  r = peer->Command("transfer", {{"addr", addr}, {"key", kKey}, {"path", "sub/b.bin"}, {"blocks", stale}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->at("chunks"), Json::array({wire::Base64Encode(first)})) << *r;
  EXPECT_EQ(r->at("trailing"), 0);

  // Refusals before any chunk reset the stream.
  struct Case {
    const char* name;
    std::string path;
    Json blocks;
  } refusals[] = {
      {"path out of the folder", "../secret.txt",
       Json::array({{{"offset", 0}, {"size", 18}, {"hash", block::HashBlock("outside the folder")}}})},
      {"bad range", "sub/b.bin", Json::array({{{"offset", 0}, {"size", 0}, {"hash", block::HashBlock("")}}})},
  };
  for (const auto& tc : refusals) {
    r = peer->Command("transfer", {{"addr", addr}, {"key", kKey}, {"path", tc.path}, {"blocks", tc.blocks}});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(r->at("chunks").empty()) << tc.name << ": " << *r;
    // An empty chunk list would also fit a transfer that ended normally with nothing to send; the
    // way the stream ended tells the two apart.
    EXPECT_NE(r->at("end"), "eof") << tc.name << ": " << *r;
  }
}

TEST_F(ForeignPeer, NotifyStartsAPullOnlyForANewIndex) {
  ASSERT_TRUE(testutil::WaitFor([&] { return transport->sharesFolder(peer->Id().ToString(), kKey); }));
  ASSERT_TRUE(testutil::WaitFor([&] { return Pulls() >= 1; }));
  // The baseline is taken after the pull caused by hello. Read earlier, that pull could arrive
  // later and be counted as the effect of a notify.
  const size_t before = Pulls();
  auto enc = view->EncodedIndex(kKey);
  ASSERT_TRUE(enc) << enc.error().Text();

  // Each notify stream ends only after our handler returned, so the ones sent
  // first have had their effect by the time the last one is answered.
  const std::string replayed = folderid::folderProof(kKey, "12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo", ours);
  // The first three must start nothing: an etag we already have, a proof from another pair, and a
  // folder awaiting approval. The one that does start a pull comes last, so with a baseline of 1
  // the count must end at exactly 2.
  for (Json fields : {Json{{"key", kKey}, {"etag", enc->ETag}}, Json{{"key", kKey}, {"auth", replayed}, {"etag", "x"}},
                      Json{{"key", kGuarded}, {"etag", "x"}}, Json{{"key", kKey}, {"etag", "changed"}}}) {
    fields["addr"] = addr;
    auto r = peer->Command("notify", fields);
    ASSERT_TRUE(r) << r.error().Text();
    // A notify gets no answer frame, which is why this test calls Command directly and not Answer,
    // which insists on one.
    EXPECT_EQ(r->at("received"), 0) << *r;
    EXPECT_EQ(r->at("end"), "eof") << *r;
  }
  // The wait accepts a higher count so that an extra pull ends it at once; the exact comparison
  // below then reports it.
  ASSERT_TRUE(testutil::WaitFor([&] { return Pulls() >= before + 1; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(pulls.size(), before + 1);
    EXPECT_EQ(pulls.back(), std::make_pair(peer->Id().ToString(), std::string(kKey)));
  }
  // The unapproved peer's valid proof made it pending.
  EXPECT_EQ(transport->GetPendingPeers(kGuarded).size(), 1u);
}

}  // namespace
}  // namespace velkaris::interop
