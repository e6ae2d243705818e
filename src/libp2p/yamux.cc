/*
 * Carries many flow-controlled streams over one byte connection. Start() spawns a read loop, a
 * write loop and, if enabled, a keep-alive loop. Outgoing frames go through send() into one queue
 * that the write loop drains in order, while incoming frames pass through handleFrame() into a
 * stream's chunks, and reading them grants window back to the peer. The session's map owns the
 * streams and each stream points back weakly. State is shared without locks, so waiting code tests
 * its conditions again after each wake-up. fail() is the one teardown path: it resets the streams
 * and wakes the session's waiters.
 */
#include "libp2p/yamux.h"

#include <cstring>

#include "base/log.h"

namespace velkaris::libp2p {

namespace {
// Bytes queued for the connection before writers wait: enough to keep the socket
// busy, small enough that a peer granting huge windows cannot make us buffer.
constexpr size_t kMaxQueuedBytes = 4 * 1024 * 1024;
// Control frames a peer can provoke (ping replies, resets) are bounded too.
constexpr size_t kMaxQueuedFrames = 100000;

// Shifts build the value the same way on either host byte order. The bytes 00 04 00 00 give 4 <<
// 16 = 262144.
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void putBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
}  // namespace

// A WindowUpdate with SYN on stream 1 and length 0 becomes 00 01 00 01 00 00 00 01 00 00 00 00.
void EncodeYamuxHeader(const YamuxHeader& h, uint8_t out[kYamuxHeaderLen]) {
  out[0] = 0;
  out[1] = static_cast<uint8_t>(h.type);
  out[2] = static_cast<uint8_t>(h.flags >> 8);
  out[3] = static_cast<uint8_t>(h.flags);
  putBe32(out + 4, h.streamId);
  putBe32(out + 8, h.length);
}

base::Result<YamuxHeader> DecodeYamuxHeader(ByteView in) {
  if (in.size() < kYamuxHeaderLen) return base::Fail("yamux: short header", base::Kind::Protocol);
  if (in[0] != 0)
    return base::Fail(base::Sprintf("yamux: unsupported version %u", in[0]), base::Kind::Protocol);
  // Checked before the cast below, so the enum holds one of its four declared values and
  // handleFrame() can take whatever is not Ping, GoAway or WindowUpdate as Data.
  if (in[1] > static_cast<uint8_t>(YamuxType::GoAway))
    return base::Fail(base::Sprintf("yamux: unknown frame type %u", in[1]), base::Kind::Protocol);
  YamuxHeader h;
  h.type = static_cast<YamuxType>(in[1]);
  h.flags = static_cast<uint16_t>((in[2] << 8) | in[3]);
  h.streamId = be32(in.data() + 4);
  h.length = be32(in.data() + 8);
  bool session = h.type == YamuxType::Ping || h.type == YamuxType::GoAway;
  // One comparison catches both mismatches: a Ping on stream 5 gives true != false, and Data on
  // stream 0 gives false != true.
  if (session != (h.streamId == 0))
    return base::Fail(base::Sprintf("yamux: frame type %u on stream %u", in[1], h.streamId),
                      base::Kind::Protocol);
  return h;
}

// ---- stream ----

YamuxStream::YamuxStream(std::shared_ptr<YamuxSession> s, uint32_t id)
    : session(s), id(id), readable(s->ex), writable(s->ex) {}

// Copies the payload, because the reader's view dies at its next take(). Empty payloads are
// skipped so that no empty chunk is queued and a nonzero `buffered` means there are bytes to hand
// out.
void YamuxStream::onData(ByteView payload) {
  if (payload.empty()) return;
  chunks.emplace_back(payload.begin(), payload.end());
  buffered += payload.size();
  readable.Notify();
}

// Leaves the buffered bytes in place: readers drain them first and see the end of the stream once
// `buffered` is zero.
void YamuxStream::onRemoteFin() {
  finReceived = true;
  readable.Notify();
}

// Changes the stream's own state and leaves the session's map and counters to the caller. Both
// signals fire because a reader and a writer may be waiting, and each has to notice `reset`.
void YamuxStream::onReset(bool keepReceived) {
  reset = true;
  if (!keepReceived) {
    chunks.clear();
    chunkPos = 0;
    buffered = 0;
  }
  readable.Notify();
  writable.Notify();
}

// Grants window back in batches of at least half a window, not per read. With a 256 KiB window,
// the update goes out once 128 KiB are consumed. If that happened quickly, the window doubles to
// 512 KiB and the grant is 128 + 256 = 384 KiB.
void YamuxStream::consumed(size_t n) {
  credit += static_cast<uint32_t>(n);
  auto s = session.lock();
  // After a FIN or reset the peer sends no more data here, so a grant would be wasted.
  if (!s || s->closed || finReceived || reset) return;
  if (credit < windowSize / 2) return;
  uint32_t delta = credit;
  auto now = base::Clock::now();
  // a window drained within a few round trips is what limits the stream: double it
  auto quick = std::max<base::Duration>(4 * s->rtt, std::chrono::milliseconds(2));
  if (windowSize < s->opts.maxWindow && now - lastGrant < quick) {
    // Doubles the window, but by no more than what is left up to maxWindow.
    uint32_t extra = std::min(windowSize, s->opts.maxWindow - windowSize);
    // a larger window is memory the peer may fill: it grows only when reserved
    if (!res || res.ReserveMemory(extra)) {
      windowSize += extra;
      delta += extra;
    }
  }
  lastGrant = now;
  credit = 0;
  // Must grow by exactly the delta that is sent, since handleFrame() ends the session when a frame
  // exceeds recvWindow.
  recvWindow += delta;
  s->send({YamuxType::WindowUpdate, 0, id, delta});
}

// Returns as soon as some bytes are there, without waiting to fill `out`. Zero means the end of
// the stream, or an empty `out` while data is buffered.
Task<size_t> YamuxStream::ReadSome(std::span<uint8_t> out) {
  for (;;) {
    // Bytes kept by a peer's reset are delivered first; the error appears once they are used up.
    if (reset && buffered == 0) ThrowClosed("stream reset");
    if (buffered > 0) {
      size_t n = 0;
      while (n < out.size() && !chunks.empty()) {
        Bytes& c = chunks.front();
        // A chunk larger than the room left is taken in part, and chunkPos remembers where the
        // next read goes on.
        size_t k = std::min(out.size() - n, c.size() - chunkPos);
        std::memcpy(out.data() + n, c.data() + chunkPos, k);
        n += k;
        chunkPos += k;
        if (chunkPos == c.size()) {
          chunks.pop_front();
          chunkPos = 0;
        }
      }
      buffered -= n;
      consumed(n);
      co_return n;
    }
    if (finReceived || discarding) co_return 0;
    co_await readable.Wait();
  }
}

// Sends the data as frames bounded by the stream's window and maxFramePayload. With the default
// limits and a full window, 200 KiB go out as 64, 64, 64 and 8 KiB. The caller's bytes are copied
// one frame at a time, so `data` must stay valid until the task ends. Stream and session are
// checked on each pass because either can close during a wait.
Task<void> YamuxStream::Write(ByteView data) {
  auto s = session.lock();
  for (;;) {
    if (reset) ThrowClosed("stream reset");
    if (!s || s->closed) ThrowClosed("connection closed");
    if (finSent) ThrowClosed("stream closed for writing");
    // Tested after the state checks, so even an empty write fails on a closed stream.
    if (data.empty()) co_return;
    if (sendWindow == 0) {
      co_await waitForWindow();
      continue;
    }
    size_t n = std::min<size_t>({data.size(), sendWindow, s->opts.maxFramePayload});
    // These limits belong to the connection and are shared by its streams. The cap is compared
    // before the frame is added, so the queue can pass it by one frame.
    if (s->queuedBytes >= kMaxQueuedBytes || !s->roomInQueue(n)) {
      co_await s->queueDrained.Wait();
      continue;
    }
    // Nothing suspends between the window test and the subtraction below, so two writers on one
    // stream cannot spend the same window.
    s->send({YamuxType::Data, 0, id, static_cast<uint32_t>(n)}, Bytes(data.begin(), data.begin() + static_cast<ptrdiff_t>(n)));
    sendWindow -= static_cast<uint32_t>(n);
    data = data.subspan(n);
  }
}

// Waits for the peer to grant window, up to the stall time-out: a peer that
// takes nothing must not keep the writer (and what it holds) for good.
Task<void> YamuxStream::waitForWindow() {
  auto s = session.lock();
  if (!s || s->opts.writeStallTimeout.count() <= 0) {
    co_await writable.Wait();
    co_return;
  }
  // Shared with the timer's callback, which may not rely on this coroutine's locals.
  auto stalled = std::make_shared<bool>(false);
  {
    Signal* w = &writable;
    // The callback raises the flag and fires the same signal that a window update does, so one
    // wait covers both outcomes.
    Watchdog dog(s->ex, s->opts.writeStallTimeout, [stalled, w] {
      *stalled = true;
      w->Notify();
    });
    co_await writable.Wait();
  }
  // A grant that arrives together with the time-out wins, and a stream already reset is left for
  // the caller's loop to report.
  if (*stalled && sendWindow == 0 && !reset) {
    // Resetting first tells the peer and removes the stream from the session before the error
    // reaches the writer.
    Reset();
    Throw(base::Error::New(base::Sprintf("yamux: peer granted no window for %lld ms",
                                         static_cast<long long>(s->opts.writeStallTimeout.count())),
                           base::Kind::DeadlineExceeded));
  }
}

// Moves whole received buffers out instead of copying them. The first one is handed over even if
// it exceeds `max`, so a call always makes progress: with two 64 KiB chunks, a `max` of 100 KiB or
// of 32 KiB returns one chunk. An empty result is the end of the stream.
Task<std::deque<Bytes>> YamuxStream::ReadChunks(size_t max) {
  std::deque<Bytes> out;
  for (;;) {
    if (reset && buffered == 0) ThrowClosed("stream reset");
    if (buffered > 0) break;
    if (finReceived || discarding) co_return out;
    co_await readable.Wait();
  }
  // An earlier ReadSome() may have stopped inside the first chunk. Its used part is cut off, or
  // those bytes would be handed out again and `buffered` would be reduced by too much.
  if (chunkPos > 0) {
    Bytes& front = chunks.front();
    front.erase(front.begin(), front.begin() + static_cast<ptrdiff_t>(chunkPos));
    chunkPos = 0;
  }
  size_t n = 0;
  while (!chunks.empty() && (out.empty() || n + chunks.front().size() <= max)) {
    n += chunks.front().size();
    out.push_back(std::move(chunks.front()));
    chunks.pop_front();
  }
  buffered -= n;
  consumed(n);
  co_return out;
}

// Follows the same rules as Write(), but owns its buffers: one that fits in a frame is moved into
// the queue without a copy. Empty buffers are dropped, as they would produce frames without
// payload.
Task<void> YamuxStream::WriteChunks(std::deque<Bytes> pending) {
  auto s = session.lock();
  while (!pending.empty()) {
    if (reset) ThrowClosed("stream reset");
    if (!s || s->closed) ThrowClosed("connection closed");
    if (finSent) ThrowClosed("stream closed for writing");
    Bytes& next = pending.front();
    if (next.empty()) {
      pending.pop_front();
      continue;
    }
    if (sendWindow == 0) {
      co_await waitForWindow();
      continue;
    }
    size_t limit = std::min<size_t>(sendWindow, s->opts.maxFramePayload);
    if (s->queuedBytes >= kMaxQueuedBytes || !s->roomInQueue(std::min(limit, next.size()))) {
      co_await s->queueDrained.Wait();
      continue;
    }
    Bytes payload;
    if (next.size() <= limit) {
      payload = std::move(next);
      pending.pop_front();
    } else {
      // a window smaller than the buffer: send what fits, keep the rest
      payload.assign(next.begin(), next.begin() + static_cast<ptrdiff_t>(limit));
      next.erase(next.begin(), next.begin() + static_cast<ptrdiff_t>(limit));
    }
    // Taken before the payload is moved into send(), as its size cannot be relied on afterwards.
    uint32_t n = static_cast<uint32_t>(payload.size());
    s->send({YamuxType::Data, 0, id, n}, std::move(payload));
    sendWindow -= n;
  }
}

// The FIN rides on a WindowUpdate of length 0, which grants nothing, and queues behind data
// already written. The stream stays registered for reading until the peer's FIN arrives; if that
// came first, it is removed here.
Task<void> YamuxStream::CloseWrite() {
  auto s = session.lock();
  if (reset) ThrowClosed("stream reset");
  if (!s || s->closed) ThrowClosed("connection closed");
  if (finSent) co_return;
  finSent = true;
  s->send({YamuxType::WindowUpdate, kYamuxFin, id, 0});
  if (finReceived) s->removeStream(id);
}

// Unlike CloseWrite(), this does nothing on a dead stream instead of throwing. Without the peer's
// FIN the stream stays in the map, so that handleFrame() still recognises late data, drops it and
// returns its window.
void YamuxStream::Close() {
  auto s = session.lock();
  if (reset || !s || s->closed) return;
  discarding = true;
  chunks.clear();
  chunkPos = 0;
  buffered = 0;
  readable.Notify();
  if (!finSent) {
    finSent = true;
    s->send({YamuxType::WindowUpdate, kYamuxFin, id, 0});
  }
  if (finReceived) s->removeStream(id);
}

// Drops unread data and aborts both directions. A second call does nothing, so one RST at most is
// sent from here.
void YamuxStream::Reset() {
  auto s = session.lock();
  if (reset) return;
  onReset();
  if (!s || s->closed) return;
  s->send({YamuxType::WindowUpdate, kYamuxRst, id, 0});
  s->removeStream(id);
}

// ---- session ----

// Hands out the connection's bytes as views: borrowed from the layer below when
// it lends them (no copy), else read through a buffer of our own.
struct YamuxSession::FrameReader {
  explicit FrameReader(ByteStream* s) : s(s), lend(s->CanLendViews()) {
    if (!lend) buf.resize(256 * 1024);
  }
  ByteStream* s;
  bool lend;
  ByteView cur;  // bytes at hand, valid until the next take()
  Bytes buf;

