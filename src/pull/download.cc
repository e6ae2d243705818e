#include "pull/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/buffers.h"
#include "base/log.h"
#include "base/task.h"
#include "pathutil/pathutil.h"
#include "platform/fsinfo.h"
#include "pull/partials.h"

namespace velkaris::pull {

namespace {

namespace fs = std::filesystem;

base::Error sysErr(std::string_view step) { return base::Error::FromErrno(errno, step); }

class fdCloser {
 public:
  explicit fdCloser(int fd) : fd(fd) {}
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;
  int get() const { return fd; }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }

 private:
  int fd;
};

// Reads exactly size bytes at offset; false on a short read or an error.
bool readFull(int fd, int64_t offset, int64_t size, block::Bytes& buf) {
  buf.resize(static_cast<size_t>(size));
  int64_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, buf.data() + done, static_cast<size_t>(size - done), offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

base::Status writeFull(int fd, int64_t offset, std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, offset + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(sysErr("pwrite"));
    done += static_cast<size_t>(n);
  }
  return base::Ok();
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
  p.dir = (fs::path(folderRoot) / kTempDirName).string();
  p.pathPart = shortHash(entry.Path);
  std::string content = entry.BlockHash + ":" + std::to_string(entry.Size);
  p.path = (fs::path(p.dir) / (p.pathPart + "-" + shortHash(content) + ".part")).string();
  return p;
}

void hideDir(const std::string&) {}

base::Status ensureTempDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return base::Fail(sysErr("mkdir " + dir));
  auto info = platform::Stat(dir, false);
  if (!info) return base::Fail(info.error());
  if (info->kind != platform::FileKind::Directory)
    return base::Fail(base::Error::New(base::Sprintf("%s is not a directory", base::Quote(dir).c_str())));
  hideDir(dir);
  return base::Ok();
}

base::Result<std::vector<bool>> verifyPartial(const base::Context& ctx, int fd,
                                              const std::vector<block::BlockInfo>& blocks) {
  std::vector<bool> present(blocks.size(), false);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(sysErr("stat partial file").AsLocal());
  if (st.st_size == 0) return present;
  block::Bytes buf;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto& b = blocks[i];
    if (b.Offset + b.Size > st.st_size) continue;
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (readFull(fd, b.Offset, b.Size, buf) && block::HashBlock(buf) == b.Hash) present[i] = true;
  }
  return present;
}

base::Status replaceFile(const std::string& partial, const std::string& target,
                         const std::function<void(std::chrono::seconds)>& sleep) {
  base::Error last;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    if (::rename(partial.c_str(), target.c_str()) == 0) return base::Ok();
    last = sysErr("rename");
    if (!last.Is(base::Kind::Permission)) return base::Fail(last);
    if (attempt == 5) break;
    std::chrono::seconds wait(attempt);
    if (sleep)
      sleep(wait);
    else
      std::this_thread::sleep_for(wait);
  }
  return base::Fail(last);
}

namespace {

using WriteFn = std::function<base::Status(size_t pos, std::span<const uint8_t> data)>;

base::Result<int> copyBlocks(const base::Context& ctx, const std::string& source,
                             const std::vector<block::BlockInfo>& blocks, const WriteFn& write,
                             const std::vector<bool>& present) {
  int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  fdCloser closer(fd);
  int taken = 0;
  block::Bytes buf;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (present[i]) continue;
    if (ctx.Done()) return base::Fail(ctx.Err());
    const auto& b = blocks[i];
    if (!readFull(fd, b.Offset, b.Size, buf) || block::HashBlock(buf) != b.Hash) continue;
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

// Below this a transfer is not worth a writer of its own.
constexpr int64_t kWriterAbove = 2 << 20;

}  // namespace

base::Status assembly::run(const base::Context& ctx) {
  resumed = local = cached = fetched = 0;
  if (!pathutil::IsSyncable(file.Path))
    return base::Fail(base::Sprintf("refusing path %s", base::Quote(file.Path).c_str()));
  const auto& blocks = file.Blocks;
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

  const std::string target = (fs::path(folderPath) / pathutil::ToOS(file.Path)).string();
  if (auto s = noLinkOnTheWay(folderPath, file.Path); !s) return base::Fail(s.error().Wrap("create dir").AsLocal());
  {
    std::error_code ec;
    fs::create_directories(fs::path(target).parent_path(), ec);
    if (ec) return base::Fail(base::Error::FromSystem(ec, "create dir").AsLocal());
  }
  const partialPaths pp = partialPath(folderPath, file);
  if (auto s = ensureTempDir(pp.dir); !s) return base::Fail(s.error().Wrap("create temp dir").AsLocal());

  // Older versions of this path can never be resumed once a newer one is wanted.
  if (auto list = platform::ReadDir(pp.dir)) {
    const std::string prefix = pp.pathPart + "-";
    const std::string own = fs::path(pp.path).filename().string();
    for (const auto& e : *list)
      if (e.Name != own && e.Name.starts_with(prefix) && e.Name.ends_with(".part"))
        ::unlink((fs::path(pp.dir) / e.Name).c_str());
  }

  // Another assembly that just finished may remove the emptied directory in
  // between; then it is made again.
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    fd = ::open(pp.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) break;
    if (errno != ENOENT || attempt == 3) return base::Fail(sysErr("open partial file").AsLocal());
    if (auto s = ensureTempDir(pp.dir); !s) return base::Fail(s.error().Wrap("create temp dir").AsLocal());
  }
  fdCloser closer(fd);

