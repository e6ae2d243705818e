// The device's presence on the peer-to-peer network: one libp2p host with a
// stable Ed25519 identity, listening on the configured port, with its own view of
// which peers are connected and a bounded queue of connect and disconnect events.
//
// Invariants:
// - connectedPeers holds exactly the peers whose first connection this node saw
//   open and whose last full connection it has not yet seen close; one event is
//   offered per such transition, never one per connection.
// - The event queue never blocks a network thread: a full queue drops the event.
//   Consumers must not rely on seeing every event.
// - mu is never held while logging or queueing.
//
// Threads: every public operation may be called from any thread except a host
// network thread (they may block on the host). Stop is called once, at the end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/task.h"
#include "discovery/dnsaddr.h"
#include "discovery/rendezvous.h"
#include "libp2p/bytes.h"
#include "libp2p/host.h"
#include "libp2p/multiaddr.h"
#include "libp2p/peer_id.h"
#include "wire/stream.h"

namespace velkaris::libp2p::nat {
class Mapper;
}  // namespace velkaris::libp2p::nat

namespace velkaris::discovery {
class MdnsService;
struct MdnsPeer;
class SignalingClient;
}  // namespace velkaris::discovery

namespace velkaris::libp2p::kad {
class Dht;
}

namespace velkaris::p2p {

// The mDNS service name and the DHT rendezvous string; devices with another
// string never find each other.
inline constexpr std::string_view kRendezvous = "morrastavine.local";

enum class PeerEventType : int { PeerConnected = 0, PeerDisconnected = 1 };

struct PeerEvent {
  PeerEventType Type = PeerEventType::PeerConnected;
  libp2p::PeerId PeerID;
};

// A bounded queue with one consumer. Offering never waits.
class PeerEventQueue {
 public:
  explicit PeerEventQueue(size_t capacity) : capacity(capacity) {}
  // False when the queue is full; the event is then dropped.
  bool TryPush(PeerEvent e);
  // Waits for the next event; nothing once `ctx` ends.
  std::optional<PeerEvent> Pop(const base::Context& ctx);
  size_t Size() const;

 private:
  const size_t capacity;
  mutable std::mutex mu;
  std::condition_variable_any cv;
  std::deque<PeerEvent> events;
};

inline constexpr size_t kPeerEventQueueSize = 256;

struct ConnectionInfo {
  std::string PeerID;
  std::vector<std::string> ListenAddrs;  // without the /p2p/ part
  int ConnectedCnt = 0;
  bool DHTReady = false;
  bool SignalingOK = false;
  // {"peer_id","listen_addrs","connected_cnt","dht_ready","signaling_ok"}
  std::string ToJSON() const;
};

// Turns the host's per-connection notifications into one event per first opened
// and per last closed full connection of a peer. `stillConnected` answers whether
// the network still has a full connection to the peer after one closed.
class ConnectionTracker {
 public:
  using StillConnected = std::function<bool(const libp2p::PeerId&)>;
  using ConnCount = std::function<size_t(const libp2p::PeerId&)>;
  ConnectionTracker(PeerEventQueue& queue, StillConnected still, ConnCount count)
      : queue(queue), stillConnected(std::move(still)), connCount(std::move(count)) {}

  void Opened(const libp2p::PeerId& peer);
  void Closed(const libp2p::PeerId& peer);
  std::vector<libp2p::PeerId> Peers() const;
  bool Has(const libp2p::PeerId& peer) const;
  size_t Count() const;

 private:
  PeerEventQueue& queue;
  const StillConnected stillConnected;
  const ConnCount connCount;
  mutable base::RWMutex mu;
  std::set<libp2p::PeerId> connectedPeers GUARDED_BY(mu);
};

// The first address other than the loopback TCP address on the default port,
// with "/p2p/<id>"; that one only when nothing else exists; "" without addresses.
std::string FullAddrOf(const std::vector<libp2p::Multiaddr>& addrs, const libp2p::PeerId& id);

struct NodeOptions {
  bool mdns = true;
  std::string rendezvous = std::string(kRendezvous);
  std::chrono::milliseconds mdnsQueryInterval{10000};
  uint16_t mdnsPort = 5353;
  std::chrono::milliseconds connectTimeout{15000};
  // Handed to the host: a write the peer grants no window for this long fails,
  // and the limits of what it admits.
  std::chrono::milliseconds writeStallTimeout{30000};
  libp2p::ResourceLimits limits = libp2p::ResourceLimits::Defaults();
  // Ask the home router (UPnP or NAT-PMP) to forward the listen ports.
  bool portMapping = true;
  std::chrono::seconds portMappingLease{60};
  std::chrono::milliseconds portMappingDiscovery{10000};
  // The Kademlia DHT, its bootstrap peers and the rendezvous cycles.
  bool dht = true;
  // The host takes itself as not publicly reachable from the start (a device
  // behind a home router): the DHT then only asks, and relay addresses are
  // advertised. False: reachability is undetermined and the DHT also serves.
  bool privateReachability = true;
  // k, the routing table's bucket size and the number of peers a record goes to.
  size_t dhtBucketSize = 20;
  // Full multiaddrs of the DHT's first contacts; none: VELKARIS_BOOTSTRAP when
  // set, else the public bootstrap peers.
  std::optional<std::vector<std::string>> bootstrapPeers;
  std::chrono::milliseconds bootstrapTimeout{15000};
  // While the routing table is empty, the bootstrap peers are tried again this often.
  std::chrono::milliseconds bootstrapRetry{60000};
  discovery::DhtLoopOptions dhtLoop;
  // TXT lookups for /dnsaddr bootstrap addresses; empty: the system resolver.
  discovery::TxtLookup txtLookup;
};

class Node {
 public:
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Logs the listen addresses and starts local discovery and the DHT; either
  // one that can't start is logged and left out. Never fails.
  base::Status Start();
  // Cancels the node's background work, stops discovery and the signaling
  // client, closes the DHT and then the host; returns the host's close error.
  // Idempotent.
  base::Status Stop();
  // Ends when the node stops.
  const base::Context& Context() const { return ctx; }

