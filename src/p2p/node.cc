#include "p2p/node.h"

#include <cstdlib>
#include <algorithm>

#include "base/json.h"
#include "base/log.h"
#include "discovery/mdns.h"
#include "libp2p/kad/kad.h"
#include "discovery/signaling.h"
#include "libp2p/nat/nat.h"
#include "p2p/host_streams.h"
#include "wire/protocol.h"

namespace velkaris::p2p {

using libp2p::Multiaddr;
using libp2p::PeerId;

// Never waits for room: when the queue is full the event is dropped and the result is false. The
// callers in this file run inside the host's connection callbacks, which must not be held up by a
// slow reader.
bool PeerEventQueue::TryPush(PeerEvent e) {
  {
    std::lock_guard lock(mu);
    if (events.size() >= capacity) return false;
    events.push_back(std::move(e));
  }
  cv.notify_one();
  return true;
}

// Blocks until an event arrives or ctx is cancelled. The wait checks the queue once more on
// cancellation, so events still queued are handed out first and nullopt means cancelled and empty.
std::optional<PeerEvent> PeerEventQueue::Pop(const base::Context& ctx) {
  std::unique_lock lock(mu);
  auto stop = ctx.StopToken();
  if (!cv.wait(lock, stop, [&] { return !events.empty(); })) return std::nullopt;
  PeerEvent e = std::move(events.front());
  events.pop_front();
  return e;
}

size_t PeerEventQueue::Size() const {
  std::lock_guard lock(mu);
  return events.size();
}

std::string ConnectionInfo::ToJSON() const {
  base::json::OrderedJson j;
  j["peer_id"] = PeerID;
  j["listen_addrs"] = ListenAddrs;
  j["connected_cnt"] = ConnectedCnt;
  j["dht_ready"] = DHTReady;
  j["signaling_ok"] = SignalingOK;
  return base::json::Dump(j);
}

// A second connection to the same peer finds it already in the set and makes no event. The set is
// updated before the event is offered, so Has and Count stay right even when the queue drops it.
void ConnectionTracker::Opened(const PeerId& peer) {
  bool fresh;
  {
    std::lock_guard lock(mu);
    fresh = connectedPeers.insert(peer).second;
  }
  if (!fresh) return;
  // Outside the lock, because connCount calls into the host.
  base::Logf("peer connected: %s (conns: %d)", peer.ToString().c_str(), static_cast<int>(connCount(peer)));
  (void)queue.TryPush(PeerEvent{PeerEventType::PeerConnected, peer});
}

// Losing one of two connections changes nothing, as the host still reports the peer connected. The
// erase result then keeps the event to one, even if several closings are reported after the last
// connection went.
void ConnectionTracker::Closed(const PeerId& peer) {
  if (stillConnected(peer)) return;
  bool was;
  {
    std::lock_guard lock(mu);
    was = connectedPeers.erase(peer) > 0;
  }
  if (!was) return;
  base::Logf("peer disconnected: %s (no remaining conns)", peer.ToString().c_str());
  (void)queue.TryPush(PeerEvent{PeerEventType::PeerDisconnected, peer});
}

std::vector<PeerId> ConnectionTracker::Peers() const {
  std::shared_lock lock(mu);
  return {connectedPeers.begin(), connectedPeers.end()};
}

bool ConnectionTracker::Has(const PeerId& peer) const {
  std::shared_lock lock(mu);
  return connectedPeers.contains(peer);
}

size_t ConnectionTracker::Count() const {
  std::shared_lock lock(mu);
  return connectedPeers.size();
}

// Gives the first address other than the skipped one, with the peer ID appended. If the list holds
// nothing but the skipped address, that one is returned after all; an empty list gives "".
// Loopback on another port is not skipped.
std::string FullAddrOf(const std::vector<Multiaddr>& addrs, const PeerId& id) {
  if (addrs.empty()) return "";
  // Only this exact text is passed over: a device on the default port would
  // otherwise hand out an address that reaches the asker itself.
  constexpr std::string_view kSkip = "/ip4/127.0.0.1/tcp/42000";
  for (const auto& a : addrs) {
    std::string text = a.ToString();
    if (text != kSkip) return text + "/p2p/" + id.ToString();
  }
  return addrs.front().ToString() + "/p2p/" + id.ToString();
}

Node::Node(std::unique_ptr<libp2p::Host> h, NodeOptions o)
    : options(std::move(o)),
      ctx(base::Context::WithCancel(base::Context::Background())),
      host(std::move(h)),
      id(host->ID()),
      idText(id.ToString()),
      streams(std::make_unique<HostStreams>(*host)) {
  libp2p::Host* hp = host.get();
  tracker = std::make_unique<ConnectionTracker>(
      events, [hp](const PeerId& p) { return hp->ConnectednessTo(p) == libp2p::Connectedness::Connected; },
      [hp](const PeerId& p) { return hp->ConnsToPeer(p).size(); });
  ConnectionTracker* t = tracker.get();
  notifyID = host->Notify(libp2p::Notifiee{
      // a relayed connection carries none of our protocols: the peer is not
      // connected until a direct connection opens
      [t](const libp2p::ConnInfo& c) {
        if (!c.limited) t->Opened(c.peer);
      },
      [t](const libp2p::ConnInfo& c) { t->Closed(c.peer); },
  });
}

Node::~Node() {
  (void)Stop();
  // The callbacks hold a raw pointer to the tracker, so they are removed before the members are
  // destroyed.
  host->StopNotify(notifyID);
}

base::Status Node::Start() {
  for (const auto& a : host->Addrs())
    base::Logf("P2P listening on: %s/p2p/%s", a.ToString().c_str(), idText.c_str());
  if (options.mdns) {
    discovery::MdnsService::Options mo;
    mo.serviceName = options.rendezvous;
    mo.self = id;
    mo.port = options.mdnsPort;
    mo.queryInterval = options.mdnsQueryInterval;
    libp2p::Host* hp = host.get();
    mo.listenAddrs = [hp] { return hp->ListenAddrs(); };
    mo.onPeer = [this](const discovery::MdnsPeer& p) { HandlePeerFound(p); };
    auto svc = discovery::MdnsService::Start(std::move(mo));
    if (!svc) {
      base::Logf("warning: mDNS discovery failed: %s", svc.error().Text().c_str());
    } else {
      {
        std::lock_guard lock(discoveryMu);
        discovery = std::move(*svc);
      }
      base::Logf("mDNS discovery started with tag: %s", options.rendezvous.c_str());
    }
  }
  startPortMapping();
  if (options.dht) {
    if (auto s = startDHT(); !s) base::Logf("warning: DHT start failed: %s", s.error().Text().c_str());
  }
  return base::Ok();
}

void Node::startPortMapping() {
  if (!options.portMapping || portMapper) return;
  libp2p::nat::MapperOptions mo;
  mo.listenAddrs = host->ListenAddrs();
  mo.lease = options.portMappingLease;
  mo.discoveryTimeout = options.portMappingDiscovery;
  mo.onExternal = [this](const Multiaddr& a, bool added) { onMappedAddr(a, added); };
  portMapper = libp2p::nat::Mapper::Start(std::move(mo));
}

void Node::stopPortMapping() {
  // the mappings are taken back while the host still runs, so peers hear of it
  if (portMapper) portMapper->Stop();
}

void Node::onMappedAddr(const Multiaddr& a, bool added) {
  // the address book tells peers of the change by an identify push
  if (added)
    host->Addresses().AddMapped(a);
  else
    host->Addresses().RemoveMapped(a);
  base::Logf("NAT: %s %s", added ? "announcing" : "no longer announcing", a.ToString().c_str());
}

base::Status Node::Stop() {
  std::call_once(stopOnce, [this] {
    ctx.Cancel();
    std::unique_ptr<discovery::MdnsService> d;
    {
      std::lock_guard lock(discoveryMu);
      d = std::move(discovery);
    }
    // The service's callbacks connect through the host; stop them first.
    if (d) d->Close();
    stopPortMapping();
    if (signalingClient) signalingClient->Stop();
    // The cancelled context ends the loop and the bootstrap dials promptly.
    dhtTasks.Wait();
    if (kdht) kdht->Close();
    stopResult = host->Close();
  });
  return stopResult;
}

void Node::StartSignaling(std::string url, std::function<std::vector<std::string>()> folderIDs) {
  if (signalingClient) return;
  discovery::SignalingNode hooks;
  hooks.PeerID = [this] { return idText; };
  hooks.FullAddrs = [this] {
    std::vector<std::string> out;
    for (const auto& a : host->Addrs()) out.push_back(a.WithoutPeerId().ToString() + "/p2p/" + idText);
    return out;
  };
  hooks.IsConnected = [this](const PeerId& p) { return tracker->Has(p); };
  hooks.Connect = [this](const base::Context& c, const PeerId& p, const std::vector<Multiaddr>& addrs) {
    // listed addresses end in the peer's own /p2p/ part; the host dials without it
    std::vector<Multiaddr> dial;
    for (const auto& a : addrs) dial.push_back(a.GetPeerId() == p ? a.WithoutPeerId() : a);
    return host->Connect(c, p, dial);
  };
  signalingClient = discovery::NewSignalingClient(std::move(hooks), std::move(url), std::move(folderIDs));
  signalingClient->Start();
  base::Logf("signaling client started");
}

void Node::RefreshSignaling() {
  if (signalingClient) signalingClient->Refresh();
}

base::Result<libp2p::Bytes> Node::PrivateKey() const {
  auto kp = host->Peerstore().PrivKey(id);
  if (!kp) return base::Fail("no private key found");
  return kp->MarshalPrivate();
}

// Text that doesn't parse as a peer ID counts as not connected.
bool Node::IsConnected(std::string_view peer) const {
  auto p = PeerId::Parse(peer);
  return p && tracker->Has(*p);
}

ConnectionInfo Node::GetConnectionInfo() const {
  ConnectionInfo info;
  info.PeerID = idText;
  for (const auto& a : host->Addrs()) info.ListenAddrs.push_back(a.WithoutPeerId().ToString());
  info.ConnectedCnt = static_cast<int>(tracker->Count());
  auto* d = DHT();
  info.DHTReady = d != nullptr && d->RoutingTableSize() > 0;
  info.SignalingOK = signalingClient && signalingClient->Connected();
  return info;
}

base::Status Node::ConnectToPeer(std::string_view address) {
  auto ma = Multiaddr::Parse(address);
  if (!ma) return base::Fail(ma.error().Wrap("parse multiaddr"));
  auto peer = ma->GetPeerId();
  if (!peer) return base::Fail(base::Error::New("address has no /p2p/ part").Wrap("parse peer info"));
  Multiaddr dial = ma->WithoutPeerId();
  std::vector<Multiaddr> addrs;
  // An address made of the /p2p/ part alone leaves the list empty, and the host gets just the ID.
  if (!dial.Empty()) addrs.push_back(dial);
  auto c = base::Context::WithTimeout(ctx, options.connectTimeout);
  if (auto s = host->Connect(c, *peer, addrs); !s) return base::Fail(s.error().Wrap("connect to peer"));
  base::Logf("manually connected to peer %s", peer->ToString().c_str());
  return base::Ok();
}

void Node::HandlePeerFound(const discovery::MdnsPeer& peer) {
  if (peer.id == id) return;
  std::string text = peer.id.ToString();
  base::Logf("mDNS: discovered peer %s", text.c_str());
  if (auto s = host->Connect(ctx, peer.id, peer.addrs); !s) {
    base::Logf("mDNS: failed to connect to peer %s: %s", text.c_str(), s.error().Text().c_str());
    return;
  }
  base::Logf("mDNS: connected to peer %s", text.c_str());
}

std::vector<Multiaddr> StaticRelayAddrs() {
  std::vector<std::string> texts;
  // a test network names its own relays instead of the public ones
  if (const char* env = std::getenv("VELKARIS_BOOTSTRAP"); env && *env) {
    std::string all(env);
    for (auto& ch : all)
      if (ch == ',' || ch == '\n' || ch == '\t') ch = ' ';
    size_t at = 0;
    while (at < all.size()) {
      size_t end = all.find(' ', at);
      if (end == std::string::npos) end = all.size();
      if (end > at) texts.push_back(all.substr(at, end - at));
      at = end + 1;
    }
  } else {
    texts = discovery::DefaultBootstrapAddrs();  // the public DHT's, our static relays too
  }
  std::vector<Multiaddr> out;
  for (const auto& t : texts) {
    auto a = Multiaddr::Parse(t);
    // entries that do not parse, or name no peer, are skipped without a word
    if (a && a->GetPeerId()) out.push_back(std::move(*a));
  }
  return out;
}

namespace {

// Host options for relaying: AutoRelay on the static relays, serving as a relay
// with the default limits, and reachability taken as private from the start
// unless the node is told otherwise.
void relayStep(libp2p::HostOptions& ho, const NodeOptions& options) {
  ho.relay.staticRelays = StaticRelayAddrs();
  // the public relays are /dnsaddr names, resolved as the DHT's bootstrap peers are
  auto lookup = options.txtLookup ? options.txtLookup : discovery::SystemTxtLookup();
  ho.relay.resolve = [lookup](const base::Context& c, const Multiaddr& a) {
    return discovery::ResolveDnsaddr(c, a, lookup);
  };
  ho.relay.service = true;
  ho.forcePrivateReachability = options.privateReachability;
}

}  // namespace
// Dials a peer found through the DHT or listed as a bootstrap peer. Its addresses
// may end in the peer's own /p2p/ part; the host dials without it.
static base::Status dialPeer(libp2p::Host& host, const base::Context& c, const PeerId& p,
                             const std::vector<Multiaddr>& addrs) {
  std::vector<Multiaddr> dial;
  for (const auto& a : addrs) {
    auto id = a.GetPeerId();
    if (!id) {
      dial.push_back(a);
    } else if (*id == p) {
      dial.push_back(a.WithoutPeerId());
    }
  }
  if (dial.empty()) return base::Fail("no address to dial");
  return host.Connect(c, p, dial);
}

base::Status Node::startDHT() {
  libp2p::kad::DhtOptions o;
  // answers queries while reachability is undetermined, asks only once private
  o.mode = libp2p::kad::ModeSetting::Auto;
  if (options.privateReachability) o.reachability = libp2p::kad::Reachability::Private;
  o.bucketSize = options.dhtBucketSize;
  // a device met through the DHT keeps the connection a lookup opened to it
  o.keepConn = [h = host.get()](const libp2p::PeerId& p) {
    return h->Peerstore().SupportsProtocol(p, std::string(wire::kHelloProtocol));
  };
  auto d = libp2p::kad::NewDht(*host, o);
  if (!d) return base::Fail(d.error().Wrap("create DHT"));
  kdht = std::move(*d);
  dhtView.store(kdht.get(), std::memory_order_release);
  kdht->Start();
  dhtTasks.Go([this] { connectToBootstrapPeers(); });
  dhtRouting = discovery::DhtContentRouting(*kdht);
  routingDisc = std::make_unique<discovery::RoutingDiscovery>(*dhtRouting);
  dhtHooks.self = id;
  dhtHooks.isConnected = [this](const PeerId& p) { return tracker->Has(p); };
  dhtHooks.connect = [this](const base::Context& c, const PeerId& p, const std::vector<Multiaddr>& addrs) {
    return dialPeer(*host, c, p, addrs);
  };
  dhtTasks.Go([this] { dhtDiscoveryLoop(); });
  base::Logf("DHT started for internet-wide discovery");
  return base::Ok();
}

void Node::connectToBootstrapPeers() {
  auto addrs = options.bootstrapPeers ? *options.bootstrapPeers : discovery::BootstrapAddrsFromEnv();
  auto peers = discovery::ParseBootstrapPeers(addrs);
  for (auto& p : peers) {
    dhtTasks.Go([this, p] { connectBootstrapPeer(p); });
  }
  if (peers.empty() || options.bootstrapRetry.count() <= 0) return;
  // A device that started before its network was up, or whose bootstrap peers
  // were busy, would otherwise stay outside the DHT until it restarts.
  dhtTasks.Go([this, peers] {
    while (ctx.SleepFor(options.bootstrapRetry)) {
      auto* d = dhtView.load(std::memory_order_acquire);
      if (!d || d->RoutingTableSize() > 0) continue;
      for (const auto& p : peers) dhtTasks.Go([this, p] { connectBootstrapPeer(p); });
    }
  });
}

void Node::connectBootstrapPeer(const discovery::BootstrapPeer& p) {
  auto c = base::Context::WithTimeout(ctx, options.bootstrapTimeout);
  std::string text = p.id.ToString();
  auto lookup = options.txtLookup ? options.txtLookup : discovery::SystemTxtLookup();
  auto addrs = discovery::ResolveDnsaddr(c, p.addr, lookup);
  base::Status s = addrs ? dialPeer(*host, c, p.id, *addrs) : base::Fail(addrs.error());
  if (!s) {
    base::Logf("DHT: failed to connect bootstrap peer %s: %s", text.c_str(), s.error().Text().c_str());
    return;
  }
  base::Logf("DHT: connected to bootstrap peer %s", text.c_str());
}

void Node::dhtDiscoveryLoop() {
  discovery::RunDhtDiscoveryLoop(ctx, *routingDisc, options.rendezvous, dhtHooks, options.dhtLoop);
}

base::Result<std::unique_ptr<Node>> NewNode(int64_t port, std::optional<libp2p::Bytes> privateKey,
                                            NodeOptions options) {
  libp2p::HostOptions ho;
  // The host is built from this list, in this order.
  // 1. Identity: the stored key, or a new one.
  if (!privateKey) {
    auto kp = libp2p::KeyPair::Generate();
    if (!kp) return base::Fail(kp.error().Wrap("generate key"));
    ho.identity = std::move(*kp);
  } else {
    auto kp = libp2p::KeyPair::UnmarshalPrivate(*privateKey);
    if (!kp) return base::Fail(kp.error().Wrap("unmarshal private key"));
    ho.identity = std::move(*kp);
  }
  // 2. Listen addresses, IPv4 only: TCP and QUIC on the same port number; the
  //    host starts when either binds.
  auto tcp = Multiaddr::Parse(base::Sprintf("/ip4/0.0.0.0/tcp/%lld", static_cast<long long>(port)));
  if (!tcp) return base::Fail(tcp.error().Wrap("parse tcp multiaddr"));
  auto quic = Multiaddr::Parse(base::Sprintf("/ip4/0.0.0.0/udp/%lld/quic-v1", static_cast<long long>(port)));
  if (!quic) return base::Fail(quic.error().Wrap("parse quic multiaddr"));
  ho.listenAddrs = {*tcp, *quic};
  ho.writeStallTimeout = options.writeStallTimeout;
  ho.limits = options.limits;
  // 3. NAT port mapping: its mapper talks to the router, so it starts with the
  //    node's other background work in Start (startPortMapping).
  // 4. Hole punching through relayed connections, default settings: only
  //    public addresses are offered and dialled.
  ho.holePunch = libp2p::HolePunchOptions{};
  // 5.-7. AutoRelay with the static relays, the relay service, forced private
  // reachability.
  relayStep(ho, options);
  // Everything else keeps the host's defaults.
  auto h = libp2p::NewHost(std::move(ho));
  if (!h) return base::Fail(h.error().Wrap("create host"));
  return std::unique_ptr<Node>(new Node(std::move(*h), std::move(options)));
}

}  // namespace velkaris::p2p
