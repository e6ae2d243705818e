#include "wire/protocol.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <vector>

#include <zstd.h>

#include "base/buffers.h"
#include "base/log.h"
#include "base/task.h"
#include "block/block.h"

namespace velkaris::wire {

using base::Context;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

base::Error RemoteError(std::string_view msg) {
  return base::Error::New("remote error: " + std::string(msg), base::Kind::Remote);
}

// ---- framing -------------------------------------------------------------

namespace {

constexpr size_t kFirstBuffer = 64 * 1024;
constexpr size_t kMaxPiece = 4 * 1024 * 1024;
// Transfers above this many bytes are read ahead of the callback.
constexpr int64_t kReadAheadAbove = 2 << 20;

base::Error eof(size_t got) {
  return base::Error::New(got == 0 ? "EOF" : "unexpected EOF", base::Kind::Closed);
}

// Reads exactly buf.size() bytes.
Status readFull(const Context& ctx, ByteStream& s, std::span<uint8_t> buf,
                std::optional<base::Duration> idle) {
  size_t got = 0;
  while (got < buf.size()) {
    if (idle) s.SetReadDeadline(base::Clock::now() + *idle);
    auto n = s.ReadSome(ctx, buf.subspan(got));
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(eof(got));
    got += *n;
  }
  return Ok();
}

// Reads `n` bytes without trusting the peer's length: until half of them have
// arrived they go into pieces no larger than what came so far (64 KiB to 4 MiB);
// then the whole buffer is allocated, the pieces are moved in and the rest is read
// in place. Memory stays within a few times what the peer actually sent, and at
// most half the bytes are copied once. Up to `expected` bytes (what this side
// asked for) are allocated at once.
Result<std::string> readBody(const Context& ctx, ByteStream& s, uint32_t n,
                             std::optional<base::Duration> idle, uint32_t expected = 0) {
  std::vector<std::string> pieces;
  std::string out;
  bool whole = false;
  if (n <= expected) {
    out = base::TakeBuffer(n);
    whole = true;
  }
  size_t fill = 0, got = 0;  // fill: bytes in the last piece
  while (got < n) {
    std::string* target;
    size_t at;
    if (!whole && (n <= kFirstBuffer || 2 * got >= n)) {
      out.resize_and_overwrite(n, [&](char* p, size_t) {
        for (size_t i = 0; i < pieces.size(); i++)
          p = std::copy_n(pieces[i].data(), i + 1 < pieces.size() ? pieces[i].size() : fill, p);
        return size_t{n};
      });
      pieces.clear();
      whole = true;
    }
    if (whole) {
      target = &out;
      at = got;
    } else {
      if (pieces.empty() || fill == pieces.back().size()) {
        size_t want = std::min<size_t>(n - got, std::clamp(got, kFirstBuffer, kMaxPiece));
        pieces.emplace_back().resize_and_overwrite(want, [want](char*, size_t) { return want; });
        fill = 0;
      }
      target = &pieces.back();
      at = fill;
    }
    if (idle) s.SetReadDeadline(base::Clock::now() + *idle);
    auto r = s.ReadSome(ctx, std::span<uint8_t>(reinterpret_cast<uint8_t*>(target->data()) + at,
                                                target->size() - at));
    if (!r) return Fail(r.error());
    if (*r == 0) return Fail(eof(got));
    fill += *r;
    got += *r;
  }
  return out;
}

Result<uint32_t> readLength(const Context& ctx, ByteStream& s, std::optional<base::Duration> idle) {
  uint8_t b[4];
  if (auto st = readFull(ctx, s, b, idle); !st) return Fail(st.error());
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

constexpr size_t kJoinFrameBelow = 64 * 1024;

// The length of all parts, then each part: one frame whose body need not be
// joined first.
Status writeWithLength(const Context& ctx, ByteStream& s, std::initializer_list<std::string_view> body) {
  size_t total = 0;
  for (auto part : body) total += part.size();
  uint32_t n = static_cast<uint32_t>(total);
  const uint8_t b[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                        static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  // A small frame goes out in one write: each write is a hand-over to the
  // network thread and back, and a small file's whole exchange is a few frames.
  if (total <= kJoinFrameBelow) {
    std::vector<uint8_t> joined;
    joined.reserve(sizeof b + total);
    joined.insert(joined.end(), b, b + sizeof b);
    for (auto part : body) joined.insert(joined.end(), part.begin(), part.end());
    return s.WriteAll(ctx, joined);
  }
  if (auto st = s.WriteAll(ctx, b); !st) return st;
  for (auto part : body) {
    if (part.empty()) continue;
    if (auto st = s.WriteAll(ctx, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(part.data()), part.size()));
        !st)
      return st;
  }
  return Ok();
}

}  // namespace

Result<std::string> ReadFrame(const Context& ctx, ByteStream& s, uint32_t maxSize,
                              std::optional<base::Duration> idle) {
  auto n = readLength(ctx, s, idle);
  if (!n) return Fail(n.error());
  if (*n > maxSize) return Fail(base::Sprintf("message too large: %u bytes", *n), base::Kind::Protocol);
  return readBody(ctx, s, *n, idle);
}

Status WriteFrame(const Context& ctx, ByteStream& s, std::string_view body) {
  return writeWithLength(ctx, s, {body});
}

Status WriteFrame(const Context& ctx, ByteStream& s, std::initializer_list<std::string_view> body) {
  return writeWithLength(ctx, s, body);
}

namespace {
Result<std::string> readChunk(const Context& ctx, ByteStream& s, std::optional<base::Duration> idle,
                              uint32_t expected) {
  auto n = readLength(ctx, s, idle);
  if (!n) return Fail(n.error());
  if (*n > kMaxChunkSize) return Fail(base::Sprintf("chunk too large: %u bytes", *n), base::Kind::Protocol);
  if (*n == 0) return Fail("remote sent empty chunk (possible error)", base::Kind::Protocol);
  return readBody(ctx, s, *n, idle, expected);
}
}  // namespace

namespace {
// A chunk of at most maxSize bytes; the length is checked before any of it is read.
Result<std::string> readCapped(const Context& ctx, ByteStream& s, uint32_t maxSize,
                               std::optional<base::Duration> idle) {
  auto n = readLength(ctx, s, idle);
  if (!n) return Fail(n.error());
  if (*n > maxSize) return Fail(base::Sprintf("chunk too large: %u bytes", *n), base::Kind::Protocol);
  if (*n == 0) return Fail("remote sent empty chunk (possible error)", base::Kind::Protocol);
  return readBody(ctx, s, *n, idle);
}
}  // namespace

void AppendFileAnswer(std::string& out, std::string_view data) {
  const auto n = static_cast<uint32_t>(data.size());
  const char b[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
  out.append(b, 4);
  out.append(data);
}

Result<std::string> ReadChunk(const Context& ctx, ByteStream& s, std::optional<base::Duration> idle) {
  return readChunk(ctx, s, idle, 0);
}

Status WriteChunk(const Context& ctx, ByteStream& s, std::string_view data) {
  return writeWithLength(ctx, s, {data});
}

// ---- compressed answers --------------------------------------------------

namespace {
// Fast, and an index list is so repetitive that higher levels gain little.
constexpr int kZstdLevel = 1;
}  // namespace

std::string CompressPart(std::string_view part) {
  std::string out;
  out.resize_and_overwrite(ZSTD_compressBound(part.size()), [&](char* p, size_t n) {
    const size_t got = ZSTD_compress(p, n, part.data(), part.size(), kZstdLevel);
    return ZSTD_isError(got) ? size_t{0} : got;  // only a bug of ours can fail here
  });
  return out;
}

Result<std::string> Decompress(std::string_view body, uint32_t maxSize) {
  struct frame {
    std::string_view z;
    size_t size;
  };
  std::vector<frame> frames;
  uint64_t total = 0;
  for (size_t at = 0; at < body.size();) {
    const size_t len = ZSTD_findFrameCompressedSize(body.data() + at, body.size() - at);
    if (ZSTD_isError(len)) return Fail(std::string("corrupt compressed answer: ") + ZSTD_getErrorName(len), base::Kind::Protocol);
    const unsigned long long size = ZSTD_getFrameContentSize(body.data() + at, len);
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR)
      return Fail("compressed answer without its size", base::Kind::Protocol);
    total += size;
    if (total > maxSize) return Fail(base::Sprintf("message too large: %llu bytes", static_cast<unsigned long long>(total)), base::Kind::Protocol);
    frames.push_back({body.substr(at, len), static_cast<size_t>(size)});
    at += len;
  }
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) return Fail("out of memory");
  std::string out;
  size_t err = 0;
  out.resize_and_overwrite(static_cast<size_t>(total), [&](char* p, size_t) {
    size_t off = 0;
    for (const auto& f : frames) {
      const size_t got = ZSTD_decompressDCtx(dctx.get(), p + off, f.size, f.z.data(), f.z.size());
      if (ZSTD_isError(got) || got != f.size) {
        err = ZSTD_isError(got) ? got : size_t(-1);
        return size_t{0};
      }
      off += got;
    }
    return off;
  });
  if (err != 0)
    return Fail(std::string("corrupt compressed answer: ") +
                    (err == size_t(-1) ? "size differs from the frame's" : ZSTD_getErrorName(err)),
                base::Kind::Protocol);
  return out;
}

// ---- stream limiter ------------------------------------------------------

StreamLimiter::Slot& StreamLimiter::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    if (owner) owner->release(peer);
    owner = o.owner;
    peer = std::move(o.peer);
    o.owner = nullptr;
  }
  return *this;
}

