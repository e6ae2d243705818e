// Invariants:
// - every write holds mu from reading the current row to moving the counters,
//   so the prev check and the write are atomic against other writes here;
// - the counters move only after a commit, so a reader that sees a new
//   generation always finds the rows that caused it;
// - a row's blocks are replaced in the same transaction as the row, so no row
//   is ever seen with a partial block list.
#include <algorithm>
#include <ctime>
#include <functional>

#include "base/fnv.h"
#include "base/log.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace velkaris::store {

namespace {

// scanRow reads these by position, so a change in the order or number of columns must be made
// there as well, and in the joined query of ForEachFileWithBlocks, which spells out the same
// thirteen before its block columns.
constexpr const char* kColumns =
    "id, folder_id, path, name, size, mod_time, is_dir, deleted, vv, modified_by, block_hash, "
    "created_at, updated_at";

std::string selectWhere(const char* where) {
  return std::string("SELECT ") + kColumns + " FROM file_metadata WHERE " + where;
}

// Whole seconds since the epoch, used for updated_at. The time is taken at the write, so an
// UpdatedAt set by the caller is not stored.
int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

base::Result<FileMetadata> scanRow(const sql::Stmt& st) {
  FileMetadata m;
  m.ID = st.Int(0);
  m.FolderID = st.Text(1);
  m.Path = st.Text(2);
  m.Name = st.Text(3);
  m.Size = st.Int(4);
  m.ModTime = st.Int(5);
  m.IsDir = st.Int(6) != 0;
  m.Deleted = st.Int(7) != 0;
  std::string_view vv = st.TextView(8);
  // An empty text is different from an encoded empty vector, '{}': only the first marks the row as
  // unconfirmed. Both leave m.Vector empty, so code that cares about the difference has to look at
  // the flag.
  if (vv.empty()) {
    m.Unconfirmed = true;
  } else {
    auto v = vclock::Decode(vv);
    // One vector that can't be decoded fails the whole read, and a listing with it. The path goes
    // into the error so that the row can be found.
    if (!v) return base::Fail(v.error().Wrap("version vector of " + m.Path));
    m.Vector = std::move(*v);
  }
  m.ModifiedBy = st.Text(9);
  m.BlockHash = st.Text(10);
  m.CreatedAt = st.Int(11);
  m.UpdatedAt = st.Int(12);
  return m;
}

// Every row the statement gives, each turned into a T by `make`.
template <class T = FileMetadata, class Make = std::identity>
base::Result<std::vector<T>> collect(sql::Stmt& st, Make make = {}) {
  // Each row is converted as soon as it is read, so with a small T the full rows are never all in
  // memory at once. An error partway gives up the rows read so far; no caller gets a short list
  // that looks complete.
  std::vector<T> out;
  for (;;) {
    auto row = st.Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return out;
    auto m = scanRow(st);
    if (!m) return base::Fail(m.error());
    out.push_back(make(std::move(*m)));
  }
}

base::Result<std::optional<FileMetadata>> getFile(sql::Conn& conn, std::string_view folderID,
                                                  std::string_view path) {
  static const std::string q = selectWhere("folder_id = ? AND path = ?");
  auto st = conn.Prepare(q);
  if (!st) return base::Fail(st.error());
  st->Bind(1, folderID).Bind(2, path);
  auto row = st->Step();
  if (!row) return base::Fail(row.error());
  // No row is a normal result, an empty optional, and not an error. There can be no second row to
  // look for, because folder_id and path together are the key the upsert in writeRowLocked
  // conflicts on.
  if (!*row) return std::optional<FileMetadata>();
  auto m = scanRow(*st);
  if (!m) return base::Fail(m.error());
  return std::optional<FileMetadata>(std::move(*m));
}

// The stored row as a conditional write sees it, with GetFile's error text.
base::Result<std::optional<FileMetadata>> currentRow(sql::Conn& conn, std::string_view folderID,
                                                     std::string_view path) {
  auto r = getFile(conn, folderID, path);
  if (!r) return base::Fail(r.error().Wrap("get file"));
  return r;
}

template <class T = FileMetadata, class Make = std::identity>
base::Result<std::vector<T>> listWhere(DB& db, const std::string& q, std::string_view folderID,
                                       Make make = {}) {
  // Only parameter 1 is bound, so q must have exactly one placeholder, the folder ID. The lease
  // lasts until the rows are collected, and the connection then goes back to the pool.
  auto conn = db.Conn();
  if (!conn) return base::Fail(conn.error());
  auto st = (*conn)->Prepare(q);
  if (!st) return base::Fail(st.error());
  st->Bind(1, folderID);
  return collect<T>(*st, make);
}

base::Result<std::unordered_map<int64_t, std::vector<FileBlock>>> folderBlocks(
    sql::Conn& conn, std::string_view folderID) {
  auto st = conn.Prepare(
      "SELECT b.file_id, b.block_index, b.offset, b.size, b.hash FROM file_blocks b "
      "JOIN file_metadata f ON f.id = b.file_id "
      "WHERE f.folder_id = ? AND f.deleted = 0 ORDER BY b.file_id, b.block_index");
  if (!st) return base::Fail(st.error());
  st->Bind(1, folderID);
  std::unordered_map<int64_t, std::vector<FileBlock>> out;
  // Points at the list of the file being read, which saves a map lookup per block. It survives
  // later insertions, since rehashing an unordered_map doesn't move its elements. The query's
  // order by file_id keeps one file's rows together, and by block_index puts them in sequence.
  std::vector<FileBlock>* cur = nullptr;
  int64_t curID = 0;
  for (;;) {
    auto row = st->Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return out;
    int64_t fileID = st->Int(0);
    if (!cur || fileID != curID) {
      cur = &out[fileID];
      curID = fileID;
    }
    // The block's own id isn't selected and is left 0. A file without blocks has no entry in the
    // map at all, so callers must treat a missing key as an empty list.
    cur->push_back({0, fileID, static_cast<int>(st->Int(1)), st->Int(2), st->Int(3), st->Text(4)});
  }
}

// Has no transaction of its own: PutRemoteBatch and UpdateLocalChanges call it inside theirs, so
// the removal is kept or undone with the rest. A path without a recorded change is no error, as
// the DELETE then matches nothing.
base::Status dropLocalChange(sql::Conn& conn, std::string_view folderID, std::string_view path) {
  auto st = conn.Prepare("DELETE FROM local_changes WHERE folder_id = ? AND path = ?");
  if (!st) return base::Fail(st.error());
  st->Bind(1, folderID).Bind(2, path);
  if (auto r = st->Run(); !r) return base::Fail(r.error().Wrap("drop local change of " + std::string(path)));
  return base::Ok();
}

}  // namespace

