// The local store: one SQLite database holding every folder's index (file rows
// and their blocks) and the devices this one has met.
//
// DB is a pool of connections, each with the same settings (WAL, 10 s busy
// time-out, immediate transactions, foreign keys off), shared by the stores and
// safe to use from any thread. MetadataStore and PeerStore own every query.
// Every write runs in one transaction that is rolled back on any failure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "vclock/vclock.h"

namespace velkaris::store {

namespace sql {
class Conn;
}  // namespace sql

// ---------------------------------------------------------------------------
// Database

struct Options {
  // How hard each commit is pushed to the disk. NORMAL (the default) keeps the
  // database consistent across a power loss but may lose the last commits;
  // FULL also makes each commit durable, at a cost per commit.
  bool FullSync = false;
};

class DB {
 public:
  // A connection lent by the pool; it goes back when the lease dies. Use it on
  // one thread and do not keep it across unrelated work.
  class Lease {
   public:
    Lease(DB* db, std::unique_ptr<sql::Conn> conn);
    ~Lease();
    Lease(Lease&& o) noexcept;
    Lease& operator=(Lease&&) = delete;
    sql::Conn& operator*() const { return *conn; }
    sql::Conn* operator->() const { return conn.get(); }

   private:
    DB* db;
    std::unique_ptr<sql::Conn> conn;
  };

  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Closes every idle connection; leases still out close when returned. Later
  // calls to Conn fail with a Closed error.
  base::Status Close();
  // A connection with the settings applied (opened when none is idle).
  base::Result<Lease> Conn();
  // The database file in use ("velkaris.db" or the legacy "morrastavine.db").
  const std::string& Path() const { return path; }

 private:
  friend base::Result<std::unique_ptr<DB>> Open(const std::string& dataDir, Options options);
  DB(std::string path, bool fullSync);
  void giveBack(std::unique_ptr<sql::Conn> conn);

  const std::string path;
  const bool fullSync;
  base::Mutex mu;
  std::vector<std::unique_ptr<sql::Conn>> idle GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
};

// Creates the data directory (0700) if needed, opens the database file in it,
// applies the settings and brings the schema up to date. Errors are wrapped as
// "create data dir: ...", "open database: ...", "set WAL mode: ..." or
// "migrate: ..."; a failed migration leaves the file exactly as it was.
base::Result<std::unique_ptr<DB>> Open(const std::string& dataDir, Options options = {});

// ---------------------------------------------------------------------------
// File metadata

struct FileMetadata {
  int64_t ID = 0;
  std::string FolderID;
  std::string Path;  // relative, "/" separators, NFC
  std::string Name;
  int64_t Size = 0;
  int64_t ModTime = 0;  // Unix seconds
  bool IsDir = false;
  bool Deleted = false;
  vclock::Vector Vector;
  std::string ModifiedBy;  // device key of the last changer
  std::string BlockHash;   // whole-file hash; empty for directories and tombstones
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  // The row was never confirmed by a complete scan (its stored vector is "").
  bool Unconfirmed = false;
};

struct FileBlock {
  int64_t ID = 0;
  int64_t FileID = 0;
  int BlockIndex = 0;
  int64_t Offset = 0;
  int64_t Size = 0;
  std::string Hash;
};

struct FolderStats {
  int64_t Files = 0;
  int64_t Bytes = 0;
};

// The refusal of a conditional write: the stored entry moved on since the
// caller read it. Text "index entry changed in the meantime", kind
// IndexEntryChanged (found through any wrapping).
base::Error ErrIndexEntryChanged();

// Both absent, or both present with equal Deleted, IsDir, BlockHash and vectors
// that compare equal. Size, time, name and ModifiedBy do not count.
bool SameState(const std::optional<FileMetadata>& a, const std::optional<FileMetadata>& b);

// A digest of exactly what SameState compares: rows with equal fingerprints
// are the same state (but for a 64-bit collision).
uint64_t StateFingerprint(const FileMetadata& m);
// The same digest of an entry given by those fields.
uint64_t StateFingerprint(bool deleted, bool isDir, std::string_view blockHash, const vclock::Vector& vector);

// What a scan compares with the disk, for one row: a fraction of the row, so a
// large folder's listing stays small. The whole row is read again before a
// write and used only while its fingerprint is still this one.
struct FileState {
  std::string Path;
  int64_t Size = 0;
  int64_t ModTime = 0;
  bool IsDir = false;
  bool Deleted = false;
  bool Unconfirmed = false;
  uint64_t Fingerprint = 0;
};

// One entry of PutLocalBatch: what PutLocal takes, besides the device key.
struct LocalWrite {
  FileMetadata Entry;
  std::vector<FileBlock> Blocks;
  std::optional<FileMetadata> Prev;
};

struct RemoteWrite {
  FileMetadata Entry;
  std::vector<FileBlock> Blocks;
  std::optional<FileMetadata> Prev;
  bool ReplaceBlocks = false;
  // The entry is now what is on disk at its path: any local change kept for
  // the path goes in the same transaction.
  bool DropLocalChange = false;
};

// A change made on this device to a read-only folder and kept here: the
// folder's row stays the version last received, so the index peers see never
// shows it. Kind is "modified", "created" or "deleted"; kChangeTouched marks a
// file whose bytes are the row's under another time (kept so a scan need not
// hash it again; not a change, never listed or counted).
struct LocalChange {
  std::string Path;
  std::string Kind;
  int64_t Size = 0;
  int64_t ModTime = 0;  // Unix seconds, as found on disk (the row's for "deleted")
  bool IsDir = false;
  std::string BlockHash;
};
inline constexpr std::string_view kChangeModified = "modified";
inline constexpr std::string_view kChangeCreated = "created";
inline constexpr std::string_view kChangeDeleted = "deleted";
inline constexpr std::string_view kChangeTouched = "touched";

// The local index. Reads take no lock and see the last committed state.
// Writes are serialised by mu, which makes "read the current row, compare it
// with prev, write" atomic against every other write through this store.
// Counters live in memory, start at 0 and move only after a commit.
class MetadataStore {
 public:
  explicit MetadataStore(DB& db) : db(db) {}

