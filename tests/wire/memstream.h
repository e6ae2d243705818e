// In-memory streams and a host that connects protocol objects without a network.
#pragma once

#include <condition_variable>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>

#include "wire/stream.h"

namespace velkaris::wire::testing {

struct Pipe;

// One end of a pipe. Writes never block; reads wait for bytes, the other side's
// half-close, a reset, the read deadline or the context.
class MemStream : public ByteStream {
 public:
  MemStream(std::shared_ptr<Pipe> p, int side, size_t maxRead);
  ~MemStream() override;
  base::Result<size_t> ReadSome(const base::Context& ctx, std::span<uint8_t> buf) override;
  base::Status WriteAll(const base::Context& ctx, std::span<const uint8_t> data) override;
  base::Status CloseWrite() override;
  base::Status Close() override;
  void Reset() override;
  void SetReadDeadline(std::optional<base::TimePoint> deadline) override;

  // Bytes the other side wrote that this end has not read yet.
  size_t Unread() const;
  bool WasReset() const;
  // True once the other side half-closed or closed.
  bool PeerClosedWrite() const;

 private:
  std::shared_ptr<Pipe> pipe;
  int side;
  size_t maxRead;
};

// Two connected ends. `maxRead` caps the bytes one ReadSome returns, so readers
// see every split of the writer's bytes.
std::pair<std::unique_ptr<MemStream>, std::unique_ptr<MemStream>> NewPipe(size_t maxRead = SIZE_MAX);

class MemNetwork;

// A host on a MemNetwork: NewStream finds the peer's handler for the protocol
// and runs it on a task of its own with the other end of a new pipe.
class MemHost : public StreamHost {
 public:
  MemHost(MemNetwork& net, std::string id);
  ~MemHost() override;
  base::Result<std::unique_ptr<ByteStream>> NewStream(const base::Context& ctx, const std::string& peer,
                                                      std::string_view protocolId) override;
  void SetStreamHandler(std::string_view protocolId, Handler handler) override;
  // As an identify would tell it: the peer has a handler for the protocol, or
  // the protocol is in `listed` (a peer that lists it and then refuses it).
  bool PeerSupports(const std::string& peer, std::string_view protocolId) const override;
  const std::string& ID() const { return id; }

  std::set<std::string, std::less<>> listed;

  // Each ReadSome of streams opened from here returns at most this many bytes.
  size_t maxRead = SIZE_MAX;

 private:
  friend class MemNetwork;
  MemNetwork& net;
  std::string id;
};

class MemNetwork {
 public:
  // Waits for the handlers still running.
  ~MemNetwork();

 private:
  friend class MemHost;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  std::map<std::string, std::map<std::string, StreamHost::Handler, std::less<>>> handlers;
};

}  // namespace velkaris::wire::testing
