// The byte stream and stream host the peer protocols run on. The libp2p host
// provides them through an adapter; tests provide in-memory pipes, so the wire
// format can be checked without a network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace velkaris::wire {

// One ordered, reliable, bidirectional stream. One task uses it at a time, except
// Reset, which any thread may call at any moment (it must make pending and later
// reads and writes fail at once, on both sides).
class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at least one byte into `buf` and returns how many; 0 means the other
  // side closed its write half. Fails when the context ends, the read deadline
  // passes (Kind::DeadlineExceeded) or the stream was reset.
  virtual base::Result<size_t> ReadSome(const base::Context& ctx, std::span<uint8_t> buf) = 0;
  // Writes all of `data` or fails.
  virtual base::Status WriteAll(const base::Context& ctx, std::span<const uint8_t> data) = 0;
  // Half-close: the other side reads end-of-stream after the bytes written so far.
  virtual base::Status CloseWrite() = 0;
  // Closes both directions; harmless after Reset or a previous Close.
  virtual base::Status Close() = 0;
  virtual void Reset() = 0;
  // Applies to every later read until changed; nullopt clears it.
  virtual void SetReadDeadline(std::optional<base::TimePoint> deadline) = 0;
};

// What the protocols need from the host: opening a stream for exactly one
// protocol ID, and one handler per protocol ID for incoming streams. Peers are
// named by their peer ID text.
class StreamHost {
 public:
  // Called on a task of its own per incoming stream; owns the stream.
  using Handler = std::function<void(std::unique_ptr<ByteStream> stream, const std::string& peer)>;

  virtual ~StreamHost() = default;
  virtual base::Result<std::unique_ptr<ByteStream>> NewStream(const base::Context& ctx,
                                                              const std::string& peer,
                                                              std::string_view protocolId) = 0;
  virtual void SetStreamHandler(std::string_view protocolId, Handler handler) = 0;
  // Whether the peer listed the protocol when it identified itself; false when
  // the host cannot tell.
  virtual bool PeerSupports(const std::string& /*peer*/, std::string_view /*protocolId*/) const { return false; }
};

}  // namespace velkaris::wire
