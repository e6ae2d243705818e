// Multiaddrs: self-describing network addresses, binary (a run of <uvarint code>
// <value>) and text ("/ip4/1.2.3.4/tcp/4001/p2p/12D3..."). The binary form is the
// canonical one: a Multiaddr holds only bytes that passed validation, and its text
// form read back gives the same bytes.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "libp2p/bytes.h"
#include "libp2p/peer_id.h"

namespace velkaris::libp2p {

enum class Proto : uint32_t {
  Ip4 = 4,
  Tcp = 6,
  Ip6 = 41,
  Ip6Zone = 42,
  Dns = 53,
  Dns4 = 54,
  Dns6 = 55,
  Dnsaddr = 56,
  Udp = 273,
  P2pCircuit = 290,
  P2p = 421,
  Tls = 448,
  Noise = 454,
  Quic = 460,  // draft-29: parsed so peers' lists load, never dialled
  QuicV1 = 461,
  WebTransport = 465,
  Certhash = 466,
  Ws = 477,
  Wss = 478,
};

// The protocol's text name ("ip4", "p2p-circuit"), or "" for a code we do not know.
std::string_view ProtoName(Proto p);

struct Component {
  Proto proto;
  Bytes value;  // binary value, empty for protocols without one
  std::string ValueText() const;
};

// An IPv4 or IPv6 address with a port; IPv4 uses the first 4 bytes of `addr`.
struct IpEndpoint {
  std::array<uint8_t, 16> addr{};
  bool v6 = false;
  uint16_t port = 0;
  std::string AddrText() const;  // dotted quad or RFC 5952
  friend bool operator==(const IpEndpoint&, const IpEndpoint&) = default;
};

class Multiaddr {
 public:
  Multiaddr() = default;  // empty; the parsers never return an empty address
  // Both fail with Kind::Protocol on an unknown protocol, a truncated or oversized
  // value, a non-shortest varint, an empty value where one is needed, a bad IP or a
  // port above 65535.
  static base::Result<Multiaddr> FromBytes(ByteView data);
  static base::Result<Multiaddr> Parse(std::string_view text);
  static Multiaddr FromTcpEndpoint(const IpEndpoint& ep);

  std::string ToString() const;
  const Bytes& ToBytes() const { return bytes; }
  bool Empty() const { return bytes.empty(); }
  std::vector<Component> Components() const;
  bool Has(Proto p) const;

  Multiaddr Encapsulate(const Multiaddr& tail) const;
  Multiaddr WithPeerId(const PeerId& id) const;
  // Everything before the last component of protocol `p`; unchanged when absent.
  Multiaddr Decapsulate(Proto p) const;
  // The address without a trailing /p2p/<id>.
  Multiaddr WithoutPeerId() const;
  // The ID of the last /p2p component (the target, for relay addresses).
  std::optional<PeerId> GetPeerId() const;

  // Set only for /ip4|ip6/<addr>/tcp/<port>, optionally followed by /p2p/<id>.
  std::optional<IpEndpoint> ToTcpEndpoint() const;

  // Classify the leading IP component (an IPv4-mapped IPv6 address counts as its
  // IPv4 address). IsPrivate covers RFC 1918, shared 100.64/10, link-local and
  // IPv6 unique-local and link-local. IsPublic: a routable unicast IP, or a DNS name
  // other than localhost and *.local; addresses starting otherwise are none of these.
  bool IsLoopback() const;
  bool IsPrivate() const;
  bool IsPublic() const;

  friend bool operator==(const Multiaddr&, const Multiaddr&) = default;
  friend std::strong_ordering operator<=>(const Multiaddr& a, const Multiaddr& b) {
    return a.bytes <=> b.bytes;
  }

 private:
  Bytes bytes;
};

}  // namespace velkaris::libp2p

template <>
struct std::hash<velkaris::libp2p::Multiaddr> {
  size_t operator()(const velkaris::libp2p::Multiaddr& m) const noexcept {
    size_t h = 0;
    for (uint8_t b : m.ToBytes()) h = h * 131 + b;
    return h;
  }
};
