/*
 * Carries bytes between two in-process stream ends, with one buffer and one set of flags per
 * direction. An end reads from dir[side] and writes to dir[1 - side]. Writes, half-closes and
 * closes notify one signal shared by both directions, so a woken reader loops and checks its own
 * direction again.
 */
#include "mem_pipe.h"

#include <cstring>

namespace velkaris::libp2p::testing {

MemPipe::MemPipe(const Executor& ex) : changed(ex) {
  for (int i = 0; i < 2; ++i) {
    ends[i] = std::make_unique<End>(this, i);
    raw[i] = ends[i].get();
  }
}

std::unique_ptr<ByteStream> MemPipe::TakeEnd(int side) {
  // the pipe keeps the object: hand out a forwarding owner
  struct Ref : ByteStream {
    explicit Ref(End* e) : e(e) {}
    Task<size_t> ReadSome(std::span<uint8_t> b) override { return e->ReadSome(b); }
    Task<void> Write(ByteView d) override { return e->Write(d); }
    Task<void> CloseWrite() override { return e->CloseWrite(); }
    void Close() override { e->Close(); }
    End* e;
  };
  return std::make_unique<Ref>(raw[side]);
}

Task<size_t> MemPipe::End::ReadSome(std::span<uint8_t> buf) {
  auto& d = pipe->dir[side];
  for (;;) {
    // The order of checks matters: a broken pipe throws even with bytes buffered, while eof is
    // looked at only once the buffer is drained, so data written before a half-close still
    // arrives.
    if (d.broken) ThrowClosed("pipe closed");
    if (!d.buf.empty()) {
      // With chunk 3 and 10 bytes buffered, a large read returns 3 and leaves 7.
      size_t n = std::min({buf.size(), d.buf.size(), chunk});
      std::memcpy(buf.data(), d.buf.data(), n);
      d.buf.erase(d.buf.begin(), d.buf.begin() + static_cast<ptrdiff_t>(n));
      co_return n;
    }
    if (d.eof) co_return 0;
    co_await pipe->changed.Wait();
  }
}

Task<void> MemPipe::End::Write(ByteView data) {
  auto& d = pipe->dir[1 - side];
  if (d.broken || d.eof) ThrowClosed("pipe closed");
  Append(d.buf, data);
  Append(written, data);
  pipe->changed.Notify();
  co_return;
}

Task<void> MemPipe::End::CloseWrite() {
  pipe->dir[1 - side].eof = true;
  pipe->changed.Notify();
  co_return;
}

void MemPipe::End::Close() {
  // Breaks both directions, so reads and writes fail at either end.
  pipe->dir[0].broken = pipe->dir[1].broken = true;
  pipe->changed.Notify();
}

}  // namespace velkaris::libp2p::testing
