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
#include <set>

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
// are read on the caller's thread, and so is the first block of every
// transfer: the workers start once a block has gone out whole, so a peer that
// takes nothing costs one thread and one block. The file is opened on first use.
//
// Every block's memory is reserved (`reserve`) before it is read. A block read
// ahead waits for the transfer's own blocks to be sent when the reservation is
// refused; a block this transfer needs while it holds no other waits for other
// transfers to give memory back, within bounds (memoryWaiters), and is then
// refused (Refused): the transfer ends.
class readAhead {
 public:
  enum What { Ready, Invalid, Unreadable, Changed, Refused };
  struct Block {
    What what = Ready;
    std::string data;
    base::Error err;
    libp2p::MemoryReservation res;
    bool mayWait = false;  // Refused to a worker that no block before it could make room for
    size_t index = 0;
  };
  // mayWait: the caller holds no block of the transfer and may wait a while
  using Reserve = std::function<base::Result<libp2p::MemoryReservation>(int64_t bytes, bool mayWait)>;

  readAhead(std::string root, std::string rel, const wire::FileTransferRequest& req,
            std::function<void(std::chrono::seconds)> sleep, Reserve reserve)
      : st(std::make_shared<state>(std::move(root), std::move(rel), req, std::move(sleep), std::move(reserve))) {
    int64_t total = 0;
    for (const auto& b : req.Blocks) total += std::max<int64_t>(b.Size, 0);
    wantThreads = req.Blocks.size() > 1 && total > kAheadAbove;
  }
  ~readAhead();
  void stopWorkers() {
    if (!threaded) return;
    std::unique_lock lock(st->mu);
    st->stop = true;
    st->cv.notify_all();
    st->cv.wait(lock, [&] { return st->workers == 0; });
  }
  readAhead(const readAhead&) = delete;
  readAhead& operator=(const readAhead&) = delete;

  Block next() {
    if (!threaded && !alone && wantThreads && st->taken > 0) startWorkers();
    if (!threaded) {
      const size_t i = st->taken++;
      if (alone) {
        std::lock_guard lock(st->mu);
        // what the workers read before they stopped; a block they gave up on
        // because of the refusal that stopped them is read anew
        if (auto left = st->ready.extract(i); left && left.mapped().what != Refused) return std::move(left.mapped());
      }
      return st->reserveAndRead(i);
    }
    std::unique_lock lock(st->mu);
    const size_t want = st->taken;
    st->cv.wait(lock, [&] { return st->ready.contains(want); });
    auto node = st->ready.extract(want);
    if (node.mapped().what == Refused && node.mapped().mayWait) {
      // A worker may not wait for memory other transfers hold; this thread may,
      // within bounds: the rest of the transfer is read here, a block at a time.
      st->stop = true;
      st->cv.notify_all();
      st->cv.wait(lock, [&] { return st->workers == 0; });
      threaded = false;
      alone = true;
      ++st->taken;
      // later blocks the workers read are memory this thread may be waiting
      // for; they are read again in turn
      auto later = std::move(st->ready);
      st->ready.clear();
      lock.unlock();
      later.clear();
      return st->reserveAndRead(want);
    }
    ++st->taken;
    st->cv.notify_all();
    return std::move(node.mapped());
  }
  // Gives back a block's memory once it is sent: reading into memory already in
  // use spares the page faults and zeroing of a fresh 16 MiB buffer per block.
  void recycle(Block&& b);
  void recycleLocal(Block&& b) {
    base::GiveBuffer(std::move(b.data));
    const bool held = static_cast<bool>(b.res);
    b.res.Release();
    if (!threaded || !held) return;
    std::lock_guard lock(st->mu);
    if (st->held.erase(b.index)) st->outstanding--;
    st->cv.notify_all();
  }

 private:
  void startWorkers() {
    threaded = true;
    std::lock_guard lock(st->mu);
    st->claimed = st->taken;
    st->workers = kWorkers;
    for (int w = 0; w < kWorkers; ++w) base::Go([s = st] { s->produce(); });
  }

