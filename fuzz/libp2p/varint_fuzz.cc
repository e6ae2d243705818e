// Varint decoding: a decoded value re-encodes to the bytes read, and no prefix of
// a valid varint is ever called invalid.
#include <cstdlib>
#include <cstring>

#include "libp2p/varint.h"

using namespace velkaris::libp2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  auto d = DecodeUvarint(in);
  if (d.status == VarintStatus::Ok) {
    Bytes enc = EncodeUvarint(d.value);
    if (enc.size() != d.length || std::memcmp(enc.data(), data, d.length) != 0) abort();
    for (size_t cut = 0; cut < d.length; ++cut) {
      if (DecodeUvarint(in.first(cut)).status != VarintStatus::NeedMore) abort();
    }
  }
  if (d.status == VarintStatus::NeedMore && size >= kMaxUvarintLen) abort();
  return 0;
}
