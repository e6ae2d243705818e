#include "pull/download.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/buffers.h"
#include "base/fspath.h"
#include "base/log.h"
#include "base/ratelog.h"
#include "base/task.h"
#include "pathutil/pathutil.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/fsinfo.h"
#include "pull/partials.h"

namespace velkaris::pull {

namespace {

namespace fs = std::filesystem;

// Reads exactly size bytes at offset; false on a short read or an error.
bool readFull(platform::File& f, int64_t offset, int64_t size, block::Bytes& buf) {
  buf.resize(static_cast<size_t>(size));
  return static_cast<bool>(platform::ReadExactly(f, offset, buf.data(), buf.size()));
}

// The first 8 bytes of SHA-256 of s, as 16 hexadecimal characters.
std::string shortHash(std::string_view s) { return block::HashBlock(s).substr(0, 16); }

// Refuses to create or write anything beneath a symbolic link: a link inside the
// folder would let a peer's path reach outside it.
base::Status linkFree(const std::string& root, std::string_view rel) {
  std::string cur = root;
  size_t start = 0;
  while (true) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) return base::Ok();  // the last element is replaced, not followed
    cur += '/';
    cur.append(rel.substr(start, slash - start));
    auto info = platform::Stat(cur, false);
    if (!info) return base::Ok();  // the rest does not exist yet; mkdir creates real directories
    if (info->kind != platform::FileKind::Directory)
      return base::Fail(base::Error::New(base::Sprintf("%s is not a directory", base::Quote(cur).c_str())));
    start = slash + 1;
  }
}

}  // namespace

base::Status noLinkOnTheWay(const std::string& root, std::string_view rel) { return linkFree(root, rel); }

partialPaths partialPath(const std::string& folderRoot, const sync::FileIndex& entry) {
  partialPaths p;
  p.dir = base::Utf8FromPath(base::PathFromUtf8(folderRoot) / kTempDirName);
  p.pathPart = shortHash(entry.Path);
  std::string content = entry.BlockHash + ":" + std::to_string(entry.Size);
  p.path = base::Utf8FromPath(base::PathFromUtf8(p.dir) / (p.pathPart + "-" + shortHash(content) + ".part"));
  return p;
}

void hideDir(const std::string&) {}

base::Status ensureTempDir(const std::string& dir) {
  // Another pass of the folder that just finished may remove the emptied
  // directory between the mkdir and the look at it; then it is made again.
  base::Result<platform::FileInfo> info = base::Fail("not made");
  for (int attempt = 0;; ++attempt) {
    if (auto s = platform::Mkdir(dir, 0755); !s && !s.error().Is(base::Kind::Exists)) return base::Fail(s.error());
    info = platform::Stat(dir, false);
    if (info || !info.error().Is(base::Kind::NotFound) || attempt == 3) break;
  }
  if (!info) return base::Fail(info.error());
  if (info->kind != platform::FileKind::Directory)
    return base::Fail(base::Error::New(base::Sprintf("%s is not a directory", base::Quote(dir).c_str())));
  hideDir(dir);
  return base::Ok();
}

base::Result<std::vector<bool>> verifyPartial(const base::Context& ctx, platform::File& f,
                                              const std::vector<block::BlockInfo>& blocks) {
  std::vector<bool> present(blocks.size(), false);
  auto info = f.Info();
  if (!info) return base::Fail(info.error().Wrap("stat partial file").AsLocal());
  if (info->size == 0) return present;
  block::Bytes buf;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto& b = blocks[i];
    if (b.Offset + b.Size > info->size) continue;
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (readFull(f, b.Offset, b.Size, buf) && block::HashBlock(buf) == b.Hash) present[i] = true;
  }
  return present;
}

base::Status replaceFile(const std::string& partial, const std::string& target,
                         const std::function<void(std::chrono::seconds)>& sleep, platform::FileIO* io) {
  platform::FileIO& fio = platform::OrSystem(io);
  return platform::RetryWhileHeld(platform::FileOp::Rename, sleep,
                                  [&] { return fio.Rename(partial, target, true); });
}

