// The quic-v1 multiaddr, apart from the transport so that builds without QUIC
// still read and write these addresses.
#include <algorithm>

#include "base/log.h"
#include "libp2p/quic/quic.h"

namespace velkaris::libp2p::quic {

std::optional<IpEndpoint> ToQuicEndpoint(const Multiaddr& addr) {
  auto parts = addr.Components();
  if (parts.size() < 3 || parts.size() > 4) return std::nullopt;
  if (parts[0].proto != Proto::Ip4 && parts[0].proto != Proto::Ip6) return std::nullopt;
  if (parts[1].proto != Proto::Udp || parts[2].proto != Proto::QuicV1) return std::nullopt;
  // A fourth component may be a p2p part, which is checked but dropped: the caller gets the socket
  // address and must take the peer ID from elsewhere.
  if (parts.size() == 4 && parts[3].proto != Proto::P2p) return std::nullopt;
  IpEndpoint ep;
  ep.v6 = parts[0].proto == Proto::Ip6;
  std::copy(parts[0].value.begin(), parts[0].value.end(), ep.addr.begin());
  // The port is stored high byte first: bytes 0x0f and 0xa1 give 15 * 256 + 161 = 4001.
  ep.port = static_cast<uint16_t>(parts[1].value[0] << 8 | parts[1].value[1]);
  return ep;
}

Multiaddr FromQuicEndpoint(const IpEndpoint& ep) {
  auto text = base::Sprintf("/%s/%s/udp/%u/quic-v1", ep.v6 ? "ip6" : "ip4", ep.AddrText().c_str(),
                            static_cast<unsigned>(ep.port));
  auto m = Multiaddr::Parse(text);
  // Text that does not parse gives an empty Multiaddr instead of an error.
  return m ? *m : Multiaddr();
}

}  // namespace velkaris::libp2p::quic
