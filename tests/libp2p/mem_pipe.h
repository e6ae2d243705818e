// An in-memory duplex byte stream for driving protocol layers without sockets.
// Each end's reads return at most `chunk` bytes at a time, so a test can make a
// peer's message arrive in pieces split anywhere.
#pragma once

#include <boost/asio/io_context.hpp>
#include <deque>
#include <memory>

#include "libp2p/io.h"

namespace velkaris::libp2p::testing {

class MemPipe {
 public:
  struct End : ByteStream {
    End(MemPipe* p, int side) : pipe(p), side(side) {}
    Task<size_t> ReadSome(std::span<uint8_t> buf) override;
    Task<void> Write(ByteView data) override;
    Task<void> CloseWrite() override;
    void Close() override;
    MemPipe* pipe;
    int side;
    size_t chunk = SIZE_MAX;  // largest read this end returns
    Bytes written;            // everything this end wrote, for inspecting frames
  };

  explicit MemPipe(const Executor& ex);
  // The ends; they live as long as the pipe.
  std::unique_ptr<ByteStream> TakeEnd(int side);
  End& Peek(int side) { return *raw[side]; }
  // Bytes arriving at end `side` as if its peer wrote them, and the peer's
  // half-close.
  void Feed(int side, ByteView data) {
    Append(dir[side].buf, data);
    changed.Notify();
  }
  void FeedEof(int side) {
    dir[side].eof = true;
    changed.Notify();
  }
  // What was written towards end `side` and not yet read there.
  Bytes& Pending(int side) { return dir[side].buf; }

 private:
  struct Dir {
    Bytes buf;
    bool eof = false;
    bool broken = false;
  };
  Dir dir[2];  // dir[i]: bytes travelling towards end i
  std::unique_ptr<End> ends[2];
  End* raw[2];
  Signal changed;
};

// Runs a coroutine on `io` to completion and returns its result or error.
template <class T>
base::Result<T> RunSync(boost::asio::io_context& io, Task<T> t) {
  std::optional<base::Result<T>> out;
  asio::co_spawn(io, std::move(t), [&](std::exception_ptr e, auto... v) {
    if (e) {
      out = base::Fail(ErrorFrom(e));
    } else if constexpr (sizeof...(v) == 0) {
      out = base::Result<T>();
    } else {
      out = base::Result<T>(std::move(v)...);
    }
  });
  io.restart();
  while (!out && io.run_one() > 0) {
  }
  if (!out) return base::Fail("coroutine did not finish");
  return std::move(*out);
}

}  // namespace velkaris::libp2p::testing
