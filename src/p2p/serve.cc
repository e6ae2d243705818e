// The answering side: index, single blocks and streams of blocks for peers that
// proved membership and are approved, and reactions to peers' announcements.
// Every request is authorised afresh against the configuration, and every block
// is read from disk and hashed again before it leaves, so a file changed since
// the last scan is never sent under an old hash.
#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/buffers.h"
#include "base/log.h"
#include "base/names.h"
#include "base/task.h"
#include "block/block.h"
#include "folderid/folderid.h"
#include "p2p/folder_file.h"
#include "p2p/transport.h"
#include "pathutil/pathutil.h"

namespace velkaris::p2p {

namespace {
bool validRange(int64_t offset, int64_t size) { return offset >= 0 && size >= 1 && size <= block::kMaxBlockSize; }

// Reads and hashes the blocks of a file transfer a little ahead of the stream,
// on two workers taking alternate blocks, so that neither hashing nor reading
// one block waits for the other or for the sending (and encrypting) of the
// block before; blocks are still handed out in request order. Small transfers
// are read on the caller's thread. The file is opened on first use.
class readAhead {
 public:
  enum What { Ready, Invalid, Unreadable, Changed };
  struct Block {
    What what = Ready;
    std::string data;
    base::Error err;
  };

  readAhead(std::string root, std::string rel, const wire::FileTransferRequest& req,
            std::function<void(std::chrono::seconds)> sleep)
      : st(std::make_shared<state>(std::move(root), std::move(rel), req, std::move(sleep))) {
    int64_t total = 0;
    for (const auto& b : req.Blocks) total += std::max<int64_t>(b.Size, 0);
    if (req.Blocks.size() > 1 && total > kAheadAbove) {
      threaded = true;
      st->workers = kWorkers;
      for (int w = 0; w < kWorkers; ++w) base::Go([s = st] { s->produce(); });
    }
  }
  ~readAhead() {
    if (!threaded) return;
    std::unique_lock lock(st->mu);
    st->stop = true;
    st->cv.notify_all();
    st->cv.wait(lock, [&] { return st->workers == 0; });
  }
  readAhead(const readAhead&) = delete;
  readAhead& operator=(const readAhead&) = delete;

  Block next() {
    if (!threaded) return st->read(st->taken++);
    std::unique_lock lock(st->mu);
    const size_t want = st->taken;
    st->cv.wait(lock, [&] { return st->ready.contains(want); });
    auto node = st->ready.extract(want);
    ++st->taken;
    st->cv.notify_all();
    return std::move(node.mapped());
  }
  // Gives back a block's memory once it is sent: reading into memory already in
  // use spares the page faults and zeroing of a fresh 16 MiB buffer per block.
  void recycle(std::string&& data) { base::GiveBuffer(std::move(data)); }

 private:
  static constexpr int64_t kAheadAbove = 2 << 20;
  static constexpr int kWorkers = 2;
  // Blocks read or being read beyond the one being sent.
  static constexpr size_t kAhead = 3;
  struct state {
    state(std::string r, std::string p, const wire::FileTransferRequest& q, std::function<void(std::chrono::seconds)> s)
        : root(std::move(r)), rel(std::move(p)), req(q), sleep(std::move(s)) {}
    const std::string root, rel;
    const wire::FileTransferRequest& req;  // outlives the workers: the destructor waits for them
    const std::function<void(std::chrono::seconds)> sleep;

    std::mutex openMu;
    std::optional<FolderFile> file;
    std::optional<Block> openFailed;

    std::mutex mu;
    std::condition_variable cv;
    std::map<size_t, Block> ready;
    size_t taken = 0;    // blocks handed out
    size_t claimed = 0;  // blocks a worker has started on
    bool failed = false;  // a block ended the transfer: nothing after it is read
    bool stop = false;
    int workers = 0;

    // Opens the file once for all workers; false with the failure in `out`.
    bool open(Block& out) {
      std::lock_guard lock(openMu);
      if (file) return true;
      if (openFailed) {
        out = *openFailed;
        return false;
      }
      auto f = OpenFolderFile(root, rel, sleep);
      if (!f) {
        out.what = Unreadable;
        out.err = f.error();
        openFailed = out;
        return false;
      }
      file.emplace(std::move(*f));
      return true;
    }

