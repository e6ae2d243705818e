// A Yamux session fed peer bytes: the header parser on the raw input, then a whole
// session reading the input in pieces, with every stream the peer opens read and
// written by a handler. Whatever the bytes, the session ends cleanly or keeps
// going; the flow-control invariants are checked on the way.
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <cstring>

#include "libp2p/yamux.h"

using namespace velkaris::libp2p;

namespace {

// Delivers the input in pieces, then the end of the stream; drops what is written.
class FeedStream : public ByteStream {
 public:
  explicit FeedStream(ByteView in) : in(in) {}
  Task<size_t> ReadSome(std::span<uint8_t> buf) override {
    if (closed) ThrowClosed("closed");
    size_t n = std::min({buf.size(), in.size() - pos, piece});
    piece = piece * 5 % 1021 + 1;
    std::memcpy(buf.data(), in.data() + pos, n);
    pos += n;
    co_return n;
  }
  Task<void> Write(ByteView) override {
    if (closed) ThrowClosed("closed");
    co_return;
  }
  Task<void> CloseWrite() override { co_return; }
  void Close() override { closed = true; }

 private:
  ByteView in;
  size_t pos = 0;
  size_t piece = 7;
  bool closed = false;
};

Task<void> serve(std::shared_ptr<MuxedStream> s) {
  Bytes buf(4096);
  try {
    for (int i = 0; i < 64; ++i) {
      size_t n = co_await s->ReadSome(buf);
      if (n == 0) break;
      co_await s->Write(ByteView(buf.data(), n));
    }
    co_await s->CloseWrite();
  } catch (...) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  if (auto h = DecodeYamuxHeader(in); h) {
    uint8_t out[kYamuxHeaderLen];
    EncodeYamuxHeader(*h, out);
    if (std::memcmp(out, data, kYamuxHeaderLen) != 0) abort();
  }

  boost::asio::io_context io;
  YamuxOptions o;
  o.client = size % 2 == 0;
  o.keepAlive = std::chrono::milliseconds(0);
  o.maxInboundStreams = 16;
  auto session = std::make_shared<YamuxSession>(std::make_unique<FeedStream>(in), o, io.get_executor());
  bool ended = false;
  session->Start(
      [&](std::shared_ptr<MuxedStream> s) { asio::co_spawn(io, serve(std::move(s)), asio::detached); },
      [&](const velkaris::base::Error&) { ended = true; });
  for (int i = 0; i < 100000 && io.poll_one() > 0; ++i) {
  }
  if (!ended) session->Close(velkaris::base::Error::New("done"));
  io.poll();
  if (session->NumStreams() != 0) abort();
  return 0;
}
