// Store throughput and memory, each against a baseline measured in the same run:
//   1. PutLocal of N new one-block entries, each its own transaction, with
//      synchronous NORMAL and FULL; baseline: the same row and block written with
//      bare prepared SQLite statements, one transaction each (NORMAL).
//   2. PutLocalBatch of the same N entries, 2048 to a transaction (the scanner's
//      batch); baseline: PutLocal one transaction each, the row above (NORMAL).
//   3. ListFiles + FolderBlocks of an N-entry folder: time and peak memory;
//      baseline: a bare SQLite scan of the same rows and blocks into strings.
// Usage: store_bench [entries (100000)] [entries for FULL (same)] [dir (TMPDIR)]
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "store/store.h"

namespace fs = std::filesystem;
using namespace velkaris;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Pads i with zeros to 64 hex digits, so 255 gives 62 zeros followed by ff. Different i give
// different hashes, and the buffer's 65th byte holds the terminating NUL.
std::string hashOf(int i) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064x", i);
  return buf;
}

// Builds entry i from its number alone, so the store runs and the bare baseline write identical
// rows. For i = 12345 the path is dir12/file-12345.dat, the size 16441 and the time 1700012345.
// The folder ID must stay the one that listStore and listBare ask for, or they would find nothing.
store::FileMetadata entry(int i) {
  store::FileMetadata m;
  m.FolderID = "0123456789abcdef0123456789abcdef";
  m.Path = "dir" + std::to_string(i / 1000) + "/file-" + std::to_string(i) + ".dat";
  m.Name = "file-" + std::to_string(i) + ".dat";
  m.Size = 4096 + i;
  m.ModTime = 1'700'000'000 + i;
  m.BlockHash = hashOf(i);
  return m;
}

// Peak resident memory since the last reset, in KiB. Resetting works through
// /proc/self/clear_refs; without it the process-wide maximum is used.
long peakKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  // Accepts the field only at the start of a line. atol then skips the blanks after the
  // six-character label and stops at the unit.
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}
// Current resident size, the starting point that is subtracted from peakKiB. Where the field can't
// be read it returns 0, and the difference then becomes the whole peak.
long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}
// The temporary stream is flushed and closed at the end of the statement, so the reset has taken
// effect before the caller goes on to measure. A failed open is ignored, and the peak then covers
// the whole life of the process.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Returns rows per second. Opening the database happens before the clock starts, while building
// the entries is inside the timed loop, as it is in bareInserts, so the two rates compare like
// with like.
double putLocal(const fs::path& dir, int n, bool full) {
  auto db = store::Open(dir.string(), store::Options{.FullSync = full});
  if (!db) base::Fatalf("open: %s", db.error().Text().c_str());
  auto meta = store::NewMetadataStore(**db);
  auto t0 = Clock::now();
  for (int i = 0; i < n; i++) {
    store::FileMetadata m = entry(i);
    // One block spans the whole file and carries the file's own hash, which matches the single
    // block row that bareInserts writes.
    std::vector<store::FileBlock> blocks{{0, 0, 0, 0, m.Size, m.BlockHash}};
    auto r = meta->PutLocal(m, blocks, std::nullopt, "benchKey");
    if (!r) base::Fatalf("put: %s", r.error().Text().c_str());
  }
  return n / seconds(t0, Clock::now());
}

// Returns rows per second, with the filling of the batches included in the time. perBatch must be
// positive, because the inner loop is the only place where i advances.
double putLocalBatch(const fs::path& dir, int n, int perBatch) {
  auto db = store::Open(dir.string());
  if (!db) base::Fatalf("open: %s", db.error().Text().c_str());
  auto meta = store::NewMetadataStore(**db);
  std::vector<store::LocalWrite> writes;
  writes.reserve(static_cast<size_t>(perBatch));
  auto t0 = Clock::now();
  // With n = 5000 and 2048 to a batch, the passes write 2048, 2048 and 904 entries. The vector is
  // cleared but keeps its capacity, so later batches reuse the memory.
  for (int i = 0; i < n;) {
    writes.clear();
    for (; i < n && static_cast<int>(writes.size()) < perBatch; i++) {
      store::FileMetadata m = entry(i);
      // The block copies the size and hash out of m, so it has to be built before m is moved into
      // the batch.
      std::vector<store::FileBlock> blocks{{0, 0, 0, 0, m.Size, m.BlockHash}};
      writes.push_back({std::move(m), std::move(blocks), std::nullopt});
    }
    // The batch reports a result per entry, so they are checked one by one; a single failure ends
    // the run instead of inflating the rate.
    for (const auto& r : meta->PutLocalBatch(writes, "benchKey"))
      if (!r) base::Fatalf("batch put: %s", r.error().Text().c_str());
  }
  return n / seconds(t0, Clock::now());
}

