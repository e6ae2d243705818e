// A small RAII layer over the SQLite C API: connections with a statement cache,
// statements that reset themselves, and immediate transactions that roll back
// unless committed. Internal to the store; nothing here is thread-safe, a
// connection is used by one thread at a time (the pool hands it out).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velkaris::store::sql {

// An error built from the connection's last message (or the code's text).
base::Error ErrorOf(sqlite3* db, int rc);

class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, sqlite3_stmt* stmt, bool* inUse);
  ~Stmt();
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Parameters are 1-based. A failed bind is reported by the next Step.
  Stmt& Bind(int idx, int64_t v);
  Stmt& Bind(int idx, std::string_view v);
  Stmt& Bind(int idx, bool v) { return Bind(idx, static_cast<int64_t>(v ? 1 : 0)); }
  Stmt& Bind(int idx, int v) { return Bind(idx, static_cast<int64_t>(v)); }
  Stmt& Bind(int idx, const char* v) { return Bind(idx, std::string_view(v)); }
  Stmt& Bind(int idx, const std::string& v) { return Bind(idx, std::string_view(v)); }

  // true: a row is ready; false: done.
  base::Result<bool> Step();
  // Steps to the end, ignoring rows.
  base::Status Run();
  // Makes the statement ready to bind and run again.
  void Reset();

  int64_t Int(int col) const;
  std::string Text(int col) const;
  std::string_view TextView(int col) const;  // valid until the next Step
  bool IsNull(int col) const;

 private:
  void release();
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  bool* inUse = nullptr;  // set for cached statements, nullptr when owned
  int bindErr = 0;
};

enum class Synchronous { Normal, Full };

class Conn {
 public:
  // Opens the file and applies the connection settings (busy time-out,
  // WAL, the synchronous level, foreign keys off).
  static base::Result<std::unique_ptr<Conn>> Open(const std::string& path, Synchronous sync);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // A statement kept for the life of the connection. SQL text from outside
  // never reaches here: callers pass constants, or placeholders only.
  base::Result<Stmt> Prepare(std::string_view sql);
  // A statement that is finalised when dropped (for texts that vary).
  base::Result<Stmt> PrepareOnce(std::string_view sql);
  // Runs statements without parameters.
  base::Status Exec(const char* sql);
  int64_t Changes() const;
  bool InTransaction() const;
  sqlite3* Raw() const { return db; }

 private:
  explicit Conn(sqlite3* db) : db(db) {}
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool inUse = false;
  };
  sqlite3* db;
  std::unordered_map<std::string, std::unique_ptr<Cached>> cache;
};

// BEGIN IMMEDIATE: the write lock is taken at the start, so concurrent writers
// queue on the busy time-out instead of failing when they upgrade.
class Tx {
 public:
  static base::Result<Tx> Begin(Conn& conn);
  ~Tx();
  Tx(Tx&& o) noexcept : conn(o.conn) { o.conn = nullptr; }
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  base::Status Commit();

 private:
  explicit Tx(Conn* c) : conn(c) {}
  Conn* conn;  // nullptr once committed or rolled back
};

}  // namespace velkaris::store::sql