    Block read(size_t i) {
      const auto& b = req.Blocks[i];
      Block out;
      if (!validRange(b.Offset, b.Size)) {
        out.what = Invalid;
        return out;
      }
      if (!open(out)) return out;
      out.data = base::TakeBuffer(static_cast<size_t>(b.Size));
      if (auto r = file->ReadInto(b.Offset, b.Size, out.data); !r) {
        out.what = Unreadable;
        out.err = r.error();
        out.data.clear();
        return out;
      }
      if (block::HashBlock(out.data) != b.Hash) {
        out.what = Changed;
        out.data.clear();
        return out;
      }
      return out;
    }

    void produce() {
      std::unique_lock lock(mu);
      for (;;) {
        cv.wait(lock, [&] { return stop || failed || claimed >= req.Blocks.size() || claimed < taken + kAhead; });
        if (stop || failed || claimed >= req.Blocks.size()) break;
        const size_t i = claimed++;
        lock.unlock();
        Block b = read(i);
        lock.lock();
        if (b.what != Ready) failed = true;
        ready.emplace(i, std::move(b));
        cv.notify_all();
      }
      --workers;
      cv.notify_all();
    }
  };
  std::shared_ptr<state> st;
  bool threaded = false;
};
}  // namespace

namespace {
// Under an upload limit a chunk leaves in slices, each once the limit has room
// for it: a 16 MiB block paid for at once would keep the asker waiting for its
// first byte longer than it waits for any, at a low rate.
bool sendChunk(const base::Context& ctx, Bandwidth& bw, const std::string& peer, wire::ByteStream& s,
               std::string_view data) {
  if (!bw.UploadLimited(peer)) return static_cast<bool>(wire::WriteChunk(ctx, s, data));
  constexpr size_t kSlice = 64 * 1024;
  const auto n = static_cast<uint32_t>(data.size());
  const uint8_t len[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                          static_cast<uint8_t>(n)};
  if (!s.WriteAll(ctx, len)) return false;
  for (size_t at = 0; at < data.size(); at += kSlice) {
    const std::string_view part = data.substr(at, kSlice);
    if (!bw.UploadBucket().Take(ctx, static_cast<int64_t>(part.size())) ||
        !s.WriteAll(ctx, std::span(reinterpret_cast<const uint8_t*>(part.data()), part.size())))
      return false;
  }
  return true;
}
}  // namespace

wire::IndexResponse Transport::handleIndexRequest(const std::string& peer, const wire::IndexRequest& req) {
  auto auth = authorize(peer, req.Folder, req.Auth);
  if (auth.status != wire::kStatusOK) return wire::IndexResponse{std::string(auth.status), "", ""};
  const std::string& folderID = auth.folder->ID;
  if (!engine.FolderReady(folderID)) return wire::IndexResponse{std::string(wire::kStatusNotReady), "", ""};
  auto enc = engine.EncodedIndex(folderID);
  if (!enc) {
    base::Logf("[SERVE] building index of %s: %s", folderid::Tag(folderID).c_str(), enc.error().Text().c_str());
    return wire::IndexResponse{std::string(wire::kStatusNotReady), "", ""};
  }
  if (std::find(req.IfNoneMatch.begin(), req.IfNoneMatch.end(), enc->ETag) != req.IfNoneMatch.end())
    return wire::IndexResponse{std::string(wire::kStatusNotModified), enc->ETag, ""};
  if (!enc->Bytes) return wire::IndexResponse{std::string(wire::kStatusOK), enc->ETag, "[]"};
  wire::IndexResponse ok{std::string(wire::kStatusOK), enc->ETag, ""};
  ok.SharedFiles = std::move(enc->Bytes);  // the cached encoding, not a copy of it
  return ok;
}

base::Result<Transport::located> Transport::sharedFilePath(const std::string& peer, const std::string& publicID,
                                                           const std::string& proof, const std::string& relPath) {
  auto auth = authorize(peer, publicID, proof);
  if (auth.status != wire::kStatusOK)
    return base::Fail(base::Sprintf("folder refused (%s)", std::string(auth.status).c_str()));
  if (auth.folder->Paused) return base::Fail("folder is paused");
  if (engine.FolderUnavailable(auth.folder->ID)) return base::Fail("folder is unavailable");
  if (!pathutil::IsSyncable(relPath)) return base::Fail(base::Sprintf("invalid path %s", base::Quote(relPath).c_str()));
  return located{std::move(*auth.folder), relPath};
}

base::Result<wire::BlockResponse> Transport::handleBlockRequest(const std::string& peer, const wire::BlockRequest& req) {
  auto loc = sharedFilePath(peer, req.Folder, req.Auth, req.FilePath);
  if (!loc) return base::Fail(loc.error());
  if (!validRange(req.Offset, req.Size)) return base::Fail("invalid block range");
  auto file = OpenFolderFile(loc->folder.Path, loc->relPath, options.sleep);
  if (!file) return base::Fail(file.error().Wrap("read block"));
  auto data = file->ReadAt(req.Offset, req.Size);
  if (!data) return base::Fail(data.error().Wrap("read block"));
  if (block::HashBlock(*data) != req.Hash) return base::Fail("block no longer matches the index");
  if (auto s = bandwidth.Upload(life, peer, static_cast<int64_t>(data->size())); !s) return base::Fail(s.error());
  return wire::BlockResponse{std::move(*data), ""};
}

void Transport::handleFileTransfer(const std::string& peer, const wire::FileTransferRequest& req,
                                   std::unique_ptr<wire::ByteStream> stream) {
  size_t sent = 0;
  // Ends the stream early. Once chunks have gone out it is closed rather than
  // reset: a reset makes the asker's stack drop what it has buffered, and the
  // asker keeps the blocks before the bad one. Its read of the next chunk fails
  // either way.
  auto abort = [&] {
    if (sent == 0) stream->Reset();
    (void)stream->Close();
  };
  auto refuse = [&](const std::string& why) {
    base::Logf("[SERVE] file transfer request from %s refused: %s", base::shortPeer(peer).c_str(), why.c_str());
    abort();
  };
  auto loc = sharedFilePath(peer, req.Folder, req.Auth, req.FilePath);
  if (!loc) return refuse(loc.error().Text());
  readAhead ahead(loc->folder.Path, loc->relPath, req, options.sleep);
  for (size_t i = 0; i < req.Blocks.size(); i++) {
    auto next = ahead.next();
    switch (next.what) {
      case readAhead::Invalid: return refuse(base::Sprintf("invalid block %d", static_cast<int>(i)));
      case readAhead::Unreadable:
        base::Logf("[SERVE] %s: reading block %d: %s", req.FilePath.c_str(), static_cast<int>(i),
                   next.err.Text().c_str());
        return abort();
      case readAhead::Changed:
        base::Logf("[SERVE] %s: block %d no longer matches the index", req.FilePath.c_str(), static_cast<int>(i));
        return abort();
      case readAhead::Ready: break;
    }
    // A failed write means the asker went away.
    if (!sendChunk(life, bandwidth, peer, *stream, next.data)) {
      stream->Reset();
      return;
    }
    ahead.recycle(std::move(next.data));
    sent++;
  }
  (void)stream->Close();
}

void Transport::handleIndexNotify(const std::string& peer, const wire::IndexNotify& n) {
  // A pending peer has just been recorded as pending by the authorisation.
  auto auth = authorize(peer, n.Folder, n.Auth);
  if (auth.status != wire::kStatusOK) return;
  const std::string folderID = auth.folder->ID;
  bool known = false;
  {
    std::lock_guard lock(mu);
    if (auto it = peers.find(peer); it != peers.end())
      known = std::find(it->second.folders.begin(), it->second.folders.end(), folderID) != it->second.folders.end();
  }
  if (auto* p = pulls.load()) p->Announced(PairKey{peer, folderID});
  if (!known) {
    // The peer added the folder after our last hellos; the hello adds it and
    // starts the pull.
    startGreet(peer);
    return;
  }
  if (auto own = engine.EncodedIndex(folderID); own && own->ETag == n.ETag) return;
  go([this, peer, folderID] { syncAndLog(peer, folderID); });
}

void Transport::folderReady(const std::string& folderID) {
  SyncFolder(folderID);
  broadcastIndex(folderID);
}

}  // namespace velkaris::p2p