// The least a store could do per entry: one upsert and one block insert in
// one immediate transaction, statements prepared once.
double bareInserts(const fs::path& dir, int n) {
  auto db = store::Open(dir.string());  // creates the schema
  if (!db) base::Fatalf("open: %s", db.error().Text().c_str());
  // Lets go of the store before the bare connection opens the same file, so the baseline is
  // written through its own handle.
  db->reset();
  sqlite3* h = nullptr;
  sqlite3_open((dir / "velkaris.db").c_str(), &h);
  // WAL mode is recorded in the database file, but the synchronous level belongs to the connection
  // and has to be set here to match the NORMAL runs.
  sqlite3_exec(h, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  sqlite3_stmt *up, *blk, *begin, *commit;
  // RETURNING hands back the new row's id in the same step, which saves the baseline a separate
  // lookup before the block is inserted.
  sqlite3_prepare_v2(h,
                     "INSERT INTO file_metadata (folder_id, path, name, size, mod_time, is_dir, "
                     "deleted, block_hash, updated_at, vv, modified_by) VALUES "
                     "(?, ?, ?, ?, ?, 0, 0, ?, ?, ?, ?) RETURNING id",
                     -1, &up, nullptr);
  sqlite3_prepare_v2(h,
                     "INSERT INTO file_blocks (file_id, block_index, offset, size, hash) "
                     "VALUES (?, 0, 0, ?, ?)",
                     -1, &blk, nullptr);
  sqlite3_prepare_v2(h, "BEGIN IMMEDIATE", -1, &begin, nullptr);
  sqlite3_prepare_v2(h, "COMMIT", -1, &commit, nullptr);
  auto t0 = Clock::now();
  for (int i = 0; i < n; i++) {
    store::FileMetadata m = entry(i);
    // A version vector as JSON text with a single counter; entry 5 gets {"benchKey":1700000005}.
    std::string vv = "{\"benchKey\":" + std::to_string(1'700'000'000 + i) + "}";
    sqlite3_step(begin);
    sqlite3_reset(begin);
    sqlite3_bind_text(up, 1, m.FolderID.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(up, 2, m.Path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(up, 3, m.Name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(up, 4, m.Size);
    sqlite3_bind_int64(up, 5, m.ModTime);
    sqlite3_bind_text(up, 6, m.BlockHash.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(up, 7, 1'700'000'000);
    sqlite3_bind_text(up, 8, vv.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(up, 9, "benchKey", -1, SQLITE_STATIC);
    // The first step yields the row with the id, which must be read before the next step. The
    // second step runs the statement to its end; COMMIT would be refused while a write statement
    // is still pending.
    sqlite3_step(up);
    int64_t id = sqlite3_column_int64(up, 0);
    sqlite3_step(up);
    sqlite3_reset(up);
    sqlite3_bind_int64(blk, 1, id);
    sqlite3_bind_int64(blk, 2, m.Size);
    sqlite3_bind_text(blk, 3, m.BlockHash.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(blk) != SQLITE_DONE) base::Fatalf("bare insert: %s", sqlite3_errmsg(h));
    sqlite3_reset(blk);
    if (sqlite3_step(commit) != SQLITE_DONE) base::Fatalf("bare commit: %s", sqlite3_errmsg(h));
    sqlite3_reset(commit);
  }
  // The rate is taken before the statements are finalized and the connection is closed, so the
  // cleanup is not timed.
  double rate = n / seconds(t0, Clock::now());
  // Statements go before the connection: sqlite3_close refuses to close while prepared statements
  // remain.
  for (auto* s : {up, blk, begin, commit}) sqlite3_finalize(s);
  sqlite3_close(h);
  return rate;
}

// Plain numbers only, because isolated sends the raw bytes of this struct through a pipe. A string
// or vector member would arrive as a pointer into the child's memory.
struct ListResult {
  double secs;
  long peakDeltaKiB;
  size_t rows, blocks;
};

// Lists the folder either in one pass with a callback (snapshot) or with two separate calls. Both
// ways end in the same two containers, so their times and peaks can be compared.
ListResult listStore(const fs::path& dir, bool snapshot) {
  auto db = store::Open(dir.string());
  if (!db) base::Fatalf("open: %s", db.error().Text().c_str());
  auto meta = store::NewMetadataStore(**db);
  const char* folder = "0123456789abcdef0123456789abcdef";
  // The order matters: the store is already open, then the peak is reset, then the base is read.
  // The difference reported at the end is therefore the growth caused by the listing.
  resetPeak();
  long base = rssKiB();
  auto t0 = Clock::now();
  std::vector<store::FileMetadata> files;
  std::unordered_map<int64_t, std::vector<store::FileBlock>> blocks;
  if (snapshot) {
    auto s = meta->ForEachFileWithBlocks(folder, [&](store::FileMetadata& row, std::vector<store::FileBlock>& bl) {
      // Files without blocks get no map entry. The ID is read here, before the row is moved into
      // the list on the next statement.
      if (!bl.empty()) blocks[row.ID] = std::move(bl);
      files.push_back(std::move(row));
      return base::Ok();
    });
    if (!s) base::Fatalf("list failed: %s", s.error().Text().c_str());
  } else {
    auto f = meta->ListFiles(folder);
    auto b = meta->FolderBlocks(folder);
    if (!f || !b) base::Fatalf("list failed");
    files = std::move(*f);
    blocks = std::move(*b);
  }
  double s = seconds(t0, Clock::now());
  size_t nb = 0;
  for (const auto& [id, v] : blocks) nb += v.size();
  return {s, peakKiB() - base, files.size(), nb};
}

// The field order is part of the contract with listBare, which fills the struct by position:
// integers first, then strings.
struct BareRow {
  int64_t id, size, modTime, isDir, deleted, createdAt, updatedAt;
  std::string folder, path, name, vv, modifiedBy, hash;
};
struct BareBlock {
  int64_t fileID, index, offset, size;
  std::string hash;
};

// Reads the same rows and blocks with plain SQL into flat vectors. The blocks are not grouped by
// file, so this is a lower bound on the work and not a full replacement for the store's listing.
ListResult listBare(const fs::path& dir) {
  sqlite3* h = nullptr;
  sqlite3_open((dir / "velkaris.db").c_str(), &h);
  resetPeak();
  long base = rssKiB();
  auto t0 = Clock::now();
  // Copies the text, since SQLite's pointer is good only until the next step. A NULL column
  // becomes an empty string.
  auto text = [](sqlite3_stmt* s, int c) {
    const char* p = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
    return std::string(p ? p : "");
  };
  std::vector<BareRow> rows;
  std::vector<BareBlock> blocks;
  sqlite3_stmt* st;
  sqlite3_prepare_v2(h,
                     "SELECT id, folder_id, path, name, size, mod_time, is_dir, deleted, vv, "
                     "modified_by, block_hash, created_at, updated_at FROM file_metadata "
                     "WHERE folder_id = ? ORDER BY path",
                     -1, &st, nullptr);
  sqlite3_bind_text(st, 1, "0123456789abcdef0123456789abcdef", -1, SQLITE_STATIC);
  // The column numbers jump (0, 4 to 7, 11, 12, then the text columns) because they follow the
  // fields of BareRow, not the order of the SELECT. Changing either one means changing these
  // numbers.
  while (sqlite3_step(st) == SQLITE_ROW)
    rows.push_back({sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 4),
                    sqlite3_column_int64(st, 5), sqlite3_column_int64(st, 6),
                    sqlite3_column_int64(st, 7), sqlite3_column_int64(st, 11),
                    sqlite3_column_int64(st, 12), text(st, 1), text(st, 2), text(st, 3),
                    text(st, 8), text(st, 9), text(st, 10)});
  sqlite3_finalize(st);
  // The join is needed because block rows hold only a file id, not the folder. Blocks of deleted
  // files are left out, although the row query above includes deleted rows.
  sqlite3_prepare_v2(h,
                     "SELECT b.file_id, b.block_index, b.offset, b.size, b.hash FROM file_blocks b "
                     "JOIN file_metadata f ON f.id = b.file_id WHERE f.folder_id = ? AND "
                     "f.deleted = 0 ORDER BY b.file_id, b.block_index",
                     -1, &st, nullptr);
  sqlite3_bind_text(st, 1, "0123456789abcdef0123456789abcdef", -1, SQLITE_STATIC);
  while (sqlite3_step(st) == SQLITE_ROW)
    blocks.push_back({sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1),
                      sqlite3_column_int64(st, 2), sqlite3_column_int64(st, 3), text(st, 4)});
  sqlite3_finalize(st);
  double s = seconds(t0, Clock::now());
  ListResult r{s, peakKiB() - base, rows.size(), blocks.size()};
  sqlite3_close(h);
  return r;
}

// Runs one listing in a fresh child process, so that memory freed by an
// earlier run (and kept by the allocator) does not hide this one's peak.
template <class F>
ListResult isolated(F fn) {
  int fds[2];
  if (pipe(fds) != 0) base::Fatalf("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    // Only the child runs fn. It works on a copy of the parent's memory, so the pipe is the one
    // way its result gets back.
    ListResult r = fn();
    if (write(fds[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(1);
    // _exit skips the flushing of stdio buffers. The child inherits text the parent has printed
    // but not yet flushed, and a normal exit could print it a second time.
    _exit(0);
  }
  // The parent must drop its own write end: if the child dies without answering, the read then
  // sees end of file and reports a failure instead of waiting forever.
  close(fds[1]);
  ListResult r{};
  if (read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) base::Fatalf("child failed");
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  int nFull = argc > 2 ? std::atoi(argv[2]) : n;
  fs::path root = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
  // The process id keeps parallel runs apart. Only this subdirectory is deleted, never the
  // directory given on the command line.
  root /= "velkaris-store-bench-" + std::to_string(::getpid());
  fs::remove_all(root);
  base::SetLogSink([](std::string_view) {});  // migration lines

  // A separate subdirectory per run means that each one starts with an empty database and none
  // pays for rows left by another.
  double bare = bareInserts(root / "bare", n);
  double normal = putLocal(root / "normal", n, false);
  double full = putLocal(root / "full", nFull, true);
  double batched = putLocalBatch(root / "batch", n, 2048);
  std::printf("PutLocal, %d new one-block entries, one transaction each\n", n);
  std::printf("  bare SQLite baseline (NORMAL)  %10.0f rows/s\n", bare);
  // These are ratios of rates, so above 1 is faster than the baseline. In the listing part below
  // they are ratios of time and memory, where above 1 is worse.
  std::printf("  PutLocal synchronous=NORMAL    %10.0f rows/s   %.2fx of baseline\n", normal,
              normal / bare);
  std::printf("  PutLocal synchronous=FULL      %10.0f rows/s   %.2fx of baseline (%d entries)\n",
              full, full / bare, nFull);
  std::printf("  NORMAL / FULL                  %10.2fx\n", normal / full);
  std::printf("PutLocalBatch, the same %d entries, 2048 to a transaction (NORMAL)\n", n);
  std::printf("  PutLocalBatch                  %10.0f rows/s   %.2fx of PutLocal NORMAL\n",
              batched, batched / normal);

  // The listings read the database left by the NORMAL run, which holds n rows with one block each.
  const fs::path db = root / "normal";
  ListResult bl = isolated([&] { return listBare(db); });
  ListResult sl = isolated([&] { return listStore(db, false); });
  ListResult ss = isolated([&] { return listStore(db, true); });
  std::printf("ListFiles + FolderBlocks, %zu rows, %zu blocks\n", sl.rows, sl.blocks);
  std::printf("  bare SQLite scan baseline      %8.1f ms  peak +%6ld KiB\n", bl.secs * 1e3,
              bl.peakDeltaKiB);
  // The baseline's growth is raised to at least 1 KiB before dividing, so a scan that fits into
  // memory already resident can't cause a division by zero.
  std::printf("  store                          %8.1f ms  peak +%6ld KiB   time %.2fx, memory %.2fx of baseline\n",
              sl.secs * 1e3, sl.peakDeltaKiB, sl.secs / bl.secs,
              static_cast<double>(sl.peakDeltaKiB) / std::max(1L, bl.peakDeltaKiB));
  std::printf("  ForEachFileWithBlocks (one snapshot, collected)  %8.1f ms  peak +%6ld KiB   time %.2fx, memory %.2fx of baseline\n",
              ss.secs * 1e3, ss.peakDeltaKiB, ss.secs / bl.secs,
              static_cast<double>(ss.peakDeltaKiB) / std::max(1L, bl.peakDeltaKiB));
  fs::remove_all(root);
  return 0;
}