namespace {

using WriteFn = std::function<base::Status(size_t pos, std::span<const uint8_t> data)>;

base::Result<int> copyBlocks(const base::Context& ctx, platform::FileIO& io, const std::string& source,
                             const std::vector<block::BlockInfo>& blocks, const WriteFn& write,
                             const std::vector<bool>& present) {
  auto f = io.Open(source, platform::OpenMode::Read, false);
  if (!f) return 0;
  int taken = 0;
  block::Bytes buf;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (present[i]) continue;
    if (ctx.Done()) return base::Fail(ctx.Err());
    const auto& b = blocks[i];
    if (!readFull(**f, b.Offset, b.Size, buf) || block::HashBlock(buf) != b.Hash) continue;
    if (auto s = write(i, buf); !s) return base::Fail(s.error());
    ++taken;
  }
  return taken;
}

}  // namespace

namespace {

// Writes verified blocks into the partial file on a worker of its own, in the
// order they arrive, so the stream goes on reading and hashing the next block
// meanwhile. At most `limit` bytes wait (always at least one block); the first
// failure is answered to every later put and by finish. With limit 0 each put
// writes at once on the caller's thread.
class blockWriter {
 public:
  // May take over the bytes.
  using Land = std::function<base::Status(size_t fetchPos, std::string& bytes)>;
  blockWriter(Land land, int64_t limit) : st(std::make_shared<state>(std::move(land), limit)) {
    if (limit > 0) base::Go([s = st] { s->run(); });
  }
  ~blockWriter() { (void)finish(); }
  blockWriter(const blockWriter&) = delete;
  blockWriter& operator=(const blockWriter&) = delete;

  base::Status put(size_t fetchPos, std::string&& bytes) {
    if (st->limit == 0) return st->land(fetchPos, bytes);
    std::unique_lock lock(st->mu);
    const auto size = static_cast<int64_t>(bytes.size());
    st->cv.wait(lock, [&] { return !st->err || st->queue.empty() || st->queued + size <= st->limit; });
    if (!st->err) return st->err;
    st->queue.emplace_back(fetchPos, std::move(bytes));
    st->queued += size;
    st->cv.notify_all();
    return base::Ok();
  }
  // Drops the blocks not yet written (a stopped transfer need not wait for
  // them; they are fetched again next time) and waits for the one under way.
  void abandon() {
    if (st->limit == 0) return;
    {
      std::lock_guard lock(st->mu);
      st->dropping = true;
    }
    (void)finish();
  }
  // Waits until every block put has been written.
  base::Status finish() {
    if (st->limit == 0) return base::Ok();
    std::unique_lock lock(st->mu);
    st->closed = true;
    st->cv.notify_all();
    st->cv.wait(lock, [&] { return !st->running; });
    return st->err;
  }

 private:
  struct state {
    state(Land l, int64_t lim) : land(std::move(l)), limit(lim) {}
    const Land land;
    const int64_t limit;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<size_t, std::string>> queue;
    int64_t queued = 0;
    bool closed = false;
    bool running = true;
    bool dropping = false;
    base::Status err = base::Ok();

    void run() {
      std::unique_lock lock(mu);
      for (;;) {
        cv.wait(lock, [&] { return !queue.empty() || closed; });
        if (queue.empty()) break;
        auto [pos, bytes] = std::move(queue.front());
        queue.pop_front();
        if (err && !dropping) {
          lock.unlock();
          auto s = land(pos, bytes);
          lock.lock();
          if (!s && err) err = s;
        }
        queued -= static_cast<int64_t>(bytes.size());
        cv.notify_all();
      }
      running = false;
      cv.notify_all();
    }
  };
  std::shared_ptr<state> st;
};

// Blocks taken by reference are hashed on this many threads once they add up
// to this much.
constexpr size_t kHashThreads = 4;
constexpr int64_t kHashAlongsideAbove = 64 << 20;

// Smaller blocks travel whole: their signatures and round trip cost about
// what the block does.
constexpr int64_t kDeltaAbove = 64 * 1024;
// Less of the old block than this at its offset is not worth signing.
constexpr int64_t kDeltaWindowFloor = 4096;

// Below this a transfer is not worth a writer of its own.
constexpr int64_t kWriterAbove = 2 << 20;

}  // namespace

