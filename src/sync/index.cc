#include "sync/index.h"

#include <openssl/evp.h>

#include <charconv>
#include <mutex>

#include "base/json.h"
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

base::Error entryError(size_t i, const base::Error& e) {
  return e.Wrap(base::Sprintf("entry %zu", i));
}

base::Status readVector(const base::json::Json& obj, vclock::Vector& out) {
  const auto* v = base::json::Field(obj, "vv");
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_object()) return base::Fail("cannot unmarshal vv: not an object");
  for (auto it = v->begin(); it != v->end(); ++it) {
    const auto& c = it.value();
    if (c.is_null()) continue;
    if (c.is_number_unsigned()) {  // checked first: is_number_integer() holds for it too
      if (c.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        return base::Fail(base::Sprintf("vv counter of %s out of range", it.key().c_str()));
      out[it.key()] = static_cast<int64_t>(c.get<uint64_t>());
    } else if (c.is_number_integer()) {
      out[it.key()] = c.get<int64_t>();
    } else {
      return base::Fail(base::Sprintf("cannot unmarshal vv counter of %s", it.key().c_str()));
    }
  }
  return base::Ok();
}

base::Status readBlocks(const base::json::Json& obj, std::vector<block::BlockInfo>& out) {
  const auto* v = base::json::Field(obj, "blocks");
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_array()) return base::Fail("cannot unmarshal blocks: not an array");
  out.reserve(v->size());
  for (const auto& b : *v) {
    if (!b.is_object()) return base::Fail("cannot unmarshal block: not an object");
    int64_t index = 0;
    block::BlockInfo info{};
    if (auto s = base::json::Read(b, "index", index); !s) return s;
    if (index < INT32_MIN || index > INT32_MAX) return base::Fail("block index out of range");
    info.Index = static_cast<decltype(info.Index)>(index);
    if (auto s = base::json::Read(b, "offset", info.Offset); !s) return s;
    if (auto s = base::json::Read(b, "size", info.Size); !s) return s;
    if (auto s = base::json::Read(b, "hash", info.Hash); !s) return s;
    out.push_back(std::move(info));
  }
  return base::Ok();
}

base::Status readEntry(const base::json::Json& obj, FileIndex& f) {
  using base::json::Read;
  if (auto s = Read(obj, "path", f.Path); !s) return s;
  if (auto s = Read(obj, "name", f.Name); !s) return s;
  if (auto s = Read(obj, "size", f.Size); !s) return s;
  if (auto s = Read(obj, "mod_time", f.ModTime); !s) return s;
  if (auto s = Read(obj, "is_dir", f.IsDir); !s) return s;
  if (auto s = Read(obj, "deleted", f.Deleted); !s) return s;
  if (auto s = readVector(obj, f.Vector); !s) return s;
  if (auto s = Read(obj, "by", f.ModifiedBy); !s) return s;
  if (auto s = Read(obj, "block_hash", f.BlockHash); !s) return s;
  return readBlocks(obj, f.Blocks);
}

class storeSource : public IndexSource {
 public:
  explicit storeSource(store::MetadataStore* s) : meta(s) {}
  uint64_t Generation(const std::string& folderID) override { return meta->Generation(folderID); }
  base::Result<store::MetadataStore::FolderContents> ListFilesAndBlocks(
      const std::string& folderID) override {
    return meta->ListFilesAndBlocks(folderID);
  }

 private:
  store::MetadataStore* meta;
};

}  // namespace

std::string EncodeFiles(const std::vector<FileIndex>& files) {
  std::string out;
  size_t guess = 2;
  for (const auto& f : files) guess += 96 + f.Path.size() * 2 + f.Blocks.size() * 110;
  out.reserve(guess);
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

base::Result<std::vector<FileIndex>> DecodeFiles(std::string_view text) {
  auto parsed = base::json::Parse(text);
  if (!parsed) return base::Fail(parsed.error());
  const auto& arr = *parsed;
  if (!arr.is_array()) return base::Fail("index list is not a JSON array");
  std::vector<FileIndex> files;
  files.reserve(arr.size());
  for (size_t i = 0; i < arr.size(); i++) {
    if (!arr[i].is_object()) return base::Fail(entryError(i, base::Error::New("not an object")));
    FileIndex f;
    if (auto s = readEntry(arr[i], f); !s) return base::Fail(entryError(i, s.error()));
    files.push_back(std::move(f));
  }
  return files;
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

base::Result<std::shared_ptr<IndexManager::builtIndex>> IndexManager::build(
    const std::string& folderID, const std::string& deviceID) {
  // The generation is read before the rows: a write that lands while we list
  // leaves this entry marked older, so the next request builds again.
  uint64_t gen = source->Generation(folderID);
  {
    std::lock_guard lock(mu);
    auto it = cache.find(folderID);
    if (it != cache.end() && it->second->generation == gen &&
        it->second->index->DeviceID == deviceID)
      return it->second;
  }
  auto contents = source->ListFilesAndBlocks(folderID);
  if (!contents) return base::Fail(contents.error());
  auto* rows = &contents->Files;
  auto* blocks = &contents->Blocks;

  auto idx = std::make_shared<FolderIndex>();
  idx->FolderID = folderID;
  idx->DeviceID = deviceID;
  idx->Files.reserve(rows->size());
  for (auto& row : *rows) {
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
      if (auto it = blocks->find(row.ID); it != blocks->end()) {
        f.Blocks.reserve(it->second.size());
        for (auto& b : it->second) {
          block::BlockInfo info{};
          info.Index = static_cast<decltype(info.Index)>(b.BlockIndex);
          info.Offset = b.Offset;
          info.Size = b.Size;
          info.Hash = std::move(b.Hash);
          f.Blocks.push_back(std::move(info));
        }
      }
    }
    idx->Files.push_back(std::move(f));
  }

  auto built = std::make_shared<builtIndex>();
  built->generation = gen;
  built->index = std::move(idx);
  std::lock_guard lock(mu);
  cache[folderID] = built;
  return built;
}

base::Result<std::shared_ptr<const FolderIndex>> IndexManager::BuildFolderIndex(
    const std::string& folderID, const std::string& deviceID) {
  auto b = build(folderID, deviceID);
  if (!b) return base::Fail(b.error());
  return (*b)->index;
}

base::Result<IndexManager::Encoded> IndexManager::EncodedIndex(const std::string& folderID,
                                                               const std::string& deviceID) {
  auto b = build(folderID, deviceID);
  if (!b) return base::Fail(b.error());
  builtIndex& e = **b;
  // Encoding under mu keeps a burst of requests for a fresh generation from
  // encoding the same list once per peer.
  std::lock_guard lock(mu);
  if (!e.encoded) {
    auto bytes = std::make_shared<std::string>(EncodeFiles(e.index->Files));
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
