// A QUIC peer's certificate as it arrives in the handshake, and the host-key
// extension on its own: neither may crash or accept a key whose ID it cannot name.
#include <chrono>
#include <cstdlib>

#include "libp2p/tls/cert.h"

using namespace velkaris::libp2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  // a fixed instant inside the seeds' validity, so runs repeat
  const auto at = tls::Clock::from_time_t(1800000000);
  if (auto peer = tls::VerifyCertificate(in, at); peer && peer->Empty()) abort();
  if (auto key = tls::DecodeSignedKey(in)) {
    Bytes again = tls::EncodeSignedKey(key->publicKey, key->signature);
    if (again != Bytes(in.begin(), in.end())) abort();  // strict DER has one encoding
  }
  return 0;
}
