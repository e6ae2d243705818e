/*
 * Decides what this device has to do about each entry a peer lists. Version vectors settle it
 * where one side has seen the other's changes; where they are equal or concurrent, deletion,
 * content and then a fixed tie-break do. Planner::Add looks up the local entry, runs the decision
 * and queues the action if there is one, and TakeEach empties that queue. No action means the
 * local state stands.
 */
#include "sync/plan.h"

#include <type_traits>

namespace velkaris::sync {

namespace {

// Two directories match whatever their other fields hold, and a directory never matches a file.
// Times and vectors are not compared.
bool sameContent(const FileIndex& l, const FileIndex& r) {
  if (l.IsDir || r.IsDir) return l.IsDir && r.IsDir;
  return l.Size == r.Size && l.BlockHash == r.BlockHash;
}

// Every device must pick the same winner from the same pair, so the rule looks
// only at what both sides see: time, then kind, then hash.
bool remoteWins(const FileIndex& l, const FileIndex& r) {
  if (l.ModTime != r.ModTime) return r.ModTime > l.ModTime;
  if (l.IsDir != r.IsDir) return !r.IsDir;
  // Equal hashes give false on both devices, so each keeps its own entry.
  return r.BlockHash > l.BlockHash;  // std::string compares bytes as unsigned
}

ActionKind fetchOrMkdir(const FileIndex& r) {
  return r.IsDir ? ActionKind::Mkdir : ActionKind::Fetch;
}

// A version that came from a third device exists elsewhere and needs no copy.
bool keepIfMine(const FileIndex& l, std::string_view key) {
  // An entry that names no modifier counts as this device's own, so a copy is kept.
  return l.ModifiedBy.empty() || l.ModifiedBy == key;
}

FileIndex withVector(const FileIndex& e, vclock::Vector v) {
  FileIndex out = e;
  out.Vector = std::move(v);
  return out;
}

}  // namespace

std::string String(ActionKind kind) {
  switch (kind) {
    case ActionKind::Record: return "record";
    case ActionKind::Mkdir: return "mkdir";
    case ActionKind::Fetch: return "fetch";
    default: return "delete";
  }
}

namespace {

// The decision without the remote entry, which the caller puts in: copied or
// moved. Only results that differ from the remote entry are built here.
std::optional<Action> decideFor(const FileIndex* local, const FileIndex& remote, std::string_view deviceKey) {
  // Tag for a result equal to the remote entry: act then skips SetResult and no entry is copied.
  struct sameAsRemote {};
  auto act = [&](ActionKind kind, auto result, const char* reason, bool keep = false) {
    Action a;
    a.Kind = kind;
    a.Local = local;
    if constexpr (!std::is_same_v<decltype(result), sameAsRemote>) a.SetResult(std::move(result));
    a.KeepLocalCopy = keep;
    a.Reason = reason;
    return std::optional<Action>(std::move(a));
  };
  const FileIndex& r = remote;
  const sameAsRemote same;
  if (!local) {
    if (r.Deleted) return act(ActionKind::Record, same, "deleted remotely, unknown here");
    return act(fetchOrMkdir(r), same, "new");
  }
  const FileIndex& l = *local;
  const bool lLive = !l.Deleted, rLive = !r.Deleted;

  // Local {A:2,B:1} is newer than {A:1,B:1}, older than {A:3,B:1} and concurrent with {A:1,B:2}.
  switch (vclock::Compare(l.Vector, r.Vector)) {
    case vclock::Ordering::Newer:
      return std::nullopt;

    case vclock::Ordering::Older:
      if (!lLive && !rLive) return act(ActionKind::Record, same, "deletion confirmed");
      if (lLive && !rLive) return act(ActionKind::Delete, same, "deleted remotely");
      if (!lLive) return act(fetchOrMkdir(r), same, "re-created remotely");
      // Nothing is fetched: the local entry keeps its time and modifier and takes over only the
      // remote vector.
      if (sameContent(l, r))
        return act(ActionKind::Record, withVector(l, r.Vector), "same content, newer version");
      return act(fetchOrMkdir(r), same, "updated remotely");

    case vclock::Ordering::Equal:
      // A tombstone with an equal vector deletes nothing, even when the local entry is live.
      if (!rLive) return std::nullopt;
      if (!lLive) return act(fetchOrMkdir(r), same, "same version, exists remotely");
      if (sameContent(l, r) || !remoteWins(l, r)) return std::nullopt;
      return act(fetchOrMkdir(r), same, "conflict (same version), remote is newer",
                 keepIfMine(l, deviceKey));

    default: {  // concurrent
      // {A:2,B:1} and {A:1,B:2} merge to {A:2,B:2}, newer than both, so a peer still holding
      // either one sees a later version, not another conflict.
      vclock::Vector merged = vclock::Merge(l.Vector, r.Vector);
      if (!lLive && !rLive)
        return act(ActionKind::Record, withVector(r, std::move(merged)), "deleted on both");
      if (lLive && !rLive)
        return act(ActionKind::Record, withVector(l, std::move(merged)),
                   "changed here, deleted remotely: kept");
      if (!lLive)
        return act(fetchOrMkdir(r), withVector(r, std::move(merged)),
                   "deleted here, changed remotely: restored");
      if (sameContent(l, r))
        return act(ActionKind::Record, withVector(l, std::move(merged)), "same change on both");
      if (!remoteWins(l, r)) return std::nullopt;
      // The winner keeps its own vector, not the merged one: the winning device takes no action
      // for this pair, so both end on the same version.
      return act(fetchOrMkdir(r), same, "conflict, remote is newer", keepIfMine(l, deviceKey));
    }
  }
}

}  // namespace

std::optional<Action> decide(const FileIndex* local, const FileIndex& remote,
                             std::string_view deviceKey) {
  auto a = decideFor(local, remote, deviceKey);
  if (a) a->Remote = remote;
  return a;
}

Planner::Planner(LocalEntries& entries, std::string_view key) : local(&entries), deviceKey(key) {}

void Planner::Add(FileIndex remote) {
  const auto found = local->Find(remote);
  if (found.same) return;
  if (auto a = decideFor(found.entry, remote, deviceKey)) {
    // Moved only once decideFor has returned, since that reads remote by reference.
    a->Remote = std::move(remote);
    actions.push_back(std::move(*a));
  }
}

std::vector<std::unique_ptr<Action>> Planner::TakeEach() {
  std::vector<std::unique_ptr<Action>> out;
  out.reserve(actions.size());
  // Each action leaves the queue as soon as it is moved out, in the order added; a second call
  // returns an empty list.
  while (!actions.empty()) {
    out.push_back(std::make_unique<Action>(std::move(actions.front())));
    actions.pop_front();
  }
  return out;
}

}  // namespace velkaris::sync
