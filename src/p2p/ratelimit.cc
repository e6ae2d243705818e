/*
 * Applies the bandwidth rates and decides which peers count as local. PeerOnLan skips limited
 * connections, puts each other one's remote address through IsLanAddress and stops at the first
 * that fails.
 */
#include "p2p/ratelimit.h"

#include "libp2p/multiaddr.h"
#include "p2p/node.h"

namespace velkaris::p2p {

Bandwidth::Bandwidth(int64_t uploadRate, int64_t downloadRate, base::TokenBucket::NowFn now)
    : up(uploadRate, now), down(downloadRate, now) {}

void Bandwidth::SetRates(int64_t uploadRate, int64_t downloadRate) {
  up.SetRate(uploadRate);
  down.SetRate(downloadRate);
}

bool IsLanAddress(const libp2p::Multiaddr& addr) {
  auto parts = addr.Components();
  if (parts.empty()) return false;
  for (const auto& c : parts)
    if (c.proto == libp2p::Proto::P2pCircuit) return false;
  const auto& ip = parts[0].value;
  if (parts[0].proto == libp2p::Proto::Ip4 && ip.size() == 4) {
    // The mask keeps the top two bits, so a second byte of 127 gives 64 and is refused, while 128
    // gives 128 and goes on.
    if (ip[0] == 100 && (ip[1] & 0xc0) == 64) return false;
    return addr.IsLoopback() || addr.IsPrivate();
  }
  if (parts[0].proto == libp2p::Proto::Ip6 && ip.size() == 16) {
    bool mapped = true;
    for (int i = 0; i < 10; ++i) mapped &= ip[i] == 0;
    mapped &= ip[10] == 0xff && ip[11] == 0xff;
    // An IPv4-mapped address carries its IPv4 bytes at 12 to 15.
    if (mapped && ip[12] == 100 && (ip[13] & 0xc0) == 64) return false;
    return addr.IsLoopback() || addr.IsPrivate();
  }
  return false;
}

bool PeerOnLan(Node& node, const std::string& peer) {
  auto id = libp2p::PeerId::Parse(peer);
  if (!id) return false;
  // Stays false when no unlimited connection is found.
  bool any = false;
  for (const auto& c : node.Host().ConnsToPeer(*id)) {
    if (c.limited) continue;
    if (!IsLanAddress(c.remoteAddr)) return false;
    any = true;
  }
  return any;
}

}  // namespace velkaris::p2p
