#include <cerrno>
#include <filesystem>

#include "base/fspath.h"
#include "base/log.h"
#include "platform/files.h"
#include "store/migrate.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace velkaris::store {

namespace {

bool fileExists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

sql::Synchronous syncOf(bool full) { return full ? sql::Synchronous::Full : sql::Synchronous::Normal; }

// More idle connections than this are closed on return; bursts still get as
// many as they need. Opening one parses the schema, which costs more than a
// row read: enough stay for a pass's fetch workers and a scan side by side.
constexpr size_t kMaxIdle = 24;

}  // namespace

DB::Lease::Lease(DB* db, std::unique_ptr<sql::Conn> conn) : db(db), conn(std::move(conn)) {}

DB::Lease::Lease(Lease&& o) noexcept : db(o.db), conn(std::move(o.conn)) {}

DB::Lease::~Lease() {
  if (conn) db->giveBack(std::move(conn));
}

DB::DB(std::string path, bool fullSync) : path(std::move(path)), fullSync(fullSync) {}

DB::~DB() { (void)Close(); }

base::Status DB::Close() {
  std::vector<std::unique_ptr<sql::Conn>> toClose;
  {
    std::lock_guard lock(mu);
    closed = true;
    toClose.swap(idle);
  }
  toClose.clear();
  return base::Ok();
}

base::Result<DB::Lease> DB::Conn() {
  {
    std::lock_guard lock(mu);
    if (closed) return base::Fail("database is closed", base::Kind::Closed);
    if (!idle.empty()) {
      auto c = std::move(idle.back());
      idle.pop_back();
      return Lease(this, std::move(c));
    }
  }
  auto c = sql::Conn::Open(path, syncOf(fullSync));
  if (!c) return base::Fail(c.error());
  return Lease(this, std::move(*c));
}

void DB::giveBack(std::unique_ptr<sql::Conn> conn) {
  // A connection still inside a transaction (a rollback that failed) would
  // carry it into its next user; drop it instead.
  if (conn->InTransaction()) return;
  std::lock_guard lock(mu);
  if (closed || idle.size() >= kMaxIdle) return;
  idle.push_back(std::move(conn));
}

base::Result<std::unique_ptr<DB>> Open(const std::string& dataDir, Options options) {
  if (auto s = platform::MkdirAll(dataDir, 0700); !s) return base::Fail(s.error().Wrap("create data dir"));

  const std::filesystem::path dir = base::PathFromUtf8(dataDir);
  std::filesystem::path file = dir / "velkaris.db";
  // The legacy name is used only while the current one does not exist; nothing
  // is moved, so an older program version still finds its file.
  if (!fileExists(file) && fileExists(dir / "morrastavine.db")) file = dir / "morrastavine.db";

  auto conn = sql::Conn::Open(base::Utf8FromPath(file), syncOf(options.FullSync));
  if (!conn) return base::Fail(conn.error().Wrap("open database"));
  if (auto s = (*conn)->Exec("PRAGMA journal_mode=WAL"); !s)
    return base::Fail(s.error().Wrap("set WAL mode"));
  if (auto s = Migrate(**conn); !s) return base::Fail(s.error().Wrap("migrate"));

  std::unique_ptr<DB> db(new DB(base::Utf8FromPath(file), options.FullSync));
  db->giveBack(std::move(*conn));
  return db;
}

}  // namespace velkaris::store
