// Signed envelopes and peer records as a peer sends them in identify: decoding
// never trusts a length, and a record that decodes survives an encode-decode round.
#include <cstdlib>

#include "libp2p/envelope.h"

using namespace velkaris::libp2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  if (auto env = DecodeEnvelope(in)) {
    (void)OpenPeerRecord(in, PeerId::FromPublicKey(env->publicKey));
  }
  if (auto rec = DecodePeerRecord(in)) {
    auto again = DecodePeerRecord(EncodePeerRecord(*rec));
    if (!again || again->peer != rec->peer || again->seq != rec->seq || again->addrs != rec->addrs) abort();
  }
  return 0;
}
