// Builds without ngtcp2 and GnuTLS (the Windows cross build, for now): the host
// finds no QUIC transport and listens and dials on TCP alone, as it does when
// the QUIC certificate cannot be made.
#include "libp2p/quic/quic.h"

namespace velkaris::libp2p::quic {

base::Result<std::unique_ptr<Transport>> NewTransport(const Executor&, const KeyPair&, Options) {
  return base::Fail("QUIC is not part of this build");
}

}  // namespace velkaris::libp2p::quic