base::Error ErrIndexEntryChanged() {
  return base::Error::New("index entry changed in the meantime", base::Kind::IndexEntryChanged);
}

// The check behind every prev argument. Two absent rows are the same, an absent and a present one
// are not. Size, times, name and ModifiedBy are left out, so a write that only refreshed the
// modification time doesn't make a caller's prev stale.
bool SameState(const std::optional<FileMetadata>& a, const std::optional<FileMetadata>& b) {
  if (!a || !b) return !a && !b;
  return a->Deleted == b->Deleted && a->IsDir == b->IsDir && a->BlockHash == b->BlockHash &&
         vclock::Compare(a->Vector, b->Vector) == vclock::Ordering::Equal;
}

uint64_t StateFingerprint(const FileMetadata& m) {
  return StateFingerprint(m.Deleted, m.IsDir, m.BlockHash, m.Vector);
}

uint64_t StateFingerprint(bool deleted, bool isDir, std::string_view blockHash, const vclock::Vector& vector) {
  // FNV-1a over the flags, the hash and the positive counters in key order:
  // vectors compare equal exactly when those counters are the same.
  uint64_t h = base::kFnvOffset;
  // "\xff" ends the field, so "ab"+"c" and "a"+"bc" differ
  auto mix = [&h](std::string_view bytes) { h = base::Fnv1a("\xff", base::Fnv1a(bytes, h)); };
  // For example, a deleted file gives "10" and an active directory "01".
  const char flags[2] = {static_cast<char>('0' + deleted), static_cast<char>('0' + isDir)};
  mix(std::string_view(flags, 2));
  mix(blockHash);
  for (const auto& [key, counter] : vector) {
    // A counter of zero means the same as a missing key, so {a:1, b:0} and {a:1} must give one
    // fingerprint.
    if (counter <= 0) continue;
    mix(key);
    mix(std::to_string(counter));
  }
  return h;
}

std::unique_ptr<MetadataStore> NewMetadataStore(DB& db) {
  return std::make_unique<MetadataStore>(db);
}

// ---------------------------------------------------------------------------
// Reads

base::Result<std::optional<FileMetadata>> MetadataStore::GetFile(std::string_view folderID,
                                                                 std::string_view path) {
  auto conn = db.Conn();
  if (!conn) return base::Fail(conn.error().Wrap("get file"));
  auto r = getFile(**conn, folderID, path);
  if (!r) return base::Fail(r.error().Wrap("get file"));
  return r;
}

base::Result<std::vector<FileMetadata>> MetadataStore::ListFiles(std::string_view folderID) {
  static const std::string q = selectWhere("folder_id = ? ORDER BY path");
  auto r = listWhere(db, q, folderID);
  if (!r) return base::Fail(r.error().Wrap("list files"));
  return r;
}

base::Result<std::vector<FileMetadata>> MetadataStore::ListActiveFiles(std::string_view folderID) {
  static const std::string q = selectWhere("folder_id = ? AND deleted = 0 ORDER BY path");
  auto r = listWhere(db, q, folderID);
  if (!r) return base::Fail(r.error().Wrap("list active files"));
  return r;
}

