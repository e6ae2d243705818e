// The protobuf reader over arbitrary bytes, then the key and identify decoders
// built on it.
#include "libp2p/crypto.h"
#include "libp2p/identify_msg.h"
#include "libp2p/protobuf.h"

using namespace velkaris::libp2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  ProtoReader r(in);
  ProtoField f;
  size_t fields = 0;
  while (true) {
    auto more = r.Next(f);
    if (!more || !*more) break;
    if (f.type == WireType::Len && (f.bytes.data() < data || f.bytes.data() + f.bytes.size() > data + size)) {
      __builtin_trap();
    }
    if (++fields > size) __builtin_trap();  // every field consumes at least one byte
  }
  (void)PublicKey::Unmarshal(in);
  (void)KeyPair::UnmarshalPrivate(in);
  return 0;
}
