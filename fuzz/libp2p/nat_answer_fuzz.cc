// What a router answers: the HTTP reader (whole, and fed in two parts, with and
// without the end of the connection), the URL parser and the device description.
// Every answer must stay within its caps, and a split must not change the result.
#include <cstdlib>
#include <string>
#include <string_view>

#include "libp2p/nat/gateway.h"
#include "libp2p/nat/http.h"

using namespace velkaris::libp2p::nat;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  constexpr size_t kCap = 4096;
  auto whole = ParseHttpResponse(raw, true, kCap);
  if (whole && *whole && (*whole)->body.size() > kCap) abort();
  // an answer complete before the connection ends reads the same at the end
  auto open = ParseHttpResponse(raw, false, kCap);
  if (open && *open && (!whole || !*whole || (*whole)->body != (*open)->body)) abort();
  // more bytes never turn a finished answer into another one
  if (size > 1) {
    auto prefix = ParseHttpResponse(raw.substr(0, size / 2), false, kCap);
    if (prefix && *prefix && open && *open && (*prefix)->body != (*open)->body) abort();
  }
  if (auto u = ParseHttpUrl(raw); u) {
    auto again = ParseHttpUrl(u->ToString());
    if (!again || again->ToString() != u->ToString()) abort();
  }
  HttpUrl desc;
  desc.ip = 0x0a000001;
  desc.port = 5000;
  if (auto s = ServicesFromDescription(raw, desc); s)
    for (const auto& svc : *s)
      if (svc.control.ip != desc.ip) abort();
  return 0;
}