// Gives a compact form of every row, tombstones included. The fingerprint stands in for the hash
// and the version vector, so two states can be compared without keeping either.
base::Result<std::vector<FileState>> MetadataStore::ListFileStates(std::string_view folderID) {
  static const std::string q = selectWhere("folder_id = ? ORDER BY path");
  auto r = listWhere<FileState>(db, q, folderID, [](FileMetadata&& m) {
    FileState f;
    f.Fingerprint = StateFingerprint(m);
    f.Path = std::move(m.Path);
    f.Size = m.Size;
    f.ModTime = m.ModTime;
    f.IsDir = m.IsDir;
    f.Deleted = m.Deleted;
    f.Unconfirmed = m.Unconfirmed;
    return f;
  });
  if (!r) return base::Fail(r.error().Wrap("list files"));
  // The vector grew by push_back and may hold much unused capacity, which would stay allocated for
  // as long as the caller keeps the list.
  r->shrink_to_fit();
  return r;
}

base::Result<std::vector<FileMetadata>> MetadataStore::FindByContent(std::string_view folderID,
                                                                     std::string_view hash,
                                                                     int64_t size) {
  // Without this, an empty hash would match every active file of that size stored without a hash,
  // though nothing says their contents are equal.
  if (hash.empty()) return std::vector<FileMetadata>{};
  static const std::string q = selectWhere(
      "folder_id = ? AND block_hash = ? AND size = ? AND deleted = 0 AND is_dir = 0");
  auto conn = db.Conn();
  if (!conn) return base::Fail(conn.error());
  auto st = (*conn)->Prepare(q);
  if (!st) return base::Fail(st.error());
  st->Bind(1, folderID).Bind(2, hash).Bind(3, size);
  return collect(*st);
}

base::Result<std::vector<FileBlock>> MetadataStore::GetFileBlocks(int64_t fileID) {
  auto conn = db.Conn();
  if (!conn) return base::Fail(conn.error());
  auto st = (*conn)->Prepare(
      "SELECT id, file_id, block_index, offset, size, hash FROM file_blocks "
      "WHERE file_id = ? ORDER BY block_index");
  if (!st) return base::Fail(st.error());
  st->Bind(1, fileID);
  std::vector<FileBlock> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return base::Fail(row.error());
    // An unknown file ID ends here at the first step and gives an empty list, the same as a file
    // without blocks.
    if (!*row) return out;
    out.push_back({st->Int(0), st->Int(1), static_cast<int>(st->Int(2)), st->Int(3), st->Int(4),
                   st->Text(5)});
  }
}

base::Result<std::unordered_map<int64_t, std::vector<FileBlock>>> MetadataStore::FolderBlocks(
    std::string_view folderID) {
  auto conn = db.Conn();
  if (!conn) return base::Fail(conn.error());
  return folderBlocks(**conn, folderID);
}

// Streams the folder to fn one file at a time instead of building a list. The read statement and
// its connection stay in use while fn runs, but mu is not held. A failure from fn ends the walk
// and is returned as it is.
base::Status MetadataStore::ForEachFileWithBlocks(std::string_view folderID, const RowFn& fn) {
  auto conn = db.Conn();
  if (!conn) return base::Fail(conn.error());
  // One statement reads one snapshot. Rows come in path order with their
  // blocks beside them (a row without blocks once, with NULL block columns);
  // blocks of tombstones are left out, as the block list does.
  static const std::string q =
      "SELECT f.id, f.folder_id, f.path, f.name, f.size, f.mod_time, f.is_dir, f.deleted, f.vv, "
      "f.modified_by, f.block_hash, f.created_at, f.updated_at, "
      "b.block_index, b.offset, b.size, b.hash FROM file_metadata f "
      "LEFT JOIN file_blocks b ON b.file_id = f.id AND f.deleted = 0 "
      "WHERE f.folder_id = ? ORDER BY f.path, f.id";
  auto st = (*conn)->Prepare(q);
  if (!st) return base::Fail(st.error().Wrap("list files"));
  st->Bind(1, folderID);
  std::optional<FileMetadata> cur;
  std::vector<FileBlock> blocks;
  // Hands over the file gathered so far and clears it for the next; does nothing before the first
  // row. Blocks are sorted here because the query orders only by path and id.
  auto emit = [&]() -> base::Status {
    if (!cur) return base::Ok();
    std::sort(blocks.begin(), blocks.end(),
              [](const FileBlock& a, const FileBlock& b) { return a.BlockIndex < b.BlockIndex; });
    auto s = fn(*cur, blocks);
    cur.reset();
    blocks.clear();
    return s;
  };
  for (;;) {
    auto row = st->Step();
    if (!row) return base::Fail(row.error().Wrap("list files"));
    // A file is emitted when the next one starts, so the last is still waiting here. With rows
    // (file 1, block 0), (file 1, block 1), (file 2, NULL), file 1 goes out at the third row with
    // two blocks and file 2 here with none. An empty folder emits nothing.
    if (!*row) return emit();
    const int64_t id = st->Int(0);
    if (!cur || cur->ID != id) {
      if (auto s = emit(); !s) return s;
      auto m = scanRow(*st);
      if (!m) return base::Fail(m.error().Wrap("list files"));
      cur = std::move(*m);
    }
    // Column 13 is the first after those scanRow reads. It is NULL when the join found no block,
    // and a made-up block of size 0 must not be added then.
    if (!st->IsNull(13))
      blocks.push_back({0, id, static_cast<int>(st->Int(13)), st->Int(14), st->Int(15), st->Text(16)});
  }
}

