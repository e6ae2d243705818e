// Identify decoding, single message and whole stream; what decodes must survive
// an encode-decode round.
#include <cstdlib>

#include "libp2p/identify_msg.h"

using namespace velkaris::libp2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  if (auto m = DecodeIdentify(in)) {
    auto again = DecodeIdentify(EncodeIdentify(*m));
    if (!again || again->listenAddrs != m->listenAddrs || again->protocols != m->protocols ||
        again->observedAddr != m->observedAddr || again->publicKey != m->publicKey) {
      abort();
    }
  }
  if (auto m = DecodeIdentifyStream(in)) {
    if (m->listenAddrs.size() > kMaxIdentifyListenAddrs) abort();
  }
  return 0;
}
