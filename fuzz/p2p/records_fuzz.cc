// Decodes peer text as every record; what decodes must survive a write and a
// second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wire/records.h"

namespace {
using namespace velkaris::wire;

template <class Record>
void check(std::string_view text) {
  Record r;
  if (!Decode(text, r)) return;
  Record again;
  if (!Decode(Encode(r), again) || !(again == r)) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = DecodeMessage(text);
  if (m) text = m->Payload;
  check<Hello>(text);
  check<IndexRequest>(text);
  check<IndexResponse>(text);
  check<IndexNotify>(text);
  check<BlockRequest>(text);
  check<BlockResponse>(text);
  check<FileTransferRequest>(text);
  (void)Base64Decode(text);
  return 0;
}