base::Result<FolderStats> MetadataStore::GetFolderStats(std::string_view folderID) {
  auto conn = db.Conn();
  if (!conn) return base::Fail(conn.error());
  // SUM over no rows is NULL, which COALESCE turns into 0, so an empty folder reports zero files
  // and zero bytes. Directories and tombstones count in neither number.
  auto st = (*conn)->Prepare(
      "SELECT COUNT(*), COALESCE(SUM(size), 0) FROM file_metadata "
      "WHERE folder_id = ? AND deleted = 0 AND is_dir = 0");
  if (!st) return base::Fail(st.error());
  st->Bind(1, folderID);
  auto row = st->Step();
  if (!row) return base::Fail(row.error());
  if (!*row) return FolderStats{};
  return FolderStats{st->Int(0), st->Int(1)};
}

// Gives 0 for a folder without a counter. It takes the same mutex as the writes, so it waits for a
// write in progress and then sees the counter already moved.
uint64_t MetadataStore::Generation(std::string_view folderID) {
  std::lock_guard lock(mu);
  auto it = generations.find(std::string(folderID));
  return it == generations.end() ? 0 : it->second;
}

uint64_t MetadataStore::SyncGeneration(std::string_view folderID) {
  std::lock_guard lock(mu);
  auto it = syncGenerations.find(std::string(folderID));
  return it == syncGenerations.end() ? 0 : it->second;
}

// ---------------------------------------------------------------------------
// Writes

void MetadataStore::changedLocked(std::string_view folderID, bool local) {
  generations[std::string(folderID)]++;
  // Local writes move only the general counter; remote writes, Forget and DeleteFolder move both.
  // A reader of SyncGeneration is therefore not woken by what PutLocal, PutLocalBatch or
  // DeleteLocal stored.
  if (!local) syncGenerations[std::string(folderID)]++;
}

// Stores one row in a transaction of its own, for the callers that write a single entry. The batch
// methods can't use it, because they hold one transaction over many rows; they call writeRowLocked
// and move the counters themselves.
base::Status MetadataStore::writeLocked(sql::Conn& conn, const FileMetadata& row,
                                        const std::vector<FileBlock>& blocks, Blocks mode,
                                        bool local) {
  auto tx = sql::Tx::Begin(conn);
  if (!tx) return base::Fail(tx.error().Wrap("store " + row.Path));
  if (auto s = writeRowLocked(conn, row, blocks, mode); !s) return s;
  if (auto r = tx->Commit(); !r) return r;
  changedLocked(row.FolderID, local);
  return base::Ok();
}

// Writes the row and, if asked, its blocks, but neither begins nor commits and leaves the counters
// alone. The caller must have a transaction open, or a failure between the statements would leave
// a row with the wrong blocks.
base::Status MetadataStore::writeRowLocked(sql::Conn& conn, const FileMetadata& row,
                                           const std::vector<FileBlock>& blocks, Blocks mode) {
  auto storeErr = [&](const base::Error& e) { return base::Fail(e.Wrap("store " + row.Path)); };
  auto blocksErr = [&](const base::Error& e) {
    return base::Fail(e.Wrap("store blocks of " + row.Path));
  };
  // RETURNING gives the row's id for both the insert and the update, so the
  // blocks need no second lookup.
  auto up = conn.Prepare(
      "INSERT INTO file_metadata (folder_id, path, name, size, mod_time, is_dir, deleted, "
      "block_hash, updated_at, vv, modified_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(folder_id, path) DO UPDATE SET name = excluded.name, size = excluded.size, "
      "mod_time = excluded.mod_time, is_dir = excluded.is_dir, deleted = excluded.deleted, "
      "block_hash = excluded.block_hash, updated_at = excluded.updated_at, vv = excluded.vv, "
      "modified_by = excluded.modified_by RETURNING id");
  if (!up) return storeErr(up.error());
  // The ID and creation time in row are not written. On a conflict the stored row keeps its id,
  // and since blocks refer to that id, a write with Blocks::Keep leaves them attached.
  std::string vv = vclock::Encode(row.Vector);
  up->Bind(1, row.FolderID)
      .Bind(2, row.Path)
      .Bind(3, row.Name)
      .Bind(4, row.Size)
      .Bind(5, row.ModTime)
      .Bind(6, row.IsDir)
      .Bind(7, row.Deleted)
      .Bind(8, row.BlockHash)
      .Bind(9, unixNow())
      .Bind(10, vv)
      .Bind(11, row.ModifiedBy);
  auto got = up->Step();
  if (!got) return storeErr(got.error());
  if (!*got) return storeErr(base::Error::New("no row id returned"));
  // Has to be read while the statement still stands on its returned row. The ids in the given
  // blocks are ignored and this one is used, as the caller can't know the id of a new row.
  int64_t id = up->Int(0);
  if (auto r = up->Run(); !r) return storeErr(r.error());

  // All old blocks go before the new ones are inserted. When a file shrinks from five blocks to
  // three, overwriting by index would leave blocks 3 and 4 behind.
  if (mode == Blocks::Replace) {
    auto del = conn.Prepare("DELETE FROM file_blocks WHERE file_id = ?");
    if (!del) return blocksErr(del.error());
    del->Bind(1, id);
    if (auto r = del->Run(); !r) return blocksErr(r.error());
    auto ins = conn.Prepare(
        "INSERT INTO file_blocks (file_id, block_index, offset, size, hash) VALUES (?, ?, ?, ?, ?)");
    if (!ins) return base::Fail(ins.error());
    for (const auto& b : blocks) {
      ins->Bind(1, id).Bind(2, b.BlockIndex).Bind(3, b.Offset).Bind(4, b.Size).Bind(5, b.Hash);
      if (auto r = ins->Run(); !r) return blocksErr(r.error());
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // next round depends on this.
      ins->Reset();
    }
  }
  return base::Ok();
}

