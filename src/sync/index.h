// The folder index: every file, directory and tombstone one device knows of in a
// folder, as exchanged with peers. The encoded list is byte-exact on every device
// (key order, omitted keys, string escapes), so equal rows give equal ETags and a
// peer can answer "not modified" without sending anything.
//
// Thread safety: IndexManager may be called from any thread. What it returns is
// shared by every caller of the same generation and must only be read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "block/block.h"
#include "store/store.h"
#include "vclock/vclock.h"

namespace velkaris::sync {

struct FileIndex {
  std::string FolderID;  // never encoded; received entries leave it empty
  std::string Path;
  std::string Name;
  int64_t Size = 0;
  int64_t ModTime = 0;
  bool IsDir = false;
  bool Deleted = false;
  vclock::Vector Vector;
  std::string ModifiedBy;
  std::string BlockHash;
  std::vector<block::BlockInfo> Blocks;  // only live, non-empty files have blocks

  // The stored form of this entry (row IDs and timestamps left 0).
  store::FileMetadata Metadata() const;
  // One stored block per block of the entry, row IDs left 0.
  std::vector<store::FileBlock> StoredBlocks() const;
};

// The entry of one stored row; the row's strings and blocks are moved out.
FileIndex EntryOf(const std::string& folderID, store::FileMetadata& row, std::vector<store::FileBlock>& blocks);

struct FolderIndex {
  std::string FolderID;
  std::string DeviceID;
  std::vector<FileIndex> Files;
};

// The canonical encoding of a list of entries: a JSON array without whitespace,
// keys in a fixed order, false flags and empty strings left out, "vv" keys in
// byte order, strings escaped HTML-safe with invalid UTF-8 as \ufffd.
std::string EncodeFiles(const std::vector<FileIndex>& files);
// The first 12 bytes of SHA-256 of the encoding, in lowercase hexadecimal.
std::string ETagOf(std::string_view encoded);

// Reads a list received from a peer. Keys match case-insensitively, unknown keys
// are ignored, missing ones leave zero values, a missing or null "vv" is an empty
// vector. Anything but an array of entry objects with values of the right types
// fails as a whole.
base::Result<std::vector<FileIndex>> DecodeFiles(std::string_view text);
// The same, handing each entry to fn as soon as it is read. fn may have seen
// entries of a list that fails as a whole later; nothing of it may be kept then.
base::Status DecodeFilesEach(std::string_view text, const std::function<void(FileIndex&&)>& fn);

// What the index is built from; the metadata store in production, plain maps in
// tests.
class IndexSource {
 public:
  virtual ~IndexSource() = default;
  virtual uint64_t Generation(const std::string& folderID) = 0;
  // The rows one at a time, each with its blocks, from one snapshot, so a row's
  // hash and its blocks always belong to the same version even while a writer
  // is busy; streamed, so the index is built without a second copy of the folder.
  virtual base::Status ForEachFile(const std::string& folderID, const store::MetadataStore::RowFn& fn) = 0;
};

// An index source that reads the metadata store; the store must outlive it.
std::unique_ptr<IndexSource> StoreIndexSource(store::MetadataStore* metaStore);

class IndexManager {
 public:
  struct Encoded {
    std::shared_ptr<const std::string> Bytes;
    std::string ETag;
  };

  explicit IndexManager(std::unique_ptr<IndexSource> source);

  // The folder's current index. It is kept only while some caller holds it (a
  // large folder's index is tens of megabytes), and built again from the
  // source when asked for after that or once the folder's generation moved.
  base::Result<std::shared_ptr<const FolderIndex>> BuildFolderIndex(const std::string& folderID,
                                                                    const std::string& deviceID);
  // The encoded entry list and its ETag, encoded at most once per generation
  // and kept for that generation. Encoded from the index when some caller
  // holds it, else straight from the source's rows.
  base::Result<Encoded> EncodedIndex(const std::string& folderID, const std::string& deviceID);
  // Drops the folder's cache entry; the next request builds again.
  void Forget(const std::string& folderID);

 private:
  struct builtIndex {
    uint64_t generation = 0;
    std::string deviceID;
    std::weak_ptr<const FolderIndex> index;
    std::shared_ptr<const std::string> encoded;  // null until first asked for
    std::string etag;
  };
  struct current {
    std::shared_ptr<builtIndex> entry;
    std::shared_ptr<const FolderIndex> index;  // null when only the encoding was asked for
  };

  base::Result<std::shared_ptr<const FolderIndex>> list(const std::string& folderID, const std::string& deviceID);
  base::Result<std::string> encodeRows(const std::string& folderID);
  base::Result<current> build(const std::string& folderID, const std::string& deviceID, bool withIndex);

  std::unique_ptr<IndexSource> source;
  base::Mutex buildMu;  // held while listing, taken before mu
  base::Mutex mu;
  std::map<std::string, std::shared_ptr<builtIndex>> cache GUARDED_BY(mu);
};

std::unique_ptr<IndexManager> NewIndexManager(store::MetadataStore* metaStore);

}  // namespace velkaris::sync