  static constexpr int64_t kAheadAbove = 2 << 20;
  static constexpr int kWorkers = 2;
  // Blocks read or being read beyond the one being sent.
  static constexpr size_t kAhead = 3;
  struct state {
    state(std::string r, std::string p, const wire::FileTransferRequest& q, std::function<void(std::chrono::seconds)> s,
          Reserve res)
        : root(std::move(r)), rel(std::move(p)), req(q), sleep(std::move(s)), reserve(std::move(res)) {}
    const std::string root, rel;
    const wire::FileTransferRequest& req;  // outlives the workers: the destructor waits for them
    const std::function<void(std::chrono::seconds)> sleep;
    const Reserve reserve;

    std::mutex openMu;
    std::optional<FolderFile> file;
    std::optional<base::Error> openFailed;

    std::mutex mu;
    std::condition_variable cv;
    std::map<size_t, Block> ready;
    size_t taken = 0;    // blocks handed out
    size_t claimed = 0;  // blocks a worker has started on
    bool failed = false;  // a block ended the transfer: nothing after it is read
    bool stop = false;
    int workers = 0;
    int outstanding = 0;  // blocks reserved by workers and not yet given back
    std::set<size_t> held;  // their indices

    // Opens the file once for all workers; false with the failure in `out`.
    bool open(Block& out) {
      std::lock_guard lock(openMu);
      if (file) return true;
      if (openFailed) {
        out.what = Unreadable;
        out.err = *openFailed;
        return false;
      }
      auto f = OpenFolderFile(root, rel, sleep);
      if (!f) {
        out.what = Unreadable;
        out.err = f.error();
        openFailed = out.err;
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

    // On the caller's thread, which holds no other block of the transfer.
    Block reserveAndRead(size_t i) {
      libp2p::MemoryReservation res;
      if (reserve) {
        auto r = reserve(std::max<int64_t>(req.Blocks[i].Size, 0), true);
        if (!r) {
          Block out;
          out.what = Refused;
          out.err = r.error();
          return out;
        }
        res = std::move(*r);
      }
      Block b = read(i);
      b.res = std::move(res);
      return b;
    }

    // A worker's reservation for block i. Refused while the transfer holds
    // blocks before i: wait for one of them to be sent, which the stall
    // time-out of the stream bounds. Refused while it holds none before i: the
    // block is handed back refused (mayWait), for the caller to wait for within
    // bounds. Blocks after i (the other worker's) are no reason to wait: they
    // go out only after block i, so waiting for them never ends.
    // Called with `lock` held, returns with it held.
    std::optional<libp2p::MemoryReservation> reserveAhead(size_t i, std::unique_lock<std::mutex>& lock,
                                                          base::Error& why) {
      if (!reserve) return libp2p::MemoryReservation();
      const int64_t size = std::max<int64_t>(req.Blocks[i].Size, 0);
      for (;;) {
        lock.unlock();
        auto r = reserve(size, false);
        lock.lock();
        if (r) {
          outstanding++;
          held.insert(i);
          return std::move(*r);
        }
        why = r.error();
        auto before = [&] { return !held.empty() && *held.begin() < i; };
        if (stop || failed || !before()) return std::nullopt;
        const int seen = outstanding;
        cv.wait(lock, [&] { return stop || failed || outstanding < seen || !before(); });
      }
    }

    void produce() {
      std::unique_lock lock(mu);
      for (;;) {
        cv.wait(lock, [&] { return stop || failed || claimed >= req.Blocks.size() || claimed < taken + kAhead; });
        if (stop || failed || claimed >= req.Blocks.size()) break;
        const size_t i = claimed++;
        base::Error why;
        auto res = reserveAhead(i, lock, why);
        if (stop) break;
        if (!res) {
          Block refused;
          refused.what = Refused;
          refused.err = why;
          refused.mayWait = true;
          refused.index = i;
          failed = true;
          ready.emplace(i, std::move(refused));
          cv.notify_all();
          continue;
        }
        lock.unlock();
        Block b = read(i);
        b.res = std::move(*res);
        b.index = i;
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
  bool wantThreads = false;
  bool threaded = false;
  bool alone = false;  // workers stopped: every block is read on the caller's thread
};
}  // namespace

// Transfers whose next block finds no memory, while they hold none, wait here
// for other transfers to give some back: a device pulling many large files at
// once has them sent a few at a time instead of refused. Both the wait
// (kMemoryWait) and the transfers of one peer waiting at once
// (kMaxWaitingPerPeer) are bounded; past either the block is refused. Every
// transfer of the process shares it.
//
// Memory held by a transfer whose writes stand still (its peer grants no
// window) would otherwise stay held until the stall time-out. A waiter that is
// within its peer's share (`within`) and has waited a little ends the transfer
// of another peer that has made no progress for longest, at least kStuckFor:
// a few peers that take blocks and never read them cannot keep a well-behaved
// one waiting for the time-out.
class memoryWaiters {
 public:
  static memoryWaiters& Get() {
    static memoryWaiters w;
    return w;
  }
  using Try = std::function<base::Result<libp2p::MemoryReservation>(bool countRefusal)>;

  // A transfer writing to `peer`; Progress() after each piece, End() when done.
  uint64_t BeginWrites(const std::string& peer, const base::Context& cancel) {
    std::lock_guard lock(mu);
    const uint64_t id = ++nextWriter;
    writers.emplace(id, writer{peer, base::Clock::now(), cancel});
    return id;
  }
  // waiting: held back by our own upload limit, which is no sign of a stuck peer
  void Progress(uint64_t id, bool waiting = false) {
    std::lock_guard lock(mu);
    if (auto it = writers.find(id); it != writers.end()) {
      it->second.since = base::Clock::now();
      it->second.throttled = waiting;
    }
  }
  void EndWrites(uint64_t id) {
    std::lock_guard lock(mu);
    writers.erase(id);
  }

  base::Result<libp2p::MemoryReservation> Reserve(const std::string& peer, const base::Context& life, const Try& once,
                                                  const std::function<bool()>& within = {}) {
    auto r = once(false);
    if (r) return r;
    {
      std::lock_guard lock(mu);
      int& n = waiting[peer];
      if (n >= kMaxWaitingPerPeer) return once(true);
      n++;
    }
    const auto start = base::Clock::now();
    const auto deadline = start + kMemoryWait;
    for (;;) {
      {
        std::unique_lock lock(mu);
        const uint64_t seen = gen;
        // memory given back by other parts of the host sends no signal: look again now and then
        cv.wait_for(lock, kLookAgain, [&] { return gen != seen; });
      }
      r = once(false);
      if (r || life.Done() || base::Clock::now() >= deadline) break;
      if (base::Clock::now() - start >= kReclaimAfter && within && within()) EndStuck(peer);
    }
    {
      std::lock_guard lock(mu);
      if (--waiting[peer] <= 0) waiting.erase(peer);
    }
    if (r) return r;
    return once(true);
  }
  void Released() {
    std::lock_guard lock(mu);
    gen++;
    cv.notify_all();
  }

  // Ends the write of another peer than `peer` stuck for longest, if any is
  // stuck long enough; its transfer gives its memory back as it ends.
  void EndStuck(const std::string& peer) {
    std::optional<base::Context> victim;
    {
      std::lock_guard lock(mu);
      const auto now = base::Clock::now();
      base::TimePoint oldest = now - kStuckFor;
      for (auto& [id, w] : writers) {
        if (w.peer == peer || w.throttled || w.cancel.Done() || w.since > oldest) continue;
        oldest = w.since;
        victim = w.cancel;
      }
    }
    if (victim) victim->Cancel();
  }

 private:
  struct writer {
    std::string peer;
    base::TimePoint since;  // the last progress
    base::Context cancel;
    bool throttled = false;
  };
  static constexpr auto kReclaimAfter = std::chrono::milliseconds(250);
  static constexpr auto kStuckFor = std::chrono::seconds(1);
  std::map<uint64_t, writer> writers;
  uint64_t nextWriter = 0;
  static constexpr auto kMemoryWait = std::chrono::seconds(30);
  static constexpr auto kLookAgain = std::chrono::milliseconds(250);
  // a device asks for up to 16 files at a time; a few are sent while these wait
  static constexpr int kMaxWaitingPerPeer = 12;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> waiting;
  uint64_t gen = 0;
};

readAhead::~readAhead() {
  stopWorkers();
  st.reset();  // blocks still read ahead go with it
  memoryWaiters::Get().Released();
}

void readAhead::recycle(Block&& b) {
  recycleLocal(std::move(b));
  memoryWaiters::Get().Released();
}

namespace {
// Under an upload limit a chunk leaves in slices, each once the limit has room
// for it: a 16 MiB block paid for at once would keep the asker waiting for its
// first byte longer than it waits for any, at a low rate.
//
// Unlimited, it leaves in larger slices, each a sign of progress (`progress`):
// a write that stands still is how a transfer whose peer takes nothing shows.
bool sendChunk(const base::Context& ctx, Bandwidth& bw, const std::string& peer, wire::ByteStream& s,
               std::string_view data, const std::function<void(bool waiting)>& progress) {
  const bool limited = bw.UploadLimited(peer);
  const size_t kSlice = limited ? 64 * 1024 : 512 * 1024;
  if (!limited && data.size() <= kSlice) {
    if (!wire::WriteChunk(ctx, s, data)) return false;
    progress(false);
    return true;
  }
  const auto n = static_cast<uint32_t>(data.size());
  const uint8_t len[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                          static_cast<uint8_t>(n)};
  if (!s.WriteAll(ctx, len)) return false;
  for (size_t at = 0; at < data.size(); at += kSlice) {
    const std::string_view part = data.substr(at, kSlice);
    if (limited) {
      progress(true);
      if (!bw.UploadBucket().Take(ctx, static_cast<int64_t>(part.size()))) return false;
      progress(false);
    }
    if (!s.WriteAll(ctx, std::span(reinterpret_cast<const uint8_t*>(part.data()), part.size()))) return false;
    progress(false);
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
  // Blocks read ahead are memory held for this peer: reserved from the host's
  // resource manager, so stalled transfers cannot add up past its limits.
  auto asker = libp2p::PeerId::Parse(peer);
  libp2p::ResourceManager& rm = node.Host().Resources();
  readAhead::Reserve reserve = [this, &rm, &peer, who = asker ? *asker : libp2p::PeerId()](int64_t n, bool mayWait) {
    auto once = [&](bool count) { return rm.ReserveMemory(who, wire::kFileTransferProtocol, n, count); };
    auto within = [&] { return rm.PeerUsage(who).memory + n <= rm.PeerMemoryShare(who); };
    if (!mayWait) {
      // a block read ahead: the transfer has others in hand and waits for them;
      // a stuck transfer of another peer gives its memory back for the next try
      auto r = once(false);
      if (!r && within()) memoryWaiters::Get().EndStuck(peer);
      return r;
    }
    return memoryWaiters::Get().Reserve(peer, life, once, within);
  };
  // ended early when its writes stand still while others wait for memory
  const base::Context writes = base::Context::WithCancel(life);
  struct registered {
    uint64_t id;
    ~registered() { memoryWaiters::Get().EndWrites(id); }
  } reg{memoryWaiters::Get().BeginWrites(peer, writes)};
  auto progress = [id = reg.id](bool waiting) { memoryWaiters::Get().Progress(id, waiting); };
  readAhead ahead(loc->folder.Path, loc->relPath, req, options.sleep, std::move(reserve));
  int64_t asked = 0;
  for (const auto& b : req.Blocks) asked += b.Size;
  auto shown = transfers.Begin(peer, loc->folder.ID, loc->relPath, true, asked);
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
      case readAhead::Refused:  // counted and logged by the resource manager
        stream->Reset();
        return abort();
      case readAhead::Ready: break;
    }
    // A failed write means the asker went away.
    if (!sendChunk(writes, bandwidth, peer, *stream, next.data, progress)) {
      stream->Reset();
      return;
    }
    shown.Add(static_cast<int64_t>(next.data.size()));
    ahead.recycle(std::move(next));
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
