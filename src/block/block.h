// Blocks of files and the cache of recently downloaded blocks.
//
// A file is split into blocks whose size depends on the file's size; each block
// and the whole file are hashed with SHA-256 (64 lowercase hex characters). The
// manager has no mutable state: any number of threads may split files at once,
// each call using its own file handle. The cache locks internally.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace velkaris::platform {
class FileIO;
}

namespace velkaris::block {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::int64_t kMinBlockSize = 128 * 1024;
// No larger block exists; serving and downloading refuse anything above it.
inline constexpr std::int64_t kMaxBlockSize = 16 * 1024 * 1024;

struct BlockInfo {
  int Index = 0;
  std::int64_t Offset = 0;
  std::int64_t Size = 0;
  std::string Hash;
  bool operator==(const BlockInfo&) const = default;
};

struct FileBlocks {
  std::string Path;             // as passed in
  std::int64_t Size = 0;        // as the file system reported it before reading
  std::int64_t BlockSize = 0;
  std::vector<BlockInfo> Blocks;
  std::string FileHash;         // SHA-256 of everything read
  std::int64_t Hashed = 0;      // bytes actually read; differs from Size if the file changed
};

// The block size for a file of `fileSize` bytes: 128 KiB below 256 KiB, 256 KiB
// below 1 MiB, 1 MiB below 64 MiB, 4 MiB below 256 MiB, 8 MiB below 1 GiB, 16 MiB
// from 1 GiB.
std::int64_t ComputeBlockSize(std::int64_t fileSize);

// SHA-256 of the bytes as 64 lowercase hexadecimal characters.
std::string HashBlock(std::span<const std::uint8_t> data);
std::string HashBlock(std::string_view data);

struct ManagerOptions {
  // Where files are read; null: the system's files.
  platform::FileIO* io = nullptr;
};

class Manager {
 public:
  explicit Manager(std::int64_t blockSize, ManagerOptions options = {});

  // Reads the file once, with one buffer of one block size, computing the block
  // hashes and the file hash in the same pass. Every block but the last is a full
  // block. Large files are hashed by two helper tasks while this thread reads.
  base::Result<FileBlocks> SplitFile(const std::string& path) const;

  std::int64_t BlockSize() const { return blockSize; }

 private:
  std::int64_t blockSize;
  ManagerOptions options;
};

std::unique_ptr<Manager> NewManager(std::int64_t blockSize);

// A byte-bounded map from block hash to a private copy of the block. Eviction is
// first-in first-out by time of insertion; reading does not refresh an entry. All
// operations are atomic with respect to each other; bytes are copied in and out,
// so callers never share a buffer with the cache.
class Cache {
 public:
  // perEntry is counted beside each block's size against maxBytes: the cache's
  // own bookkeeping of an entry, which beside small blocks is not small.
  explicit Cache(std::int64_t maxBytes, std::int64_t perEntry = 0);
  // What an entry keyed by a 64-digit hash costs besides its bytes: a map node,
  // a queue item, the hash stored twice, and the allocator's headers.
  static constexpr std::int64_t kEntryCost = 320;

  std::optional<Bytes> Get(const std::string& hash) const;
  // Stores a copy unless the hash is present already (then the old entry keeps its
  // place). Evicts the oldest entries while the new one would not fit; a block
  // larger than the whole maximum empties the cache and is stored anyway.
  void Put(const std::string& hash, std::span<const std::uint8_t> data);
  // The same, taking over the bytes instead of copying them.
  void Put(const std::string& hash, std::string&& data);
  void Remove(const std::string& hash);
  void Clear();
  std::int64_t Size() const;  // total bytes of the stored blocks
  std::size_t Count() const;

 private:
  struct Entry {
    std::string data;
    std::uint64_t serial;  // matches the queue item that inserted it
  };
  struct Queued {
    std::string hash;
    std::uint64_t serial;
  };
  void compactLocked() REQUIRES(mu);
  void putLocked(const std::string& hash, std::string&& data) REQUIRES(mu);

  mutable base::RWMutex mu;
  std::unordered_map<std::string, Entry> entries GUARDED_BY(mu);
  // Insertion order. Items whose entry was removed stay until eviction or
  // compaction reaches them and are skipped.
  std::deque<Queued> queue GUARDED_BY(mu);
  std::uint64_t nextSerial GUARDED_BY(mu) = 0;
  std::int64_t size GUARDED_BY(mu) = 0;
  const std::int64_t maxBytes;
  const std::int64_t perEntry;
};

std::unique_ptr<Cache> NewCache(std::int64_t maxBytes, std::int64_t perEntry = 0);

}  // namespace velkaris::block
