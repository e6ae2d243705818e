// Devices for transport tests: a node on the namespace's loopback, a transport
// on a scripted engine, a configuration and a peer store in a temporary
// directory; and a bare peer that speaks the protocols by hand.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "folderid/folderid.h"
#include "p2p/node.h"
#include "p2p/recording_pulls.h"
#include "p2p/transport.h"
#include "store/store.h"
#include "testutil/testutil.h"
#include "wire/protocol.h"

namespace velkaris::p2p::testing {

// True only when the variable is exactly "1"; unset or any other value counts as no.
inline bool InPrivateNetns() {
  const char* v = std::getenv("VELKARIS_IN_NETNS");
  return v && std::string(v) == "1";
}

// With mDNS off, nodes don't discover each other on the local network; tests join them with
// ConnectTo.
inline NodeOptions QuietNode() {
  NodeOptions o;
  o.mdns = false;
  return o;
}

// The engine as the transport sees it, answered from plain maps.
class ScriptedEngine : public EngineAccess {
 public:
  // peers is built on *db, so db is opened first. The member order keeps this true at the end as
  // well: peers is declared after db and is destroyed before it.
  explicit ScriptedEngine(const std::string& dataDir) {
    auto d = store::Open(dataDir);
    EXPECT_TRUE(d) << d.error().Text();
    db = std::move(*d);
    peers = store::NewPeerStore(*db);
  }

  void SetReady(const std::string& folder, bool ready) {
    std::lock_guard lock(mu);
    readyFolders[folder] = ready;
  }
  void SetUnavailable(const std::string& folder, bool unavailable) {
    std::lock_guard lock(mu);
    if (unavailable)
      unavailableFolders.insert(folder);
    else
      unavailableFolders.erase(folder);
  }
  // Also lifts a failure set by FailIndex, so whichever of the two ran last for a folder decides
  // what EncodedIndex answers.
  void SetIndex(const std::string& folder, std::string bytes, std::string etag) {
    std::lock_guard lock(mu);
    index[folder] = Encoded{std::make_shared<const std::string>(std::move(bytes)), std::move(etag)};
    failing.erase(folder);
  }
  // A stored index stays in place, but EncodedIndex looks at failures first, so this one wins
  // until the next SetIndex.
  void FailIndex(const std::string& folder, std::string why) {
    std::lock_guard lock(mu);
    failing[folder] = std::move(why);
  }
  std::vector<std::pair<std::string, std::string>> ClearedProblems() {
    std::lock_guard lock(mu);
    return cleared;
  }

  bool FolderReady(const std::string& folderID) override {
    std::lock_guard lock(mu);
    auto it = readyFolders.find(folderID);
    // A folder that SetReady was never called for counts as not ready; find is used so that asking
    // adds no entry.
    return it != readyFolders.end() && it->second;
  }
  bool FolderUnavailable(const std::string& folderID) override {
    std::lock_guard lock(mu);
    return unavailableFolders.contains(folderID);
  }
  base::Result<Encoded> EncodedIndex(const std::string& folderID) override {
    std::lock_guard lock(mu);
    if (auto f = failing.find(folderID); f != failing.end()) return base::Fail(f->second);
    auto it = index.find(folderID);
    // A folder without an index answers an empty JSON list under a fixed etag instead of an error,
    // so repeated requests see the same etag.
    if (it == index.end()) return Encoded{std::make_shared<const std::string>("[]"), "4f53cda18c2baa0c0354bb5f"};
    return it->second;
  }
  store::PeerStore* PeerStore() override { return peers.get(); }
  void SetProblems(const std::string& folderID, const std::string& key, std::vector<std::string> p) override {
    std::lock_guard lock(mu);
    // Only calls with an empty list, which clear the problems under the key, are recorded.
    // Reported problems leave no trace here.
    if (p.empty()) cleared.emplace_back(folderID, key);
  }
  void SetCallbacks(std::function<void(const std::string&)> onIndexUpdate,
                    std::function<void(const std::string&)> onFolderReady, std::function<void()> onPeriodic) override {
    IndexUpdate = std::move(onIndexUpdate);
    FolderReadyCb = std::move(onFolderReady);
    PeriodicSync = std::move(onPeriodic);
  }

  // Set by SetCallbacks and public, so a test can fire them in the engine's place. Before that
  // call they are empty, and invoking an empty std::function throws std::bad_function_call.
  std::function<void(const std::string&)> IndexUpdate, FolderReadyCb;
  std::function<void()> PeriodicSync;