namespace {

// One run of an assembly, cut into its steps in the order they happen. Every
// step that fails ends the run with the visible file as it was.
class assemblyRun {
 public:
  assemblyRun(assembly& a, const base::Context& ctx)
      : a(a), ctx(ctx), io(platform::OrSystem(a.io)), file(a.file), blocks(a.file.Blocks) {}

  base::Status run() {
    if (auto s = checkEntry(); !s) return s;
    if (auto s = prepareDirs(); !s) return s;
    dropOlderPartials();
    if (auto s = openPartial(); !s) return s;
    if (auto s = resume(); !s) return s;
    if (auto s = takeCurrentVersion(); !s) return s;
    if (auto s = takeCopies(); !s) return s;
    if (auto s = takeCached(); !s) return s;
    if (auto s = takeDeltas(); !s) return s;
    base::Logf("[DOWNLOAD] %s: %d blocks, resumed=%d local=%d to_fetch=%d%s", file.Path.c_str(),
               static_cast<int>(blocks.size()), a.resumed, a.local, static_cast<int>(toFetch.size()),
               a.deltas > 0 ? base::Sprintf(" deltas=%d", a.deltas).c_str() : "");
    if (auto s = fetchRest(); !s) return s;
    if (auto s = flushPartial(); !s) return s;
    carryModeAndTime();
    return moveIntoPlace();
  }

 private:
  // The path and the block list the peer sent, before anything is touched.
  base::Status checkEntry() {
    if (!pathutil::IsSyncable(file.Path))
      return base::Fail(base::Sprintf("refusing path %s", base::Quote(file.Path).c_str()));
    int64_t sum = 0, maxEnd = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
      const auto& b = blocks[i];
      if (b.Offset < 0 || b.Size < 1 || b.Size > block::kMaxBlockSize)
        return base::Fail(base::Sprintf("remote index has invalid block %d (offset %lld, size %lld)",
                                        static_cast<int>(i), static_cast<long long>(b.Offset),
                                        static_cast<long long>(b.Size)));
      sum += b.Size;
      maxEnd = std::max(maxEnd, b.Offset + b.Size);
    }
    // Equal totals still allow a gap hidden by an overlap; the gap would stay
    // zero bytes in the finished file, so the blocks must tile the file exactly.
    bool tiled = true;
    {
      std::vector<std::pair<int64_t, int64_t>> spans;
      for (const auto& b : blocks) spans.emplace_back(b.Offset, b.Size);
      std::sort(spans.begin(), spans.end());
      int64_t end = 0;
      for (const auto& [off, size] : spans) {
        if (off != end) tiled = false;
        end = off + size;
      }
    }
    if (sum != file.Size || maxEnd != file.Size || !tiled)
      return base::Fail(base::Sprintf("remote index is inconsistent (size %lld, blocks cover %lld)",
                                      static_cast<long long>(file.Size), static_cast<long long>(sum)));
    return base::Ok();
  }

  base::Status prepareDirs() {
    target = base::Utf8FromPath(base::PathFromUtf8(a.folderPath) / base::PathFromUtf8(pathutil::ToOS(file.Path)));
    if (auto s = noLinkOnTheWay(a.folderPath, file.Path); !s) return base::Fail(s.error().Wrap("create dir").AsLocal());
    {
      std::error_code ec;
      fs::create_directories(base::PathFromUtf8(target).parent_path(), ec);
      if (ec) return base::Fail(base::Error::FromSystem(ec, "create dir").AsLocal());
    }
    pp = partialPath(a.folderPath, file);
    if (auto s = ensureTempDir(pp.dir); !s) return base::Fail(s.error().Wrap("create temp dir").AsLocal());
    return base::Ok();
  }

