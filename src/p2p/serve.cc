// The answering side: index, single blocks and streams of blocks for peers that
// proved membership and are approved, and reactions to peers' announcements.
// Every request is authorised afresh against the configuration, and every block
// is read from disk and hashed again before it leaves, so a file changed since
// the last scan is never sent under an old hash.
#include <algorithm>

#include "base/log.h"
#include "block/block.h"
#include "folderid/folderid.h"
#include "p2p/folder_file.h"
#include "p2p/transport.h"
#include "pathutil/pathutil.h"

namespace velkaris::p2p {

namespace {
bool validRange(int64_t offset, int64_t size) { return offset >= 0 && size >= 1 && size <= block::kMaxBlockSize; }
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
  std::optional<FolderFile> file;
  for (size_t i = 0; i < req.Blocks.size(); i++) {
    const auto& b = req.Blocks[i];
    if (!validRange(b.Offset, b.Size)) return refuse(base::Sprintf("invalid block %d", static_cast<int>(i)));
    base::Result<std::string> data = base::Fail("no file");
    if (!file) {
      auto f = OpenFolderFile(loc->folder.Path, loc->relPath, options.sleep);
      if (f) {
        file.emplace(std::move(*f));
      } else {
        data = base::Fail(f.error());
      }
    }
    if (file) data = file->ReadAt(b.Offset, b.Size);
    if (!data) {
      base::Logf("[SERVE] %s: reading block %d: %s", req.FilePath.c_str(), static_cast<int>(i),
                 data.error().Text().c_str());
      return abort();
    }
    if (block::HashBlock(*data) != b.Hash) {
      base::Logf("[SERVE] %s: block %d no longer matches the index", req.FilePath.c_str(), static_cast<int>(i));
      return abort();
    }
    // A failed write means the asker went away.
    if (!WriteChunk(life, *stream, *data)) {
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
