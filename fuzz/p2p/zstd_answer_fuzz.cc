// Decompresses an index answer body as a peer may send it: never more than the
// cap, and what decompresses must compress and come back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wire/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velkaris::wire;
  constexpr uint32_t kCap = 1 << 20;  // small, so the fuzzer meets it
  auto text = Decompress(std::string_view(reinterpret_cast<const char*>(data), size), kCap);
  if (!text) return 0;
  if (text->size() > kCap) std::abort();
  auto back = Decompress(CompressPart(*text), kCap);
  if (!back || *back != *text) std::abort();
  return 0;
}