  const libp2p::PeerId& ID() const { return id; }
  const std::string& IDText() const { return idText; }
  libp2p::Host& Host() { return *host; }
  // The peer protocols' view of the host.
  wire::StreamHost& Streams() { return *streams; }
  std::vector<libp2p::Multiaddr> Addrs() const { return host->Addrs(); }

  // The host's private key in the libp2p private-key serialisation.
  base::Result<libp2p::Bytes> PrivateKey() const;

  PeerEventQueue& PeerEvents() { return events; }
  std::vector<libp2p::PeerId> ConnectedPeers() const { return tracker->Peers(); }
  bool IsConnected(const libp2p::PeerId& peer) const { return tracker->Has(peer); }
  // False for a text that is not a peer ID.
  bool IsConnected(std::string_view peer) const;

  ConnectionInfo GetConnectionInfo() const;
  std::string GetFullAddr() const { return FullAddrOf(host->Addrs(), id); }

  // Connects to "<multiaddr>/p2p/<id>" within the connect time limit. Errors:
  // "parse multiaddr: ...", "parse peer info: ...", "connect to peer: ...".
  base::Status ConnectToPeer(std::string_view address);
  // A device found on the local network: connect to it, logging the outcome.
  void HandlePeerFound(const discovery::MdnsPeer& peer);

  // Connects to the signaling server at `url` (the default server when empty),
  // announcing the folders `folderIDs` returns at each registration. Call once.
  void StartSignaling(std::string url, std::function<std::vector<std::string>()> folderIDs);
  // Tells the signaling server the current folder list, if there is a client.
  void RefreshSignaling();

  // The DHT once Start created it; null before, or when it could not start.
  libp2p::kad::Dht* DHT() const { return dhtView.load(std::memory_order_acquire); }

 private:
  friend base::Result<std::unique_ptr<Node>> NewNode(int64_t port,
                                                     std::optional<libp2p::Bytes> privateKey,
                                                     NodeOptions options);
  Node(std::unique_ptr<libp2p::Host> host, NodeOptions options);
  // The router's port mapping: its external addresses join the host's own.
  void startPortMapping();
  void stopPortMapping();
  void onMappedAddr(const libp2p::Multiaddr& addr, bool added);

  base::Status startDHT();
  void connectToBootstrapPeers();
  void connectBootstrapPeer(const discovery::BootstrapPeer& peer);
  void dhtDiscoveryLoop();

  const NodeOptions options;
  base::Context ctx;
  std::unique_ptr<libp2p::Host> host;
  const libp2p::PeerId id;
  const std::string idText;
  std::unique_ptr<wire::StreamHost> streams;
  PeerEventQueue events{kPeerEventQueueSize};
  std::unique_ptr<ConnectionTracker> tracker;
  uint64_t notifyID = 0;
  std::once_flag stopOnce;
  base::Status stopResult;
  std::mutex discoveryMu;
  std::unique_ptr<discovery::MdnsService> discovery;
  // Set once by StartSignaling, before other tasks read it.
  std::unique_ptr<discovery::SignalingClient> signalingClient;
  std::unique_ptr<libp2p::nat::Mapper> portMapper;
  // Set once by Start; dhtView publishes kdht to readers on other threads.
  std::unique_ptr<libp2p::kad::Dht> kdht;
  std::atomic<libp2p::kad::Dht*> dhtView{nullptr};
  std::unique_ptr<discovery::ContentRouting> dhtRouting;
  std::unique_ptr<discovery::RoutingDiscovery> routingDisc;
  discovery::DhtLoopHooks dhtHooks;
  // The bootstrap connections and the rendezvous loop; Stop waits for them.
  base::WaitGroup dhtTasks;
};

// The static relays: VELKARIS_BOOTSTRAP (addresses separated by spaces or
// commas) when set, otherwise the public DHT's bootstrap peers.
std::vector<libp2p::Multiaddr> StaticRelayAddrs();
// `privateKey`: none generates a new identity; present bytes (even empty) must
// decode. Errors: "generate key: ...", "unmarshal private key: ...",
// "parse tcp multiaddr: ...", "parse quic multiaddr: ...", "create host: ...".
base::Result<std::unique_ptr<Node>> NewNode(int64_t port, std::optional<libp2p::Bytes> privateKey,
                                            NodeOptions options = {});

}  // namespace velkaris::p2p