StreamLimiter::Slot::~Slot() {
  if (owner) owner->release(peer);
}

StreamLimiter::Slot StreamLimiter::TryAcquire(const std::string& peer) {
  std::lock_guard lock(mu);
  int& n = open[peer];
  if (n >= limit) {
    if (n == 0) open.erase(peer);
    return Slot();
  }
  n++;
  return Slot(this, peer);
}

int StreamLimiter::Open(const std::string& peer) const {
  std::lock_guard lock(mu);
  auto it = open.find(peer);
  return it == open.end() ? 0 : it->second;
}

void StreamLimiter::release(const std::string& peer) {
  std::lock_guard lock(mu);
  auto it = open.find(peer);
  if (it != open.end() && --it->second <= 0) open.erase(it);
}

// ---- protocol object -----------------------------------------------------

struct Protocol::Gate {
  std::mutex m;
  std::condition_variable cv;
  Protocol* p = nullptr;
  int active = 0;
};

namespace {

const std::string_view kAllProtocols[] = {kHelloProtocol, kIndexProtocol, kBlockProtocol, kNotifyProtocol,
                                          kFileTransferProtocol, kIndexZstdProtocol, kDeltaProtocol,
                                          kFilesProtocol};

// Removes the cancellation watcher, then closes the stream, on every way out.
struct StreamGuard {
  ByteStream& s;
  Context::CallbackHandle watch;
  ~StreamGuard() {
    watch.reset();  // waits for a reset running on another thread
    (void)s.Close();
  }
};

}  // namespace

