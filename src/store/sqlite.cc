/*
 * Wraps SQLite handles so that their release follows C++ lifetimes. Conn compiles SQL and keeps
 * the statements by text; a Stmt either borrows one of these, marked by its inUse flag, or owns
 * one outright, and its destructor returns or finalises it accordingly. Tx runs BEGIN and COMMIT
 * through the same cache. A borrowed Stmt and a Tx point into their Conn, so both must be gone
 * before it is destroyed.
 */
#include "store/sqlite.h"

#include <sqlite3.h>

namespace velkaris::store::sql {

base::Error ErrorOf(sqlite3* db, int rc) {
  const char* msg = nullptr;
  // The connection's message has more detail, but a later successful call may have cleared it, as
  // when a good Bind follows a failed one. The generic text for rc then stands in.
  if (db && sqlite3_errcode(db) != SQLITE_OK) msg = sqlite3_errmsg(db);
  if (!msg || !*msg) msg = sqlite3_errstr(rc);
  return base::Error::New(msg);
}

Stmt::Stmt(sqlite3* db, sqlite3_stmt* stmt, bool* inUse) : db(db), stmt(stmt), inUse(inUse) {}

Stmt::~Stmt() { release(); }

Stmt::Stmt(Stmt&& o) noexcept : db(o.db), stmt(o.stmt), inUse(o.inUse), bindErr(o.bindErr) {
  // A null stmt makes release do nothing, so the handle is not returned or finalised twice.
  o.stmt = nullptr;
  o.inUse = nullptr;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    release();
    db = o.db, stmt = o.stmt, inUse = o.inUse, bindErr = o.bindErr;
    o.stmt = nullptr;
    o.inUse = nullptr;
  }
  return *this;
}

// Resetting a borrowed statement ends a read that was stopped before its last row, and clearing
// the bindings keeps old values from the next borrower. The flag drops last, once the statement is
// ready for reuse.
void Stmt::release() {
  if (!stmt) return;
  if (inUse) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    *inUse = false;
  } else {
    sqlite3_finalize(stmt);
  }
  stmt = nullptr;
  inUse = nullptr;
}

Stmt& Stmt::Bind(int idx, int64_t v) {
  int rc = sqlite3_bind_int64(stmt, idx, v);
  // The first failure is kept, so a chain of Bind calls needs no checks in between.
  if (rc != SQLITE_OK && !bindErr) bindErr = rc;
  return *this;
}

Stmt& Stmt::Bind(int idx, std::string_view v) {
  // SQLITE_TRANSIENT: the caller's buffer may die before the step.
  int rc = sqlite3_bind_text64(stmt, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && !bindErr) bindErr = rc;
  return *this;
}

base::Result<bool> Stmt::Step() {
  if (bindErr) return base::Fail(ErrorOf(db, bindErr));
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Fail(ErrorOf(db, rc));
}

base::Status Stmt::Run() {
  for (;;) {
    auto r = Step();
    if (!r) return base::Fail(r.error());
    if (!*r) return base::Ok();
  }
}

// Keeps the statement held for another round, where release gives it up, and forgets an earlier
// bind error.
void Stmt::Reset() {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  bindErr = 0;
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(stmt, col); }

std::string_view Stmt::TextView(int col) const {
  // The text call comes before the byte count because it may convert the value, and the count must
  // match the converted form. NULL reads as an empty view; IsNull tells it from an empty string.
  const unsigned char* p = sqlite3_column_text(stmt, col);
  if (!p) return {};
  return {reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt, col))};
}

std::string Stmt::Text(int col) const { return std::string(TextView(col)); }

bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt, col) == SQLITE_NULL; }

