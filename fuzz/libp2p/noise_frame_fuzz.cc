// The Noise frame reader and handshake reader on peer bytes. The input is a run
// of records <op><len><bytes>: even ops append the bytes raw, odd ops append them
// as a properly encrypted frame. Fed in pieces of varying size, the reader must
// hand back exactly the encrypted plaintexts, in order, until the first raw bytes
// that break the framing; it must never crash or read out of bounds. The same
// input also goes to the handshake's message reader and the payload decoder.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libp2p/noise.h"

using namespace velkaris::libp2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  std::array<uint8_t, 32> key{};
  key[3] = 7;
  NoiseCipher enc, dec;
  enc.SetKey(key);
  dec.SetKey(key);

  Bytes wire;
  std::vector<Bytes> sealed;  // plaintexts of the valid frames, in wire order
  std::vector<size_t> sealedAt;
  bool rawSeen = false;
  size_t at = 0;
  while (at + 2 <= size) {
    uint8_t op = data[at], len = data[at + 1];
    at += 2;
    size_t n = std::min<size_t>(len, size - at);
    ByteView piece = in.subspan(at, n);
    at += n;
    if (op & 1) {
      Bytes frame;
      const ByteView pieces[] = {piece};
      if (!enc.Encrypt({}, pieces, frame)) abort();
      if (!rawSeen) {
        sealed.emplace_back(piece.begin(), piece.end());
        sealedAt.push_back(wire.size());
      }
      wire.push_back(static_cast<uint8_t>(frame.size() >> 8));
      wire.push_back(static_cast<uint8_t>(frame.size()));
      Append(wire, frame);
    } else {
      rawSeen = rawSeen || n > 0;
      Append(wire, piece);
    }
  }

  NoiseFrameReader reader(std::move(dec));
  size_t fed = 0, got = 0, step = 1 + (size % 13);
  bool bad = false;
  while (fed < wire.size() && !bad) {
    size_t n = std::min(step, wire.size() - fed);
    reader.Feed(ByteView(wire).subspan(fed, n));
    fed += n;
    step = step * 3 % 4099 + 1;
    for (;;) {
      ByteView plain;
      std::string why;
      auto st = reader.Next(plain, why);
      if (st == NoiseFrameReader::Status::NeedMore) break;
      if (st == NoiseFrameReader::Status::Bad) {
        bad = true;
        break;
      }
      // before any raw bytes, every frame is one we sealed, in order
      if (got < sealed.size()) {
        if (plain.size() != sealed[got].size() ||
            (!plain.empty() && std::memcmp(plain.data(), sealed[got].data(), plain.size()) != 0))
          abort();
      } else if (!rawSeen) {
        abort();
      }
      ++got;
    }
  }
  if (!rawSeen && (bad || got != sealed.size())) abort();

  // handshake readers: the responder's first read and the initiator's second
  if (auto r = NoiseHandshake::New(false); r) (void)(*r)->ReadMessage(in);
  if (auto i = NoiseHandshake::New(true); i) {
    if ((*i)->WriteMessage({})) (void)(*i)->ReadMessage(in);
  }
  (void)DecodeNoisePayload(in);
  return 0;
}