Protocol::Protocol(StreamHost& h, Options o)
    : host(h), opts(o), limiter(o.streamsPerPeer), life(Context::WithCancel(Context::Background())),
      gate(std::make_shared<Gate>()) {
  gate->p = this;
}

Protocol::~Protocol() {
  for (auto id : kAllProtocols) host.SetStreamHandler(id, nullptr);
  life.Cancel();
  std::unique_lock lock(gate->m);
  gate->p = nullptr;
  gate->cv.wait(lock, [&] { return gate->active == 0; });
}

Result<std::unique_ptr<Protocol>> NewProtocol(StreamHost& host, Protocol::Options opts) {
  std::unique_ptr<Protocol> p(new Protocol(host, opts));
  for (auto id : kAllProtocols) {
    if (id == kIndexZstdProtocol && !opts.compressIndex) continue;
    if (id == kDeltaProtocol && !opts.deltas) continue;
    if (id == kFilesProtocol && !opts.batchFiles) continue;
    std::weak_ptr<Protocol::Gate> weak = p->gate;
    std::string pid(id);
    host.SetStreamHandler(id, [weak, pid](std::unique_ptr<ByteStream> stream, const std::string& peer) {
      auto g = weak.lock();
      Protocol* self = nullptr;
      if (g) {
        std::lock_guard lock(g->m);
        self = g->p;
        if (self) g->active++;
      }
      if (!self) {
        stream->Reset();
        return;
      }
      self->Serve(pid, std::move(stream), peer);
      std::lock_guard lock(g->m);
      if (--g->active == 0) g->cv.notify_all();
    });
  }
  return p;
}

void Protocol::SetHelloHandler(HelloHandler h) {
  std::lock_guard lock(mu);
  cbs.hello = std::move(h);
}
void Protocol::SetIndexRequestHandler(IndexRequestHandler h) {
  std::lock_guard lock(mu);
  cbs.index = std::move(h);
}
void Protocol::SetBlockRequestHandler(BlockRequestHandler h) {
  std::lock_guard lock(mu);
  cbs.block = std::move(h);
}
void Protocol::SetFileTransferHandler(FileTransferHandler h) {
  std::lock_guard lock(mu);
  cbs.fileTransfer = std::move(h);
}
void Protocol::SetIndexNotifyHandler(IndexNotifyHandler h) {
  std::lock_guard lock(mu);
  cbs.notify = std::move(h);
}
void Protocol::SetDeltaRequestHandler(DeltaRequestHandler h) {
  std::lock_guard lock(mu);
  cbs.delta = std::move(h);
}
void Protocol::SetFilesRequestHandler(FilesRequestHandler h) {
  std::lock_guard lock(mu);
  cbs.files = std::move(h);
}
void Protocol::SetMemberCheck(MemberCheck m) {
  std::lock_guard lock(mu);
  cbs.member = std::move(m);
}

void Protocol::SetReceiveLimit(ByteLimit l) {
  std::lock_guard lock(mu);
  cbs.receiveLimit = std::move(l);
}

void Protocol::SetSendLimit(ByteLimit l) {
  std::lock_guard lock(mu);
  cbs.sendLimit = std::move(l);
}

Protocol::Handlers Protocol::handlers() const {
  std::lock_guard lock(mu);
  return cbs;
}

// ---- asking side ---------------------------------------------------------

namespace {
// A peer that does not speak the protocol refuses it at the open, or, when the
// host proposed it without waiting for the verdict, at the first read (the only
// read that fails with NotFound). Either way the caller gets the open's error,
// the host's open step ("open stream <id>") included, so none depends on which.
std::optional<base::Error> refusedAtFirstRead(const base::Error& e, std::string_view protocolId) {
  if (!e.Is(base::Kind::NotFound)) return std::nullopt;
  return e.Wrap("open stream " + std::string(protocolId));
}
}  // namespace

namespace {
// Received bytes paid for as they are read, a slice at a time. Paying for a
// whole block once it is in would stop reading, and so the sender's window, for
// as long as the block costs: at a low rate longer than the sender waits for
// window before it gives the transfer up.
class limitedReads final : public ByteStream {
 public:
  limitedReads(std::unique_ptr<ByteStream> s, Protocol::ByteLimit limit, std::string peer)
      : s(std::move(s)), limit(std::move(limit)), peer(std::move(peer)) {}
  Result<size_t> ReadSome(const Context& ctx, std::span<uint8_t> buf) override {
    constexpr size_t kSlice = 64 * 1024;
    auto n = s->ReadSome(ctx, buf.first(std::min(buf.size(), kSlice)));
    if (n && *n > 0) {
      if (auto t = limit.take(ctx, peer, static_cast<int64_t>(*n)); !t) return Fail(t.error());
    }
    return n;
  }
  Status WriteAll(const Context& ctx, std::span<const uint8_t> data) override { return s->WriteAll(ctx, data); }
  Status CloseWrite() override { return s->CloseWrite(); }
  Status Close() override { return s->Close(); }
  void Reset() override { s->Reset(); }
  void SetReadDeadline(std::optional<base::TimePoint> d) override { s->SetReadDeadline(d); }

