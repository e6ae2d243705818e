/*
 * Finds the default route's IPv4 router and tells whether an address lies on an attached network,
 * reading the system afresh on each call and using host byte order in arguments and results.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "libp2p/nat/gateway.h"

namespace velkaris::libp2p::nat {

std::optional<uint32_t> DefaultGateway() {
  // Iface Destination Gateway Flags RefCnt Use Metric Mask ...: addresses as the
  // kernel's in-memory words in hexadecimal
  // the calling thread's own namespace: /proc/net follows the process's first thread
  std::ifstream in("/proc/thread-self/net/route");
  if (!in) in.open("/proc/net/route");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string iface, dest, gw, flags, refcnt, use, metric, mask;
    if (!(f >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    if (dest != "00000000" || mask != "00000000") continue;
    unsigned long fl = std::strtoul(flags.c_str(), nullptr, 16);
    if (!(fl & 0x1) || !(fl & 0x2)) continue;  // RTF_UP, RTF_GATEWAY
    uint32_t raw = static_cast<uint32_t>(std::strtoul(gw.c_str(), nullptr, 16));
    uint32_t ip = ntohl(raw);
    if (ip != 0) return ip;
  }
  return std::nullopt;
}

bool OnLocalSubnet(uint32_t ip) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    uint32_t a = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    uint32_t m = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    if (m != 0 && (a & m) == (ip & m) && ip != a) found = true;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace velkaris::libp2p::nat