 private:
  std::unique_ptr<store::DB> db;
  std::unique_ptr<store::PeerStore> peers;
  std::mutex mu;
  std::map<std::string, bool> readyFolders;
  std::set<std::string> unavailableFolders;
  std::map<std::string, Encoded> index;
  std::map<std::string, std::string> failing;
  std::vector<std::pair<std::string, std::string>> cleared;
};

// The pulls and peer events a transport asked for.
struct Recorder {
  // Guards both lists. The counting methods lock it themselves and it is not recursive, so don't
  // call them while holding it.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> pulls;  // (peer, folder)
  std::vector<std::pair<PeerEventType, std::string>> events;
  size_t Pulls(const std::string& peer, const std::string& folder) {
    std::lock_guard lock(mu);
    return std::count(pulls.begin(), pulls.end(), std::make_pair(peer, folder));
  }
  size_t AllPulls() {
    std::lock_guard lock(mu);
    return pulls.size();
  }
  size_t Events(PeerEventType t, const std::string& peer) {
    std::lock_guard lock(mu);
    return std::count(events.begin(), events.end(), std::make_pair(t, peer));
  }
};

// One device with a transport.
struct Device {
  // Declared first and so destroyed last: the engine's store is opened in this directory.
  testutil::TempDir home;
  config::Config cfg;
  std::unique_ptr<ScriptedEngine> engine;
  std::unique_ptr<Node> node;
  RecordingPulls pulls;
  std::unique_ptr<Transport> transport;
  Recorder rec;
  std::string id;

  // The transport is built on the node, the engine and cfg, so those are filled in first. Nothing
  // is started here; that is left to Start, so a test can add folders before it.
  explicit Device(const std::string& name, TransportOptions opts = Fast(), NodeOptions nodeOpts = QuietNode()) {
    cfg.DeviceName = name;
    cfg.DataDir = home.Str();
    engine = std::make_unique<ScriptedEngine>(home.Str());
    auto n = NewNode(0, std::nullopt, std::move(nodeOpts));
    EXPECT_TRUE(n) << n.error().Text();
    node = std::move(*n);
    id = node->IDText();
    transport = NewTransport(*node, *engine, cfg, std::move(opts));
    // The hooks capture this and write to rec under its lock.
    pulls.onPass = [this](const std::string& peer, const std::string& folder) {
      std::lock_guard lock(rec.mu);
      rec.pulls.emplace_back(peer, folder);
    };
    transport->SetPulls(&pulls);
    transport->SetOnPeerEvent([this](PeerEventType t, const std::string& peer) {
      std::lock_guard lock(rec.mu);
      rec.events.emplace_back(t, peer);
    });
  }
  // The transport is dropped by hand because rec is declared after it: left to the implicit order,
  // rec would be destroyed while the transport and its hooks, which write to rec, still existed.
  ~Device() {
    (void)node->Stop();
    transport.reset();
  }

  // The sleep hook returns at once, so waits that go through it cost a test no time.
  static TransportOptions Fast() {
    TransportOptions o;
    o.healthInterval = std::chrono::milliseconds(300);
    o.sleep = [](std::chrono::seconds) {};
    return o;
  }

  // A folder in a directory of its own under this device's home.
  std::string AddFolder(const std::string& key, bool autoAccept = true, bool ready = true) {
    config::SyncFolder f;
    f.ID = key;
    f.Label = key;
    f.Path = (home / ("folder-" + key)).string();
    f.AutoAcceptPeers = autoAccept;
    // The directory is made before the folder enters the configuration or is marked ready, so its
    // path exists by then. The key "k" gives "folder-k" under home.
    std::filesystem::create_directories(f.Path);
    cfg.AddFolder(f);
    engine->SetReady(key, ready);
    return f.Path;
  }

  // A failed ASSERT returns from this method only; the calling test runs on unless it checks
  // HasFatalFailure.
  void Start() {
    ASSERT_TRUE(node->Start());
    ASSERT_TRUE(transport->Start());
  }
  base::Status ConnectTo(Device& other) { return node->ConnectToPeer(other.node->GetFullAddr()); }
};

// A device without a transport that drives the protocols by hand.
struct Bare {
  std::unique_ptr<Node> node;
  std::unique_ptr<wire::Protocol> protocol;
  std::string id;
  Bare() {
    auto n = NewNode(0, std::nullopt, QuietNode());
    EXPECT_TRUE(n) << n.error().Text();
    node = std::move(*n);
    id = node->IDText();
    protocol = std::move(*wire::NewProtocol(node->Streams()));
    // Any hello is answered with a default one, whoever sends it.
    protocol->SetHelloHandler([](const std::string&, const wire::Hello&) { return wire::Hello{}; });
  }
  ~Bare() {
    // The protocol works on the node's streams, so it goes while the node is still running.
    protocol.reset();
    (void)node->Stop();
  }
  base::Status ConnectTo(Device& other) { return node->ConnectToPeer(other.node->GetFullAddr()); }
  // The proof this device presents to `to` for the folder.
  std::string Proof(const std::string& key, const std::string& to) const {
    // The presenter's id goes in before the receiver's, so the order of the ids says which way the
    // proof runs.
    return folderid::folderProof(key, id, to);
  }
  static base::Context Ctx() {
    // The 30 seconds start at this call, so a context kept across several steps makes them share
    // one limit.
    return base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  }
};

}  // namespace velkaris::p2p::testing
