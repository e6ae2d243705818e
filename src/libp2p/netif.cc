/*
 * Lists the machine's usable interface addresses for one IP family and uses them to turn a
 * wildcard listen address into concrete ones. InterfaceList has a Windows and a POSIX version that
 * share fromSockaddr for picking and copying addresses; InterfaceAddrs reduces its result to
 * distinct endpoints, and ExpandUnspecified puts the listen port on each. A failed system query is
 * not reported but yields an empty list, which then expands a wildcard to nothing.
 */
#include "libp2p/netif.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#else
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#endif

#include <algorithm>
#include <cstring>

#include "libp2p/quic/quic.h"

namespace velkaris::libp2p {

namespace {
// Fills `ep` from one interface address of the wanted family; false to skip it.
bool fromSockaddr(const sockaddr* sa, bool v6, IpEndpoint& ep) {
  // The IPv4 branch leaves ep.v6 as it was, so callers pass a fresh endpoint for each address.
  if (!v6 && sa->sa_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(ep.addr.data(), &sin->sin_addr, 4);
    return true;
  }
  if (v6 && sa->sa_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr)) return false;
    std::memcpy(ep.addr.data(), &sin6->sin6_addr, 16);
    ep.v6 = true;
    return true;
  }
  return false;
}
}  // namespace

#ifdef _WIN32
std::vector<InterfaceAddr> InterfaceList(bool v6) {
  std::vector<InterfaceAddr> out;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  std::vector<unsigned char> buf(16 * 1024);
  ULONG size = static_cast<ULONG>(buf.size());
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the call that sizes it and the one that fills it.
  for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    // On overflow the call writes the size it needs into `size`, which the next round allocates;
    // the first round uses the 16 KiB above.
    buf.resize(size);
    rc = ::GetAdaptersAddresses(v6 ? AF_INET6 : AF_INET, flags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      InterfaceAddr ia;
      if (!u->Address.lpSockaddr || !fromSockaddr(u->Address.lpSockaddr, v6, ia.ep)) continue;
      ia.multicast = !(a->Flags & IP_ADAPTER_NO_MULTICAST);
      out.push_back(ia);
    }
  }
  return out;
}
#else
std::vector<InterfaceAddr> InterfaceList(bool v6) {
  std::vector<InterfaceAddr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    InterfaceAddr ia;
    if (!fromSockaddr(i->ifa_addr, v6, ia.ep)) continue;
    ia.multicast = (i->ifa_flags & IFF_MULTICAST) != 0;
    out.push_back(ia);
  }
  freeifaddrs(list);
  return out;
}
#endif

std::vector<IpEndpoint> InterfaceAddrs(bool v6) {
  std::vector<IpEndpoint> out;
  for (const auto& ia : InterfaceList(v6))
    if (std::find(out.begin(), out.end(), ia.ep) == out.end()) out.push_back(ia.ep);
  return out;
}

std::vector<Multiaddr> ExpandUnspecified(const Multiaddr& listen) {
  auto ep = listen.ToTcpEndpoint();
  const bool overQuic = !ep;
  if (overQuic) ep = quic::ToQuicEndpoint(listen);
  // An address that is neither TCP nor QUIC is passed through unchanged, as is one bound to a
  // specific IP.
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
