// Yamux stream multiplexing ("/yamux/1.0.0"). Every frame starts with a 12-byte
// big-endian header:
//   version u8 (0) | type u8 | flags u16 | stream id u32 | length u32
// Types: 0 Data (length payload bytes follow), 1 WindowUpdate (length = window
// increase), 2 Ping (length = opaque value, on stream 0), 3 GoAway (length = error
// code, on stream 0). Flags: SYN 1 opens, ACK 2 accepts, FIN 4 half-closes, RST 8
// aborts. The dialer's streams have odd IDs, the listener's even ones.
//
// Invariants of a session (all state lives on its io thread):
//  - each stream's receive window starts at 256 KiB and only Data payload counts
//    against it; the peer sending more than the window it was granted ends the
//    session; we never send more than the peer granted us;
//  - the receive buffer of a stream never holds more than its window;
//  - after a GoAway in either direction no new stream is opened.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>

#include "libp2p/muxer.h"
#include "libp2p/rcmgr.h"

namespace velkaris::libp2p {

inline constexpr std::string_view kYamuxProtocolId = "/yamux/1.0.0";
inline constexpr size_t kYamuxHeaderLen = 12;
inline constexpr uint32_t kYamuxInitialWindow = 256 * 1024;

enum class YamuxType : uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };
enum YamuxFlag : uint16_t { kYamuxSyn = 1, kYamuxAck = 2, kYamuxFin = 4, kYamuxRst = 8 };

struct YamuxHeader {
  YamuxType type = YamuxType::Data;
  uint16_t flags = 0;
  uint32_t streamId = 0;
  uint32_t length = 0;
};

void EncodeYamuxHeader(const YamuxHeader& h, uint8_t out[kYamuxHeaderLen]);
// Fails (Kind::Protocol) on a version other than 0 or an unknown type, and on the
// combinations no peer may send: Data or WindowUpdate on stream 0, Ping or
// GoAway on another stream.
base::Result<YamuxHeader> DecodeYamuxHeader(ByteView in);

struct YamuxOptions {
  bool client = true;  // the side that dialled the connection
  uint32_t maxWindow = 16 * 1024 * 1024;
  uint32_t maxInboundStreams = 1000;
  uint32_t maxOutboundStreams = 1000;
  uint32_t maxUnackedOutbound = 256;
  uint32_t maxFramePayload = 64 * 1024;
  std::chrono::milliseconds keepAlive{30000};  // zero turns the pings off
  std::chrono::milliseconds pingTimeout{20000};
  // A write that the peer grants no window for this long resets its stream and
  // fails (Kind::DeadlineExceeded). Zero waits as long as the stream lives.
  std::chrono::milliseconds writeStallTimeout{30000};
  // Admits each new stream (inbound: the peer's; outbound: ours); a refusal
  // resets an inbound stream and fails the open. The stream keeps the
  // reservation until it is gone on both sides, and its receive window is
  // reserved through it: the initial window, or the stream is refused, and
  // each growth, or the window stays as it is. None: nothing is counted.
  std::function<base::Result<StreamReservation>(Dir dir)> admitStream;
  // The connection's memory: data frames queued for the connection beyond the
  // first are reserved in it, and a writer it refuses waits for the queue to
  // drain. None: the queue is bounded by its own cap only.
  ConnMemory memory;
};

class YamuxSession;

class YamuxStream : public MuxedStream, public std::enable_shared_from_this<YamuxStream> {
 public:
  YamuxStream(std::shared_ptr<YamuxSession> s, uint32_t id);
  Task<size_t> ReadSome(std::span<uint8_t> buf) override;
  Task<void> Write(ByteView data) override;
  Task<void> CloseWrite() override;
  // Half-closes and drops whatever the peer still sends.
  void Close() override;
  void Reset() override;
  uint32_t Id() const override { return id; }
  Task<std::deque<Bytes>> ReadChunks(size_t max) override;
  Task<void> WriteChunks(std::deque<Bytes> chunks) override;
  StreamReservation* Reservation() override { return res ? &res : nullptr; }

