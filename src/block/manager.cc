#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/task.h"
#include "block/block.h"
#include "block/sha256.h"
#include "platform/file_io.h"

namespace velkaris::block {
namespace {

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * KiB;
constexpr std::int64_t GiB = 1024 * MiB;

// From this size on, two helper tasks hash while the calling thread reads: the
// block hashes and the file hash are two full SHA-256 passes, and done one after
// the other they would halve the speed of a scan.
constexpr std::int64_t kPipelineMin = 1 * MiB;
// The block buffer shared by the reading thread and the two hashing tasks. It
// holds one block; the reader fills it chunk by chunk as a ring and may overwrite
// a chunk only once both hashers are past it, so reading and both hashes overlap.
// Shared ownership: a hashing task may still be unlocking when the reader leaves.
struct Ring {
  Ring(std::int64_t blockSize)
      : blockSize(blockSize),
        chunk(std::min<std::int64_t>(2 * MiB, blockSize / 4)),
        buf(std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<size_t>(blockSize))) {}

  const std::int64_t blockSize;
  const std::int64_t chunk;  // divides blockSize, so no chunk straddles a block
  std::unique_ptr<std::uint8_t[]> buf;

  std::mutex mu;
  std::condition_variable cv;
  std::int64_t filled = 0;       // bytes of the file read so far
  bool done = false;             // no more will come
  std::int64_t consumed[2] = {}; // per hasher: bytes hashed so far
  int running = 2;

  const std::uint8_t* at(std::int64_t pos) const { return buf.get() + pos % blockSize; }

  // Publishes that hasher `who` is done up to `pos` and waits for more; returns
  // the length of the next range to hash, 0 at the end.
  std::int64_t next(int who, std::int64_t pos) {
    std::unique_lock lock(mu);
    consumed[who] = pos;
    cv.notify_all();
    cv.wait(lock, [&] { return filled > pos || done; });
    std::int64_t end = std::min(filled, pos + chunk);
    end = std::min(end, (pos / blockSize + 1) * blockSize);
    return end - pos;
  }

  void finish(int who, std::int64_t pos) {
    std::lock_guard lock(mu);
    consumed[who] = pos;
    --running;
    cv.notify_all();
  }
};

void hashBlocks(Ring& r, std::vector<BlockInfo>& blocks) {
  Sha256 h;
  std::int64_t pos = 0, start = 0;
  while (std::int64_t n = r.next(0, pos)) {
    h.Update(r.at(pos), static_cast<size_t>(n));
    pos += n;
    if (pos - start == r.blockSize) {
      blocks.push_back({static_cast<int>(blocks.size()), start, r.blockSize, h.FinishHex()});
      h.Reset();
      start = pos;
    }
  }
  if (pos > start) blocks.push_back({static_cast<int>(blocks.size()), start, pos - start, h.FinishHex()});
  r.finish(0, pos);
}

void hashFile(Ring& r, std::string& fileHash) {
  Sha256 h;
  std::int64_t pos = 0;
  while (std::int64_t n = r.next(1, pos)) {
    h.Update(r.at(pos), static_cast<size_t>(n));
    pos += n;
  }
  fileHash = h.FinishHex();
  r.finish(1, pos);
}

base::Status splitPipelined(platform::File& f, FileBlocks& out) {
  auto ring = std::make_shared<Ring>(out.BlockSize);
  auto blocks = std::make_shared<std::vector<BlockInfo>>();
  auto fileHash = std::make_shared<std::string>();
  base::Go([ring, blocks] { hashBlocks(*ring, *blocks); });
  base::Go([ring, fileHash] { hashFile(*ring, *fileHash); });

  base::Status status;
  for (std::int64_t off = 0;;) {
    {
      std::unique_lock lock(ring->mu);
      ring->cv.wait(lock, [&] {
        return std::min(ring->consumed[0], ring->consumed[1]) >= off + ring->chunk - ring->blockSize;
      });
    }
    auto n = f.ReadAt(off, ring->buf.get() + off % ring->blockSize, static_cast<size_t>(ring->chunk));
    std::lock_guard lock(ring->mu);
    if (!n) {
      status = base::Fail(n.error().Wrap("read file"));
      ring->done = true;
      ring->cv.notify_all();
      break;
    }
    ring->filled += static_cast<std::int64_t>(*n);
    // A read stops short only at the end of the file.
    if (static_cast<std::int64_t>(*n) < ring->chunk) ring->done = true;
    ring->cv.notify_all();
    if (ring->done) break;
    off += static_cast<std::int64_t>(*n);
  }
  std::unique_lock lock(ring->mu);
  ring->cv.wait(lock, [&] { return ring->running == 0; });
  if (!status) return status;
  out.Blocks = std::move(*blocks);
  out.FileHash = std::move(*fileHash);
  out.Hashed = ring->filled;
  return base::Ok();
}

base::Status splitSequential(platform::File& f, FileBlocks& out) {
  const std::int64_t bs = out.BlockSize;
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<size_t>(bs));
  Sha256 file, blk;
  for (;;) {
    auto n = f.ReadAt(out.Hashed, buf.get(), static_cast<size_t>(bs));
    if (!n) return base::Fail(n.error().Wrap("read file"));
    if (*n == 0) break;
    file.Update(buf.get(), *n);
    std::string hash;
    if (out.Blocks.empty()) {
      // The first block's hash is the file hash so far, which spares a second
      // pass over the bytes of every file that fits one block.
      hash = file.PeekHex();
    } else {
      blk.Reset();
      blk.Update(buf.get(), *n);
      hash = blk.FinishHex();
    }
    const auto size = static_cast<std::int64_t>(*n);
    out.Blocks.push_back({static_cast<int>(out.Blocks.size()), out.Hashed, size, std::move(hash)});
    out.Hashed += size;
    if (size < bs) break;
  }
  out.FileHash = file.FinishHex();
  return base::Ok();
}

}  // namespace

std::int64_t ComputeBlockSize(std::int64_t fileSize) {
  if (fileSize < 256 * KiB) return 128 * KiB;
  if (fileSize < 1 * MiB) return 256 * KiB;
  if (fileSize < 64 * MiB) return 1 * MiB;
  if (fileSize < 256 * MiB) return 4 * MiB;
  if (fileSize < 1 * GiB) return 8 * MiB;
  return 16 * MiB;
}

Manager::Manager(std::int64_t blockSize, ManagerOptions opts) : blockSize(blockSize), options(opts) {}

std::unique_ptr<Manager> NewManager(std::int64_t blockSize) {
  return std::make_unique<Manager>(blockSize);
}

base::Result<FileBlocks> Manager::SplitFile(const std::string& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::Error::FromErrno(errno).Wrap("stat file"));
  if (S_ISDIR(st.st_mode)) return base::Fail(base::Sprintf("cannot split directory: %s", path.c_str()));
  // A pipe or device never ends, or ends anywhere; only regular files have content
  // that a peer can fetch back block by block.
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Sprintf("cannot split non-regular file: %s", path.c_str()));

  FileBlocks out;
  out.Path = path;
  out.Size = st.st_size;
  out.BlockSize = ComputeBlockSize(out.Size);

  auto opened = platform::OrSystem(options.io).Open(path, platform::OpenMode::Read, true);
  if (!opened) return base::Fail(opened.error().Wrap("open file"));
  platform::File& f = **opened;
  f.AdviseSequential();

  auto s = out.Size >= kPipelineMin ? splitPipelined(f, out) : splitSequential(f, out);
  if (!s) return base::Fail(s.error());
  return out;
}

}  // namespace velkaris::block