 private:
  std::unique_ptr<ByteStream> s;
  Protocol::ByteLimit limit;
  std::string peer;
};
// Written bytes paid for a slice at a time, each before it goes: a block
// paid for whole would keep the asker waiting for its first byte for as long
// as the block costs, at a low rate longer than it waits for any.
class limitedWrites final : public ByteStream {
 public:
  limitedWrites(ByteStream& s, const Protocol::ByteLimit& limit, const std::string& peer)
      : s(s), limit(limit), peer(peer) {}
  Result<size_t> ReadSome(const Context& ctx, std::span<uint8_t> buf) override { return s.ReadSome(ctx, buf); }
  Status WriteAll(const Context& ctx, std::span<const uint8_t> data) override {
    constexpr size_t kSlice = 64 * 1024;
    for (size_t at = 0; at < data.size(); at += kSlice) {
      auto part = data.subspan(at, std::min(kSlice, data.size() - at));
      if (auto t = limit.take(ctx, peer, static_cast<int64_t>(part.size())); !t) return t;
      if (auto w = s.WriteAll(ctx, part); !w) return w;
    }
    return base::Ok();
  }
  Status CloseWrite() override { return s.CloseWrite(); }
  Status Close() override { return s.Close(); }
  void Reset() override { s.Reset(); }
  void SetReadDeadline(std::optional<base::TimePoint> d) override { s.SetReadDeadline(d); }

 private:
  ByteStream& s;
  const Protocol::ByteLimit& limit;
  const std::string& peer;
};
}  // namespace

// File bytes from a peer under the receive limit are read through it.
std::unique_ptr<ByteStream> Protocol::limitReads(std::unique_ptr<ByteStream> s, const std::string& peer) {
  ByteLimit l = handlers().receiveLimit;
  if (!l.applies || !l.take || !l.applies(peer)) return s;
  return std::make_unique<limitedReads>(std::move(s), std::move(l), peer);
}

// The time-out covers only the opening (a dial included) and ends with it.
Result<std::unique_ptr<ByteStream>> Protocol::openStream(const Context& ctx, const std::string& peer,
                                                         std::string_view protocolId) {
  Context openCtx = Context::WithTimeout(ctx, opts.openTimeout);
  auto s = host.NewStream(openCtx, peer, protocolId);
  openCtx.Cancel();
  return s;
}

// Steps: open; watch the caller's context (reset on cancel); write the request;
// half-close; read one answer frame, each read allowed the idle time-out.
Result<std::string> Protocol::roundTrip(const Context& ctx, const std::string& peer,
                                        std::string_view protocolId, std::string_view type,
                                        std::string payload, uint32_t maxAnswer) {
  auto opened = openStream(ctx, peer, protocolId);
  if (!opened) return Fail(opened.error().Wrap("open stream"));
  if (protocolId == kBlockProtocol) *opened = limitReads(std::move(*opened), peer);
  ByteStream& s = **opened;
  StreamGuard guard{s, ctx.OnDone([&s] { s.Reset(); })};
  if (auto w = WriteFrame(ctx, s, EncodeMessage(type, payload)); !w) return Fail(w.error().Wrap("write request"));
  if (auto c = s.CloseWrite(); !c) return Fail(c.error().Wrap("close write"));
  auto frame = ReadFrame(ctx, s, maxAnswer, opts.idleReadTimeout);
  if (!frame) {
    if (ctx.Done()) return Fail(ctx.Err());
    if (auto refused = refusedAtFirstRead(frame.error(), protocolId)) return Fail(refused->Wrap("open stream"));
    return Fail(frame.error().Wrap("read response"));
  }
  return frame;
}

namespace {
template <class Record>
Result<Record> decodeAnswer(Result<std::string>&& frame) {
  if (!frame) return Fail(frame.error());
  Record r;
  if (auto s = DecodeEnvelope(std::move(*frame), r); !s) return Fail(s.error().Wrap("unmarshal response"));
  return r;
}
}  // namespace

Result<Hello> Protocol::SayHello(const Context& ctx, const std::string& peer, const Hello& h) {
  return decodeAnswer<Hello>(roundTrip(ctx, peer, kHelloProtocol, kTypeHello, Encode(h), kMaxHelloFrameSize));
}

// A peer that listed the compressed protocol is asked on it; one that refuses it
// after all (or never listed it) is asked on the plain one.
Result<IndexResponse> Protocol::RequestIndex(const Context& ctx, const std::string& peer,
                                             const IndexRequest& r) {
  if (opts.compressIndex && host.PeerSupports(peer, kIndexZstdProtocol)) {
    auto frame = roundTrip(ctx, peer, kIndexZstdProtocol, kTypeIndexRequest, Encode(r), kMaxFrameSize);
    if (frame) {
      auto text = Decompress(*frame, kMaxFrameSize);
      if (!text) return Fail(text.error().Wrap("read response"));
      return decodeAnswer<IndexResponse>(std::move(text));
    }
    if (!frame.error().Is(base::Kind::NotFound) || ctx.Done()) return Fail(frame.error());
  }
  return decodeAnswer<IndexResponse>(roundTrip(ctx, peer, kIndexProtocol, kTypeIndexRequest, Encode(r), kMaxFrameSize));
}