// Checks prev against the stored row and works out what a local write should store. changed tells
// whether the content differs from what is stored, which decides if the version vector moves. It
// reads through conn, so in a batch it sees the entries written before it.
base::Result<FileMetadata> MetadataStore::localRowLocked(sql::Conn& conn,
                                                         const FileMetadata& entry,
                                                         const std::optional<FileMetadata>& prev,
                                                         std::string_view deviceKey,
                                                         bool& changed) {
  auto cur = currentRow(conn, entry.FolderID, entry.Path);
  if (!cur) return base::Fail(cur.error());
  if (!SameState(*cur, prev)) return base::Fail(ErrIndexEntryChanged());

  FileMetadata row = entry;
  // The caller's values for these fields are ignored: a local write always describes an existing
  // file, and its vector and author are derived from the stored row and deviceKey.
  row.Deleted = false;
  row.Vector.clear();
  row.ModifiedBy = std::string(deviceKey);
  changed = true;
  if (*cur) {
    const FileMetadata& c = **cur;
    // Also taken from a tombstone, so a file created again after a deletion carries on from the
    // deletion's vector and doesn't start a new, unrelated history.
    row.Vector = c.Vector;
    // With the same kind and hash as an active row, only details such as size, name or
    // modification time can differ. The vector and the author then stay, so a touched file isn't
    // taken for a new version.
    if (!c.Deleted && c.IsDir == entry.IsDir && c.BlockHash == entry.BlockHash) {
      row.ModifiedBy = c.ModifiedBy;
      changed = false;
    }
  }
  if (changed) row.Vector = vclock::Bump(row.Vector, deviceKey);
  return row;
}

// Returns whether the content was new. The row and its blocks are written even when it was not, so
// that a new modification time is kept, and the general counter moves in both cases.
base::Result<bool> MetadataStore::PutLocal(const FileMetadata& entry,
                                           const std::vector<FileBlock>& blocks,
                                           const std::optional<FileMetadata>& prev,
                                           std::string_view deviceKey) {
  std::lock_guard lock(mu);
  auto conn = db.Conn();
  if (!conn) return base::Fail(conn.error());
  bool changed = false;
  auto row = localRowLocked(**conn, entry, prev, deviceKey, changed);
  if (!row) return base::Fail(row.error());
  if (auto s = writeLocked(**conn, *row, blocks, Blocks::Replace, true); !s)
    return base::Fail(s.error());
  return changed;
}

std::vector<base::Result<bool>> MetadataStore::PutLocalBatch(std::span<const LocalWrite> writes,
                                                             std::string_view deviceKey) {
  std::vector<base::Result<bool>> out;
  if (writes.empty()) return out;
  // Gives every entry the same error and overwrites results already collected: when the shared
  // transaction is lost, entries that had succeeded are not stored either.
  auto failAll = [&](const base::Error& e) {
    out.assign(writes.size(), base::Result<bool>(base::Fail(e)));
    return std::move(out);
  };
  std::lock_guard lock(mu);
  auto conn = db.Conn();
  if (!conn) return failAll(conn.error());
  auto tx = sql::Tx::Begin(**conn);
  if (!tx) return failAll(tx.error().Wrap("store " + writes.front().Entry.Path));

  // Cached statements: a savepoint per entry must cost little next to the row.
  auto run = [&](const char* q) -> base::Status {
    auto st = (*conn)->Prepare(q);
    if (!st) return base::Fail(st.error());
    return st->Run();
  };
  out.reserve(writes.size());
  std::vector<std::string_view> folders;  // written to, each once
  for (const auto& w : writes) {
    // Lets one entry fail, for instance on an outdated Prev, without undoing the others. A second
    // entry for the same path is checked against what the first one wrote, so its Prev must
    // describe that state.
    if (auto r = run("SAVEPOINT local_write"); !r) return failAll(r.error());
    bool changed = false;
    base::Status s;
    auto row = localRowLocked(**conn, w.Entry, w.Prev, deviceKey, changed);
    if (!row)
      s = base::Fail(row.error());
    else
      s = writeRowLocked(**conn, *row, w.Blocks, Blocks::Replace);
    if (!s) {
      // Some failures (a full disk, an I/O error) end the whole transaction;
      // then nothing earlier in the batch survives either.
      if (!(*conn)->InTransaction()) return failAll(s.error());
      // ROLLBACK TO undoes the entry but keeps the savepoint open, which is why the RELEASE below
      // runs on both paths. If the rollback itself fails, the entry may be half written, so the
      // whole batch is given up.
      if (auto r = run("ROLLBACK TO local_write"); !r) return failAll(s.error());
    } else if (std::find(folders.begin(), folders.end(), w.Entry.FolderID) == folders.end()) {
      // Views into the caller's entries, which outlive this call. A folder whose entries all
      // failed is never added, so its counter doesn't move.
      folders.push_back(w.Entry.FolderID);
    }
    if (auto r = run("RELEASE local_write"); !r) return failAll(r.error());
    if (s)
      out.emplace_back(changed);
    else
      out.emplace_back(base::Fail(s.error()));
  }
  // Until this succeeds nothing is stored, so a failed commit also replaces the results of entries
  // that went well.
  if (auto r = tx->Commit(); !r) return failAll(r.error());
  // Once per folder for the whole batch: three files stored in one folder move its counter by one.
  for (auto f : folders) changedLocked(f, true);
  return out;
}

