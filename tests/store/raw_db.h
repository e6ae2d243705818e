// Direct access to a database file, for building old layouts and looking at
// what the store wrote without going through it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace velkaris::store::testing {

class RawDB {
 public:
  explicit RawDB(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_busy_timeout(db, 10000);
  }
  ~RawDB() { sqlite3_close(db); }
  RawDB(const RawDB&) = delete;
  RawDB& operator=(const RawDB&) = delete;

  void Exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string m = msg ? msg : "?";
      sqlite3_free(msg);
      throw std::runtime_error(m + " in: " + sql);
    }
  }
  // First column of the first row; "<none>" when there is no row, "<null>" for NULL.
  std::string Text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string(sqlite3_errmsg(db)) + " in: " + sql);
    std::string out = "<none>";
    if (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out = t ? reinterpret_cast<const char*>(t) : "<null>";
    }
    sqlite3_finalize(st);
    return out;
  }
  int64_t Int(const std::string& sql) { return std::stoll(Text(sql)); }

 private:
  sqlite3* db = nullptr;
};

// The file_metadata layout of databases made before version vectors existed.
inline const char* kOldFileMetadata = R"(CREATE TABLE file_metadata (
  id INTEGER PRIMARY KEY AUTOINCREMENT, folder_id TEXT NOT NULL, path TEXT NOT NULL,
  name TEXT NOT NULL, size INTEGER NOT NULL DEFAULT 0, mod_time INTEGER NOT NULL DEFAULT 0,
  is_dir INTEGER NOT NULL DEFAULT 0, deleted INTEGER NOT NULL DEFAULT 0,
  version INTEGER NOT NULL DEFAULT 1, block_hash TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')), UNIQUE(folder_id, path)))";
inline const char* kOldFileBlocks = R"(CREATE TABLE file_blocks (
  id INTEGER PRIMARY KEY AUTOINCREMENT, file_id INTEGER NOT NULL, block_index INTEGER NOT NULL,
  offset INTEGER NOT NULL, size INTEGER NOT NULL, hash TEXT NOT NULL,
  UNIQUE(file_id, block_index)))";

}  // namespace velkaris::store::testing