Result<BlockResponse> Protocol::RequestBlock(const Context& ctx, const std::string& peer,
                                             const BlockRequest& r) {
  auto resp = decodeAnswer<BlockResponse>(roundTrip(ctx, peer, kBlockProtocol, kTypeBlockRequest, Encode(r),
                                                                kMaxBlockAnswerSize));
  if (!resp) return resp;
  if (!resp->Error.empty()) return Fail(RemoteError(resp->Error));
  return resp;
}

Status Protocol::NotifyIndexUpdate(const Context& ctx, const std::string& peer, const IndexNotify& n) {
  auto opened = openStream(ctx, peer, kNotifyProtocol);
  if (!opened) return Fail(opened.error().Wrap("open notify stream"));
  ByteStream& s = **opened;
  StreamGuard guard{s, nullptr};
  // the caller's context bounds only the opening
  if (auto w = WriteFrame(Context::Background(), s, EncodeMessage(kTypeIndexNotify, Encode(n))); !w)
    return Fail(w.error().Wrap("write notify"));
  return Ok();
}

const std::string& ReceivedBlock::Hash() const {
  if (hash.empty()) hash = block::HashBlock(bytes);
  return hash;
}

namespace {
// Reads the chunks of a large transfer ahead of the callback on a worker of its
// own and hashes each on a thread of its own, so that taking blocks off the
// stream and hashing several of them overlap checking and storing the one
// before. Chunks still reach the callback in order, each after the callback has
// accepted the one before.
class chunkReader {
 public:
  chunkReader(const Context& ctx, ByteStream& s, const std::vector<FileTransferBlock>& blocks,
              std::optional<base::Duration> idle, bool ahead)
      : ctx(ctx), s(s), blocks(blocks), count(blocks.size()), idle(idle),
        st(ahead ? std::make_shared<state>() : nullptr) {
    if (st) {
      st->busy = 1;
      base::Go([this, keep = st] { produce(); });
    }
  }
  ~chunkReader() { stop(); }
  chunkReader(const chunkReader&) = delete;
  chunkReader& operator=(const chunkReader&) = delete;

  Result<ReceivedBlock> next() {
    if (!st) {
      auto c = readChunk(ctx, s, idle, expected(taken++));
      if (!c) return Fail(c.error());
      return ReceivedBlock(std::move(*c));
    }
    std::unique_lock lock(st->mu);
    const size_t want = st->taken;
    st->cv.wait(lock, [&] {
      auto it = st->slots.find(want);
      return it != st->slots.end() && it->second.done;
    });
    auto node = st->slots.extract(want);
    ++st->taken;
    st->cv.notify_all();
    if (!node.mapped().chunk) return Fail(node.mapped().chunk.error());
    return ReceivedBlock(std::move(*node.mapped().chunk), std::move(node.mapped().hash));
  }
  // Waits for the workers; one blocked on the stream needs the stream reset first.
  void stop() {
    if (!st) return;
    std::unique_lock lock(st->mu);
    st->stop = true;
    st->cv.notify_all();
    st->cv.wait(lock, [&] { return st->busy == 0; });
  }

 private:
  // Chunks read and not yet taken by the callback, hashed or being hashed.
  static constexpr size_t kAhead = 2;
  struct slot {
    Result<std::string> chunk;
    std::string hash;
    bool done = false;
  };
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    std::map<size_t, slot> slots;
    size_t taken = 0;
    int busy = 0;  // the reader and the hashes under way
    bool stop = false;
  };
  void produce() {
    for (size_t i = 0; i < count; i++) {
      {
        std::unique_lock lock(st->mu);
        st->cv.wait(lock, [&] { return st->stop || i < st->taken + kAhead; });
        if (st->stop) break;
      }
      auto c = readChunk(ctx, s, idle, expected(i));
      std::lock_guard lock(st->mu);
      if (!c) {
        st->slots.emplace(i, slot{std::move(c), "", true});
        st->cv.notify_all();
        break;
      }
      auto& sl = st->slots.emplace(i, slot{std::move(c), "", false}).first->second;
      ++st->busy;
      base::Go([keep = st, &sl] {
        std::string h = block::HashBlock(*sl.chunk);
        std::lock_guard l(keep->mu);
        sl.hash = std::move(h);
        sl.done = true;
        --keep->busy;
        keep->cv.notify_all();
      });
    }
    std::lock_guard lock(st->mu);
    --st->busy;
    st->cv.notify_all();
  }
  // The size asked for block i: a chunk of up to that many bytes is allocated at once.
  uint32_t expected(size_t i) const {
    return static_cast<uint32_t>(std::clamp<int64_t>(blocks[i].Size, 0, kMaxChunkSize));
  }
  const Context& ctx;
  ByteStream& s;
  const std::vector<FileTransferBlock>& blocks;
  const size_t count;
  size_t taken = 0;  // without the worker
  const std::optional<base::Duration> idle;
  std::shared_ptr<state> st;
};
}  // namespace

