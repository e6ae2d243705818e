/*
 * Open condenses the folder's rows into digests sorted by path hash, and Find binary-searches them
 * for each peer entry. An unambiguous match needs no store read; otherwise the current row is
 * loaded, with blocks for a live file. After one failed read, every later Find returns empty.
 */
#include "sync/stored_entries.h"

#include <algorithm>

#include "base/fnv.h"

namespace velkaris::sync {

base::Result<std::unique_ptr<StoredEntries>> StoredEntries::Open(store::MetadataStore& meta, std::string folderID) {
  auto rows = meta.ListFileStates(folderID);
  if (!rows) return base::Fail(rows.error());
  std::unique_ptr<StoredEntries> e(new StoredEntries(meta, std::move(folderID)));
  e->byPath.reserve(rows->size());
  for (const auto& r : *rows) e->byPath.push_back({base::Fnv1a(r.Path), r.Fingerprint, r.Size, false});
  std::vector<store::FileState>().swap(*rows);
  std::sort(e->byPath.begin(), e->byPath.end(), [](const summary& a, const summary& b) { return a.path < b.path; });
  // Neighbours flag each other, so three equal digests all end up ambiguous, including the first,
  // where lower_bound lands.
  for (size_t i = 1; i < e->byPath.size(); ++i)
    if (e->byPath[i].path == e->byPath[i - 1].path) e->byPath[i].ambiguous = e->byPath[i - 1].ambiguous = true;
  return e;
}

LocalEntries::Found StoredEntries::Find(const FileIndex& remote) {
  if (failure) return {};
  const uint64_t h = base::Fnv1a(remote.Path);
  auto it = std::lower_bound(byPath.begin(), byPath.end(), h, [](const summary& s, uint64_t v) { return s.path < v; });
  if (it == byPath.end() || it->path != h) return {};  // unknown here when listed
  // The fingerprint is not given the size, so live files compare it separately.
  if (!it->ambiguous && it->state == store::StateFingerprint(remote.Deleted, remote.IsDir, remote.BlockHash, remote.Vector) &&
      (remote.Deleted || remote.IsDir || it->size == remote.Size))
    return {true, nullptr};

  auto row = meta.GetFile(folderID, remote.Path);
  if (!row) {
    failure = row.error();
    return {};
  }
  if (!*row) return {};
  std::vector<store::FileBlock> blocks;
  if (!(*row)->IsDir && !(*row)->Deleted) {
    auto b = meta.GetFileBlocks((*row)->ID);
    if (!b) {
      failure = b.error();
      return {};
    }
    blocks = std::move(*b);
  }
  // Appending to a deque never moves its elements, so pointers from earlier calls stay valid.
  loaded.push_back(EntryOf(folderID, **row, blocks));
  return {false, &loaded.back()};
}

}  // namespace velkaris::sync
