// Local-network discovery by multicast DNS, in the form libp2p peers use, so that
// other libp2p implementations find this device and it finds them.
//
// Each device picks a random peer name and answers queries for the service with
//   PTR  <service domain>           -> <peer name>.<service domain>
//   TXT  <peer name>.<service domain>  "dnsaddr=<address>/p2p/<peer ID>", one per address
//   SRV  <peer name>.<service domain>  -> <peer name>.local.
//   A / AAAA  <peer name>.local.
// The service domain is the service name with the "local" domain appended
// ("morrastavine.local" -> "morrastavine.local.local."), as go-libp2p derives it.
// Some peers accept an answer only with its SRV and address records, others read
// TXT only from the answer section, so TXT, SRV and address records go in both the
// answer and the additional section. Answers from others are accepted with PTR and
// TXT alone.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "discovery/dns.h"
#include "libp2p/multiaddr.h"
#include "libp2p/peer_id.h"

namespace velkaris::discovery {

struct MdnsPeer {
  libp2p::PeerId id;
  std::vector<libp2p::Multiaddr> addrs;  // without the /p2p/ part
  bool operator==(const MdnsPeer&) const = default;
};

// "" gives the libp2p default "_p2p._udp.local.".
std::string MdnsServiceDomain(std::string_view serviceName);

// What a device announces: its addresses that are worth dialling on a local
// network (IP addresses, no relay circuits), with the unspecified 0.0.0.0 replaced
// by each of `localIPv4` (dotted quads).
std::vector<libp2p::Multiaddr> MdnsAdvertisedAddrs(const std::vector<libp2p::Multiaddr>& listen,
                                                   const std::vector<std::string>& localIPv4);

struct MdnsIdentity {
  std::string serviceDomain;  // from MdnsServiceDomain
  std::string peerName;       // random label, 32 to 63 lowercase letters and digits
  libp2p::PeerId self;
};

// The answer to a query for the service (id 0, authoritative).
dns::Message MdnsResponse(const MdnsIdentity& me, const std::vector<libp2p::Multiaddr>& addrs, uint32_t ttl);
dns::Message MdnsQuery(std::string_view serviceDomain);
// The peers a response announces for the service; `self` is left out.
std::vector<MdnsPeer> MdnsPeersFrom(const dns::Message& m, std::string_view serviceDomain,
                                    const libp2p::PeerId& self);

// The running service on UDP port 5353 of every up, multicast-capable IPv4
// interface, sharing the port with other responders on the machine.
class MdnsService {
 public:
  struct Options {
    std::string serviceName;
    libp2p::PeerId self;
    // The host's current listen addresses; called from the service's thread.
    std::function<std::vector<libp2p::Multiaddr>()> listenAddrs;
    // Called for every peer an answer announces, on a task of its own; one call
    // per peer at a time, and a bounded number at once (the rest are dropped until
    // the next answer).
    std::function<void(const MdnsPeer&)> onPeer;
    std::chrono::milliseconds queryInterval{10000};
    uint32_t ttl = 120;
    uint16_t port = 5353;
  };

  // Fails when the socket can't be opened or no interface could join the group.
  static base::Result<std::unique_ptr<MdnsService>> Start(Options opts);
  ~MdnsService();
  MdnsService(const MdnsService&) = delete;
  MdnsService& operator=(const MdnsService&) = delete;

  // Stops the service and waits for its thread and for callbacks still running,
  // so they must end on their own (never call Close from one).
  void Close();
  // Sends a query at once, besides the periodic ones.
  void QueryNow();
  const MdnsIdentity& Identity() const;

  struct Impl;

 private:
  explicit MdnsService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl;
};

}  // namespace velkaris::discovery