  base::Result<std::optional<FileMetadata>> GetFile(std::string_view folderID,
                                                    std::string_view path);
  // Every row of the folder, tombstones included, ordered by path (bytewise).
  base::Result<std::vector<FileMetadata>> ListFiles(std::string_view folderID);
  base::Result<std::vector<FileMetadata>> ListActiveFiles(std::string_view folderID);
  // ListFiles as FileStates.
  base::Result<std::vector<FileState>> ListFileStates(std::string_view folderID);
  // Live files with exactly this hash and size; an empty hash finds nothing.
  base::Result<std::vector<FileMetadata>> FindByContent(std::string_view folderID,
                                                        std::string_view hash, int64_t size);
  base::Result<std::vector<FileBlock>> GetFileBlocks(int64_t fileID);
  // File row ID -> its blocks in order (ID left 0), for the folder's live rows.
  base::Result<std::unordered_map<int64_t, std::vector<FileBlock>>> FolderBlocks(
      std::string_view folderID);
  // The folder's rows with their blocks (live files only) from one snapshot, so
  // no write can land between a row and its blocks, handed to fn one row at a
  // time in path order (fn may move from both), so a large folder is never held
  // twice. A failing fn ends the walk with its error.
  using RowFn = std::function<base::Status(FileMetadata& row, std::vector<FileBlock>& blocks)>;
  base::Status ForEachFileWithBlocks(std::string_view folderID, const RowFn& fn);
  // Number and total size of live files (directories not counted).
  base::Result<FolderStats> GetFolderStats(std::string_view folderID);

  uint64_t Generation(std::string_view folderID) EXCLUDES(mu);
  uint64_t SyncGeneration(std::string_view folderID) EXCLUDES(mu);

  // Conditional writes. prev is the caller's copy of the stored entry when it
  // decided (nullopt: it saw none). A stale prev gives ErrIndexEntryChanged and
  // writes nothing.
  //
  // Records what a scan found on disk; true when the content or kind changed
  // (the vector was bumped with deviceKey).
  base::Result<bool> PutLocal(const FileMetadata& entry, const std::vector<FileBlock>& blocks,
                              const std::optional<FileMetadata>& prev,
                              std::string_view deviceKey) EXCLUDES(mu);
  // PutLocal of many entries in one transaction, in order, one outcome per
  // entry. Each entry is its own savepoint: a stale prev or a failed write of
  // one entry undoes that entry alone. When the transaction itself fails (it
  // cannot start, is lost, or does not commit) nothing is kept and every entry
  // reports that error. The generation moves once, after the commit, if any
  // entry was written.
  std::vector<base::Result<bool>> PutLocalBatch(std::span<const LocalWrite> writes,
                                                std::string_view deviceKey) EXCLUDES(mu);
  // Turns a live row into a tombstone with a bumped vector.
  base::Status DeleteLocal(std::string_view folderID, std::string_view path,
                           const std::optional<FileMetadata>& prev, std::string_view deviceKey)
      EXCLUDES(mu);
  // Drops the row and its blocks without leaving a tombstone.
  base::Status Forget(std::string_view folderID, std::string_view path,
                      const std::optional<FileMetadata>& prev) EXCLUDES(mu);
  // Records an entry taken from a peer, vector and ModifiedBy as given. A live
  // file's blocks are replaced only when replaceBlocks is set.
  base::Status PutRemote(const FileMetadata& entry, const std::vector<FileBlock>& blocks,
                         const std::optional<FileMetadata>& prev, bool replaceBlocks)
      EXCLUDES(mu);
  // PutRemote of many entries in one transaction, one outcome per entry, with
  // the savepoint and all-or-nothing rules of PutLocalBatch. The generations
  // move once per entry written, as if each had been its own PutRemote.
  std::vector<base::Status> PutRemoteBatch(std::span<const RemoteWrite> writes) EXCLUDES(mu);

