#include "pull/syncrun.h"

#include "p2p/transfers.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "base/trim.h"
#include "base/buffers.h"
#include "base/log.h"
#include "base/names.h"
#include "base/ratelog.h"
#include "folderid/folderid.h"
#include "p2p/delta.h"
#include "p2p/transfers.h"
#include "p2p/transport.h"
#include "pathutil/pathutil.h"
#include "pull/executor.h"
#include "pull/partials.h"
#include "store/store.h"
#include "sync/engine.h"
#include "sync/scanner.h"

namespace velkaris::pull {

namespace {
constexpr auto kContinueAfter = std::chrono::milliseconds(200);
constexpr auto kRefusedPause = std::chrono::seconds(30);
constexpr auto kNotReadyPause = std::chrono::seconds(5);
constexpr auto kReuseUnsettled = std::chrono::seconds(30);
constexpr size_t kMaxProblems = 20;
constexpr size_t kTrimAfter = 1000;  // actions, or entries of the peer's list
// Actions one pass plans at most: a pass asks for far fewer files than this
// (syncRun::Limits), and the plan of a list of hundreds of thousands of
// changed entries would hold each of them.
constexpr size_t kMaxPlanned = 100000;

// A large pass frees many small blocks spread over the workers' heaps, and a
// pass over a large list frees its entries even when it applies nothing; glibc
// keeps them unless asked, and the next pass may be hours away.
struct trimAfterPass {
  bool big = false;
  ~trimAfterPass() {
    // block buffers kept for the pass's transfers are not kept beyond it
    base::DropBuffers();
    if (big) base::ReleaseFreeMemory();
  }
};
}  // namespace

Puller::Puller(p2p::Transport& t, sync::Engine& e, config::Config& c) : link(t.Link()), engine(e), cfg(c) {
  pass = [this](const std::string& peer, const std::string& folderID) { return syncOnce(peer, folderID); };
  t.SetPulls(this);
  // A folder no peer pulls into still learns that its disk has room again.
  engine.OnPeriodicSync = [this, next = std::move(engine.OnPeriodicSync)] {
    ReviewDiskSpace();
    if (next) next();
  };
}

base::Status Puller::SyncWithPeer(const std::string& peer, const std::string& folderID) {
  const p2p::PairKey key{peer, folderID};
  {
    std::lock_guard lock(mu);
    pairState& p = pairs[key];
    if (p.running) {
      p.again = true;
      return base::Ok();
    }
    if (base::Clock::now() < p.notBefore) return base::Ok();
    p.running = true;
  }
  auto r = pass(peer, folderID);
  bool more = false;
  {
    std::lock_guard lock(mu);
    pairState& p = pairs[key];
    p.running = false;
    more = r.has_value() && (*r || p.again);
    p.again = false;
  }
  if (more) link.RequestLater(key, kContinueAfter);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

void Puller::Starting() {
  for (const auto& f : cfg.GetFolders()) cleanPartialDownloads(f.Path);
}

void Puller::CancelPasses(const std::function<bool(const p2p::PairKey&)>& match) {
  std::vector<std::function<void()>> cancel;
  {
    std::lock_guard lock(cancelsMu);
    for (const auto& [key, fn] : cancels)
      if (match(key)) cancel.push_back(fn);
  }
  for (auto& fn : cancel) fn();
}

void Puller::CancelFolder(const std::string& folderID) {
  CancelPasses([&](const p2p::PairKey& k) { return k.Folder == folderID; });
  std::lock_guard lock(mu);
  for (auto& [k, p] : pairs)
    if (k.Folder == folderID) p.reset();
  pendingAnswers.erase(folderID);
  awaitingSince.erase(folderID);
}

void Puller::noteApproval(const p2p::PairKey& key, bool pending) {
  std::lock_guard lock(mu);
  auto& answers = pendingAnswers[key.Folder];
  answers[key.Peer] = pending;
  const bool waiting = std::ranges::all_of(answers, [](const auto& a) { return a.second; });
  if (!waiting)
    awaitingSince.erase(key.Folder);
  else if (!awaitingSince.contains(key.Folder))
    awaitingSince[key.Folder] =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int64_t Puller::AwaitingApprovalSince(const std::string& folderID) {
  std::lock_guard lock(mu);
  auto it = awaitingSince.find(folderID);
  return it == awaitingSince.end() ? 0 : it->second;
}

void Puller::ResetPair(const p2p::PairKey& pair) {
  std::lock_guard lock(mu);
  if (auto it = pairs.find(pair); it != pairs.end()) it->second.reset();
}

void Puller::Announced(const p2p::PairKey& pair) {
  std::lock_guard lock(mu);
  if (auto it = pairs.find(pair); it != pairs.end()) it->second.notBefore = {};
}

std::string Puller::syncAbortReason(const base::Context& ctx, const std::string& peer, const std::string& folderID) {
  if (ctx.Done()) return "cancelled";
  if (!link.Connected(peer)) return "peer disconnected";
  auto f = cfg.GetFolder(folderID);
  if (!f) return "folder removed";
  if (f->Paused) return "folder paused";
  // Its disk went away (the folder marker is gone) or its path was refused.
  if (!engine.FolderReady(folderID)) return "folder unavailable";
  return "";
}

void Puller::reviewDisk(const std::string& folderID, const std::string& root) {
  const bool lacking = room.Lacking(folderID, root);
  const std::string shown = engine.FolderProblem(folderID);
  // A problem that stops the whole folder says more than a full disk.
  if (lacking && shown.empty())
    engine.SetFolderProblem(folderID, sync::kProblemDiskFull, kDiskFullText);
  else if (!lacking && shown == sync::kProblemDiskFull)
    engine.SetFolderProblem(folderID, "", "");
}

void Puller::ReviewDiskSpace() {
  for (const auto& f : cfg.GetFolders())
    if (!f.Paused) reviewDisk(f.ID, f.Path);
}

bool sanitizeRemoteEntry(const std::string& folderID, sync::FileIndex& e, std::set<std::string>& seen) {
  if (!pathutil::IsSyncable(e.Path) || pathutil::IsConflictFile(e.Path) || !pathutil::IsNFC(e.Path) ||
      e.Size < 0 || !seen.insert(e.Path).second)
    return false;
  e.FolderID = folderID;
  e.Name = std::string(pathutil::BaseName(e.Path));
  if (e.IsDir || e.Deleted) {
    e.Size = 0;
    e.BlockHash.clear();
    e.Blocks.clear();
  }
  return true;
}

std::pair<std::vector<sync::FileIndex>, int> sanitizeRemoteIndex(const std::string& folderID,
                                                                 std::vector<sync::FileIndex> entries) {
  std::set<std::string> seen;
  size_t kept = 0;
  int dropped = 0;
  for (auto& e : entries) {
    if (!sanitizeRemoteEntry(folderID, e, seen)) {
      ++dropped;
      continue;
    }
    if (&entries[kept] != &e) entries[kept] = std::move(e);
    ++kept;
  }
  entries.resize(kept);
  return {std::move(entries), dropped};
}

base::Result<bool> Puller::syncOnce(const std::string& peer, const std::string& folderID) {
  auto folder = folderToPull(peer, folderID);
  if (!folder) return false;

  const p2p::PairKey key{peer, folderID};
  auto ctx = base::Context::WithCancel(link.Life());
  passRegistration registered(*this, key, ctx);

  // Room freed since the last pass lifts the folder's problem before this one.
  reviewDisk(folderID, folder->Path);

  store::MetadataStore* meta = engine.GetMetaStore();
  const uint64_t gen = meta->SyncGeneration(folderID);
  auto own = ownETag(folderID);
  if (!own) return base::Fail(own.error());
  const std::string& ownTag = *own;

  const std::string publicID = folderid::Public(folderID);
  const std::string tag = publicID.substr(0, 8);
  auto resp = link.Protocol().RequestIndex(ctx, peer, indexRequest(key, publicID, ownTag, gen, *meta));
  if (!resp) return base::Fail(resp.error().Wrap("request index"));
  if (auto ended = answerWithoutIndex(key, *resp, ownTag, gen, tag)) return std::move(*ended);

  // Declared first so the trim runs once the plan and the local index are freed.
  trimAfterPass trim;
  // The local state the plan is made against: a change here while the pass runs
  // is news for the next pass, not a reason to wait for the retry time.
  const uint64_t localGenPlanned = meta->Generation(folderID);
  auto local = engine.LocalEntriesOf(folderID);
  if (!local) return base::Fail(local.error().Wrap("compare indexes"));
  std::vector<std::unique_ptr<sync::Action>> actions;  // they point into *local, which outlives them
  size_t kept = 0, left = 0;
  if (auto s = planIndex(key, tag, *resp, **local, actions, kept, left); !s) return base::Fail(s.error());
  trim.big = kept >= kTrimAfter;

  syncRun run(ctx, peer, folderID, folder->Path, engine, newNameCache(folder->Path),
              passHooks(ctx, peer, folderID, publicID));
  run.versionsKeepDays = static_cast<int>(std::clamp<int64_t>(cfg.VersionsKeepDays, 0, 1000000));
  run.readOnly = folder->ReadOnly;
  const auto started = std::chrono::steady_clock::now();
  run.execute(actions);
  run.unplanned = static_cast<int>(left);
  const auto elapsed = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // The plan goes before the announcement, which may encode the whole index.
  const int todo = static_cast<int>(actions.size());
  std::vector<std::unique_ptr<sync::Action>>().swap(actions);
  local->reset();

  reportRun(key, *folder, tag, run, todo, elapsed, *meta);
  if (!run.aborted.empty())
    return base::Fail(base::Sprintf("sync stopped after %d of %d steps: %s", run.applied, todo,
                                    run.aborted.c_str()));
  return recordPass(key, resp->ETag, gen, localGenPlanned, run, *meta);
}

std::optional<config::SyncFolder> Puller::folderToPull(const std::string& peer, const std::string& folderID) {
  auto folder = cfg.GetFolder(folderID);
  if (!folder || folder->Paused || !engine.FolderReady(folderID) || !link.MayPull(peer, *folder))
    return std::nullopt;
  return folder;
}

Puller::passRegistration::passRegistration(Puller& p, const p2p::PairKey& k, base::Context& c)
    : puller(p), key(k), ctx(c) {
  std::lock_guard lock(puller.cancelsMu);
  puller.cancels[key] = [c = ctx] { c.Cancel(); };
}

Puller::passRegistration::~passRegistration() {
  {
    std::lock_guard lock(puller.cancelsMu);
    puller.cancels.erase(key);
  }
  ctx.Cancel();
}

base::Result<std::string> Puller::ownETag(const std::string& folderID) {
  // Only the ETag is needed past the request; the encoded index may be large.
  auto own = engine.GetIndexManager()->EncodedIndex(folderID, engine.DeviceID());
  if (!own) return base::Fail(own.error().Wrap("build index"));
  return std::move(own->ETag);
}

wire::IndexRequest Puller::indexRequest(const p2p::PairKey& key, const std::string& publicID, const std::string& ownTag,
                                        uint64_t gen, store::MetadataStore& meta) {
  wire::IndexRequest req{publicID, folderid::folderProof(key.Folder, link.SelfID(), key.Peer), {ownTag}};
  std::lock_guard lock(mu);
  const pairState& p = pairs[key];
  if (!p.etag.empty() && p.valid && p.generation == gen &&
      (p.settled || (base::Clock::now() < p.retryAt && meta.Generation(key.Folder) == p.localGen)))
    req.IfNoneMatch.push_back(p.etag);
  return req;
}

std::optional<base::Result<bool>> Puller::answerWithoutIndex(const p2p::PairKey& key, const wire::IndexResponse& resp,
                                                              const std::string& ownTag, uint64_t gen,
                                                              const std::string& tag) {
  if (resp.Status == wire::kStatusPending || resp.Status == wire::kStatusOK || resp.Status == wire::kStatusNotModified)
    noteApproval(key, resp.Status == wire::kStatusPending);
  if (resp.Status == wire::kStatusNotModified) {
    if (resp.ETag == ownTag) {
      {
        std::lock_guard lock(mu);
        pairState& p = pairs[key];
        p.etag = resp.ETag;
        p.generation = gen;
        p.valid = true;
        p.settled = true;
      }
      engine.SetProblems(key.Folder, key.Peer, {});
    }
    return false;
  }
  if (resp.Status == wire::kStatusPending || resp.Status == wire::kStatusUnknown) {
    {
      std::lock_guard lock(mu);
      pairs[key].notBefore = base::Clock::now() + kRefusedPause;
    }
    base::Logf("[SYNC] %s: %s answered %s", tag.c_str(), base::shortPeer(key.Peer).c_str(),
               base::Quote(resp.Status).c_str());
    return false;
  }
  if (resp.Status == wire::kStatusNotReady) {
    std::lock_guard lock(mu);
    pairs[key].notBefore = base::Clock::now() + kNotReadyPause;
    return false;
  }
  if (resp.Status != wire::kStatusOK)
    return base::Result<bool>(
        base::Fail(base::Sprintf("unexpected index status %s", base::Quote(resp.Status).c_str())));
  return std::nullopt;
}

base::Status Puller::planIndex(const p2p::PairKey& key, const std::string& tag, wire::IndexResponse& resp,
                               sync::StoredEntries& local, std::vector<std::unique_ptr<sync::Action>>& actions,
                               size_t& kept, size_t& left) {
  // The peer's entries are planned as they are read: those that need nothing
  // are never all held at once, and the list text goes as soon as it is read.
  int dropped = 0;
  {
    sync::Planner planner(local, engine.DeviceKey());
    std::set<std::string> seen;
    auto decoded = sync::DecodeFilesEach(resp.Files.empty() ? std::string_view("[]") : std::string_view(resp.Files),
                                         [&](sync::FileIndex&& e) {
                                           if (!sanitizeRemoteEntry(key.Folder, e, seen)) {
                                             ++dropped;
                                             return;
                                           }
                                           ++kept;
                                           // whether it needs anything is only known by planning it
                                           if (planner.Planned() >= kMaxPlanned)
                                             ++left;
                                           else
                                             planner.Add(std::move(e));
                                         });
    std::string().swap(resp.Files);
    if (!decoded) return base::Fail(decoded.error().Wrap("unmarshal files"));
    if (local.Failure()) return base::Fail(local.Failure()->Wrap("compare indexes"));
    actions = planner.TakeEach();
  }
  if (dropped > 0)
    base::Logf("[SYNC] %s: ignoring %d index entries of %s that cannot be synced (hidden, outside the folder or malformed)",
               tag.c_str(), dropped, base::shortPeer(key.Peer).c_str());
  return base::Ok();
}

// Holds each received block until the download limit has room for it. The
// stream is not read meanwhile, so the sender is slowed by flow control too.
runHooks Puller::passHooks(const base::Context& ctx, const std::string& peer, const std::string& folderID,
                           const std::string& publicID) {
  runHooks hooks;
  hooks.abortReason = [this, &ctx, &peer, &folderID] { return syncAbortReason(ctx, peer, folderID); };
  hooks.peerConnected = [this, &peer] { return link.Connected(peer); };
  hooks.room = &room;
  hooks.fetcher = [this, &peer, &folderID, publicID](const sync::FileIndex& entry) -> FetchFn {
    return [this, peer, folderID, publicID, path = entry.Path](const base::Context& c,
                                                                const std::vector<block::BlockInfo>& blocks,
                                                                const ReceiveFn& rx) -> base::Status {
      peerBlocks pb;
      pb.publicID = publicID;
      pb.proof = [this, peer, folderID] { return folderid::folderProof(folderID, link.SelfID(), peer); };
      pb.transfer = [this, peer](const base::Context& cc, const wire::FileTransferRequest& r,
                                 const std::function<base::Status(int, wire::ReceivedBlock&&)>& cb) {
        return link.Protocol().RequestFileTransfer(cc, peer, r, cb);
      };
      pb.block = [this, peer](const base::Context& cc, const wire::BlockRequest& r) {
        return link.Protocol().RequestBlock(cc, peer, r);
      };
      pb.connected = [this, peer] { return link.Connected(peer); };
      pb.fallbackLog = &fallbackLog;
      p2p::Transfers* board = link.ActiveTransfers();
      if (!board) return fetchBlocks(pb, c, path, blocks, rx);
      // What travels is what the page shows: the blocks asked of the peer.
      int64_t asked = 0;
      for (const auto& b : blocks) asked += b.Size;
      auto shown = board->Begin(peer, folderID, path, false, asked);
      return fetchBlocks(pb, c, path, blocks, [&](int pos, wire::ReceivedBlock&& got) {
        shown.Add(static_cast<int64_t>(got.size()));
        return rx(pos, std::move(got));
      });
    };
  };
  if (link.Protocol().PeerTakesBatches(peer))
    hooks.batch = [this, peer, folderID, publicID](const base::Context& c, const std::vector<smallFile>& files,
                                                   const ReceiveFn& got) -> base::Status {
      wire::FilesRequest r{publicID, folderid::folderProof(folderID, link.SelfID(), peer), {}};
      r.Files.reserve(files.size());
      for (const auto& f : files) r.Files.push_back(wire::FilesEntry{f.path, f.block.Size, f.block.Hash});
      return link.Protocol().RequestFiles(c, peer, r, got);
    };
  if (link.Protocol().PeerTakesDeltas(peer))
    hooks.delta = [this, peer, folderID, publicID](const sync::FileIndex& entry) -> DeltaFn {
      return [this, peer, folderID, publicID, path = entry.Path](const base::Context& c, const block::BlockInfo& want,
                                                                  std::string_view base) -> base::Result<std::string> {
        const uint32_t window = p2p::delta::kWindow;
        const std::string sigs = p2p::delta::Sign(base, window);
        wire::DeltaRequest r{publicID, folderid::folderProof(folderID, link.SelfID(), peer), path, want.Offset, want.Size,
                             want.Hash, static_cast<int64_t>(base.size()), window};
        auto ops = link.Protocol().RequestDelta(c, peer, r, sigs);
        if (!ops) return base::Fail(ops.error());
        return p2p::delta::Apply(base, window, *ops, want.Size);
      };
    };
  return hooks;
}

void Puller::reportRun(const p2p::PairKey& key, const config::SyncFolder& folder, const std::string& tag,
                       const syncRun& run, int todo, std::chrono::milliseconds elapsed,
                       store::MetadataStore& meta) {
  const std::string& folderID = key.Folder;
  if (run.writes > 0) {
    engine.UpdateFolderStats(folderID);
    link.Announce(folderID);
  }
  if (run.held > 0)
    room.HeldBack(folderID, key.Peer, run.heldNeed);
  else if (run.aborted.empty())
    room.Settled(folderID, key.Peer);
  reviewDisk(folderID, folder.Path);
  if (todo > 0) {
    std::string more;
    if (run.unlogged > 0) more += base::Sprintf(", %d failures not logged one by one", run.unlogged);
    if (run.unplanned > 0) more += base::Sprintf(", %d entries left for the next pass", run.unplanned);
    const std::string summary = base::Sprintf(
        "[SYNC] %s with %s: %d to do, %d done, %d postponed, %d failed (%s)%s%s", tag.c_str(),
        base::shortPeer(key.Peer).c_str(), todo, run.applied, run.postponed, run.failed,
        sync::FormatDuration(elapsed).c_str(), more.c_str(),
        run.aborted.empty() ? "" : (", stopped: " + run.aborted).c_str());
    // A pass that could only wait for disk room repeats itself until there is some.
    if (run.held > 0 && run.applied == 0)
      room.Log.Logf("summary:" + key.Text(), "%s", summary.c_str());
    else
      base::LogLine(summary);
  }
  removeFinishedPartials(folder.Path, meta, folderID,
                         [this, &folderID](const std::string& rel) { return engine.IsClaimed(folderID, rel); });
}

bool Puller::recordPass(const p2p::PairKey& key, const std::string& peerETag, uint64_t gen, uint64_t localGenPlanned,
                        const syncRun& run, store::MetadataStore& meta) {
  const bool settled = run.postponed == 0 && run.failed == 0 && run.unplanned == 0;
  {
    std::lock_guard lock(mu);
    pairState& p = pairs[key];
    p.etag = peerETag;
    p.generation = meta.SyncGeneration(key.Folder);
    p.valid = p.generation == gen + static_cast<uint64_t>(run.writes);
    p.settled = settled;
    p.retryAt = {};
    if (!settled && run.applied == 0) {
      p.retryAt = base::Clock::now() + kReuseUnsettled;
      p.localGen = localGenPlanned;
    }
  }
  auto problems = run.problemList();
  if (problems.size() > kMaxProblems) problems.resize(kMaxProblems);
  engine.SetProblems(key.Folder, key.Peer, std::move(problems));
  return !settled && run.applied > 0;
}

}  // namespace velkaris::pull
