#include "libp2p/netif.h"

#include "libp2p/quic/quic.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace velkaris::libp2p {

std::vector<IpEndpoint> InterfaceAddrs(bool v6) {
  std::vector<IpEndpoint> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    IpEndpoint ep;
    if (!v6 && i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      std::memcpy(ep.addr.data(), &sin->sin_addr, 4);
    } else if (v6 && i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr)) continue;
      std::memcpy(ep.addr.data(), &sin6->sin6_addr, 16);
      ep.v6 = true;
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), ep) == out.end()) out.push_back(ep);
  }
  freeifaddrs(list);
  return out;
}

std::vector<Multiaddr> ExpandUnspecified(const Multiaddr& listen) {
  auto ep = listen.ToTcpEndpoint();
  const bool overQuic = !ep;
  if (overQuic) ep = quic::ToQuicEndpoint(listen);
  if (!ep) return {listen};
  bool unspecified = std::all_of(ep->addr.begin(), ep->addr.begin() + (ep->v6 ? 16 : 4),
                                 [](uint8_t b) { return b == 0; });
  if (!unspecified) return {listen};
  std::vector<Multiaddr> out;
  for (auto a : InterfaceAddrs(ep->v6)) {
    a.port = ep->port;
    out.push_back(overQuic ? quic::FromQuicEndpoint(a) : Multiaddr::FromTcpEndpoint(a));
  }
  return out;
}

}  // namespace velkaris::libp2p