  // Older versions of this path can never be resumed once a newer one is wanted.
  void dropOlderPartials() {
    auto list = platform::ReadDir(pp.dir);
    if (!list) return;
    const std::string prefix = pp.pathPart + "-";
    const std::string own = base::Utf8FromPath(base::PathFromUtf8(pp.path).filename());
    for (const auto& e : *list)
      if (e.Name != own && e.Name.starts_with(prefix) && e.Name.ends_with(".part"))
        (void)platform::RemoveFile(pp.dir + "/" + e.Name);
  }

  base::Status openPartial() {
    // Another assembly that just finished may remove the emptied directory in
    // between; then it is made again.
    for (int attempt = 0;; ++attempt) {
      auto f = io.Open(pp.path, platform::OpenMode::ReadWrite, false);
      if (f) {
        part = std::move(*f);
        return base::Ok();
      }
      if (f.error().Errno() != ENOENT || attempt == 3)
        return base::Fail(f.error().Wrap("open partial file").AsLocal());
      if (auto s = ensureTempDir(pp.dir); !s) return base::Fail(s.error().Wrap("create temp dir").AsLocal());
    }
  }

  // What an earlier run left in the partial file with the right bytes stays.
  base::Status resume() {
    auto verified = verifyPartial(ctx, *part, blocks);
    if (!verified) return base::Fail(verified.error());
    present = std::move(*verified);
    for (size_t i = 0; i < blocks.size(); ++i)
      if (present[i]) {
        ++a.resumed;
        if (a.onProgress) a.onProgress(blocks[i].Size);
      }
    return base::Ok();
  }

  base::Status land(size_t pos, std::span<const uint8_t> data) {
    if (auto s = part->WriteAt(blocks[pos].Offset, data.data(), data.size()); !s)
      return base::Fail(s.error().Wrap(base::Sprintf("write block %d", blocks[pos].Index)).AsLocal());
    // Large files: start writing back now, so the flush before the rename has
    // little left to do and the dirty pages do not pile up.
    if (data.size() >= (1u << 20)) part->StartWriteBack(blocks[pos].Offset, static_cast<int64_t>(data.size()));
    present[pos] = true;
    if (a.onProgress) a.onProgress(static_cast<int64_t>(data.size()));
    return base::Ok();
  }

