#include "sync/plan.h"

#include <unordered_map>

namespace velkaris::sync {

namespace {

bool sameContent(const FileIndex& l, const FileIndex& r) {
  if (l.IsDir || r.IsDir) return l.IsDir && r.IsDir;
  return l.Size == r.Size && l.BlockHash == r.BlockHash;
}

// Every device must pick the same winner from the same pair, so the rule looks
// only at what both sides see: time, then kind, then hash.
bool remoteWins(const FileIndex& l, const FileIndex& r) {
  if (l.ModTime != r.ModTime) return r.ModTime > l.ModTime;
  if (l.IsDir != r.IsDir) return !r.IsDir;
  return r.BlockHash > l.BlockHash;  // std::string compares bytes as unsigned
}

ActionKind fetchOrMkdir(const FileIndex& r) {
  return r.IsDir ? ActionKind::Mkdir : ActionKind::Fetch;
}

// A version that came from a third device exists elsewhere and needs no copy.
bool keepIfMine(const FileIndex& l, std::string_view key) {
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

std::optional<Action> decide(const FileIndex* local, const FileIndex& remote,
                             std::string_view deviceKey) {
  auto act = [&](ActionKind kind, FileIndex result, const char* reason, bool keep = false) {
    Action a;
    a.Kind = kind;
    a.Local = local;
    a.Remote = remote;
    a.Result = std::move(result);
    a.KeepLocalCopy = keep;
    a.Reason = reason;
    return std::optional<Action>(std::move(a));
  };
  const FileIndex& r = remote;
  if (!local) {
    if (r.Deleted) return act(ActionKind::Record, r, "deleted remotely, unknown here");
    return act(fetchOrMkdir(r), r, "new");
  }
  const FileIndex& l = *local;
  const bool lLive = !l.Deleted, rLive = !r.Deleted;

  switch (vclock::Compare(l.Vector, r.Vector)) {
    case vclock::Ordering::Newer:
      return std::nullopt;

    case vclock::Ordering::Older:
      if (!lLive && !rLive) return act(ActionKind::Record, r, "deletion confirmed");
      if (lLive && !rLive) return act(ActionKind::Delete, r, "deleted remotely");
      if (!lLive) return act(fetchOrMkdir(r), r, "re-created remotely");
      if (sameContent(l, r))
        return act(ActionKind::Record, withVector(l, r.Vector), "same content, newer version");
      return act(fetchOrMkdir(r), r, "updated remotely");

    case vclock::Ordering::Equal:
      if (!rLive) return std::nullopt;
      if (!lLive) return act(fetchOrMkdir(r), r, "same version, exists remotely");
      if (sameContent(l, r) || !remoteWins(l, r)) return std::nullopt;
      return act(fetchOrMkdir(r), r, "conflict (same version), remote is newer",
                 keepIfMine(l, deviceKey));

    default: {  // concurrent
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
      return act(fetchOrMkdir(r), r, "conflict, remote is newer", keepIfMine(l, deviceKey));
    }
  }
}

std::vector<Action> Plan(const FolderIndex& local, const FolderIndex& remote,
                         std::string_view deviceKey) {
  std::unordered_map<std::string_view, const FileIndex*> byPath;
  byPath.reserve(local.Files.size());
  for (const auto& f : local.Files) byPath[f.Path] = &f;  // a later duplicate replaces
  std::vector<Action> actions;
  for (const auto& r : remote.Files) {
    auto it = byPath.find(r.Path);
    if (auto a = decide(it == byPath.end() ? nullptr : it->second, r, deviceKey))
      actions.push_back(std::move(*a));
  }
  return actions;
}

}  // namespace velkaris::sync
