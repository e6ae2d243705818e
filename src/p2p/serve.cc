// The answering side: index, single blocks and streams of blocks for peers that
// proved membership and are approved, and reactions to peers' announcements.
// Every request is authorised afresh against the configuration, and every block
// is read from disk and hashed again before it leaves, so a file changed since
// the last scan is never sent under an old hash.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "base/task.h"
#include "block/block.h"
#include "folderid/folderid.h"
#include "p2p/folder_file.h"
#include "p2p/transport.h"
#include "pathutil/pathutil.h"

namespace velkaris::p2p {

namespace {
bool validRange(int64_t offset, int64_t size) { return offset >= 0 && size >= 1 && size <= block::kMaxBlockSize; }

// Reads and hashes the blocks of a file transfer in request order on a worker of
// its own, a little ahead of the stream, so reading and hashing one block
// overlaps sending (and encrypting) the one before. Small transfers are read on
// the caller's thread. The file is opened on first use.
class readAhead {
 public:
  enum What { Ready, Invalid, Unreadable, Changed };
  struct Block {
    What what = Ready;
    std::string data;
    base::Error err;
  };

  readAhead(std::string root, std::string rel, const FileTransferRequest& req,
            std::function<void(std::chrono::seconds)> sleep)
      : st(std::make_shared<state>(std::move(root), std::move(rel), req, std::move(sleep))) {
    int64_t total = 0;
    for (const auto& b : req.Blocks) total += std::max<int64_t>(b.Size, 0);
    if (req.Blocks.size() > 1 && total > kAheadAbove) {
      threaded = true;
      base::Go([s = st] { s->produce(); });
    }
  }
  ~readAhead() {
    if (!threaded) return;
    std::unique_lock lock(st->mu);
    st->stop = true;
    st->cv.notify_all();
    st->cv.wait(lock, [&] { return st->done; });
  }
  readAhead(const readAhead&) = delete;
  readAhead& operator=(const readAhead&) = delete;

  Block next() {
    if (!threaded) return st->read(st->taken++);
    std::unique_lock lock(st->mu);
    st->cv.wait(lock, [&] { return !st->ready.empty(); });
    Block b = std::move(st->ready.front());
    st->ready.pop_front();
    st->queued -= static_cast<int64_t>(b.data.size());
    st->cv.notify_all();
    return b;
  }

 private:
  static constexpr int64_t kAheadAbove = 2 << 20;
  struct state {
    state(std::string r, std::string p, const FileTransferRequest& q, std::function<void(std::chrono::seconds)> s)
        : root(std::move(r)), rel(std::move(p)), req(q), sleep(std::move(s)) {}
    const std::string root, rel;
    const FileTransferRequest& req;  // outlives the worker: the destructor waits for it
    const std::function<void(std::chrono::seconds)> sleep;
    std::optional<FolderFile> file;
    size_t taken = 0;

    std::mutex mu;
    std::condition_variable cv;
    std::deque<Block> ready;
    int64_t queued = 0;
    bool stop = false, done = false;

    Block read(size_t i) {
      const auto& b = req.Blocks[i];
      Block out;
      if (!validRange(b.Offset, b.Size)) {
        out.what = Invalid;
        return out;
      }
      if (!file) {
        auto f = OpenFolderFile(root, rel, sleep);
        if (!f) {
          out.what = Unreadable;
          out.err = f.error();
          return out;
        }
        file.emplace(std::move(*f));
      }
      auto data = file->ReadAt(b.Offset, b.Size);
      if (!data) {
        out.what = Unreadable;
        out.err = data.error();
        return out;
      }
      if (block::HashBlock(*data) != b.Hash) {
        out.what = Changed;
        return out;
      }
      out.data = std::move(*data);
      return out;
    }