  // The current version, block for block in place: by reference where the
  // file system can (runs of adjacent blocks in one call), read and written
  // otherwise. Either way each block is hashed where it landed before it counts.
  base::Status takeCurrentVersion() {
    if (a.localBlocks.empty()) return base::Ok();
    auto cur = io.Open(target, platform::OpenMode::Read, false);
    if (!cur) return base::Ok();
    std::map<int, const block::BlockInfo*> byIndex;
    for (const auto& b : a.localBlocks) byIndex[b.Index] = &b;
    std::vector<size_t> same;
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (present[i]) continue;
      auto it = byIndex.find(blocks[i].Index);
      if (it != byIndex.end() && *it->second == blocks[i]) same.push_back(i);
    }
    std::sort(same.begin(), same.end(), [&](size_t x, size_t y) { return blocks[x].Offset < blocks[y].Offset; });
    std::vector<bool> shared(blocks.size(), false);
    for (size_t k = 0; k < same.size();) {
      size_t end = k + 1;
      while (end < same.size() && blocks[same[end]].Offset == blocks[same[end - 1]].Offset + blocks[same[end - 1]].Size)
        ++end;
      const int64_t from = blocks[same[k]].Offset;
      const int64_t len = blocks[same[end - 1]].Offset + blocks[same[end - 1]].Size - from;
      if (auto n = part->CopyRangeFrom(**cur, from, len); n)
        for (size_t j = k; j < end; ++j)
          shared[same[j]] = blocks[same[j]].Offset + blocks[same[j]].Size <= from + *n;
      k = end;
    }
    const std::vector<bool> good = hashShared(same, shared);
    block::Bytes buf;
    for (size_t i : same) {
      if (ctx.Done()) return base::Fail(ctx.Err());
      const auto& b = blocks[i];
      if (good[i]) {
        present[i] = true;
        ++a.local;
        ++a.reflinked;
        if (a.onProgress) a.onProgress(b.Size);
        continue;
      }
      if (!readFull(**cur, b.Offset, b.Size, buf) || block::HashBlock(buf) != b.Hash) continue;
      if (auto s = land(i, buf); !s) return s;
      ++a.local;
    }
    return base::Ok();
  }

  // Which of the blocks copied by reference hash right where they landed. A
  // large file's blocks are hashed on a few threads, each reading the partial
  // file through a handle of its own.
  std::vector<bool> hashShared(const std::vector<size_t>& same, const std::vector<bool>& shared) {
    std::vector<size_t> todo;
    int64_t bytes = 0;
    for (size_t i : same)
      if (shared[i]) {
        todo.push_back(i);
        bytes += blocks[i].Size;
      }
    std::vector<char> good(blocks.size(), 0);
    auto check = [&](platform::File& f, size_t from, size_t step) {
      block::Bytes buf;
      for (size_t k = from; k < todo.size() && !ctx.Done(); k += step) {
        const auto& b = blocks[todo[k]];
        good[todo[k]] = readFull(f, b.Offset, b.Size, buf) && block::HashBlock(buf) == b.Hash;
      }
    };
    const size_t threads = bytes >= kHashAlongsideAbove ? std::min<size_t>(kHashThreads, todo.size()) : 1;
    if (threads <= 1) {
      check(*part, 0, 1);
    } else {
      base::WaitGroup wg;
      for (size_t t = 1; t < threads; ++t)
        wg.Go([&, t] {
          if (auto f = io.Open(pp.path, platform::OpenMode::Read, false)) check(**f, t, threads);
        });
      check(*part, 0, threads);
      wg.Wait();
    }
    std::vector<bool> out(blocks.size(), false);
    for (size_t i = 0; i < blocks.size(); ++i) out[i] = good[i] != 0;
    return out;
  }

  // Blocks left to fetch whose offset the current file covers by at least a
  // window: asked for as deltas against those bytes. A rebuilt block is used
  // only when it hashes to the block's hash; any failure leaves the block to be
  // fetched whole, and after two failures the rest of the file is.
  base::Status takeDeltas() {
    if (!a.delta || toFetch.empty()) return base::Ok();
    auto cur = io.Open(target, platform::OpenMode::Read, false);
    if (!cur) return base::Ok();
    auto info = (*cur)->Info();
    if (!info || info->kind != platform::FileKind::Regular) return base::Ok();
    std::vector<block::BlockInfo> rest;
    std::vector<size_t> restPos;
    int failures = 0;
    block::Bytes base;
    for (size_t k = 0; k < toFetch.size(); ++k) {
      const auto& b = toFetch[k];
      const int64_t have = std::min<int64_t>(b.Size, info->size - b.Offset);
      bool done = false;
      if (failures < 2 && b.Size >= kDeltaAbove && have >= kDeltaWindowFloor && readFull(**cur, b.Offset, have, base)) {
        if (ctx.Done()) return base::Fail(ctx.Err());
        auto r = a.delta(ctx, b, std::string_view(reinterpret_cast<const char*>(base.data()), base.size()));
        if (!r && ctx.Done()) return base::Fail(ctx.Err());
        if (r && static_cast<int64_t>(r->size()) == b.Size && block::HashBlock(*r) == b.Hash) {
          if (auto s = land(fetchPos[k], std::span(reinterpret_cast<const uint8_t*>(r->data()), r->size())); !s)
            return s;
          ++a.deltas;
          done = true;
        } else {
          ++failures;
          base::Logf("[DOWNLOAD] %s: delta of block %d unusable (%s), fetching it whole", file.Path.c_str(), b.Index,
                     r ? "does not match its hash" : r.error().Text().c_str());
        }
      }
      if (!done) {
        rest.push_back(b);
        restPos.push_back(fetchPos[k]);
      }
    }
    toFetch = std::move(rest);
    fetchPos = std::move(restPos);
    return base::Ok();
  }

  base::Status takeCopies() {
    const WriteFn write = [this](size_t pos, std::span<const uint8_t> data) { return land(pos, data); };
    for (const auto& src : a.copySources) {
      auto n = copyBlocks(ctx, io, src, blocks, write, present);
      if (!n) return base::Fail(n.error());
      a.local += *n;
    }
    return base::Ok();
  }

  // Also lists what is left to fetch.
  base::Status takeCached() {
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (present[i]) continue;
      if (a.cache) {
        if (auto data = a.cache->Get(blocks[i].Hash); data && static_cast<int64_t>(data->size()) == blocks[i].Size) {
          if (auto s = land(i, *data); !s) return s;
          ++a.cached;
          continue;
        }
      }
      toFetch.push_back(blocks[i]);
      fetchPos.push_back(i);
    }
    return base::Ok();
  }

  base::Status fetchRest() {
    if (toFetch.empty()) return base::Ok();
    if (!a.fetch) return base::Fail("transfer ended before all blocks arrived");
    int64_t total = 0, largest = 0;
    for (const auto& b : toFetch) {
      total += b.Size;
      largest = std::max(largest, b.Size);
    }
    blockWriter writer(
        [&](size_t i, std::string& bytes) -> base::Status {
          std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
          if (auto s = land(fetchPos[i], data); !s) return s;
          ++a.fetched;
          if (a.cache && (!a.worthCaching || a.worthCaching(toFetch[i])))
            a.cache->Put(toFetch[i].Hash, std::move(bytes));
          else
            base::GiveBuffer(std::move(bytes));
          return base::Ok();
        },
        toFetch.size() > 1 && total > kWriterAbove ? 2 * largest : 0);
    // The hash is checked here, before the block is handed on: a block that
    // does not match is never written, and an accepted block is a good one.
    ReceiveFn receive = [&](int i, wire::ReceivedBlock&& bytes) -> base::Status {
      if (i < 0 || static_cast<size_t>(i) >= toFetch.size())
        return base::Fail(base::Error::New(base::Sprintf("unexpected block position %d", i)).AsLocal());
      const auto& b = toFetch[static_cast<size_t>(i)];
      if (bytes.Hash() != b.Hash) return base::Fail(base::Sprintf("block %d hash mismatch", b.Index));
      return writer.put(static_cast<size_t>(i), std::move(bytes.bytes));
    };
    auto s = a.fetch(ctx, toFetch, receive);
    if (!s && ctx.Done()) writer.abandon();
    // A failed write is this device's failure, whatever the transfer did after it.
    if (auto ws = writer.finish(); !ws) return ws;
    if (!s) return s;
    for (bool p : present)
      if (!p) return base::Fail("transfer ended before all blocks arrived");
    return base::Ok();
  }

  // The rename must never publish a file whose data is not yet on disk: a
  // crash would leave the visible file renamed but empty.
  base::Status flushPartial() {
    if (auto s = part->Truncate(file.Size); !s) return base::Fail(s.error().Wrap("truncate").AsLocal());
    // After a failed flush the kernel may have dropped the pages it could not
    // write while reads still show them: a later run could not tell what is
    // really on disk, so it starts over.
    if (auto s = part->Sync(); !s) return dropPartial(s.error().Wrap("sync partial file"));
    if (auto s = part->Close(); !s) return dropPartial(s.error().Wrap("close partial file"));
    part.reset();
    return base::Ok();
  }

  base::Status dropPartial(const base::Error& err) {
    part.reset();
    (void)platform::RemoveFile(pp.path);
    return base::Fail(err.AsLocal());
  }

  void carryModeAndTime() {
    if (auto info = platform::Stat(target, false); info && info->kind == platform::FileKind::Regular) {
      (void)platform::CopyPermissions(target, pp.path);
    }
    if (auto s = platform::SetModTime(pp.path, file.ModTime, 0); !s)
      base::Logf("transport: warning: %s", s.error().Text().c_str());
  }

  base::Status moveIntoPlace() {
    if (a.beforeReplace)
      if (auto s = a.beforeReplace(); !s) return base::Fail(s.error().AsLocal());
    if (auto s = replaceFile(pp.path, target, a.sleep, &io); !s)
      return base::Fail(s.error().Wrap("move into place").AsLocal());
    if (!a.keepTempDir) (void)platform::RemoveDir(pp.dir);
    return base::Ok();
  }

  assembly& a;
  const base::Context& ctx;
  platform::FileIO& io;
  const sync::FileIndex& file;
  const std::vector<block::BlockInfo>& blocks;
  std::string target;
  partialPaths pp;
  std::unique_ptr<platform::File> part;
  std::vector<bool> present;
  std::vector<block::BlockInfo> toFetch;
  std::vector<size_t> fetchPos;
};

}  // namespace

