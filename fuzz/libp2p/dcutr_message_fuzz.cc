// Hole-punch messages as a peer sends them: decoding never trusts a length,
// keeps at most the capped number of addresses, and what decodes survives an
// encode-decode round unchanged; the address filter accepts only what it says.
#include <cstdlib>

#include "libp2p/relay/dcutr.h"

using namespace velkaris::libp2p;
using namespace velkaris::libp2p::relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = DecodeHolePunch(ByteView(data, size));
  if (!m) return 0;
  if (m->addrs.size() > kMaxPunchAddrs) abort();
  auto again = DecodeHolePunch(EncodeHolePunch(*m));
  if (!again || again->type != m->type || again->addrs != m->addrs) abort();
  for (const auto& policy : {PunchAddrPolicy{}, PunchAddrPolicy{true, true}})
    for (const auto& a : PunchableAddrs(m->addrs, policy))
      if (a.Has(Proto::P2pCircuit) || !a.Has(Proto::Tcp)) abort();
  return 0;
}
