// Circuit relay messages as a relay or a peer sends them: decoding never trusts
// a length, and what decodes survives an encode-decode round unchanged.
#include <cstdlib>

#include "libp2p/relay/message.h"

using namespace velkaris::libp2p;
using namespace velkaris::libp2p::relay;

// The same bytes go to the hop, stop and voucher decoders in turn, and input that one of them
// rejects just skips its block. A result that changes over the round ends in abort(), which
// libFuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  if (auto h = DecodeHop(in)) {
    auto again = DecodeHop(EncodeHop(*h));
    // Presence of peer and reservation must match before their contents are compared: the two
    // checks below test only h's optionals and then dereference again's as well.
    if (!again || again->type != h->type || again->status != h->status || again->limit != h->limit ||
        again->peer.has_value() != h->peer.has_value() ||
        again->reservation.has_value() != h->reservation.has_value())
      abort();
    if (h->peer && (again->peer->id != h->peer->id || again->peer->addrs != h->peer->addrs)) abort();
    if (h->reservation && (again->reservation->addrs != h->reservation->addrs ||
                           again->reservation->voucher != h->reservation->voucher))
      abort();
  }
  if (auto s = DecodeStop(in)) {
    auto again = DecodeStop(EncodeStop(*s));
    if (!again || again->type != s->type || again->status != s->status || again->limit != s->limit) abort();
  }
  if (auto v = DecodeVoucher(in)) {
    auto again = DecodeVoucher(EncodeVoucher(*v));
    if (!again || again->relay != v->relay || again->peer != v->peer || again->expiration != v->expiration) abort();
  }
  return 0;
}