  // Up to `max` bytes (at least one), or an empty view at the end of the stream.
  Task<ByteView> take(size_t max) {
    // Refills only when the bytes at hand are used up, because a refill invalidates them. What one
    // call leaves over serves the next: with 100 bytes at hand, take(12) leaves 88.
    if (cur.empty()) {
      if (lend) {
        cur = co_await s->ReadView();
      } else {
        size_t n = co_await s->ReadSome(buf);
        cur = ByteView(buf.data(), n);
      }
      if (cur.empty()) co_return cur;
    }
    size_t n = std::min(max, cur.size());
    ByteView out = cur.first(n);
    cur = cur.subspan(n);
    co_return out;
  }
};

YamuxSession::YamuxSession(std::unique_ptr<ByteStream> c, YamuxOptions o, const Executor& e)
    : conn(std::move(c)),
      opts(o),
      ex(e),
      nextId(o.client ? 1 : 2),
      queueReady(e),
      queueDrained(e),
      ackArrived(e),
      pingReply(e) {}

// Covers a session destroyed without going through fail(), which otherwise returns this memory.
YamuxSession::~YamuxSession() {
  if (queueReserved > 0) opts.memory.Release(queueReserved);
}

// The session must already be owned by a shared_ptr. The loops run on a plain `this`; the
// completion handlers' `self` keeps the session alive until each loop ends, so dropping the
// outside pointers does not stop it, closing it does.
void YamuxSession::Start(StreamFn onStreamFn, CloseFn onCloseFn) {
  onStream = std::move(onStreamFn);
  onClose = std::move(onCloseFn);
  auto self = shared_from_this();
  asio::co_spawn(ex, readLoop(), [self](std::exception_ptr e) {
    if (e) self->fail(ErrorFrom(e));
  });
  asio::co_spawn(ex, writeLoop(), [self](std::exception_ptr e) {
    if (e) self->fail(ErrorFrom(e));
  });
  if (opts.keepAlive.count() > 0) {
    asio::co_spawn(ex, keepAliveLoop(), [self](std::exception_ptr e) {
      if (e && !self->closed) self->fail(ErrorFrom(e));
    });
  }
}

// Queues without waiting, so it can be called from ordinary functions. It may end the session when
// the frame count is exceeded, so callers that go on have to look at `closed` again.
void YamuxSession::send(const YamuxHeader& h, Bytes payload) {
  if (closed) return;
  OutFrame f;
  EncodeYamuxHeader(h, f.header);
  // Counted before the move below empties the payload.
  queuedBytes += kYamuxHeaderLen + payload.size();
  f.payload = std::move(payload);
  queue.push_back(std::move(f));
  if (queue.size() > kMaxQueuedFrames) {
    fail(base::Error::New("yamux: peer is not reading", base::Kind::Protocol));
    return;
  }
  queueReady.Notify();
}

// Gathers about 1 MiB of frames into one vectored write. The size is tested before a frame is
// added, so the last one may pass the mark. `parts` only points into `batch`, which therefore has
// to stay untouched until WriteV() finishes.
Task<void> YamuxSession::writeLoop() {
  std::deque<OutFrame> batch;
  std::vector<ByteView> parts;
  while (!closed) {
    if (queue.empty()) {
      co_await queueReady.Wait();
      continue;
    }
    batch.clear();
    parts.clear();
    size_t bytes = 0;
    while (!queue.empty() && bytes < 1024 * 1024) {
      bytes += kYamuxHeaderLen + queue.front().payload.size();
      batch.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    for (auto& f : batch) {
      parts.emplace_back(f.header, kYamuxHeaderLen);
      if (!f.payload.empty()) parts.emplace_back(f.payload);
    }
    co_await conn->WriteV(parts);
    queuedBytes -= bytes;
    releaseQueueMemory();
    queueDrained.Notify();
  }
}

// Each round waits keepAlive, pings, then waits the whole pingTimeout even if the reply is early:
// 30 s + 20 s = 50 s per round by default.
Task<void> YamuxSession::keepAliveLoop() {
  keepAliveTimer = std::make_unique<asio::steady_timer>(ex);
  auto& timer = *keepAliveTimer;
  boost::system::error_code ec;
  while (!closed) {
    timer.expires_after(opts.keepAlive);
    // Errors land in `ec`, so the cancel in fail() ends the wait without throwing and the `closed`
    // test leaves the loop.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closed) break;
    uint32_t seq = ++pingSeq;
    pingsOut[seq] = base::Clock::now();
    send({YamuxType::Ping, kYamuxSyn, 0, seq});
    timer.expires_after(opts.pingTimeout);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closed) break;
    // handleFrame() erases the entry when the reply comes, so one still present means no answer.
    if (pingsOut.count(seq)) {
      fail(base::Error::New("yamux: keep-alive ping timed out", base::Kind::Closed));
      break;
    }
  }
}

// The entry in pingsOut marks the ping as unanswered. pingReply is shared by all pings, so each
// caller checks its own number after waking. There is no time-out here: the wait ends with the
// reply or the session.
Task<std::chrono::nanoseconds> YamuxSession::Ping() {
  if (closed) ThrowClosed("connection closed");
  uint32_t seq = ++pingSeq;
  auto start = base::Clock::now();
  pingsOut[seq] = start;
  send({YamuxType::Ping, kYamuxSyn, 0, seq});
  while (pingsOut.count(seq)) {
    if (closed) ThrowClosed("connection closed");
    co_await pingReply.Wait();
  }
  co_return std::chrono::duration_cast<std::chrono::nanoseconds>(base::Clock::now() - start);
}

// Returns without waiting for the peer's ACK, so the stream can be written at once within the
// initial window. The wait happens earlier, when too many opened streams are still unacknowledged.
Task<std::shared_ptr<MuxedStream>> YamuxSession::OpenStream() {
  for (;;) {
    if (closed) ThrowClosed("connection closed");
    if (goAwaySent || goAwayReceived) ThrowClosed("connection is going away");
    if (outboundCount >= opts.maxOutboundStreams)
      Throw(base::Error::New("yamux: too many open streams", base::Kind::Busy));
    if (unacked < opts.maxUnackedOutbound) break;
    co_await ackArrived.Wait();
  }
  // Keeps the += 2 below from wrapping round to ids already used.
  if (nextId > UINT32_MAX - 2) ThrowClosed("yamux: stream ids exhausted");
  // Asked before the id and the counters change, so a refusal leaves nothing to undo.
  auto res = admit(Dir::Out);
  if (!res) Throw(res.error());
  uint32_t id = nextId;
  nextId += 2;
  auto st = std::make_shared<YamuxStream>(shared_from_this(), id);
  st->res = std::move(*res);
  streams[id] = st;
  outboundCount++;
  unacked++;
  send({YamuxType::WindowUpdate, kYamuxSyn, id, 0});
  co_return st;
}

void YamuxSession::GoAway(uint32_t code) {
  if (closed || goAwaySent) return;
  goAwaySent = true;
  send({YamuxType::GoAway, 0, 0, code});
}

// Unknown ids are ignored, so the counters drop once per stream however many paths lead here. An
// outbound stream that ends before its ACK also gives back its unacknowledged slot, or
// OpenStream() could wait for good. Holders of the stream can still read what it buffered.
void YamuxSession::removeStream(uint32_t id) {
  auto it = streams.find(id);
  if (it == streams.end()) return;
  auto& st = it->second;
  st->res.Release();
  if (st->inbound) {
    inboundCount--;
  } else {
    outboundCount--;
    if (!st->acked) {
      unacked--;
      ackArrived.Notify();
    }
  }
  streams.erase(it);
}

base::Result<StreamReservation> YamuxSession::admit(Dir dir) {
  if (!opts.admitStream) return StreamReservation();
  auto res = opts.admitStream(dir);
  if (!res) return res;
  if (auto m = res->ReserveMemory(kYamuxInitialWindow); !m) return base::Fail(m.error());
  return res;
}

// Wrong parity or a reused id ends the session; lack of room only resets this stream and returns
// null. On the client, id 2 gives false != true and is the peer's, while id 3 gives true != true
// and is refused.
std::shared_ptr<YamuxStream> YamuxSession::acceptStream(uint32_t id) {
  bool theirs = (id % 2 == 1) != opts.client;
  if (!theirs) Throw(base::Error::New(base::Sprintf("yamux: peer opened stream %u of our parity", id),
                                      base::Kind::Protocol));
  if (streams.count(id)) ThrowProtocol(base::Sprintf("yamux: stream %u opened twice", id));
  if (goAwaySent || inboundCount >= opts.maxInboundStreams) {
    send({YamuxType::WindowUpdate, kYamuxRst, id, 0});
    return nullptr;
  }
  auto res = admit(Dir::In);
  if (!res) {
    send({YamuxType::WindowUpdate, kYamuxRst, id, 0});
    return nullptr;
  }
  auto st = std::make_shared<YamuxStream>(shared_from_this(), id);
  st->res = std::move(*res);
  st->inbound = true;
  // `unacked` counts our own opens only, so an ACK flag on an inbound stream must not lower it.
  st->acked = true;
  streams[id] = st;
  inboundCount++;
  send({YamuxType::WindowUpdate, kYamuxAck, id, 0});
  return st;
}

// Collects a header that may arrive in pieces, then lets handleFrame() consume its payload before
// the next header is read. The end of the connection is an ordinary close between frames and a
// protocol error inside one.
Task<void> YamuxSession::readLoop() {
  FrameReader in(conn.get());
  uint8_t header[kYamuxHeaderLen];
  while (!closed) {
    size_t have = 0;
    while (have < kYamuxHeaderLen) {
      ByteView v = co_await in.take(kYamuxHeaderLen - have);
      if (v.empty()) {
        if (have == 0) Throw(base::Error::New("connection closed by peer", base::Kind::Closed));
        ThrowProtocol("yamux: connection ended inside a frame header");
      }
      std::memcpy(header + have, v.data(), v.size());
      have += v.size();
    }
    auto h = DecodeYamuxHeader(ByteView(header, kYamuxHeaderLen));
    if (!h) Throw(h.error());
    co_await handleFrame(*h, in);
  }
}

// Works in a fixed order: open or look up the stream, count the ACK, take the body, then apply RST
// or FIN. A Data body is read even when its stream was refused or is unknown, otherwise its bytes
// would be parsed as the next header.
Task<void> YamuxSession::handleFrame(const YamuxHeader& h, FrameReader& in) {
  if (h.type == YamuxType::Ping) {
    if (h.flags & kYamuxSyn) {
      send({YamuxType::Ping, kYamuxAck, 0, h.length});
    } else if (h.flags & kYamuxAck) {
      auto it = pingsOut.find(h.length);
      if (it != pingsOut.end()) {
        rtt = base::Clock::now() - it->second;
        pingsOut.erase(it);
        pingReply.Notify();
      }
    }
    co_return;
  }
  if (h.type == YamuxType::GoAway) {
    goAwayReceived = true;
    if (h.length != 0) base::Logf("libp2p: yamux go-away from peer with code %u", h.length);
    co_return;
  }

  std::shared_ptr<YamuxStream> st;
  bool refused = false;
  if (h.flags & kYamuxSyn) {
    st = acceptStream(h.streamId);
    refused = !st;
  } else {
    auto it = streams.find(h.streamId);
    if (it != streams.end()) st = it->second;
  }
  if (st && (h.flags & kYamuxAck) && !st->acked) {
    st->acked = true;
    unacked--;
    ackArrived.Notify();
  }

  if (h.type == YamuxType::WindowUpdate) {
    if (st) {
      // Summed in 64 bits so that going past the 32-bit range is seen instead of wrapping.
      uint64_t w = uint64_t{st->sendWindow} + h.length;
      if (w > UINT32_MAX) ThrowProtocol("yamux: send window overflow");
      st->sendWindow = static_cast<uint32_t>(w);
      if (h.length) st->writable.Notify();
    }
  } else {  // Data
    if (st && !st->discarding && !st->reset && h.length > st->recvWindow)
      ThrowProtocol(base::Sprintf("yamux: %u bytes on stream %u exceed its window of %u", h.length,
                                  h.streamId, st->recvWindow));
    // unknown or closed streams still have their bytes on the wire
    if (!st && h.length > opts.maxWindow) ThrowProtocol("yamux: oversized frame for unknown stream");
    bool keep = st && !st->discarding && !st->reset && !st->finReceived;
    // Cannot wrap: whenever `keep` holds, the window check above has covered this frame.
    if (keep) st->recvWindow -= h.length;
    uint32_t left = h.length;
    // Hands the payload on in pieces as they arrive, so a frame may be larger than the read
    // buffer.
    while (left > 0) {
      ByteView v = co_await in.take(left);
      if (v.empty()) ThrowProtocol("yamux: connection ended inside a frame");
      if (keep) st->onData(v);
      left -= static_cast<uint32_t>(v.size());
    }
    // bytes dropped for a locally closed stream are granted back, or the peer stalls
    if (st && st->discarding && h.length > 0 && !(h.flags & (kYamuxFin | kYamuxRst)))
      send({YamuxType::WindowUpdate, 0, h.streamId, h.length});
  }
  if (refused || !st) co_return;
  if (h.flags & kYamuxRst) {
    // What the peer sent before its reset is still read first: a refused lazy
    // protocol proposal answers "na" and then resets, and that answer must
    // not be lost to the reset.
    st->onReset(/*keepReceived=*/true);
    removeStream(h.streamId);
  } else if (h.flags & kYamuxFin) {
    // The stream is removed once both FINs are through; until then our side may go on writing.
    st->onRemoteFin();
    if (st->finSent) removeStream(h.streamId);
  }
  // Comes last, so the callback gets a stream that already holds any data or FIN sent along with
  // the SYN.
  if ((h.flags & kYamuxSyn) && !st->reset && onStream) onStream(st);
}

namespace {
constexpr int64_t kQueueReserveStep = 1024 * 1024;
}

// The first step of the queue needs no reservation: with nothing queued
// nothing would drain to make room, and a queue kept that short still keeps the
// socket busy. Beyond it the queue reserves a step at a time.
bool YamuxSession::roomInQueue(size_t n) {
  if (!opts.memory) return true;
  const auto need = static_cast<int64_t>(queuedBytes + kYamuxHeaderLen + n) - kQueueReserveStep;
  if (need <= queueReserved) return true;
  // With 1 MiB queued and nothing reserved, a 64 KiB frame needs 65548 bytes, so a whole step of 1
  // MiB is reserved and the following frames fit without asking again.
  const int64_t more = std::max<int64_t>(need - queueReserved, kQueueReserveStep);
  if (!opts.memory.Reserve(more)) return false;
  queueReserved += more;
  return true;
}

// Gives back what the queue no longer holds, keeping whole steps for what it does.
void YamuxSession::releaseQueueMemory() {
  const int64_t over = std::max<int64_t>(static_cast<int64_t>(queuedBytes) - kQueueReserveStep, 0);
  // Rounds up to whole steps: 2.5 MiB queued is 1.5 MiB over the free step, so 2 MiB stay
  // reserved.
  const auto keep = (over + kQueueReserveStep - 1) / kQueueReserveStep * kQueueReserveStep;
  if (queueReserved <= keep) return;
  opts.memory.Release(queueReserved - keep);
  queueReserved = keep;
}

// The first reason wins. `closed` is set before anything else, so calls that come back here or
// into send() return at once.
void YamuxSession::fail(base::Error reason) {
  if (closed) return;
  closed = true;
  closeReason = reason;
  if (keepAliveTimer) keepAliveTimer->cancel();
  conn->Close();
  // The map is emptied before the streams are reset, so nothing reached from here can change it
  // during the loop.
  auto all = std::move(streams);
  streams.clear();
  for (auto& [id, st] : all) {
    st->onReset();
    st->res.Release();
  }
  queue.clear();
  // With the count at zero, the release below returns the whole reservation.
  queuedBytes = 0;
  releaseQueueMemory();
  queueReady.Notify();
  queueDrained.Notify();
  ackArrived.Notify();
  pingReply.Notify();
  if (onClose) {
    // Moved out and cleared before the call, so it runs once at most. Dropping both callbacks also
    // frees what they capture, which breaks any reference cycle through them.
    auto fn = std::move(onClose);
    onClose = nullptr;
    fn(reason);
  }
  onStream = nullptr;
}

void YamuxSession::Close(const base::Error& reason) { fail(reason); }

}  // namespace velkaris::libp2p
