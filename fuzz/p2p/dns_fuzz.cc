// Parses packets from the local network and reads peers out of them; what parses
// must write and parse back.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "discovery/dns.h"
#include "discovery/mdns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velkaris::discovery;
  auto m = dns::Parse(std::span(data, size));
  if (!m) return 0;
  (void)MdnsPeersFrom(*m, "morrastavine.local.local.", velkaris::libp2p::PeerId());
  auto wire = dns::Encode(*m);
  if (!wire) return 0;  // e.g. a name that only fit because of escapes in text form
  auto again = dns::Parse(*wire);
  if (!again) std::abort();
  return 0;
}
