// The stream protocols between devices (the five every device knows, and the
// negotiated ones only some peers list): framing, time-outs, the asking side
// and the serving side. Every exchange opens a fresh stream for one protocol ID,
// carries one request and at most one answer, and closes.
//
// Wire format:
//   message frame: 4-byte big-endian length N, then N bytes of the JSON envelope
//                  {"type":...,"payload":{record}}
//   data chunk:    4-byte big-endian length N (1..32 MiB), then N raw bytes
// The layer knows nothing about folders, proofs or files; callers fill and judge
// the records.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "wire/records.h"
#include "wire/stream.h"

namespace velkaris::wire {

inline constexpr std::string_view kHelloProtocol = "/velkaris/hello/3.0.0";
inline constexpr std::string_view kIndexProtocol = "/velkaris/index/3.0.0";
inline constexpr std::string_view kBlockProtocol = "/velkaris/block/3.0.0";
inline constexpr std::string_view kNotifyProtocol = "/velkaris/notify/3.0.0";
inline constexpr std::string_view kFileTransferProtocol = "/velkaris/filetransfer/3.0.0";
// The index protocol with a compressed answer: the same request; the answer
// frame's body is the answer envelope compressed as one or more zstd frames,
// each with its content size. Asked for only from peers that list it in their
// identify; the others get the plain protocol, byte for byte as before.
inline constexpr std::string_view kIndexZstdProtocol = "/velkaris/index-zstd/3.0.0";
// A changed block rebuilt from what the asker already holds at its offset: the
// request frame, then one chunk of the asker's signatures; the answer frame (a
// delta response), then, unless it states an error, one chunk of instructions.
// Asked for only from peers that list it; the others get whole blocks.
inline constexpr std::string_view kDeltaProtocol = "/velkaris/delta/1.0.0";
// Many small files in one request: the request frame's body is the envelope
// compressed as one zstd frame with its content size; the answer holds, per
// file in request order, a 4-byte big-endian length and that many bytes, 0 for
// a file not sent (changed or unreadable on the serving side). Asked for only
// from peers that list it; the others get a file-transfer request per file.
inline constexpr std::string_view kFilesProtocol = "/velkaris/files/1.0.0";
inline constexpr size_t kMaxBatchFiles = 1024;
inline constexpr int64_t kMaxBatchFileSize = 1 << 20;
// Signatures of a 16 MiB block in the smallest window a device accepts.
inline constexpr uint32_t kMaxSignatureChunk = 16 * 1024 * 1024 / 512 * 12;
// Earlier, incompatible generations: recognised in a peer's protocol list, never
// opened or served.
inline constexpr std::string_view kIndexProtocolV2 = "/velkaris/index/2.0.0";
inline constexpr std::string_view kLegacyIndexProtocol = "/morrastavine/index/1.0.0";

// Largest message frame read from a peer's answer.
inline constexpr uint32_t kMaxFrameSize = 134217728;
// Largest request frame a serving device reads from a peer that proved it
// shares a folder. Requests are small (the largest, a file-transfer request for
// a whole file, stays well below this), so no asker can make the server hold
// answer-sized buffers.
inline constexpr uint32_t kMaxRequestFrameSize = 16 * 1024 * 1024;
// A hello, either way, holds one proof per folder of its sender and a short
// name: this fits thousands of folders. It also bounds every request of a peer
// that has not proved membership yet, whose streams cost only an identity.
inline constexpr uint32_t kMaxHelloFrameSize = 256 * 1024;
// A block answer carries one block of up to 16 MiB in Base64.
inline constexpr uint32_t kMaxBlockAnswerSize = 24 * 1024 * 1024;
inline constexpr uint32_t kMaxChunkSize = 33554432;

inline constexpr std::chrono::seconds kStreamOpenTimeout{30};
inline constexpr std::chrono::seconds kIdleReadTimeout{60};
inline constexpr std::chrono::seconds kRequestReadTimeout{30};
// Incoming streams one peer may have open at once; more are reset at once.
inline constexpr int kDefaultStreamsPerPeer = 64;

// A refusal the other device stated in a block answer: "remote error: <msg>",
// Kind::Remote.
base::Error RemoteError(std::string_view msg);

// Reads one frame. A length above `maxSize` fails with "message too large: %d
// bytes" before any of the body is read. The buffer grows as bytes arrive, so a
// claimed length costs nothing until the peer actually sends it. With `idle`
// set, every read first moves the stream's read deadline that far ahead.
base::Result<std::string> ReadFrame(const base::Context& ctx, ByteStream& s, uint32_t maxSize,
                                    std::optional<base::Duration> idle = std::nullopt);
// The length and the body go out as two writes; the size is not checked.
base::Status WriteFrame(const base::Context& ctx, ByteStream& s, std::string_view body);
// One frame whose body is the parts one after another, written part by part.
base::Status WriteFrame(const base::Context& ctx, ByteStream& s, std::initializer_list<std::string_view> body);
// Reads one data chunk (1..32 MiB); a zero length fails with "remote sent empty
// chunk (possible error)".
base::Result<std::string> ReadChunk(const base::Context& ctx, ByteStream& s,
                                    std::optional<base::Duration> idle = std::nullopt);
base::Status WriteChunk(const base::Context& ctx, ByteStream& s, std::string_view data);

// The compressed answer's body: each part compressed as a zstd frame of its own,
// the frames one after another (a part may come compressed already: see
// Protocol's cache).
std::string CompressPart(std::string_view part);
// Undoes it. Fails unless every frame states its content size and their sum is
// at most `maxSize`, before anything is decompressed.
base::Result<std::string> Decompress(std::string_view body, uint32_t maxSize);

// Counts the incoming streams each peer has open. Safe from any thread.
class StreamLimiter {
 public:
  explicit StreamLimiter(int perPeer) : limit(perPeer) {}