// Steps: open; watch the caller's context; write the request; half-close; read
// one chunk per requested block and hand it on; close after the last.
Status Protocol::RequestFileTransfer(const Context& ctx, const std::string& peer, const FileTransferRequest& r,
                                     const BlockCallback& onBlock) {
  auto opened = openStream(ctx, peer, kFileTransferProtocol);
  if (!opened) return Fail(opened.error().Wrap("open file transfer stream"));
  std::unique_ptr<ByteStream> stream = limitReads(std::move(*opened), peer);
  ByteStream& s = *stream;
  Context::CallbackHandle watch = ctx.OnDone([&s] { s.Reset(); });
  std::optional<chunkReader> reader;
  auto fail = [&](base::Error e) {
    watch.reset();
    s.Reset();
    reader.reset();
    (void)s.Close();
    return Fail(std::move(e));
  };
  if (auto w = WriteFrame(ctx, s, EncodeMessage(kTypeFileTransferRequest, Encode(r))); !w)
    return fail(w.error().Wrap("write file transfer request"));
  if (auto c = s.CloseWrite(); !c) return fail(c.error().Wrap("close write"));
  int64_t total = 0;
  for (const auto& b : r.Blocks) total += std::max<int64_t>(b.Size, 0);
  reader.emplace(ctx, s, r.Blocks, opts.idleReadTimeout, r.Blocks.size() > 1 && total > kReadAheadAbove);
  for (size_t i = 0; i < r.Blocks.size(); i++) {
    auto chunk = reader->next();
    if (!chunk) {
      if (ctx.Done()) return fail(ctx.Err());
      if (auto refused = i == 0 ? refusedAtFirstRead(chunk.error(), kFileTransferProtocol) : std::nullopt)
        return fail(refused->Wrap("open file transfer stream"));
      return fail(chunk.error().Wrap(base::Sprintf("block %zu transfer error", i)));
    }
    if (auto cb = onBlock(static_cast<int>(i), std::move(*chunk)); !cb) return fail(cb.error());
  }
  reader.reset();
  watch.reset();
  return s.Close();
}

bool Protocol::PeerTakesDeltas(const std::string& peer) const {
  return opts.deltas && host.PeerSupports(peer, kDeltaProtocol);
}

bool Protocol::PeerTakesBatches(const std::string& peer) const {
  return opts.batchFiles && host.PeerSupports(peer, kFilesProtocol);
}

Result<std::string> Protocol::RequestDelta(const Context& ctx, const std::string& peer, const DeltaRequest& r,
                                           std::string_view signatures) {
  if (r.Size < 1 || r.Window < 1 || r.Size > kMaxChunkSize) return Fail("invalid delta request");
  auto opened = openStream(ctx, peer, kDeltaProtocol);
  if (!opened) return Fail(opened.error().Wrap("open delta stream"));
  std::unique_ptr<ByteStream> stream = limitReads(std::move(*opened), peer);
  ByteStream& s = *stream;
  StreamGuard guard{s, ctx.OnDone([&s] { s.Reset(); })};
  auto failed = [&](const base::Error& e, const char* step) -> Result<std::string> {
    s.Reset();
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(e.Wrap(step));
  };
  if (auto w = WriteFrame(ctx, s, EncodeMessage(kTypeDeltaRequest, Encode(r))); !w) return failed(w.error(), "write delta request");
  if (auto w = WriteChunk(ctx, s, signatures); !w) return failed(w.error(), "write signatures");
  if (auto c = s.CloseWrite(); !c) return failed(c.error(), "close write");
  auto frame = ReadFrame(ctx, s, kMaxHelloFrameSize, opts.idleReadTimeout);
  if (!frame) {
    if (auto refused = refusedAtFirstRead(frame.error(), kDeltaProtocol)) return failed(*refused, "open delta stream");
    return failed(frame.error(), "read delta response");
  }
  DeltaResponse resp;
  if (auto d = DecodeEnvelope(*frame, resp); !d) return failed(d.error(), "unmarshal delta response");
  if (!resp.Error.empty()) return Fail(RemoteError(resp.Error));
  // A sender that merges its runs needs at most a copy and a literal header
  // per window beyond the block's own bytes.
  const int64_t cap = std::min<int64_t>(kMaxChunkSize, r.Size + 14 * (r.Size / r.Window + 2));
  auto ops = readCapped(ctx, s, static_cast<uint32_t>(cap), opts.idleReadTimeout);
  if (!ops) return failed(ops.error(), "read delta instructions");
  return ops;
}

namespace {
// Small reads served from one larger read: a files answer is mostly 4-byte
// lengths and short files.
class bufferedReads final : public ByteStream {
 public:
  explicit bufferedReads(ByteStream& s) : s(s) {}
  Result<size_t> ReadSome(const Context& ctx, std::span<uint8_t> buf) override {
    if (at == have) {
      if (buf.size() >= sizeof(data)) return s.ReadSome(ctx, buf);
      auto n = s.ReadSome(ctx, std::span<uint8_t>(data, sizeof(data)));
      if (!n || *n == 0) return n;
      at = 0;
      have = *n;
    }
    const size_t n = std::min(buf.size(), have - at);
    std::copy_n(data + at, n, buf.data());
    at += n;
    return n;
  }
  Status WriteAll(const Context& ctx, std::span<const uint8_t> d) override { return s.WriteAll(ctx, d); }
  Status CloseWrite() override { return s.CloseWrite(); }
  Status Close() override { return s.Close(); }
  void Reset() override { s.Reset(); }
  void SetReadDeadline(std::optional<base::TimePoint> d) override { s.SetReadDeadline(d); }

