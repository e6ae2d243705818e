// Feeds peer bytes to the frame and chunk readers, split into reads of
// input-chosen sizes.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "wire/protocol.h"

namespace {
using namespace velkaris;

// Serves the fuzz input as a stream, at most step bytes per read and 0 once it is used up; writes
// are accepted and dropped. It keeps a pointer, not a copy, so the input must outlive it.
class BufferStream : public wire::ByteStream {
 public:
  BufferStream(const uint8_t* d, size_t n, size_t step) : data(d), size(n), step(step) {}
  base::Result<size_t> ReadSome(const base::Context&, std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), size - pos, step});
    std::memcpy(buf.data(), data + pos, n);
    pos += n;
    return n;
  }
  base::Status WriteAll(const base::Context&, std::span<const uint8_t>) override { return base::Ok(); }
  base::Status CloseWrite() override { return base::Ok(); }
  base::Status Close() override { return base::Ok(); }
  void Reset() override {}
  void SetReadDeadline(std::optional<base::TimePoint>) override {}

 private:
  const uint8_t* data;
  size_t size, pos = 0, step;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // One byte sets both choices: 0x85 is 133, a multiple of 7, so step is 1, and its top bit picks
  // chunks. The + 1 keeps step from being 0, which would read as an early end.
  size_t step = data[0] % 7 + 1;
  bool chunk = data[0] & 0x80;
  BufferStream s(data + 1, size - 1, step);
  auto ctx = base::Context::Background();
  // Each round reads on from where the last one stopped.
  for (int i = 0; i < 4; i++) {
    if (chunk) {
      if (!wire::ReadChunk(ctx, s)) break;
    } else {
      auto f = wire::ReadFrame(ctx, s, wire::kMaxRequestFrameSize);
      if (!f) break;
      wire::FileTransferRequest r;
      (void)wire::DecodeEnvelope(*f, r);
    }
  }
  return 0;
}