  // Releases its peer's place when destroyed.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : owner(o.owner), peer(std::move(o.peer)) { o.owner = nullptr; }
    Slot& operator=(Slot&& o) noexcept;
    ~Slot();
    explicit operator bool() const { return owner != nullptr; }

   private:
    friend class StreamLimiter;
    Slot(StreamLimiter* o, std::string p) : owner(o), peer(std::move(p)) {}
    StreamLimiter* owner = nullptr;
    std::string peer;
  };

  // An empty slot when the peer already has `perPeer` streams open.
  Slot TryAcquire(const std::string& peer);
  int Open(const std::string& peer) const;

 private:
  void release(const std::string& peer);
  const int limit;
  mutable base::Mutex mu;
  std::map<std::string, int> open GUARDED_BY(mu);
};

// A block's bytes as they arrived, and their hash: the reader of a large
// transfer hashes blocks ahead on threads of their own, so the receiver's check
// need not wait for it; otherwise it is computed on first use.
class ReceivedBlock {
 public:
  ReceivedBlock(std::string b) : bytes(std::move(b)) {}
  ReceivedBlock(const char* b) : bytes(b) {}
  ReceivedBlock(std::string b, std::string hash) : bytes(std::move(b)), hash(std::move(hash)) {}
  operator std::string_view() const { return bytes; }
  size_t size() const { return bytes.size(); }
  const std::string& Hash() const;
  std::string bytes;

 private:
  mutable std::string hash;  // empty until known
};