base::Status MetadataStore::DeleteLocal(std::string_view folderID, std::string_view path,
                                        const std::optional<FileMetadata>& prev,
                                        std::string_view deviceKey) {
  std::lock_guard lock(mu);
  auto conn = db.Conn();
  if (!conn) return base::Fail(conn.error());
  auto cur = currentRow(**conn, folderID, path);
  if (!cur) return base::Fail(cur.error());
  if (!SameState(*cur, prev)) return base::Fail(ErrIndexEntryChanged());
  // Nothing to delete, or deleted already. Returning here keeps the vector as it is, so repeating
  // a deletion doesn't produce a newer version of the tombstone.
  if (!*cur || (*cur)->Deleted) return base::Ok();

  // The tombstone starts as a copy, so it keeps the name, the directory flag and the vector that
  // the deletion has to follow. Only size, hash and blocks are emptied.
  FileMetadata row = **cur;
  row.Deleted = true;
  row.Size = 0;
  row.BlockHash.clear();
  row.Vector = vclock::Bump(row.Vector, deviceKey);
  row.ModifiedBy = std::string(deviceKey);
  return writeLocked(**conn, row, {}, Blocks::Replace, true);
}

// Removes the row itself and leaves no tombstone, so the path's version history is lost and a
// later PutLocal starts from an empty vector. A path that isn't stored succeeds without moving any
// counter.
base::Status MetadataStore::Forget(std::string_view folderID, std::string_view path,
                                   const std::optional<FileMetadata>& prev) {
  std::lock_guard lock(mu);
  auto conn = db.Conn();
  if (!conn) return base::Fail(conn.error());
  auto cur = currentRow(**conn, folderID, path);
  if (!cur) return base::Fail(cur.error());
  if (!SameState(*cur, prev)) return base::Fail(ErrIndexEntryChanged());
  if (!*cur) return base::Ok();

  auto tx = sql::Tx::Begin(**conn);
  if (!tx) return base::Fail(tx.error());
  // Blocks are found through the row's id and go first, within one transaction, so none can be
  // left pointing at a row that is gone.
  auto delBlocks = (*conn)->Prepare("DELETE FROM file_blocks WHERE file_id = ?");
  if (!delBlocks) return base::Fail(delBlocks.error());
  delBlocks->Bind(1, (*cur)->ID);
  if (auto r = delBlocks->Run(); !r) return r;
  auto delRow = (*conn)->Prepare("DELETE FROM file_metadata WHERE id = ?");
  if (!delRow) return base::Fail(delRow.error());
  delRow->Bind(1, (*cur)->ID);
  if (auto r = delRow->Run(); !r) return r;
  if (auto r = tx->Commit(); !r) return r;
  changedLocked(folderID, false);
  return base::Ok();
}

base::Status MetadataStore::PutRemote(const FileMetadata& entry,
                                      const std::vector<FileBlock>& blocks,
                                      const std::optional<FileMetadata>& prev, bool replaceBlocks) {
  std::lock_guard lock(mu);
  auto conn = db.Conn();
  if (!conn) return base::Fail(conn.error());
  // Unlike a local write, the vector and author are stored as the entry gives them; nothing is
  // bumped here. prev still has to match the stored row.
  auto row = remoteRowLocked(**conn, entry, prev);
  if (!row) return base::Fail(row.error());
  auto [rowBlocks, mode] = remoteBlocks(*row, blocks, replaceBlocks);
  return writeLocked(**conn, *row, rowBlocks, mode, false);
}

base::Result<FileMetadata> MetadataStore::remoteRowLocked(sql::Conn& conn, const FileMetadata& entry,
                                                          const std::optional<FileMetadata>& prev) {
  auto cur = currentRow(conn, entry.FolderID, entry.Path);
  if (!cur) return base::Fail(cur.error());
  if (!SameState(*cur, prev)) return base::Fail(ErrIndexEntryChanged());
  FileMetadata row = entry;
  // A tombstone is stored with no size or hash whatever the entry says, the same form that
  // DeleteLocal writes.
  if (row.Deleted) {
    row.Size = 0;
    row.BlockHash.clear();
  }
  return row;
}

