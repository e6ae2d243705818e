// Serving block deltas and batches of small files. Both are authorised like a
// file transfer, and every block is read and hashed again before anything is
// computed from it or sent, so a file changed since the last scan is answered
// with a refusal (delta) or left out (batch), never sent under an old hash.
#include <algorithm>
#include <span>

#include "base/log.h"
#include "base/names.h"
#include "block/block.h"
#include "p2p/delta.h"
#include "p2p/folder_file.h"
#include "p2p/transport.h"

namespace velkaris::p2p {

namespace {
// A batch's answer leaves in writes of about this size.
constexpr size_t kFilesFlushAt = 256 * 1024;
}  // namespace

base::Result<std::string> Transport::handleDeltaRequest(const std::string& peer, const wire::DeltaRequest& req,
                                                        std::string_view signatures) {
  auto loc = sharedFilePath(peer, req.Folder, req.Auth, req.FilePath);
  if (!loc) return base::Fail(loc.error());
  if (req.Offset < 0 || req.Size < 1 || req.Size > block::kMaxBlockSize || req.BaseSize < 0 ||
      req.BaseSize > block::kMaxBlockSize || req.Window < 1 || !delta::ValidWindow(static_cast<uint32_t>(req.Window)))
    return base::Fail("invalid delta request");
  const auto window = static_cast<uint32_t>(req.Window);
  // The block, the instructions (at most about as large), the sorted
  // signatures and the filter over them, held until the answer is written.
  const int64_t windows = req.BaseSize / req.Window;
  const int64_t need = 2 * req.Size + windows * 16 + (128 << 10);
  auto asker = libp2p::PeerId::Parse(peer);
  auto res = node.Host().Resources().ReserveMemory(asker ? *asker : libp2p::PeerId(), wire::kDeltaProtocol, need);
  if (!res) return base::Fail("busy");
  auto file = OpenFolderFile(loc->folder.Path, loc->relPath, options.sleep);
  if (!file) return base::Fail(file.error().Wrap("read block"));
  auto data = file->ReadAt(req.Offset, req.Size);
  if (!data) return base::Fail(data.error().Wrap("read block"));
  if (static_cast<int64_t>(data->size()) != req.Size || block::HashBlock(*data) != req.Hash)
    return base::Fail("block no longer matches the index");
  return delta::Diff(signatures, window, req.BaseSize, *data);
}

void Transport::handleFilesRequest(const std::string& peer, const wire::FilesRequest& req,
                                   std::unique_ptr<wire::ByteStream> stream) {
  auto asker = libp2p::PeerId::Parse(peer);
  auto res = node.Host().Resources().ReserveMemory(asker ? *asker : libp2p::PeerId(), wire::kFilesProtocol,
                                                   static_cast<int64_t>(kFilesFlushAt) + wire::kMaxBatchFileSize);
  if (!res) {
    stream->Reset();
    (void)stream->Close();
    return;
  }
  std::string out;
  auto flush = [&]() -> bool {
    const std::span<const uint8_t> all(reinterpret_cast<const uint8_t*>(out.data()), out.size());
    // Under an upload limit the answer leaves in slices, each once the limit has room for it.
    const size_t slice = bandwidth.UploadLimited(peer) ? 64 * 1024 : all.size();
    for (size_t at = 0; at < all.size(); at += slice) {
      auto part = all.subspan(at, std::min(slice, all.size() - at));
      if (slice != all.size() && !bandwidth.UploadBucket().Take(life, static_cast<int64_t>(part.size()))) return false;
      if (!stream->WriteAll(life, part)) return false;
    }
    out.clear();
    return true;
  };
  int left = 0;
  for (const auto& f : req.Files) {
    std::string data;
    if (f.Size >= 1 && f.Size <= wire::kMaxBatchFileSize) {
      if (auto loc = sharedFilePath(peer, req.Folder, req.Auth, f.FilePath)) {
        if (auto file = OpenFolderFile(loc->folder.Path, loc->relPath, options.sleep))
          if (auto d = file->ReadAt(0, f.Size);
              d && static_cast<int64_t>(d->size()) == f.Size && block::HashBlock(*d) == f.Hash)
            data = std::move(*d);
      } else if (&f == &req.Files.front()) {
        // a refusal of the folder holds for every file of it
        base::Logf("[SERVE] files request from %s refused: %s", base::shortPeer(peer).c_str(),
                   loc.error().Text().c_str());
        stream->Reset();
        (void)stream->Close();
        return;
      }
    }
    if (data.empty()) ++left;
    wire::AppendFileAnswer(out, data);
    if (out.size() >= kFilesFlushAt && !flush()) {
      stream->Reset();
      return;
    }
  }
  if (!out.empty() && !flush()) {
    stream->Reset();
    return;
  }
  if (left > 0)
    base::Logf("[SERVE] files request from %s: %d of %d files not sent (changed or unreadable)",
               base::shortPeer(peer).c_str(), left, static_cast<int>(req.Files.size()));
  (void)stream->Close();
}

}  // namespace velkaris::p2p