  auto verified = verifyPartial(ctx, fd, blocks);
  if (!verified) return base::Fail(verified.error());
  std::vector<bool> present = std::move(*verified);
  for (size_t i = 0; i < blocks.size(); ++i)
    if (present[i]) {
      ++resumed;
      if (onProgress) onProgress(blocks[i].Size);
    }

  WriteFn write = [&](size_t pos, std::span<const uint8_t> data) -> base::Status {
    if (auto s = writeFull(fd, blocks[pos].Offset, data); !s)
      return base::Fail(s.error().Wrap(base::Sprintf("write block %d", blocks[pos].Index)).AsLocal());
    // Large files: start writing back now, so the flush before the rename has
    // little left to do and the dirty pages do not pile up.
    if (data.size() >= (1u << 20))
      (void)::sync_file_range(fd, blocks[pos].Offset, static_cast<off_t>(data.size()), SYNC_FILE_RANGE_WRITE);
    present[pos] = true;
    if (onProgress) onProgress(static_cast<int64_t>(data.size()));
    return base::Ok();
  };

  // The current version, block for block in place.
  if (!localBlocks.empty()) {
    int lfd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (lfd >= 0) {
      fdCloser lcloser(lfd);
      std::map<int, const block::BlockInfo*> byIndex;
      for (const auto& b : localBlocks) byIndex[b.Index] = &b;
      block::Bytes buf;
      for (size_t i = 0; i < blocks.size(); ++i) {
        if (present[i]) continue;
        auto it = byIndex.find(blocks[i].Index);
        if (it == byIndex.end() || !(*it->second == blocks[i])) continue;
        if (ctx.Done()) return base::Fail(ctx.Err());
        if (!readFull(lfd, blocks[i].Offset, blocks[i].Size, buf) || block::HashBlock(buf) != blocks[i].Hash)
          continue;
        if (auto s = write(i, buf); !s) return s;
        ++local;
      }
    }
  }
  for (const auto& src : copySources) {
    auto n = copyBlocks(ctx, src, blocks, write, present);
    if (!n) return base::Fail(n.error());
    local += *n;
  }

  std::vector<block::BlockInfo> toFetch;
  std::vector<size_t> fetchPos;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (present[i]) continue;
    if (cache) {
      if (auto data = cache->Get(blocks[i].Hash); data && static_cast<int64_t>(data->size()) == blocks[i].Size) {
        if (auto s = write(i, *data); !s) return s;
        ++cached;
        continue;
      }
    }
    toFetch.push_back(blocks[i]);
    fetchPos.push_back(i);
  }
  base::Logf("[DOWNLOAD] %s: %d blocks, resumed=%d local=%d to_fetch=%d", file.Path.c_str(),
             static_cast<int>(blocks.size()), resumed, local, static_cast<int>(toFetch.size()));

  if (!toFetch.empty()) {
    if (!fetch) return base::Fail("transfer ended before all blocks arrived");
    int64_t total = 0, largest = 0;
    for (const auto& b : toFetch) {
      total += b.Size;
      largest = std::max(largest, b.Size);
    }
    blockWriter writer(
        [&](size_t i, std::string& bytes) -> base::Status {
          std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
          if (auto s = write(fetchPos[i], data); !s) return s;
          ++fetched;
          if (cache && (!worthCaching || worthCaching(toFetch[i])))
            cache->Put(toFetch[i].Hash, std::move(bytes));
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
    auto s = fetch(ctx, toFetch, receive);
    if (!s && ctx.Done()) writer.abandon();
    // A failed write is this device's failure, whatever the transfer did after it.
    if (auto ws = writer.finish(); !ws) return ws;
    if (!s) return s;
    for (bool p : present)
      if (!p) return base::Fail("transfer ended before all blocks arrived");
  }

  if (::ftruncate(fd, file.Size) != 0) return base::Fail(sysErr("truncate").AsLocal());
  // The rename below must never publish a file whose data is not yet on disk: a
  // crash would leave the visible file renamed but empty.
  if (::fdatasync(fd) != 0) return base::Fail(sysErr("sync partial file").AsLocal());
  if (::close(closer.release()) != 0) return base::Fail(sysErr("close partial file").AsLocal());

  if (auto info = platform::Stat(target, false); info && info->kind == platform::FileKind::Regular) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) ::chmod(pp.path.c_str(), st.st_mode & 07777);
  }
  {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(file.ModTime);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    if (::utimensat(AT_FDCWD, pp.path.c_str(), ts, 0) != 0)
      base::Logf("transport: warning: chtimes %s: %s", pp.path.c_str(), sysErr("chtimes").Text().c_str());
  }
  if (beforeReplace)
    if (auto s = beforeReplace(); !s) return base::Fail(s.error().AsLocal());
  if (auto s = replaceFile(pp.path, target, sleep); !s) return base::Fail(s.error().Wrap("move into place").AsLocal());
  if (!keepTempDir) ::rmdir(pp.dir.c_str());
  return base::Ok();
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
  base::Logf("[SYNC] %s: streaming stopped after %d/%d blocks (%s), requesting the rest per block", path.c_str(),
             static_cast<int>(accepted), static_cast<int>(blocks.size()), err.Text().c_str());
  std::vector<block::BlockInfo> rest(blocks.begin() + static_cast<std::ptrdiff_t>(accepted), blocks.end());
  return fetchBlocksOneByOne(peer, ctx, path, rest, [&](int i, wire::ReceivedBlock&& bytes) {
    return receive(i + static_cast<int>(accepted), std::move(bytes));
  });
}

}  // namespace velkaris::pull