std::pair<const std::vector<FileBlock>&, MetadataStore::Blocks> MetadataStore::remoteBlocks(
    const FileMetadata& row, const std::vector<FileBlock>& blocks, bool replaceBlocks) {
  // Tombstones and directories keep no blocks.
  static const std::vector<FileBlock> none;
  // The pair holds a reference, so the empty list has to be static; a local one would be gone by
  // the time the caller reads it. Replace with an empty list removes the blocks of what was a file
  // before.
  if (row.Deleted || row.IsDir) return {none, Blocks::Replace};
  // With Keep the given blocks are not looked at and the stored ones stay, so the caller must know
  // that they still fit the entry.
  return {blocks, replaceBlocks ? Blocks::Replace : Blocks::Keep};
}

// Result i belongs to write i. As in PutLocalBatch, a savepoint limits a failure to its entry,
// while a lost transaction or a failed commit fails them all.
std::vector<base::Status> MetadataStore::PutRemoteBatch(std::span<const RemoteWrite> writes) {
  std::vector<base::Status> out;
  if (writes.empty()) return out;
  auto failAll = [&](const base::Error& e) {
    out.assign(writes.size(), base::Status(base::Fail(e)));
    return std::move(out);
  };
  std::lock_guard lock(mu);
  auto conn = db.Conn();
  if (!conn) return failAll(conn.error());
  auto tx = sql::Tx::Begin(**conn);
  if (!tx) return failAll(tx.error().Wrap("store " + writes.front().Entry.Path));
  auto run = [&](const char* q) -> base::Status {
    auto st = (*conn)->Prepare(q);
    if (!st) return base::Fail(st.error());
    return st->Run();
  };
  out.reserve(writes.size());
  std::vector<std::string_view> written;  // the folder of every entry written
  for (const auto& w : writes) {
    if (auto r = run("SAVEPOINT remote_write"); !r) return failAll(r.error());
    base::Status s;
    auto row = remoteRowLocked(**conn, w.Entry, w.Prev);
    if (!row) {
      s = base::Fail(row.error());
    } else {
      auto [rowBlocks, mode] = remoteBlocks(*row, w.Blocks, w.ReplaceBlocks);
      s = writeRowLocked(**conn, *row, rowBlocks, mode);
    }
    if (!s) {
      if (!(*conn)->InTransaction()) return failAll(s.error());
      if (auto r = run("ROLLBACK TO remote_write"); !r) return failAll(s.error());
    } else {
      written.push_back(w.Entry.FolderID);
    }
    // Runs inside the same savepoint as the row, so the entry is never stored while its recorded
    // local change stays behind because of an error.
    if (s && w.DropLocalChange) {
      s = dropLocalChange(**conn, w.Entry.FolderID, w.Entry.Path);
      if (!s) {
        if (!(*conn)->InTransaction()) return failAll(s.error());
        if (auto r = run("ROLLBACK TO remote_write"); !r) return failAll(s.error());
        // Takes back the folder added just above, since the row it stood for has been rolled back.
        written.pop_back();
      }
    }
    if (auto r = run("RELEASE remote_write"); !r) return failAll(r.error());
    out.push_back(std::move(s));
  }
  if (auto r = tx->Commit(); !r) return failAll(r.error());
  // Folders are not made unique here, so three entries stored in one folder move both of its
  // counters by three. Only a difference between two readings has a meaning, not its size.
  for (auto f : written) changedLocked(f, false);
  return out;
}

// ---------------------------------------------------------------------------
// Local changes of read-only folders

base::Result<std::vector<LocalChange>> MetadataStore::ListLocalChanges(std::string_view folderID,
                                                                        bool withTouched) {
  auto conn = db.Conn();
  if (!conn) return base::Fail(conn.error());
  // The second parameter switches the filter: when true, every row passes, and when false, rows of
  // kind 'touched' are left out.
  auto st = (*conn)->Prepare(
      "SELECT path, kind, size, mod_time, is_dir, block_hash FROM local_changes "
      "WHERE folder_id = ? AND (? OR kind != 'touched') ORDER BY path");
  if (!st) return base::Fail(st.error().Wrap("list local changes"));
  st->Bind(1, folderID).Bind(2, withTouched);
  std::vector<LocalChange> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return base::Fail(row.error().Wrap("list local changes"));
    if (!*row) return out;
    out.push_back({st->Text(0), st->Text(1), st->Int(2), st->Int(3), st->Int(4) != 0, st->Text(5)});
  }
}

base::Result<int64_t> MetadataStore::CountLocalChanges(std::string_view folderID) {
  auto conn = db.Conn();
  if (!conn) return base::Fail(conn.error());
  // Uses the same filter as ListLocalChanges without touched entries, so the count and the list
  // agree as long as both conditions are changed together.
  auto st = (*conn)->Prepare(
      "SELECT COUNT(*) FROM local_changes WHERE folder_id = ? AND kind != 'touched'");
  if (!st) return base::Fail(st.error());
  st->Bind(1, folderID);
  auto row = st->Step();
  if (!row) return base::Fail(row.error());
  return *row ? st->Int(0) : 0;
}