base::Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, Synchronous sync) {
  sqlite3* db = nullptr;
  // One thread at a time uses a connection (the pool guarantees it), so SQLite's
  // own per-connection mutex is not needed.
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // SQLite usually hands back a handle even when opening fails: it carries the message, so it is
  // read first, and it still has to be closed.
  if (rc != SQLITE_OK) {
    base::Error e = ErrorOf(db, rc);
    sqlite3_close(db);
    return base::Fail(e);
  }
  std::unique_ptr<Conn> conn(new Conn(db));
  sqlite3_busy_timeout(db, 10000);
  const char* settings = sync == Synchronous::Full
                             ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
                               "PRAGMA foreign_keys=OFF;"
                             : "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
                               "PRAGMA foreign_keys=OFF;";
  if (auto s = conn->Exec(settings); !s) return base::Fail(s.error());
  // A batch of writes gives each row a savepoint: its undo pages stay in memory
  // instead of a temporary file. Checkpoints (each with two fsyncs) come every
  // 40 MB of log rather than every 4 MB, and the log is cut back to 16 MB after.
  if (auto s = conn->Exec("PRAGMA temp_store=MEMORY; PRAGMA wal_autocheckpoint=10000; "
                          "PRAGMA journal_size_limit=16777216;");
      !s)
    return base::Fail(s.error());
  return conn;
}

// Finalises cached statements even if still lent out, hence the rule that a Stmt dies first.
Conn::~Conn() {
  for (auto& [sql, c] : cache) sqlite3_finalize(c->stmt);
  sqlite3_close_v2(db);
}

base::Result<Stmt> Conn::Prepare(std::string_view text) {
  auto it = cache.find(std::string(text));
  if (it != cache.end()) {
    // If a caller is still stepping through this text, sharing the handle would rebind or restart
    // its query. The inner caller gets a separate statement that it owns.
    if (it->second->inUse) return PrepareOnce(text);  // nested use of the same text
    it->second->inUse = true;
    return Stmt(db, it->second->stmt, &it->second->inUse);
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db, text.data(), static_cast<int>(text.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return base::Fail(ErrorOf(db, rc));
  auto c = std::make_unique<Cached>();
  c->stmt = stmt;
  c->inUse = true;
  // The flag sits in a heap object, so this pointer stays valid as the map grows and after c is
  // moved from.
  bool* flag = &c->inUse;
  cache.emplace(std::string(text), std::move(c));
  return Stmt(db, stmt, flag);
}

base::Result<Stmt> Conn::PrepareOnce(std::string_view text) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return base::Fail(ErrorOf(db, rc));
  return Stmt(db, stmt, nullptr);
}

base::Status Conn::Exec(const char* text) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db, text, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    // msg is allocated by SQLite and must be freed with sqlite3_free, which accepts null.
    base::Error e = msg ? base::Error::New(msg) : ErrorOf(db, rc);
    sqlite3_free(msg);
    return base::Fail(e);
  }
  return base::Ok();
}

// Counts rows of the latest INSERT, UPDATE or DELETE only, so read it straight after that
// statement.
int64_t Conn::Changes() const { return sqlite3_changes64(db); }

bool Conn::InTransaction() const { return sqlite3_get_autocommit(db) == 0; }

// Transactions do not nest: a second Begin on the same connection fails while the first is open.
base::Result<Tx> Tx::Begin(Conn& conn) {
  auto s = conn.Prepare("BEGIN IMMEDIATE");
  if (!s) return base::Fail(s.error());
  if (auto r = s->Run(); !r) return base::Fail(r.error());
  return Tx(&conn);
}

Tx::~Tx() {
  // Some errors make SQLite roll back by itself, and a ROLLBACK would then fail, hence the check.
  // The result is dropped because a destructor cannot report it.
  if (conn && conn->InTransaction()) (void)conn->Exec("ROLLBACK");
}

// Must not be called again after it succeeds, as conn is null from then on.
base::Status Tx::Commit() {
  auto s = conn->Prepare("COMMIT");
  if (!s) return base::Fail(s.error());
  auto r = s->Run();
  if (!r) return r;  // the destructor rolls back what COMMIT left open
  conn = nullptr;
  return base::Ok();
}

}  // namespace velkaris::store::sql