base::Status assembly::run(const base::Context& ctx) {
  resumed = local = cached = fetched = 0;
  return assemblyRun(*this, ctx).run();
}

base::Status fetchBlocksOneByOne(const peerBlocks& peer, const base::Context& ctx, const std::string& path,
                                 const std::vector<block::BlockInfo>& blocks, const ReceiveFn& receive) {
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto& b = blocks[i];
    for (int attempt = 1;; ++attempt) {
      wire::BlockRequest req{peer.publicID, peer.proof ? peer.proof() : "", path, b.Offset, b.Size, b.Hash};
      auto r = peer.block(ctx, req);
      if (r) {
        if (auto s = receive(static_cast<int>(i), wire::ReceivedBlock(r->Data ? std::move(*r->Data) : std::string())); !s)
          return s;
        break;
      }
      if (attempt >= 3 || r.error().Is(base::Kind::Remote) || (peer.connected && !peer.connected()))
        return base::Fail(r.error().Wrap(base::Sprintf("request block %d", b.Index)));
      if (!ctx.SleepFor(peer.retryStep * attempt)) return base::Fail(ctx.Err());
    }
  }
  return base::Ok();
}

base::Status fetchBlocks(const peerBlocks& peer, const base::Context& ctx, const std::string& path,
                         const std::vector<block::BlockInfo>& blocks, const ReceiveFn& receive) {
  wire::FileTransferRequest req{peer.publicID, peer.proof ? peer.proof() : "", path, {}};
  req.Blocks.reserve(blocks.size());
  for (const auto& b : blocks) req.Blocks.push_back(wire::FileTransferBlock{b.Offset, b.Size, b.Hash});
  size_t accepted = 0;
  auto s = peer.transfer(ctx, req, [&](int i, wire::ReceivedBlock&& bytes) -> base::Status {
    auto r = receive(i, std::move(bytes));
    if (r && i >= 0) accepted = std::max(accepted, static_cast<size_t>(i) + 1);
    return r;
  });
  if (s) return s;
  const base::Error& err = s.error();
  if (err.IsLocal() || ctx.Done() || (peer.connected && !peer.connected())) return s;
  if (accepted >= blocks.size()) return base::Ok();
  const std::string line =
      base::Sprintf("[SYNC] %s: streaming stopped after %d/%d blocks (%s), requesting the rest per block", path.c_str(),
                    static_cast<int>(accepted), static_cast<int>(blocks.size()), err.Text().c_str());
  if (peer.fallbackLog)
    peer.fallbackLog->Logf(peer.publicID, "%s", line.c_str());
  else
    base::LogLine(line);
  std::vector<block::BlockInfo> rest(blocks.begin() + static_cast<std::ptrdiff_t>(accepted), blocks.end());
  return fetchBlocksOneByOne(peer, ctx, path, rest, [&](int i, wire::ReceivedBlock&& bytes) {
    return receive(i + static_cast<int>(accepted), std::move(bytes));
  });
}

}  // namespace velkaris::pull
