// Delta instructions and signatures as a peer may send them. The first two
// bytes choose the block size asked for; the rest is the instructions applied to
// a fixed base, and also the signatures a server diffs a fixed block against.
// Nothing may read outside its input, and a rebuilt block is exactly the size
// asked for.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "p2p/delta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velkaris::p2p;
  if (size < 2) return 0;
  constexpr uint32_t kWindow = delta::kMinWindow;
  static const std::string base = [] {
    std::string b(8 * kWindow + 100, '\0');
    for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<char>(i * 31 + (i >> 7));
    return b;
  }();
  const int64_t want = (static_cast<int64_t>(data[0]) << 8 | data[1]) % (16 * kWindow) + 1;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (auto out = delta::Apply(base, kWindow, rest, want); out && static_cast<int64_t>(out->size()) != want) std::abort();
  const int64_t baseSize = static_cast<int64_t>(rest.size() / delta::kSignatureSize) * kWindow;
  if (baseSize > delta::kMaxSize) return 0;
  if (auto ops = delta::Diff(rest.substr(0, rest.size() / delta::kSignatureSize * delta::kSignatureSize), kWindow,
                             baseSize, base);
      !ops)
    std::abort();
  return 0;
}
