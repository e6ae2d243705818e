// Binary and text multiaddr parsing: whatever parses must print and parse back to
// the same bytes.
#include <cstdlib>

#include "libp2p/multiaddr.h"

using velkaris::libp2p::ByteView;
using velkaris::libp2p::Multiaddr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto m = Multiaddr::FromBytes(ByteView(data, size))) {
    auto again = Multiaddr::Parse(m->ToString());
    if (!again || *again != *m) abort();
    (void)m->ToTcpEndpoint();
    (void)m->GetPeerId();
    (void)m->WithoutPeerId();
    (void)m->IsPublic();
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = Multiaddr::Parse(text)) {
    auto again = Multiaddr::FromBytes(m->ToBytes());
    if (!again || again->ToString() != m->ToString()) abort();
  }
  return 0;
}
