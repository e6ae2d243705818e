#include "sync/index.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>

#include "base/jsonstr.h"
#include "base/log.h"

namespace velkaris::sync {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendEntry(std::string& out, const FileIndex& f) {
  out += "{\"path\":";
  base::AppendJSONString(out, f.Path);
  out += ",\"name\":";
  base::AppendJSONString(out, f.Name);
  out += ",\"size\":";
  appendInt(out, f.Size);
  out += ",\"mod_time\":";
  appendInt(out, f.ModTime);
  if (f.IsDir) out += ",\"is_dir\":true";
  if (f.Deleted) out += ",\"deleted\":true";
  out += ",\"vv\":";
  vclock::EncodeTo(out, f.Vector);
  if (!f.ModifiedBy.empty()) {
    out += ",\"by\":";
    base::AppendJSONString(out, f.ModifiedBy);
  }
  if (!f.BlockHash.empty()) {
    out += ",\"block_hash\":";
    base::AppendJSONString(out, f.BlockHash);
  }
  if (!f.Blocks.empty()) {
    out += ",\"blocks\":[";
    for (size_t i = 0; i < f.Blocks.size(); i++) {
      const auto& b = f.Blocks[i];
      if (i) out += ',';
      out += "{\"index\":";
      appendInt(out, static_cast<int64_t>(b.Index));
      out += ",\"offset\":";
      appendInt(out, b.Offset);
      out += ",\"size\":";
      appendInt(out, b.Size);
      out += ",\"hash\":";
      base::AppendJSONString(out, b.Hash);
      out += '}';
    }
    out += ']';
  }
  out += '}';
}

}  // namespace

FileIndex EntryOf(const std::string& folderID, store::FileMetadata& row, std::vector<store::FileBlock>& blocks) {
  FileIndex f;
  f.FolderID = folderID;
  f.Path = std::move(row.Path);
  f.Name = std::move(row.Name);
  f.Size = row.Size;
  f.ModTime = row.ModTime;
  f.IsDir = row.IsDir;
  f.Deleted = row.Deleted;
  f.Vector = std::move(row.Vector);
  f.ModifiedBy = std::move(row.ModifiedBy);
  f.BlockHash = std::move(row.BlockHash);
  if (!f.IsDir && !f.Deleted) {
    f.Blocks.reserve(blocks.size());
    for (auto& b : blocks) {
      block::BlockInfo info{};
      info.Index = static_cast<decltype(info.Index)>(b.BlockIndex);
      info.Offset = b.Offset;
      info.Size = b.Size;
      info.Hash = std::move(b.Hash);
      f.Blocks.push_back(std::move(info));
    }
  }
  return f;
}

namespace {

class storeSource : public IndexSource {
 public:
  explicit storeSource(store::MetadataStore* s) : meta(s) {}
  uint64_t Generation(const std::string& folderID) override { return meta->Generation(folderID); }
  base::Status ForEachFile(const std::string& folderID, const store::MetadataStore::RowFn& fn) override {
    return meta->ForEachFileWithBlocks(folderID, fn);
  }

 private:
  store::MetadataStore* meta;
};

}  // namespace

std::string EncodeFiles(const std::vector<FileIndex>& files) {
  // Sized exactly before it is written: the encoding is kept for as long as
  // its generation lasts, and a string grown by doubling held up to twice its
  // size while it was copied over.
  size_t total = 2 + (files.empty() ? 0 : files.size() - 1);
  std::string scratch;
  for (const auto& f : files) {
    scratch.clear();
    appendEntry(scratch, f);
    total += scratch.size();
  }
  std::string().swap(scratch);
  std::string out;
  out.reserve(total);
  out += '[';
  for (size_t i = 0; i < files.size(); i++) {
    if (i) out += ',';
    appendEntry(out, files[i]);
  }
  out += ']';
  return out;
}

std::string ETagOf(std::string_view encoded) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(encoded.data(), encoded.size(), digest, &len, EVP_sha256(), nullptr);
  std::string tag;
  tag.reserve(24);
  for (int i = 0; i < 12; i++) {
    tag += kHex[digest[i] >> 4];
    tag += kHex[digest[i] & 0xF];
  }
  return tag;
}

store::FileMetadata FileIndex::Metadata() const {
  store::FileMetadata m{};
  m.FolderID = FolderID;
  m.Path = Path;
  m.Name = Name;
  m.Size = Size;
  m.ModTime = ModTime;
  m.IsDir = IsDir;
  m.Deleted = Deleted;
  m.Vector = Vector;
  m.ModifiedBy = ModifiedBy;
  m.BlockHash = BlockHash;
  return m;
}

std::vector<store::FileBlock> FileIndex::StoredBlocks() const {
  std::vector<store::FileBlock> out;
  out.reserve(Blocks.size());
  for (const auto& b : Blocks) {
    store::FileBlock fb{};
    fb.BlockIndex = b.Index;
    fb.Offset = b.Offset;
    fb.Size = b.Size;
    fb.Hash = b.Hash;
    out.push_back(std::move(fb));
  }
  return out;
}

std::unique_ptr<IndexSource> StoreIndexSource(store::MetadataStore* metaStore) {
  return std::make_unique<storeSource>(metaStore);
}

IndexManager::IndexManager(std::unique_ptr<IndexSource> s) : source(std::move(s)) {}

std::unique_ptr<IndexManager> NewIndexManager(store::MetadataStore* metaStore) {
  return std::make_unique<IndexManager>(StoreIndexSource(metaStore));
}

