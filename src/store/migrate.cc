/*
 * Brings a database up to the current layout in one immediate transaction: the base tables first,
 * then four named steps in a fixed order. Before each step Migrate asks isDone for its mark in
 * schema_version, and after the step's work it calls markDone on the same connection, so work and
 * mark are committed or rolled back together. The base schema must come first because it creates
 * the table the marks live in. A new database passes through the same steps as an old one.
 */
#include "store/migrate.h"

#include <string>
#include <vector>

#include "base/log.h"
#include "pathutil/pathutil.h"
#include "store/sqlite.h"

namespace velkaris::store {

namespace {

// The base schema as the first program versions created it; later columns
// come from the named migrations so that old files and new ones end alike.
const char* const kSchema[] = {
    R"(CREATE TABLE IF NOT EXISTS file_metadata (
      id INTEGER PRIMARY KEY AUTOINCREMENT,
      folder_id TEXT NOT NULL,
      path TEXT NOT NULL,
      name TEXT NOT NULL,
      size INTEGER NOT NULL DEFAULT 0,
      mod_time INTEGER NOT NULL DEFAULT 0,
      is_dir INTEGER NOT NULL DEFAULT 0,
      deleted INTEGER NOT NULL DEFAULT 0,
      version INTEGER NOT NULL DEFAULT 1,
      block_hash TEXT NOT NULL DEFAULT '',
      created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
      updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
      UNIQUE(folder_id, path)
    ))",
    "CREATE INDEX IF NOT EXISTS idx_file_metadata_folder ON file_metadata(folder_id)",
    "CREATE INDEX IF NOT EXISTS idx_file_metadata_path ON file_metadata(folder_id, path)",
    R"(CREATE TABLE IF NOT EXISTS file_blocks (
      id INTEGER PRIMARY KEY AUTOINCREMENT,
      file_id INTEGER NOT NULL,
      block_index INTEGER NOT NULL,
      offset INTEGER NOT NULL,
      size INTEGER NOT NULL,
      hash TEXT NOT NULL,
      FOREIGN KEY (file_id) REFERENCES file_metadata(id) ON DELETE CASCADE,
      UNIQUE(file_id, block_index)
    ))",
    "CREATE INDEX IF NOT EXISTS idx_file_blocks_file ON file_blocks(file_id)",
    "CREATE INDEX IF NOT EXISTS idx_file_blocks_hash ON file_blocks(hash)",
    R"(CREATE TABLE IF NOT EXISTS peers (
      id TEXT PRIMARY KEY,
      name TEXT NOT NULL DEFAULT '',
      addresses TEXT NOT NULL DEFAULT '[]',
      last_seen INTEGER NOT NULL DEFAULT 0,
      connected INTEGER NOT NULL DEFAULT 0,
      created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now'))
    ))",
    R"(CREATE TABLE IF NOT EXISTS peer_folders (
      peer_id TEXT NOT NULL,
      folder_id TEXT NOT NULL,
      PRIMARY KEY (peer_id, folder_id),
      FOREIGN KEY (peer_id) REFERENCES peers(id) ON DELETE CASCADE
    ))",
    R"(CREATE TABLE IF NOT EXISTS vector_clocks (
      folder_id TEXT NOT NULL,
      file_path TEXT NOT NULL,
      device_id TEXT NOT NULL,
      counter INTEGER NOT NULL DEFAULT 0,
      PRIMARY KEY (folder_id, file_path, device_id)
    ))",
    R"(CREATE TABLE IF NOT EXISTS schema_version (
      key TEXT PRIMARY KEY,
      value TEXT
    ))",
};

