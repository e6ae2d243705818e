// This device's bandwidth limits: one token bucket for the file bytes it sends
// to peers and one for those it receives, each shared by every peer and every
// transfer. Peers on the local network are exempt: the limits are there to
// spare an internet line, and a LAN copy held to them would only be slow.
//
// Threads: safe from any thread; the rates change while transfers run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/ratelimit.h"

namespace velkaris::libp2p {
class Multiaddr;
}

namespace velkaris::p2p {

class Node;

class Bandwidth {
 public:
  // Whether a peer counts as on the local network; asked only under a limit.
  using LanFn = std::function<bool(const std::string& peer)>;

  Bandwidth(int64_t uploadRate, int64_t downloadRate, base::TokenBucket::NowFn now = {});

  // Bytes per second; 0 or less: none.
  void SetRates(int64_t uploadRate, int64_t downloadRate);
  // Set once, before transfers start; unset, no peer is exempt.
  void SetLanTest(LanFn fn) { lan = std::move(fn); }

  // Wait until `n` more bytes may go to / come from `peer`; the context's error
  // when it ends first. Without a limit, or for a LAN peer, at once.
  base::Status Upload(const base::Context& ctx, const std::string& peer, int64_t n) { return take(up, ctx, peer, n); }
  base::Status Download(const base::Context& ctx, const std::string& peer, int64_t n) {
    return take(down, ctx, peer, n);
  }

  // A limit applies to what goes to the peer.
  bool UploadLimited(const std::string& peer) { return up.Limited() && !(lan && lan(peer)); }
  bool DownloadLimited(const std::string& peer) { return down.Limited() && !(lan && lan(peer)); }

  base::TokenBucket& UploadBucket() { return up; }
  base::TokenBucket& DownloadBucket() { return down; }

 private:
  base::Status take(base::TokenBucket& b, const base::Context& ctx, const std::string& peer, int64_t n) {
    if (!b.Limited()) return base::Ok();
    if (lan && lan(peer)) return base::Ok();
    return b.Take(ctx, n);
  }
  base::TokenBucket up, down;
  LanFn lan;
};

// Loopback, private (RFC 1918, IPv6 unique-local) and link-local addresses.
// Shared carrier space (100.64/10) is not a LAN: the peer may sit behind the
// same provider's NAT, far away.
bool IsLanAddress(const libp2p::Multiaddr& addr);

// The peer is on the local network when every direct connection we hold to it
// comes from a LAN address (relayed ones never count): a stream may take any of
// them, and a limit the user set is kept when in doubt.
bool PeerOnLan(Node& node, const std::string& peer);

}  // namespace velkaris::p2p