base::Result<std::shared_ptr<const FolderIndex>> IndexManager::list(const std::string& folderID,
                                                                   const std::string& deviceID) {
  auto idx = std::make_shared<FolderIndex>();
  idx->FolderID = folderID;
  idx->DeviceID = deviceID;
  auto s = source->ForEachFile(folderID, [&](store::FileMetadata& row, std::vector<store::FileBlock>& blocks) {
    idx->Files.push_back(EntryOf(folderID, row, blocks));
    return base::Ok();
  });
  if (!s) return base::Fail(s.error());
  // grown by doubling while the rows came in
  idx->Files.shrink_to_fit();
  return std::shared_ptr<const FolderIndex>(std::move(idx));
}

base::Result<std::string> IndexManager::encodeRows(const std::string& folderID) {
  // Written in pieces and joined once at the end: a string grown by doubling
  // would hold up to twice the encoding while it was copied over, and the
  // pieces go back to the system one by one as they are joined.
  constexpr size_t kPiece = size_t{1} << 20;
  std::vector<std::string> pieces;
  std::string entry;
  size_t total = 2;
  auto s = source->ForEachFile(folderID, [&](store::FileMetadata& row, std::vector<store::FileBlock>& blocks) {
    entry.clear();
    if (total > 2) entry += ',';
    appendEntry(entry, EntryOf(folderID, row, blocks));
    if (pieces.empty() || pieces.back().size() + entry.size() > pieces.back().capacity()) {
      pieces.emplace_back();
      pieces.back().reserve(std::max(kPiece, entry.size()));
    }
    pieces.back() += entry;
    total += entry.size();
    return base::Ok();
  });
  if (!s) return base::Fail(s.error());
  std::string out;
  out.reserve(total);
  out += '[';
  for (auto& p : pieces) {
    out += p;
    std::string().swap(p);
  }
  out += ']';
  return out;
}

base::Result<IndexManager::current> IndexManager::build(const std::string& folderID, const std::string& deviceID,
                                                        bool withIndex) {
  // The generation is read before the rows: a write that lands while we list
  // leaves this entry marked older, so the next request builds again.
  std::shared_ptr<builtIndex> entry;
  auto cached = [&](uint64_t gen) -> std::optional<current> {
    std::lock_guard lock(mu);
    entry = nullptr;
    auto it = cache.find(folderID);
    if (it != cache.end() && it->second->generation == gen && it->second->deviceID == deviceID) {
      entry = it->second;
      auto idx = entry->index.lock();
      if (idx || (!withIndex && entry->encoded)) return current{entry, std::move(idx)};
    }
    return std::nullopt;
  };
  if (auto c = cached(source->Generation(folderID))) return std::move(*c);
  // One build at a time: requests that miss together (a scan's announcement
  // and a pass's own ETag) wait for the first and share what it built instead
  // of each holding a whole index of their own.
  std::lock_guard building(buildMu);
  const uint64_t gen = source->Generation(folderID);
  if (auto c = cached(gen)) return std::move(*c);
  // Under mu: the entry of this generation, made and cached when there is none.
  auto ensureEntry = [&] {
    if (entry) return;
    entry = std::make_shared<builtIndex>();
    entry->generation = gen;
    entry->deviceID = deviceID;
    cache[folderID] = entry;
  };
  if (!entry) {
    // The entry of an older generation goes before the new one is made, so a
    // large folder's list is not held twice; callers still holding it keep theirs.
    std::lock_guard lock(mu);
    cache.erase(folderID);
  }
  if (!withIndex) {
    // Only the encoding is wanted: written straight from the rows, so the
    // entries of a large folder are never all held at once.
    auto bytes = encodeRows(folderID);
    if (!bytes) return base::Fail(bytes.error());
    auto shared = std::make_shared<const std::string>(std::move(*bytes));
    std::string etag = ETagOf(*shared);
    std::lock_guard lock(mu);
    ensureEntry();
    if (!entry->encoded) {
      entry->encoded = std::move(shared);
      entry->etag = std::move(etag);
    }
    return current{entry, entry->index.lock()};
  }
  auto idx = list(folderID, deviceID);
  if (!idx) return base::Fail(idx.error());
  std::lock_guard lock(mu);
  ensureEntry();
  entry->index = *idx;
  return current{entry, std::move(*idx)};
}

base::Result<std::shared_ptr<const FolderIndex>> IndexManager::BuildFolderIndex(
    const std::string& folderID, const std::string& deviceID) {
  auto c = build(folderID, deviceID, true);
  if (!c) return base::Fail(c.error());
  return std::move(c->index);
}

base::Result<IndexManager::Encoded> IndexManager::EncodedIndex(const std::string& folderID,
                                                               const std::string& deviceID) {
  auto c = build(folderID, deviceID, false);
  if (!c) return base::Fail(c.error());
  builtIndex& e = *c->entry;
  // Encoding under mu keeps a burst of requests for a fresh generation from
  // encoding the same list once per peer.
  std::lock_guard lock(mu);
  if (!e.encoded) {
    // build gives the index whenever the entry has no encoding yet
    auto bytes = std::make_shared<std::string>(EncodeFiles(c->index->Files));
    e.etag = ETagOf(*bytes);
    e.encoded = std::move(bytes);
  }
  return Encoded{e.encoded, e.etag};
}

void IndexManager::Forget(const std::string& folderID) {
  std::lock_guard lock(mu);
  cache.erase(folderID);
}

}  // namespace velkaris::sync