 private:
  ByteStream& s;
  uint8_t data[64 * 1024];
  size_t at = 0, have = 0;
};
}  // namespace

Status Protocol::RequestFiles(const Context& ctx, const std::string& peer, const FilesRequest& r,
                              const BlockCallback& onFile) {
  for (const auto& f : r.Files)
    if (f.Size < 1 || f.Size > kMaxBatchFileSize) return Fail("invalid files request");
  if (r.Files.empty() || r.Files.size() > kMaxBatchFiles) return Fail("invalid files request");
  auto opened = openStream(ctx, peer, kFilesProtocol);
  if (!opened) return Fail(opened.error().Wrap("open files stream"));
  std::unique_ptr<ByteStream> stream = limitReads(std::move(*opened), peer);
  ByteStream& raw = *stream;
  StreamGuard guard{raw, ctx.OnDone([&raw] { raw.Reset(); })};
  auto failed = [&](const base::Error& e, const char* step) -> Status {
    raw.Reset();
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(e.Wrap(step));
  };
  if (auto w = WriteFrame(ctx, raw, CompressPart(EncodeMessage(kTypeFilesRequest, Encode(r)))); !w)
    return failed(w.error(), "write files request");
  if (auto c = raw.CloseWrite(); !c) return failed(c.error(), "close write");
  auto in = std::make_unique<bufferedReads>(raw);
  for (size_t i = 0; i < r.Files.size(); i++) {
    auto n = readLength(ctx, *in, opts.idleReadTimeout);
    if (!n) {
      if (auto refused = i == 0 ? refusedAtFirstRead(n.error(), kFilesProtocol) : std::nullopt)
        return failed(*refused, "open files stream");
      return failed(n.error(), "read files answer");
    }
    if (*n == 0) continue;
    if (*n != static_cast<uint64_t>(r.Files[i].Size))
      return failed(base::Error::New(base::Sprintf("file %zu of %u bytes, asked for %lld", i, *n,
                                                   static_cast<long long>(r.Files[i].Size)),
                                     base::Kind::Protocol),
                    "read files answer");
    auto body = readBody(ctx, *in, *n, opts.idleReadTimeout, *n);
    if (!body) return failed(body.error(), "read files answer");
    if (auto cb = onFile(static_cast<int>(i), ReceivedBlock(std::move(*body))); !cb) {
      raw.Reset();
      return cb;
    }
  }
  return Ok();
}

// ---- serving side --------------------------------------------------------

namespace {
template <class Record>
bool readRequest(const Context& ctx, ByteStream& s, uint32_t maxSize, base::Duration timeout, Record& out) {
  s.SetReadDeadline(base::Clock::now() + timeout);
  auto frame = ReadFrame(ctx, s, maxSize);
  s.SetReadDeadline(std::nullopt);
  return frame && DecodeEnvelope(*frame, out);
}
}  // namespace

namespace {
Result<std::string> ReadFrameWithin(const Context& ctx, ByteStream& s, uint32_t maxSize, base::Duration timeout) {
  s.SetReadDeadline(base::Clock::now() + timeout);
  auto frame = ReadFrame(ctx, s, maxSize);
  s.SetReadDeadline(std::nullopt);
  return frame;
}
}  // namespace

