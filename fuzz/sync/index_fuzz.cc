// Reads arbitrary bytes as a peer's index list. Whatever is accepted must encode
// to bytes that read back to the same encoding: a list that changed on a second
// pass would give two devices different ETags for the same rows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sync/index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto files = velkaris::sync::DecodeFiles(text);
  if (!files) return 0;
  std::string once = velkaris::sync::EncodeFiles(*files);
  auto again = velkaris::sync::DecodeFiles(once);
  if (!again) std::abort();
  if (velkaris::sync::EncodeFiles(*again) != once) std::abort();
  return 0;
}