// What a read-only folder's device changed and keeps to itself, one row per
// path; file_metadata keeps the version last received.
const char* const kLocalChanges = R"(CREATE TABLE IF NOT EXISTS local_changes (
      folder_id TEXT NOT NULL,
      path TEXT NOT NULL,
      kind TEXT NOT NULL,
      size INTEGER NOT NULL DEFAULT 0,
      mod_time INTEGER NOT NULL DEFAULT 0,
      is_dir INTEGER NOT NULL DEFAULT 0,
      block_hash TEXT NOT NULL DEFAULT '',
      PRIMARY KEY (folder_id, path)
    ))";

// A missing row, a NULL value and any text but "done" all count as not done. A failed query is
// returned as an error instead, so a read problem is never taken as leave to run a step twice.
base::Result<bool> isDone(sql::Conn& conn, const char* name) {
  auto st = conn.Prepare("SELECT value FROM schema_version WHERE key = ?");
  if (!st) return base::Fail(st.error());
  st->Bind(1, name);
  auto row = st->Step();
  if (!row) return base::Fail(row.error());
  return *row && !st->IsNull(0) && st->TextView(0) == "done";
}

// Must run inside the caller's transaction. OR REPLACE lets it overwrite a key already stored with
// another value, which a plain INSERT would refuse.
base::Status markDone(sql::Conn& conn, const char* name) {
  auto st = conn.Prepare("INSERT OR REPLACE INTO schema_version (key, value) VALUES (?, 'done')");
  if (!st) return base::Fail(st.error());
  st->Bind(1, name);
  return st->Run();
}

void versionReset(sql::Conn& conn) {
  // Failures are tolerated: the column is legacy and nothing reads it.
  (void)conn.Exec("UPDATE file_metadata SET version = 1 WHERE deleted = 1");
  (void)conn.Exec("UPDATE file_metadata SET version = 2 WHERE deleted = 0");
}

// Rows written before vectors existed are left unconfirmed (empty vv): the next
// complete scan confirms what is still on disk and forgets the rest. Tombstones
// without vectors could not be ordered against peers' entries, so they go.
base::Status addVersionVectors(sql::Conn& conn) {
  // Order matters: the block rows are found through the tombstones' ids, so they go before the
  // tombstones. ADD COLUMN fails if the column exists, so this list can run only once per
  // database; the mark ensures that.
  const char* const steps[] = {
      "ALTER TABLE file_metadata ADD COLUMN vv TEXT NOT NULL DEFAULT ''",
      "ALTER TABLE file_metadata ADD COLUMN modified_by TEXT NOT NULL DEFAULT ''",
      "DELETE FROM file_blocks WHERE file_id IN (SELECT id FROM file_metadata WHERE deleted = 1)",
      "DELETE FROM file_metadata WHERE deleted = 1",
      "UPDATE file_metadata SET size = 0 WHERE is_dir = 1",
  };
  for (const char* s : steps)
    if (auto r = conn.Exec(s); !r) return base::Fail(r.error().Wrap("add version vectors"));
  return base::Ok();
}

// Holds its own strings because the views read from the statement die at the next Step.
struct Converted {
  int64_t id;
  std::string path, name;
};

