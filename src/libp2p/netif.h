// This machine's interface addresses, for turning a listen address on 0.0.0.0 or
// :: into addresses a peer can dial.
#pragma once

#include <vector>

#include "libp2p/multiaddr.h"

namespace velkaris::libp2p {

// The addresses of the interfaces that are up, of one family; loopback included,
// IPv6 link-local left out (it needs a zone to be dialled).
std::vector<IpEndpoint> InterfaceAddrs(bool v6);

// The same, each with whether its interface carries multicast.
struct InterfaceAddr {
  IpEndpoint ep;
  bool multicast = false;
};
std::vector<InterfaceAddr> InterfaceList(bool v6);

// `listen` itself, or one address per interface when it is unspecified.
std::vector<Multiaddr> ExpandUnspecified(const Multiaddr& listen);

}  // namespace velkaris::libp2p
