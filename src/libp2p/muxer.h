// What the host needs from a multiplexed connection, so that a transport with
// streams of its own (QUIC) can stand beside Yamux over a secured TCP channel.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>

#include "libp2p/io.h"
#include "libp2p/rcmgr.h"

namespace velkaris::libp2p {

class MuxedStream : public ByteStream {
 public:
  // Abandons the stream in both directions; the peer's pending reads and writes fail.
  virtual void Reset() = 0;
  virtual uint32_t Id() const = 0;
  // Whole received buffers, so that the copy into the caller's memory can happen
  // on the caller's thread: at least one (even if larger than `max`), or none at
  // the end of the stream.
  virtual Task<std::deque<Bytes>> ReadChunks(size_t max) = 0;
  // Takes the buffers over; they are sent as they are where the window allows.
  virtual Task<void> WriteChunks(std::deque<Bytes> chunks) = 0;
  // What the stream holds in the host's resource manager; none when not counted.
  virtual StreamReservation* Reservation() { return nullptr; }
};

class MuxedConn {
 public:
  virtual ~MuxedConn() = default;
  using StreamFn = std::function<void(std::shared_ptr<MuxedStream>)>;
  using CloseFn = std::function<void(const base::Error& reason)>;
  // Starts serving. onStream gets each stream the peer opens; onClose is called
  // once, when the connection has ended for whatever reason. Both run on the io
  // thread and must not block.
  virtual void Start(StreamFn onStream, CloseFn onClose) = 0;
  virtual Task<std::shared_ptr<MuxedStream>> OpenStream() = 0;
  // Ends the connection; every stream fails. Idempotent.
  virtual void Close(const base::Error& reason) = 0;
  virtual bool IsClosed() const = 0;
  // Round-trip time of a keep-alive ping.
  virtual Task<std::chrono::nanoseconds> Ping() = 0;
};

}  // namespace velkaris::libp2p