// Returns {rows whose path needed composing, how many of those were dropped}. Rows are collected
// first and written afterwards, so the table is not changed under the SELECT that walks it.
base::Result<std::pair<int, int>> normalizePaths(sql::Conn& conn) {
  std::vector<Converted> todo;
  {
    auto st = conn.Prepare("SELECT id, path, name FROM file_metadata");
    if (!st) return base::Fail(st.error());
    for (;;) {
      auto row = st->Step();
      if (!row) return base::Fail(row.error());
      if (!*row) break;
      std::string_view path = st->TextView(1);
      std::string composed = pathutil::NFC(path);
      if (composed == path) continue;
      todo.push_back({st->Int(0), std::move(composed), pathutil::NFC(st->TextView(2))});
    }
  }
  int dropped = 0;
  for (const auto& c : todo) {
    // UNIQUE(folder_id, path) can refuse the new path; OR IGNORE then skips the row instead of
    // failing the whole migration.
    auto up = conn.Prepare("UPDATE OR IGNORE file_metadata SET path = ?, name = ? WHERE id = ?");
    if (!up) return base::Fail(up.error());
    up->Bind(1, c.path).Bind(2, c.name).Bind(3, c.id);
    if (auto r = up->Run(); !r) return base::Fail(r.error());
    // Zero changes means the composed path was taken. Say id 4 holds "é" as e plus an accent and
    // id 9 holds it as one character: the update of id 4 is ignored, id 4 is removed, and the
    // result is {1, 1}.
    if (conn.Changes() > 0) continue;
    // The composed path already exists in the folder: that row is the one
    // every peer knows, the decomposed twin is dropped.
    if (auto d = conn.Prepare("DELETE FROM file_blocks WHERE file_id = ?")) {
      d->Bind(1, c.id);
      (void)d->Run();
    }
    // Connections run with foreign keys off, so ON DELETE CASCADE does not fire and the blocks
    // need their own delete above.
    if (auto d = conn.Prepare("DELETE FROM file_metadata WHERE id = ?")) {
      d->Bind(1, c.id);
      (void)d->Run();
    }
    dropped++;
  }
  return std::pair{static_cast<int>(todo.size()), dropped};
}

}  // namespace

// The write lock is taken before any mark is read, so two programs opening the same file cannot
// both find a step undone. Every early return destroys tx uncommitted, which rolls back.
base::Status Migrate(sql::Conn& conn) {
  auto tx = sql::Tx::Begin(conn);
  if (!tx) return base::Fail(tx.error().Wrap("execute migration"));
  // Runs on every call, hence IF NOT EXISTS throughout. That leaves an existing table as it is, so
  // a changed column here would not reach old files; it needs a named step.
  for (const char* s : kSchema)
    if (auto r = conn.Exec(s); !r) return base::Fail(r.error().Wrap("execute migration"));

  // Lines are logged only once the transaction holding their work commits, so
  // a rolled-back migration never claims to have run.
  std::vector<std::string> lines;

  auto done = isDone(conn, "version_reset_v3");
  if (!done) return base::Fail(done.error());
  if (!*done) {
    versionReset(conn);
    if (auto r = markDone(conn, "version_reset_v3"); !r) return r;
    lines.push_back(
        "[DB] Migration version_reset_v3: all versions reset (deleted\u2192v1, exists\u2192v2)");
  }

  done = isDone(conn, "version_vectors_v1");
  if (!done) return base::Fail(done.error());
  if (!*done) {
    if (auto r = addVersionVectors(conn); !r) return r;
    if (auto r = markDone(conn, "version_vectors_v1"); !r) return r;
  }

  // Comes after the vectors step: when both run in one call, the tombstones are already gone and a
  // live row cannot lose its composed path to one.
  done = isDone(conn, "nfc_paths_v1");
  if (!done) return base::Fail(done.error());
  if (!*done) {
    auto n = normalizePaths(conn);
    if (!n) return base::Fail(n.error().Wrap("normalize paths"));
    if (n->first > 0)
      lines.push_back(base::Sprintf(
          "[DB] Migration nfc_paths_v1: %d paths converted to composed form (%d duplicates dropped)",
          n->first, n->second));
    // Marked even when no path changed, so later calls skip reading the whole table.
    if (auto r = markDone(conn, "nfc_paths_v1"); !r) return r;
  }

  done = isDone(conn, "local_changes_v1");
  if (!done) return base::Fail(done.error());
  if (!*done) {
    if (auto r = conn.Exec(kLocalChanges); !r) return base::Fail(r.error().Wrap("add local changes"));
    if (auto r = markDone(conn, "local_changes_v1"); !r) return r;
  }

  if (auto r = tx->Commit(); !r) return r;
  // Empty when no step had anything to report, as on a call that finds every mark set.
  for (const auto& l : lines) base::LogLine(l);
  return base::Ok();
}

}  // namespace velkaris::store