    void produce() {
      for (size_t i = 0; i < req.Blocks.size(); ++i) {
        {
          // Up to two blocks wait beside the one being sent.
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return stop || ready.size() < 2; });
          if (stop) break;
        }
        Block b = read(i);
        const bool last = b.what != Ready;
        std::lock_guard lock(mu);
        queued += static_cast<int64_t>(b.data.size());
        ready.push_back(std::move(b));
        cv.notify_all();
        if (last) break;
      }
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    }
  };
  std::shared_ptr<state> st;
  bool threaded = false;
};
}  // namespace

IndexResponse Transport::handleIndexRequest(const std::string& peer, const IndexRequest& req) {
  auto auth = authorize(peer, req.Folder, req.Auth);
  if (auth.status != kStatusOK) return IndexResponse{std::string(auth.status), "", ""};
  const std::string& folderID = auth.folder->ID;
  if (!engine.FolderReady(folderID)) return IndexResponse{std::string(kStatusNotReady), "", ""};
  auto enc = engine.EncodedIndex(folderID);
  if (!enc) {
    base::Logf("[SERVE] building index of %s: %s", folderid::Tag(folderID).c_str(), enc.error().Text().c_str());
    return IndexResponse{std::string(kStatusNotReady), "", ""};
  }
  if (std::find(req.IfNoneMatch.begin(), req.IfNoneMatch.end(), enc->ETag) != req.IfNoneMatch.end())
    return IndexResponse{std::string(kStatusNotModified), enc->ETag, ""};
  return IndexResponse{std::string(kStatusOK), enc->ETag, enc->Bytes ? *enc->Bytes : "[]"};
}

base::Result<Transport::located> Transport::sharedFilePath(const std::string& peer, const std::string& publicID,
                                                           const std::string& proof, const std::string& relPath) {
  auto auth = authorize(peer, publicID, proof);
  if (auth.status != kStatusOK)
    return base::Fail(base::Sprintf("folder refused (%s)", std::string(auth.status).c_str()));
  if (auth.folder->Paused) return base::Fail("folder is paused");
  if (!pathutil::IsSyncable(relPath)) return base::Fail(base::Sprintf("invalid path %s", base::Quote(relPath).c_str()));
  return located{std::move(*auth.folder), relPath};
}

base::Result<BlockResponse> Transport::handleBlockRequest(const std::string& peer, const BlockRequest& req) {
  auto loc = sharedFilePath(peer, req.Folder, req.Auth, req.FilePath);
  if (!loc) return base::Fail(loc.error());
  if (!validRange(req.Offset, req.Size)) return base::Fail("invalid block range");
  auto file = OpenFolderFile(loc->folder.Path, loc->relPath, options.sleep);
  if (!file) return base::Fail(file.error().Wrap("read block"));
  auto data = file->ReadAt(req.Offset, req.Size);
  if (!data) return base::Fail(data.error().Wrap("read block"));
  if (block::HashBlock(*data) != req.Hash) return base::Fail("block no longer matches the index");
  return BlockResponse{std::move(*data), ""};
}

void Transport::handleFileTransfer(const std::string& peer, const FileTransferRequest& req,
                                   std::unique_ptr<ByteStream> stream) {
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
    base::Logf("[SERVE] file transfer request from %s refused: %s", shortPeer(peer).c_str(), why.c_str());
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
    if (!WriteChunk(life, *stream, next.data)) {
      stream->Reset();
      return;
    }
    sent++;
  }
  (void)stream->Close();
}

void Transport::handleIndexNotify(const std::string& peer, const IndexNotify& n) {
  // A pending peer has just been recorded as pending by the authorisation.
  auto auth = authorize(peer, n.Folder, n.Auth);
  if (auth.status != kStatusOK) return;
  const std::string folderID = auth.folder->ID;
  bool known = false;
  {
    std::lock_guard lock(mu);
    if (auto it = peers.find(peer); it != peers.end())
      known = std::find(it->second.folders.begin(), it->second.folders.end(), folderID) != it->second.folders.end();
    if (auto it = pairs.find(peer + ":" + folderID); it != pairs.end()) it->second.notBefore = {};
  }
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