// Owns the wire format of the device protocols on one host. The callbacks are set
// once, before the transport starts; until one is set its protocol's streams are
// reset (notify streams are closed). Callbacks run on the host's stream tasks,
// many at once, and must protect their own state. The host must outlive this;
// destroying it unregisters the handlers and waits for streams being served.
class Protocol {
 public:
  using HelloHandler = std::function<Hello(const std::string& peer, const Hello&)>;
  using IndexRequestHandler = std::function<IndexResponse(const std::string& peer, const IndexRequest&)>;
  using BlockRequestHandler =
      std::function<base::Result<BlockResponse>(const std::string& peer, const BlockRequest&)>;
  // Takes over the stream: writes the chunks (WriteChunk) and closes or resets it.
  using FileTransferHandler = std::function<void(const std::string& peer, const FileTransferRequest&,
                                                 std::unique_ptr<ByteStream> stream)>;
  using IndexNotifyHandler = std::function<void(const std::string& peer, const IndexNotify&)>;
  // The instructions for the block asked for, or the refusal sent back.
  using DeltaRequestHandler = std::function<base::Result<std::string>(
      const std::string& peer, const DeltaRequest&, std::string_view signatures)>;
  // Takes over the stream: writes each file's length and bytes (AppendFileAnswer)
  // and closes or resets it.
  using FilesRequestHandler =
      std::function<void(const std::string& peer, const FilesRequest&, std::unique_ptr<ByteStream> stream)>;
  // Called with each chunk as it arrives, which it may keep; an error aborts the
  // transfer.
  using BlockCallback = std::function<base::Status(int index, ReceivedBlock&& bytes)>;

  // Whether the peer proved membership of a folder this device holds.
  using MemberCheck = std::function<bool(const std::string& peer)>;
  // A limit on the file bytes exchanged with peers: `applies` says whether it
  // holds for a peer now; `take` waits until `n` more bytes may pass.
  struct ByteLimit {
    std::function<bool(const std::string& peer)> applies;
    std::function<base::Status(const base::Context& ctx, const std::string& peer, int64_t n)> take;
  };

  struct Options {
    int streamsPerPeer = kDefaultStreamsPerPeer;
    uint32_t maxRequestFrame = kMaxRequestFrameSize;
    // Hello requests, and every request of a peer that is not a member.
    uint32_t maxStrangerRequestFrame = kMaxHelloFrameSize;
    base::Duration openTimeout = kStreamOpenTimeout;
    base::Duration idleReadTimeout = kIdleReadTimeout;
    base::Duration requestReadTimeout = kRequestReadTimeout;
    // Serve and ask for compressed index answers; off, this side knows only the
    // plain protocol, as devices before it did.
    bool compressIndex = true;
    // Serve and ask for block deltas and batches of small files; off, this
    // side knows neither, as devices before it did.
    bool deltas = true;
    bool batchFiles = true;
  };

  ~Protocol();
  Protocol(const Protocol&) = delete;
  Protocol& operator=(const Protocol&) = delete;

  void SetHelloHandler(HelloHandler h);
  void SetIndexRequestHandler(IndexRequestHandler h);
  void SetBlockRequestHandler(BlockRequestHandler h);
  void SetFileTransferHandler(FileTransferHandler h);
  void SetIndexNotifyHandler(IndexNotifyHandler h);
  void SetDeltaRequestHandler(DeltaRequestHandler h);
  void SetFilesRequestHandler(FilesRequestHandler h);
  // Until one is set, every peer counts as a member.
  void SetMemberCheck(MemberCheck m);
  // Block and file-transfer answers are read under the receive limit, block
  // answers written under the send limit; unset: no limit.
  void SetReceiveLimit(ByteLimit l);
  void SetSendLimit(ByteLimit l);

  // Request and answer. Cancelling `ctx` resets the stream and returns the
  // context's own error.
  base::Result<Hello> SayHello(const base::Context& ctx, const std::string& peer, const Hello& h);
  base::Result<IndexResponse> RequestIndex(const base::Context& ctx, const std::string& peer,
                                           const IndexRequest& r);
  // An answer with "error" set comes back as RemoteError(error); its data is ignored.
  base::Result<BlockResponse> RequestBlock(const base::Context& ctx, const std::string& peer,
                                           const BlockRequest& r);
  // One-way; `ctx` bounds only the opening of the stream.
  base::Status NotifyIndexUpdate(const base::Context& ctx, const std::string& peer, const IndexNotify& n);
  // Chunk i belongs to r.Blocks[i]; only the count marks the end.
  base::Status RequestFileTransfer(const base::Context& ctx, const std::string& peer,
                                   const FileTransferRequest& r, const BlockCallback& onBlock);