  // Local changes of a read-only folder, in path order; touched entries only
  // when asked for. They never move the generations: the index is not theirs.
  base::Result<std::vector<LocalChange>> ListLocalChanges(std::string_view folderID,
                                                          bool withTouched = false);
  // Changes as listed (touched entries not counted).
  base::Result<int64_t> CountLocalChanges(std::string_view folderID);
  // Stores put (replacing what a path had) and removes drop, in one transaction.
  base::Status UpdateLocalChanges(std::string_view folderID, std::span<const LocalChange> put,
                                  std::span<const std::string> drop) EXCLUDES(mu);

  // Marks every unconfirmed row of the folder confirmed (vector "{}").
  base::Status ConfirmAll(std::string_view folderID) EXCLUDES(mu);
  // Removes every row, block, local change and legacy vector row of the folder.
  base::Status DeleteFolder(std::string_view folderID) EXCLUDES(mu);
  // Deletes every stored folder not in keep. Returns how many were deleted and,
  // on the first failure, that error (with the count of those deleted before).
  std::pair<int, base::Status> KeepFolders(const std::vector<std::string>& keep) EXCLUDES(mu);

 private:
  enum class Blocks { Keep, Replace };
  // Writes one row (and its blocks) in one transaction, then moves the counters.
  base::Status writeLocked(sql::Conn& conn, const FileMetadata& row,
                           const std::vector<FileBlock>& blocks, Blocks mode, bool local)
      REQUIRES(mu);
  // The row and its blocks, inside a transaction the caller holds.
  base::Status writeRowLocked(sql::Conn& conn, const FileMetadata& row,
                              const std::vector<FileBlock>& blocks, Blocks mode) REQUIRES(mu);
  // The checked, bumped row PutLocal stores over the current one; changed is
  // set when the content or kind differs. Stale prev: ErrIndexEntryChanged.
  base::Result<FileMetadata> localRowLocked(sql::Conn& conn, const FileMetadata& entry,
                                            const std::optional<FileMetadata>& prev,
                                            std::string_view deviceKey, bool& changed)
      REQUIRES(mu);
  // The checked row PutRemote stores (a tombstone's size and hash cleared), and
  // the blocks and mode it is stored with. Stale prev: ErrIndexEntryChanged.
  base::Result<FileMetadata> remoteRowLocked(sql::Conn& conn, const FileMetadata& entry,
                                             const std::optional<FileMetadata>& prev) REQUIRES(mu);
  static std::pair<const std::vector<FileBlock>&, Blocks> remoteBlocks(const FileMetadata& row,
                                                                       const std::vector<FileBlock>& blocks,
                                                                       bool replaceBlocks);
  void changedLocked(std::string_view folderID, bool local) REQUIRES(mu);

  DB& db;
  base::Mutex mu;
  std::unordered_map<std::string, uint64_t> generations GUARDED_BY(mu);
  std::unordered_map<std::string, uint64_t> syncGenerations GUARDED_BY(mu);
};

std::unique_ptr<MetadataStore> NewMetadataStore(DB& db);

// ---------------------------------------------------------------------------
// Peers

struct PeerInfo {
  std::string ID;  // base58 peer ID
  std::string Name;
  std::vector<std::string> Addresses;
  int64_t LastSeen = 0;
  bool Connected = false;
  int64_t CreatedAt = 0;
  std::vector<std::string> Folders;  // not filled by the reads below
};

// The devices met and the folders each shares. No state besides the database;
// every operation is one statement or one transaction. Safe from any thread.
class PeerStore {
 public:
  explicit PeerStore(DB& db) : db(db) {}

  // Inserts, or updates addresses, connected and last_seen (now); an empty
  // name keeps the stored one.
  base::Status UpsertPeer(const PeerInfo& peer);
  base::Result<std::optional<PeerInfo>> GetPeer(std::string_view id);
  // Most recently seen first.
  base::Result<std::vector<PeerInfo>> ListPeers();
  // Sets connected and last_seen; an unknown peer is not an error.
  base::Status SetPeerConnected(std::string_view id, bool connected);
  base::Status ResetAllConnected();
  base::Status AddPeerFolder(std::string_view id, std::string_view folderID);
  // Replaces the peer's folders (repeats counted once).
  base::Status SetPeerFolders(std::string_view id, const std::vector<std::string>& folderIDs);
  base::Result<std::vector<std::string>> GetPeerFolders(std::string_view id);
  // Connected peers first, then most recently seen first.
  base::Result<std::vector<PeerInfo>> GetFolderPeers(std::string_view folderID);
  // 0 when the query fails.
  int CountConnectedFolderPeers(std::string_view folderID);
  // Drops every pair whose folder is not in keep (all pairs when keep is
  // empty), then every peer left with no pair; returns the peers deleted.
  base::Result<int> Prune(const std::vector<std::string>& keep);
  base::Status DeletePeer(std::string_view id);

 private:
  DB& db;
};

std::unique_ptr<PeerStore> NewPeerStore(DB& db);

}  // namespace velkaris::store
