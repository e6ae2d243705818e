/*
 * Opens databases in temporary directories through Open and then looks at the outcome from
 * outside, with a separate raw connection. The migration tests first plant an old or altered file
 * with RawDB, let that connection go, call Open, and compare the rows, the marks in schema_version
 * and the captured log lines. The others cover which file name is picked, the settings on pooled
 * connections, the wording of errors and a closed pool. Log capture has to start before the Open
 * it watches.
 */
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "store/raw_db.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "testutil/testutil.h"

namespace velkaris::store {
namespace {

namespace fs = std::filesystem;
using testing::RawDB;

// Expected from a brand-new database as well as from one with the old schema, since neither
// carries the mark yet.
const char* kResetLine =
    "[DB] Migration version_reset_v3: all versions reset (deleted\u2192v1, exists\u2192v2)";

// Asks through a pooled connection, because a setting such as synchronous belongs to the
// connection and a separate raw one would answer with its own value.
std::string pragma(DB& db, const char* name) {
  auto conn = db.Conn();
  EXPECT_TRUE(conn.has_value());
  auto st = (**conn).Prepare(std::string("PRAGMA ") + name);
  EXPECT_TRUE(st.has_value());
  auto row = st->Step();
  EXPECT_TRUE(row.has_value() && *row);
  return st->Text(0);
}

TEST(StoreOpen, ChoosesTheFile) {
  struct Case {
    const char* name;
    bool current, legacy;
    const char* want;
  };
  const Case cases[] = {
      {"neither: creates the current name", false, false, "velkaris.db"},
      {"only legacy: uses it", false, true, "morrastavine.db"},
      {"both: current wins", true, true, "velkaris.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    // The RawDB is a temporary, destroyed at the end of the statement and so before Open runs.
    if (c.current) RawDB(dir.Str() + "/velkaris.db").Exec("CREATE TABLE mark_current (x)");
    if (c.legacy) RawDB(dir.Str() + "/morrastavine.db").Exec("CREATE TABLE mark_legacy (x)");
    auto db = Open(dir.Str());
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    EXPECT_EQ(fs::path((*db)->Path()).filename(), c.want);
    EXPECT_TRUE(fs::exists(dir / c.want));
    // A legacy file is used in place; no second file appears under the current name.
    if (!c.current && c.legacy) {
      EXPECT_FALSE(fs::exists(dir / "velkaris.db"));
    }
  }
}

TEST(StoreOpen, NewDatabaseHasSchemaSettingsAndMarks) {
  testutil::TempDir dir;
  // Neither level exists yet, so Open has to create the parent as well.
  std::string dataDir = dir.Str() + "/a/b";
  testutil::LogCapture log;
  {
    auto db = Open(dataDir);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    struct stat st;
    ASSERT_EQ(::stat(dataDir.c_str(), &st), 0);
    // The mask strips the file type bits; what remains must give access to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Every pooled connection carries the settings, not only the first.
    auto first = (*db)->Conn();
    ASSERT_TRUE(first.has_value());
    // Taken while the first lease is still held, so the pool has to hand out a different
    // connection.
    auto second = (*db)->Conn();
    ASSERT_TRUE(second.has_value());
    for (sql::Conn* c : {&**first, &**second}) {
      auto q = [&](const char* p) {
        auto s = c->Prepare(std::string("PRAGMA ") + p);
        EXPECT_TRUE(s && *s->Step());
        return s->Text(0);
      };
      EXPECT_EQ(q("journal_mode"), "wal");
      EXPECT_EQ(q("busy_timeout"), "10000");
      // With enforcement off SQLite runs no cascades, so removing a file's blocks along with its
      // row is the store's own work.
      EXPECT_EQ(q("foreign_keys"), "0");
      EXPECT_EQ(q("synchronous"), "1");  // NORMAL
    }
  }
  EXPECT_EQ(log.Lines(), std::vector<std::string>{kResetLine});

  // The pool was closed with the block above, so this reads what really reached the file.
  RawDB raw(dataDir + "/velkaris.db");
  for (const char* t : {"file_metadata", "file_blocks", "peers", "peer_folders", "vector_clocks",
                        "schema_version", "local_changes"})
    EXPECT_EQ(raw.Int(std::string("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='") +
                      t + "'"),
              1)
        << t;
  for (const char* i : {"idx_file_metadata_folder", "idx_file_metadata_path", "idx_file_blocks_file",
                        "idx_file_blocks_hash"})
    EXPECT_EQ(raw.Int(std::string("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='") +
                      i + "'"),
              1)
        << i;
  // All four marks are set although a single line was logged: on an empty database the other three
  // migrations finish silently.
  EXPECT_EQ(raw.Text("SELECT group_concat(key || '=' || value, ',') FROM "
                     "(SELECT key, value FROM schema_version ORDER BY key)"),
            "local_changes_v1=done,nfc_paths_v1=done,version_reset_v3=done,version_vectors_v1=done");
  // The added columns are the last two.
  EXPECT_EQ(raw.Text("SELECT group_concat(name, ',') FROM (SELECT name FROM "
                     "pragma_table_info('file_metadata') ORDER BY cid DESC LIMIT 2)"),
            "modified_by,vv");

  // An up-to-date database runs nothing and logs nothing.
  testutil::LogCapture again;
  auto db = Open(dataDir);
  ASSERT_TRUE(db.has_value());
  EXPECT_TRUE(again.Lines().empty());
}

TEST(StoreOpen, FullSyncOption) {
  testutil::TempDir dir;
  auto db = Open(dir.Str(), Options{.FullSync = true});
  ASSERT_TRUE(db.has_value());
  // SQLite reports FULL as 2, against the 1 (NORMAL) that the default options give.
  EXPECT_EQ(pragma(**db, "synchronous"), "2");
}

TEST(StoreOpen, WrapsErrors) {
  struct Case {
    const char* name;
    std::function<std::string(const testutil::TempDir&)> setup;  // returns the data dir
    const char* prefix;
  };
  const Case cases[] = {
      {"data dir is a file",
       [](const testutil::TempDir& d) {
         // A directory cannot be created below a regular file, whatever rights the test runs with.
         testutil::WriteFile(d / "f", "x");
         return d.Str() + "/f/sub";
       },
       "create data dir: "},
      {"database file is not a database",
       [](const testutil::TempDir& d) {
         // Long enough to hold a SQLite header but without its signature, so SQLite itself rejects
         // the file.
         testutil::WriteFile(d / "velkaris.db", std::string(4096, 'z'));
         return d.Str();
       },
       "open database: file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    auto db = Open(c.setup(dir));
    ASSERT_FALSE(db.has_value());
    // Searching backwards from position 0 can match at the start alone, so this is a starts-with
    // test; the system's own wording after the prefix stays open.
    EXPECT_EQ(db.error().Text().rfind(c.prefix, 0), 0u) << db.error().Text();
  }
}

// Starts from the old schema with a live file, a tombstone and a directory. The tombstone must go
// together with its blocks, and the directory must lose its size, while the live file keeps both.
TEST(StoreMigrate, VersionVectorsDropTombstonesAndDirectorySizes) {
  testutil::TempDir dir;
  {
    RawDB raw(dir.Str() + "/velkaris.db");
    raw.Exec(testing::kOldFileMetadata);
    raw.Exec(testing::kOldFileBlocks);
    raw.Exec(
        "INSERT INTO file_metadata (id, folder_id, path, name, size, deleted, is_dir, block_hash) "
        "VALUES (1, 'F', 'live.txt', 'live.txt', 10, 0, 0, 'h1'), "
        "(2, 'F', 'gone.txt', 'gone.txt', 5, 1, 0, 'h2'), "
        "(3, 'F', 'dir', 'dir', 4096, 0, 1, '')");
    raw.Exec("INSERT INTO file_blocks (file_id, block_index, offset, size, hash) VALUES "
             "(1, 0, 0, 10, 'b1'), (2, 0, 0, 5, 'b2')");
  }
  testutil::LogCapture log;
  auto db = Open(dir.Str());
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  EXPECT_EQ(log.Lines(), std::vector<std::string>{kResetLine});

  RawDB raw(dir.Str() + "/velkaris.db");
  EXPECT_EQ(raw.Text("SELECT group_concat(path, ',') FROM (SELECT path FROM file_metadata ORDER BY id)"),
            "live.txt,dir");
  EXPECT_EQ(raw.Text("SELECT group_concat(file_id, ',') FROM file_blocks"), "1");
  EXPECT_EQ(raw.Int("SELECT size FROM file_metadata WHERE path = 'dir'"), 0);
  EXPECT_EQ(raw.Int("SELECT size FROM file_metadata WHERE path = 'live.txt'"), 10);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM file_metadata WHERE vv != '' OR modified_by != ''"), 0);
  // The reset gives rows that exist version 2, as the log line says.
  EXPECT_EQ(raw.Int("SELECT version FROM file_metadata WHERE path = 'live.txt'"), 2);

  // Rows left by the migration read as unconfirmed.
  MetadataStore meta(**db);
  auto got = meta.GetFile("F", "live.txt");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_TRUE((*got)->Unconfirmed);
  EXPECT_TRUE((*got)->Vector.empty());
}

TEST(StoreMigrate, NfcDropsTheDecomposedTwin) {
  testutil::TempDir dir;
  {
    auto db = Open(dir.Str());  // current schema, all marked
    ASSERT_TRUE(db.has_value());
  }
  {
    RawDB raw(dir.Str() + "/velkaris.db");
    // Without its mark this one migration runs again at the next Open, while the others stay
    // marked and silent.
    raw.Exec("DELETE FROM schema_version WHERE key = 'nfc_paths_v1'");
    // Rows 1 and 2 become the same path once composed, so one has to go. Row 3 is in another
    // folder and has no twin. In row 4 the name changes along with the path.
    raw.Exec(
        "INSERT INTO file_metadata (id, folder_id, path, name, vv) VALUES "
        "(1, 'F', 'caf\xC3\xA9', 'caf\xC3\xA9', '{}'), "            // composed
        "(2, 'F', 'cafe\xCC\x81', 'cafe\xCC\x81', '{}'), "           // decomposed twin
        "(3, 'G', 'A\xCC\x88/x', 'x', '{}'), "                       // decomposed, alone
        "(4, 'F', 'ok/A\xCC\x88', 'A\xCC\x88', '{}')");               // decomposed, name too
    raw.Exec("INSERT INTO file_blocks (file_id, block_index, offset, size, hash) VALUES "
             "(1, 0, 0, 1, 'keep'), (2, 0, 0, 1, 'drop')");
  }
  testutil::LogCapture log;
  auto db = Open(dir.Str());
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  // The count of 3 covers rows 2, 3 and 4, the dropped twin included; row 1 was composed already.
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"[DB] Migration nfc_paths_v1: 3 paths converted to composed "
                                     "form (1 duplicates dropped)"});
  RawDB raw(dir.Str() + "/velkaris.db");
  EXPECT_EQ(raw.Text("SELECT group_concat(id || ':' || folder_id || ':' || path || ':' || name, '|') "
                     "FROM (SELECT * FROM file_metadata ORDER BY id)"),
            "1:F:caf\xC3\xA9:caf\xC3\xA9|3:G:\xC3\x84/x:x|4:F:ok/\xC3\x84:\xC3\x84");
  // The block of the dropped row 2 went with it; the composed row kept its own.
  EXPECT_EQ(raw.Text("SELECT group_concat(hash, ',') FROM file_blocks"), "keep");
  EXPECT_EQ(raw.Text("SELECT value FROM schema_version WHERE key = 'nfc_paths_v1'"), "done");
}

TEST(StoreMigrate, FailureChangesNothingAndMarksNothing) {
  testutil::TempDir dir;
  {
    // A column that already exists makes the vector migration fail after the
    // version reset has already changed rows.
    RawDB raw(dir.Str() + "/velkaris.db");
    raw.Exec(testing::kOldFileMetadata);
    raw.Exec("ALTER TABLE file_metadata ADD COLUMN vv TEXT NOT NULL DEFAULT ''");
    // Version 7 is a value the reset would overwrite with 1 or 2, so a reset that was not undone
    // would show.
    raw.Exec("INSERT INTO file_metadata (folder_id, path, name, version, deleted) VALUES "
             "('F', 'a', 'a', 7, 0), ('F', 'b', 'b', 7, 1)");
  }
  testutil::LogCapture log;
  auto db = Open(dir.Str());
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().Text(), "migrate: add version vectors: duplicate column name: vv");
  // The reset had already done its work, yet its line must not appear, because that work was
  // rolled back.
  EXPECT_TRUE(log.Lines().empty());