// Applies all removals and additions in one transaction, or none of them. The folder's counters
// don't move, so a reader watching Generation isn't told of these changes.
base::Status MetadataStore::UpdateLocalChanges(std::string_view folderID,
                                               std::span<const LocalChange> put,
                                               std::span<const std::string> drop) {
  if (put.empty() && drop.empty()) return base::Ok();
  std::lock_guard lock(mu);
  auto conn = db.Conn();
  if (!conn) return base::Fail(conn.error());
  auto tx = sql::Tx::Begin(**conn);
  if (!tx) return base::Fail(tx.error().Wrap("store local changes"));
  // Removals come before additions, so a path given in both lists ends up stored with its new
  // values.
  for (const auto& p : drop)
    if (auto s = dropLocalChange(**conn, folderID, p); !s) return s;
  auto ins = (*conn)->Prepare(
      "INSERT OR REPLACE INTO local_changes (folder_id, path, kind, size, mod_time, is_dir, "
      "block_hash) VALUES (?, ?, ?, ?, ?, ?, ?)");
  if (!ins) return base::Fail(ins.error().Wrap("store local changes"));
  for (const auto& c : put) {
    ins->Bind(1, folderID)
        .Bind(2, c.Path)
        .Bind(3, c.Kind)
        .Bind(4, c.Size)
        .Bind(5, c.ModTime)
        .Bind(6, c.IsDir)
        .Bind(7, c.BlockHash);
    if (auto r = ins->Run(); !r) return base::Fail(r.error().Wrap("store local change of " + c.Path));
    ins->Reset();
  }
  return tx->Commit();
}

// Turns the empty vector text into an encoded empty vector, after which scanRow no longer sets
// Unconfirmed. SameState and the fingerprint see both forms alike, so a prev read earlier still
// matches, and no counter moves.
base::Status MetadataStore::ConfirmAll(std::string_view folderID) {
  std::lock_guard lock(mu);
  auto conn = db.Conn();
  if (!conn) return base::Fail(conn.error());
  auto st = (*conn)->Prepare("UPDATE file_metadata SET vv = '{}' WHERE folder_id = ? AND vv = ''");
  if (!st) return base::Fail(st.error());
  st->Bind(1, folderID);
  return st->Run();
}

base::Status MetadataStore::DeleteFolder(std::string_view folderID) {
  std::lock_guard lock(mu);
  auto conn = db.Conn();
  if (!conn) return base::Fail(conn.error());
  auto tx = sql::Tx::Begin(**conn);
  if (!tx) return base::Fail(tx.error());
  // The order matters for the first two: the blocks are found through the folder's rows in
  // file_metadata, so deleting those rows first would leave the blocks with nothing to find them
  // by.
  const char* const steps[] = {
      "DELETE FROM file_blocks WHERE file_id IN (SELECT id FROM file_metadata WHERE folder_id = ?)",
      "DELETE FROM file_metadata WHERE folder_id = ?",
      "DELETE FROM vector_clocks WHERE folder_id = ?",
      "DELETE FROM local_changes WHERE folder_id = ?",
  };
  for (const char* q : steps) {
    auto st = (*conn)->Prepare(q);
    if (!st) return base::Fail(st.error());
    st->Bind(1, folderID);
    if (auto r = st->Run(); !r) return r;
  }
  if (auto r = tx->Commit(); !r) return r;
  // The counters go up and are not removed with the folder, so a reader holding an older number
  // notices that the rows are gone.
  changedLocked(folderID, false);
  return base::Ok();
}

// Deletes every stored folder that isn't in keep, so an empty keep deletes them all. With a, b and
// c stored and only b kept, the result is 2.
std::pair<int, base::Status> MetadataStore::KeepFolders(const std::vector<std::string>& keep) {
  std::vector<std::string> stored;
  {
    // The block ends the query and returns its connection before the deletions start. mu is not
    // taken here, because DeleteFolder locks it for each folder.
    auto conn = db.Conn();
    if (!conn) return {0, base::Fail(conn.error())};
    // The second half finds folders that have recorded local changes but no file rows; UNION lists
    // a folder found in both only once.
    auto st = (*conn)->Prepare("SELECT folder_id FROM file_metadata UNION SELECT folder_id FROM local_changes");
    if (!st) return {0, base::Fail(st.error())};
    for (;;) {
      auto row = st->Step();
      if (!row) return {0, base::Fail(row.error())};
      if (!*row) break;
      stored.push_back(st->Text(0));
    }
  }
  int deleted = 0;
  for (const auto& f : stored) {
    if (std::find(keep.begin(), keep.end(), f) != keep.end()) continue;
    // Each folder has its own transaction, so those deleted before the failure stay deleted, and
    // the count reports them along with the error.
    if (auto s = DeleteFolder(f); !s) return {deleted, s};
    deleted++;
  }
  return {deleted, base::Ok()};
}

}  // namespace velkaris::store