 private:
  friend class YamuxSession;
  Task<void> waitForWindow();
  void onData(ByteView payload);
  void onRemoteFin();
  void onReset(bool keepReceived = false);
  void consumed(size_t n);

  std::weak_ptr<YamuxSession> session;
  uint32_t id;
  Signal readable;
  Signal writable;
  std::deque<Bytes> chunks;  // received payloads; the first from `chunkPos` on
  size_t chunkPos = 0;
  size_t buffered = 0;
  uint32_t sendWindow = kYamuxInitialWindow;
  uint32_t recvWindow = kYamuxInitialWindow;  // what the peer may still send
  uint32_t windowSize = kYamuxInitialWindow;  // our current grant
  uint32_t credit = 0;                        // consumed bytes not yet granted back
  base::TimePoint lastGrant = base::Clock::now();
  bool finSent = false;
  bool finReceived = false;
  bool reset = false;
  bool discarding = false;  // closed locally: drop what still arrives
  bool acked = false;
  bool inbound = false;
  StreamReservation res;
};

class YamuxSession : public MuxedConn, public std::enable_shared_from_this<YamuxSession> {
 public:
  YamuxSession(std::unique_ptr<ByteStream> conn, YamuxOptions opts, const Executor& ex);
  ~YamuxSession() override;

  void Start(StreamFn onStream, CloseFn onClose) override;
  Task<std::shared_ptr<MuxedStream>> OpenStream() override;
  void Close(const base::Error& reason) override;
  bool IsClosed() const override { return closed; }
  Task<std::chrono::nanoseconds> Ping() override;
  // Tells the peer to open no more streams; existing ones may finish.
  void GoAway(uint32_t code = 0);
  size_t NumStreams() const { return streams.size(); }

 private:
  friend class YamuxStream;
  struct OutFrame {
    uint8_t header[kYamuxHeaderLen];
    Bytes payload;
  };
  void send(const YamuxHeader& h, Bytes payload = {});
  Task<void> readLoop();
  Task<void> writeLoop();
  Task<void> keepAliveLoop();
  struct FrameReader;
  Task<void> handleFrame(const YamuxHeader& h, FrameReader& in);
  std::shared_ptr<YamuxStream> acceptStream(uint32_t id);
  // The stream's reservation with its initial window, or a refusal.
  base::Result<StreamReservation> admit(Dir dir);
  void removeStream(uint32_t id);
  // Whether a data frame of n payload bytes may join the queue now.
  bool roomInQueue(size_t n);
  void releaseQueueMemory();
  void fail(base::Error reason);

  std::unique_ptr<ByteStream> conn;
  YamuxOptions opts;
  Executor ex;
  StreamFn onStream;
  CloseFn onClose;
  std::map<uint32_t, std::shared_ptr<YamuxStream>> streams;
  uint32_t nextId;
  size_t inboundCount = 0;
  size_t outboundCount = 0;
  size_t unacked = 0;
  std::deque<OutFrame> queue;
  size_t queuedBytes = 0;
  int64_t queueReserved = 0;  // of opts.memory, for queuedBytes
  Signal queueReady;    // the writer has work
  Signal queueDrained;  // writers waiting for room in the queue
  Signal ackArrived;    // openers waiting for the unacknowledged count to drop
  Signal pingReply;
  uint32_t pingSeq = 0;
  std::map<uint32_t, base::TimePoint> pingsOut;
  std::chrono::nanoseconds rtt{std::chrono::milliseconds(1)};
  bool goAwaySent = false;
  bool goAwayReceived = false;
  bool closed = false;
  base::Error closeReason;
  std::unique_ptr<asio::steady_timer> keepAliveTimer;
};

}  // namespace velkaris::libp2p