  RawDB raw(dir.Str() + "/velkaris.db");
  // Both rows are back at 7 and the tombstone is still there.
  EXPECT_EQ(raw.Text("SELECT group_concat(version, ',') FROM file_metadata"), "7,7");
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM file_metadata"), 2);
  // Even schema_version is missing, so no mark survives and the next Open would start from the
  // beginning. The name filter leaves out SQLite's internal tables.
  EXPECT_EQ(raw.Text("SELECT group_concat(name, ',') FROM sqlite_master WHERE type = 'table' AND "
                     "name NOT LIKE 'sqlite_%'"),
            "file_metadata");
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM pragma_table_info('file_metadata') WHERE name = "
                    "'modified_by'"),
            0);
}

TEST(StoreDB, ClosedPoolRefuses) {
  testutil::TempDir dir;
  auto db = Open(dir.Str());
  ASSERT_TRUE(db.has_value());
  // Taken before Close, to show that closing refuses new leases without cutting off one already
  // handed out.
  auto lease = (*db)->Conn();
  ASSERT_TRUE(lease.has_value());
  EXPECT_TRUE((*db)->Close().has_value());
  auto after = (*db)->Conn();
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().Is(base::Kind::Closed));
  // A lease still out keeps working until it is returned.
  EXPECT_TRUE((*lease)->Exec("SELECT 1").has_value());
}

}  // namespace
}  // namespace velkaris::store
