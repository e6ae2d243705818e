// DHT message decoding: it must stay within its caps, and what decodes must come
// back the same from an encode-decode round.
#include <cstdlib>

#include "libp2p/kad/message.h"

using namespace velkaris::libp2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = kad::DecodeMessage(ByteView(data, size));
  if (!m) return 0;
  if (m->closerPeers.size() > kad::kMaxWirePeers || m->providerPeers.size() > kad::kMaxWirePeers) abort();
  for (const auto* list : {&m->closerPeers, &m->providerPeers})
    for (const auto& p : *list)
      if (p.addrs.size() > kad::kMaxPeerAddrs || p.id.Empty()) abort();
  auto again = kad::DecodeMessage(kad::EncodeMessage(*m));
  if (!again || again->type != m->type || again->key != m->key || again->record != m->record ||
      again->closerPeers != m->closerPeers || again->providerPeers != m->providerPeers ||
      again->clusterLevelRaw != m->clusterLevelRaw || again->droppedPeers != 0 || again->droppedAddrs != 0) {
    abort();
  }
  return 0;
}
