// /dnsaddr resolution and the DHT's bootstrap peers.
//
// A "/dnsaddr/<name>[/rest]" address stands for the multiaddrs published as
// "dnsaddr=<multiaddr>" TXT strings of "_dnsaddr.<name>". When the address has a
// rest (usually "/p2p/<id>"), only records ending in that same rest count, so a
// name that lists several peers yields the addresses of the one asked for. A
// record that is itself a /dnsaddr address is resolved again, at most
// kMaxDnsaddrDepth levels deep; results are deduplicated and capped.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "libp2p/multiaddr.h"
#include "libp2p/peer_id.h"

namespace velkaris::discovery {

inline constexpr int kMaxDnsaddrDepth = 4;
inline constexpr size_t kMaxDnsaddrResults = 64;

// The TXT strings of one name. A name that does not exist or has no TXT record
// gives an empty list; only a failed lookup is an error.
using TxtLookup = std::function<base::Result<std::vector<std::string>>(const std::string& name)>;

// The system resolver (libresolv's res_nquery with /etc/resolv.conf read afresh
// for every lookup; answers cut short over UDP are asked again over TCP). Each
// lookup blocks for at most the resolver's own time-outs.
TxtLookup SystemTxtLookup();

// Addresses that do not start with /dnsaddr come back unchanged. Fails when the
// first lookup fails or ctx ends; a deeper level that fails is left out. The
// result may be empty (no matching record).
base::Result<std::vector<libp2p::Multiaddr>> ResolveDnsaddr(const base::Context& ctx,
                                                            const libp2p::Multiaddr& addr,
                                                            const TxtLookup& lookup);

struct BootstrapPeer {
  libp2p::PeerId id;
  libp2p::Multiaddr addr;  // the full address, "/p2p/<id>" included
};

// The four public bootstrap peers of the public IPFS DHT.
std::vector<std::string> DefaultBootstrapAddrs();
// Parses full addresses ("<multiaddr>/p2p/<id>"); entries that do not parse or
// name no peer are skipped without a message.
std::vector<BootstrapPeer> ParseBootstrapPeers(const std::vector<std::string>& addrs);
// VELKARIS_BOOTSTRAP (comma-separated full multiaddrs) when it is set, even to
// nothing; the public list otherwise.
std::vector<std::string> BootstrapAddrsFromEnv();

}  // namespace velkaris::discovery