// Steps: take a place among the peer's open streams; read the request within the
// time-out (the end of the request stream is not awaited); hand it to the
// callback; write the answer. Anything malformed gets a reset and no answer.
void Protocol::Serve(std::string_view protocolId, std::unique_ptr<ByteStream> stream, const std::string& peer) {
  ByteStream& s = *stream;
  auto slot = limiter.TryAcquire(peer);
  if (!slot) {
    s.Reset();
    (void)s.Close();
    return;
  }
  const Handlers h = handlers();
  // What a request may cost before the asker proved anything is what a hello needs.
  const uint32_t maxRequest = protocolId == kHelloProtocol || (h.member && !h.member(peer))
                                  ? std::min(opts.maxStrangerRequestFrame, opts.maxRequestFrame)
                                  : opts.maxRequestFrame;
  auto refuse = [&] {
    s.Reset();
    (void)s.Close();
  };
  auto send = [&](std::initializer_list<std::string_view> message, const char* what) {
    if (auto w = WriteFrame(life, s, message); !w) {
      if (what) base::Logf("protocol: error writing %s response: %s", what, w.error().Text().c_str());
      s.Reset();
    }
    (void)s.Close();
  };
  auto answer = [&](std::string_view type, const std::string& payload, const char* what) {
    const std::string message = EncodeMessage(type, payload);
    send({message}, what);
  };

  if (protocolId == kHelloProtocol) {
    Hello req;
    if (!readRequest(life, s, maxRequest, opts.requestReadTimeout, req) || !h.hello) return refuse();
    answer(kTypeHello, Encode(h.hello(peer, req)), nullptr);
  } else if (protocolId == kIndexProtocol || protocolId == kIndexZstdProtocol) {
    IndexRequest req;
    if (!readRequest(life, s, maxRequest, opts.requestReadTimeout, req) || !h.index) return refuse();
    serveIndex(s, peer, req, h.index, protocolId == kIndexZstdProtocol);
  } else if (protocolId == kBlockProtocol) {
    BlockRequest req;
    if (!readRequest(life, s, maxRequest, opts.requestReadTimeout, req) || !h.block) return refuse();
    auto resp = h.block(peer, req);
    BlockResponse out = resp ? std::move(*resp) : BlockResponse{std::nullopt, resp.error().Text()};
    if (out.Data && h.sendLimit.applies && h.sendLimit.take && h.sendLimit.applies(peer)) {
      limitedWrites paid(s, h.sendLimit, peer);
      if (auto w = WriteFrame(life, paid, EncodeMessage(kTypeBlockResponse, Encode(out))); !w) {
        base::Logf("protocol: error writing block response: %s", w.error().Text().c_str());
        s.Reset();
      }
      (void)s.Close();
    } else {
      answer(kTypeBlockResponse, Encode(out), "block");
    }
  } else if (protocolId == kNotifyProtocol) {
    IndexNotify req;
    if (!readRequest(life, s, maxRequest, opts.requestReadTimeout, req)) return refuse();
    if (h.notify) h.notify(peer, req);
    (void)s.Close();
  } else if (protocolId == kFileTransferProtocol) {
    FileTransferRequest req;
    if (!readRequest(life, s, maxRequest, opts.requestReadTimeout, req) || !h.fileTransfer)
      return refuse();
    h.fileTransfer(peer, req, std::move(stream));
  } else if (protocolId == kDeltaProtocol) {
    DeltaRequest req;
    if (!readRequest(life, s, maxRequest, opts.requestReadTimeout, req) || !h.delta) return refuse();
    s.SetReadDeadline(base::Clock::now() + opts.requestReadTimeout);
    auto sigs = readCapped(life, s, kMaxSignatureChunk, std::nullopt);
    s.SetReadDeadline(std::nullopt);
    if (!sigs) return refuse();
    auto ops = h.delta(peer, req, *sigs);
    const std::string head = EncodeMessage(kTypeDeltaResponse, Encode(DeltaResponse{ops ? "" : ops.error().Text()}));
    std::optional<limitedWrites> paid;
    if (ops && h.sendLimit.applies && h.sendLimit.take && h.sendLimit.applies(peer)) paid.emplace(s, h.sendLimit, peer);
    ByteStream& out = paid ? static_cast<ByteStream&>(*paid) : s;
    auto w = WriteFrame(life, s, head);
    if (w && ops) w = WriteChunk(life, out, *ops);
    if (!w) {
      base::Logf("protocol: error writing delta response: %s", w.error().Text().c_str());
      s.Reset();
    }
    (void)s.Close();
  } else if (protocolId == kFilesProtocol) {
    auto frame = ReadFrameWithin(life, s, maxRequest, opts.requestReadTimeout);
    FilesRequest req;
    if (!frame || !h.files) return refuse();
    auto text = Decompress(*frame, maxRequest);
    if (!text || !DecodeEnvelope(*text, req) || req.Files.empty() || req.Files.size() > kMaxBatchFiles) return refuse();
    h.files(peer, req, std::move(stream));
  } else {
    refuse();
  }
}

// The list is encoded (and its ETag computed) before any compression, so both
// protocols carry the same answer; only its bytes on the wire differ.
void Protocol::serveIndex(ByteStream& s, const std::string& peer, const IndexRequest& req,
                          const IndexRequestHandler& h, bool compressed) {
  const IndexResponse resp = h(peer, req);
  const MessageParts message = EncodeMessageParts(kTypeIndexResponse, resp);
  Status w;
  if (!compressed) {
    // A whole folder's list: written straight from the shared encoding, never
    // copied into a message of its own.
    w = WriteFrame(life, s, {message.head, message.files, message.tail});
  } else {
    std::shared_ptr<const std::string> files;
    if (resp.SharedFiles && message.files.data() == resp.SharedFiles->data())
      files = compressedFiles(resp.SharedFiles);
    else if (!message.files.empty())
      files = std::make_shared<const std::string>(CompressPart(message.files));
    const std::string head = CompressPart(message.head), tail = CompressPart(message.tail);
    w = WriteFrame(life, s, {head, files ? std::string_view(*files) : std::string_view(), tail});
  }
  if (!w) {
    base::Logf("protocol: error writing index response: %s", w.error().Text().c_str());
    s.Reset();
  }
  (void)s.Close();
}

std::shared_ptr<const std::string> Protocol::compressedFiles(const std::shared_ptr<const std::string>& files) {
  {
    std::lock_guard lock(zipMu);
    std::erase_if(zipCache, [](const zipped& e) { return e.files.expired(); });
    for (const auto& e : zipCache)
      if (e.files.lock() == files) return e.z;
  }
  // Compressed outside the lock: two peers asking at once may both do it.
  auto z = std::make_shared<const std::string>(CompressPart(*files));
  std::lock_guard lock(zipMu);
  constexpr size_t kKeep = 16;  // folders whose lists are kept compressed
  if (zipCache.size() >= kKeep) zipCache.erase(zipCache.begin());
  zipCache.push_back({files, z});
  return z;
}

}  // namespace velkaris::wire