  // Whether the peer is asked for deltas and batches (it listed them, and this
  // side has them on).
  bool PeerTakesDeltas(const std::string& peer) const;
  bool PeerTakesBatches(const std::string& peer) const;
  // The instructions for r's block against the signed base. An answer stating
  // an error comes back as RemoteError; instructions longer than a block of
  // r.Size in r.Window windows can need fail before they are read.
  base::Result<std::string> RequestDelta(const base::Context& ctx, const std::string& peer, const DeltaRequest& r,
                                         std::string_view signatures);
  // onFile(i, bytes) for each file of r the peer sent, in order; a file's bytes
  // must be exactly its size. A file not sent is skipped.
  base::Status RequestFiles(const base::Context& ctx, const std::string& peer, const FilesRequest& r,
                            const BlockCallback& onFile);

  // Serves one incoming stream of the given protocol; the host handlers call it.
  void Serve(std::string_view protocolId, std::unique_ptr<ByteStream> stream, const std::string& peer);
  // Incoming streams of the peer being served now.
  int OpenStreams(const std::string& peer) const { return limiter.Open(peer); }

  struct Handlers {
    HelloHandler hello;
    IndexRequestHandler index;
    BlockRequestHandler block;
    FileTransferHandler fileTransfer;
    IndexNotifyHandler notify;
    DeltaRequestHandler delta;
    FilesRequestHandler files;
    MemberCheck member;
    ByteLimit receiveLimit;
    ByteLimit sendLimit;
  };

 private:
  friend base::Result<std::unique_ptr<Protocol>> NewProtocol(StreamHost& host, Options opts);
  Protocol(StreamHost& host, Options opts);

  base::Result<std::unique_ptr<ByteStream>> openStream(const base::Context& ctx, const std::string& peer,
                                                       std::string_view protocolId);
  std::unique_ptr<ByteStream> limitReads(std::unique_ptr<ByteStream> s, const std::string& peer);
  base::Result<std::string> roundTrip(const base::Context& ctx, const std::string& peer,
                                      std::string_view protocolId, std::string_view type,
                                      std::string payload, uint32_t maxAnswer);
  Handlers handlers() const;
  void serveIndex(ByteStream& s, const std::string& peer, const IndexRequest& req, const IndexRequestHandler& h,
                  bool compressed);
  // The compressed form of a shared file list, kept while its encoding lives,
  // so that each peer's request does not compress it again.
  std::shared_ptr<const std::string> compressedFiles(const std::shared_ptr<const std::string>& files);

  StreamHost& host;
  const Options opts;
  StreamLimiter limiter;
  base::Context life;  // ends serving reads when the protocol goes away
  mutable base::Mutex mu;
  Handlers cbs GUARDED_BY(mu);
  struct zipped {
    std::weak_ptr<const std::string> files;
    std::shared_ptr<const std::string> z;
  };
  base::Mutex zipMu;
  std::vector<zipped> zipCache GUARDED_BY(zipMu);
  // Shared with the registered host handlers, which may still be called while
  // this object is being destroyed; the destructor waits for running ones.
  struct Gate;
  std::shared_ptr<Gate> gate;
};

// One file of a files answer, appended to out: its length, then its bytes;
// empty data says the file is not sent.
void AppendFileAnswer(std::string& out, std::string_view data);

// Creates the protocol object and registers its incoming-stream handlers (the
// negotiated ones only when its options have them on).
base::Result<std::unique_ptr<Protocol>> NewProtocol(StreamHost& host, Protocol::Options opts);
inline base::Result<std::unique_ptr<Protocol>> NewProtocol(StreamHost& host) {
  return NewProtocol(host, Protocol::Options{});
}

}  // namespace velkaris::wire
