// Paths arrive from peers as arbitrary bytes. Checks that the path rules never
// crash on them and that what they accept really is a safe relative path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pathutil/pathutil.h"

namespace pu = velkaris::pathutil;

static void check(bool ok) {
  if (!ok) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string nfc = pu::NFC(in);
  check(pu::NFC(nfc) == nfc);
  check(pu::IsNFC(nfc));
  const std::string folded = pu::SimpleFold(in);
  check(pu::SimpleFold(folded) == folded);
  check(pu::EqualFold(in, in));
  (void)pu::Normalize(in);
  (void)pu::Join({in, "x", in});
  (void)pu::IsJunk(in);
  (void)pu::IsHidden(in);
  (void)pu::IsConflictFile(in);

  if (pu::IsSyncable(in)) {
    check(!in.empty());
    check(in.find('\0') == std::string_view::npos);
    check(in.find(':') == std::string_view::npos);
    check(in[0] != '/' && in[0] != '\\');
    // Walking the elements as Windows would (both separators) never leaves the root
    // and never meets a device name.
    int depth = 0;
    std::size_t i = 0;
    while (i <= in.size()) {
      std::size_t j = in.find_first_of("/\\", i);
      if (j == std::string_view::npos) j = in.size();
      std::string_view elem = in.substr(i, j - i);
      check(!pu::IsReservedName(elem));
      if (elem == "..") {
        check(depth > 0);
        --depth;
      } else if (!elem.empty() && elem != ".") {
        ++depth;
      }
      i = j + 1;
    }
  }
  return 0;
}
