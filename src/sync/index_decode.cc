// Reading a peer's index list straight from its text. A tree of the whole list
// costs about a kilobyte per entry, several times the entries themselves, and a
// folder of a hundred thousand files made it the largest thing a device held.
//
// The rules are those of the lenient record reader (base/json.h), as it reads a
// parsed object: a field is the member of its exact spelling, else the member of
// the smallest spelling (byte order) equal to it without case; of duplicate
// spellings the last one counts; absent or null leaves the zero value; a wrong
// type fails. Fields are checked in a fixed order, so the first error reported
// does not depend on the order of the members. A syntax error anywhere makes the
// whole text "invalid JSON", whatever came before it.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "sync/index.h"

namespace velkaris::sync {

namespace {

using Json = nlohmann::json;

enum class kind : uint8_t { none, null, boolean, integer, unsignedInt, floating, string, array, object };

const char* typeName(kind k) {
  switch (k) {
    case kind::null: return "null";
    case kind::boolean: return "boolean";
    case kind::integer:
    case kind::unsignedInt:
    case kind::floating: return "number";
    case kind::string: return "string";
    case kind::array: return "array";
    case kind::object: return "object";
    case kind::none: break;
  }
  return "discarded";
}

// One member's value, kept until its object is complete.
struct value {
  kind k = kind::none;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  std::string s;

  bool absent() const { return k == kind::none || k == kind::null; }
};

// Decides which member stands for a field (see the rules above).
struct pick {
  bool exact = false;
  bool any = false;
  std::string spelling;

  void reset() {
    exact = any = false;
    spelling.clear();
  }
  // Whether a member of this spelling, which folds to the field's name,
  // replaces what the field holds so far.
  bool takes(std::string_view key, std::string_view field) {
    if (key == field) {
      exact = any = true;
      return true;
    }
    if (exact || (any && key > std::string_view(spelling))) return false;
    any = true;
    spelling.assign(key);
    return true;
  }
};

base::Error typeError(std::string_view field, const char* want, kind got) {
  return base::json::TypeError(field, want, typeName(got));
}

base::Status readString(value& v, std::string_view field, std::string& out) {
  if (v.absent()) return base::Ok();
  if (v.k != kind::string) return base::Fail(typeError(field, "string", v.k));
  out = std::move(v.s);
  return base::Ok();
}

base::Status readInt(const value& v, std::string_view field, int64_t& out) {
  if (v.absent()) return base::Ok();
  if (v.k == kind::unsignedInt) {
    if (v.u > static_cast<uint64_t>(INT64_MAX)) return base::Fail(typeError(field, "int64", v.k));
    out = static_cast<int64_t>(v.u);
    return base::Ok();
  }
  if (v.k == kind::integer) {
    out = v.i;
    return base::Ok();
  }
  return base::Fail(typeError(field, "int64", v.k));
}

base::Status readBool(const value& v, std::string_view field, bool& out) {
  if (v.absent()) return base::Ok();
  if (v.k != kind::boolean) return base::Fail(typeError(field, "bool", v.k));
  out = v.b;
  return base::Ok();
}

// Field slots of an entry, in the order they are checked.
enum entryField : int { fPath, fName, fSize, fModTime, fIsDir, fDeleted, fVV, fBy, fBlockHash, fBlocks, fCount };
constexpr std::string_view kEntryFields[fCount] = {"path", "name",    "size", "mod_time",   "is_dir",
                                                   "deleted", "vv", "by", "block_hash", "blocks"};
enum blockField : int { bIndex, bOffset, bSize, bHash, bCount };
constexpr std::string_view kBlockFields[bCount] = {"index", "offset", "size", "hash"};

template <size_t N>
int fieldOf(std::string_view key, const std::string_view (&names)[N]) {
  for (size_t i = 0; i < N; i++)
    if (base::json::EqualFold(key, names[i])) return static_cast<int>(i);
  return -1;
}

class decoder : public nlohmann::json_sax<Json> {
 public:
  std::vector<FileIndex> files;
  const std::function<void(FileIndex&&)>* each = nullptr;  // else the entries go to files
  bool failed = false;  // the first error found, kept while the syntax is checked to the end
  base::Error err;

  bool null() override { return scalar(value{kind::null}); }
  bool boolean(bool b) override {
    value v{kind::boolean};
    v.b = b;
    return scalar(std::move(v));
  }
  bool number_integer(number_integer_t n) override {
    value v{kind::integer};
    v.i = n;
    return scalar(std::move(v));
  }
  bool number_unsigned(number_unsigned_t n) override {
    value v{kind::unsignedInt};
    v.u = n;
    return scalar(std::move(v));
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(value{kind::floating}); }
  bool string(string_t& s) override {
    value v{kind::string};
    v.s = std::move(s);
    return scalar(std::move(v));
  }
  bool binary(binary_t&) override { return scalar(value{kind::object}); }

  bool start_object(std::size_t) override { return open(kind::object); }
  bool start_array(std::size_t) override { return open(kind::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    switch (frames.back()) {
      case frame::entry: {
        target = fieldOf(k, kEntryFields);
        if (target >= 0 && !entryPicks[target].takes(k, kEntryFields[target])) target = -1;
        break;
      }
      case frame::block: {
        target = fieldOf(k, kBlockFields);
        if (target >= 0 && !blockPicks[target].takes(k, kBlockFields[target])) target = -1;
        break;
      }
      case frame::vv:
        vvKey = std::move(k);
        break;
      default:
        break;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class frame : uint8_t { top, list, entry, vv, blocks, block, skip };
  std::vector<frame> frames{frame::top};
  size_t elements = 0;    // of the list so far
  size_t entryIndex = 0;  // of the element being read
  int target = -1;        // the slot the next value of an entry or block goes to

  value entrySlots[fCount];
  pick entryPicks[fCount];
  // The "vv" member last picked, when it is an object: its members, last spelling wins.
  std::map<std::string, value> vvMembers;
  std::string vvKey;
  // The "blocks" member last picked, when it is an array.
  std::vector<block::BlockInfo> blocks;
  bool blocksFailed = false;
  base::Error blocksErr;
  value blockSlots[bCount];
  pick blockPicks[bCount];

  void fail(base::Error e) {
    if (failed) return;
    failed = true;
    err = std::move(e);
  }
  void failEntry(base::Error e) { fail(e.Wrap(base::Sprintf("entry %zu", entryIndex))); }
  void failBlocks(base::Error e) {
    if (blocksFailed) return;
    blocksFailed = true;
    blocksErr = std::move(e);
  }
  void failBlocks(const char* text) { failBlocks(base::Error::New(text)); }

  bool scalar(value v) {
    switch (frames.back()) {
      case frame::top:
        fail(base::Error::New("index list is not a JSON array"));
        break;
      case frame::list:
        entryIndex = elements++;
        failEntry(base::Error::New("not an object"));
        break;
      case frame::entry:
        if (target >= 0) entrySlots[target] = std::move(v);
        break;
      case frame::vv:
        vvMembers[vvKey] = std::move(v);
        break;
      case frame::blocks:
        failBlocks("cannot unmarshal block: not an object");
        break;
      case frame::block:
        if (target >= 0) blockSlots[target] = std::move(v);
        break;
      case frame::skip:
        break;
    }
    return true;
  }

  bool open(kind k) {
    frame next = frame::skip;
    switch (frames.back()) {
      case frame::top:
        if (k == kind::array)
          next = frame::list;
        else
          fail(base::Error::New("index list is not a JSON array"));
        break;
      case frame::list:
        entryIndex = elements++;
        if (k == kind::object) {
          next = frame::entry;
          beginEntry();
        } else {
          failEntry(base::Error::New("not an object"));
        }
        break;
      case frame::entry:
        if (target < 0) break;
        entrySlots[target] = value{k};
        if (target == fVV && k == kind::object) {
          vvMembers.clear();
          next = frame::vv;
        } else if (target == fBlocks && k == kind::array) {
          blocks.clear();
          blocksFailed = false;
          next = frame::blocks;
        }
        break;
      case frame::vv:
        vvMembers[vvKey] = value{k};
        break;
      case frame::blocks:
        if (k == kind::object) {
          next = frame::block;
          for (auto& s : blockSlots) s = value{};
          for (auto& p : blockPicks) p.reset();
        } else {
          failBlocks("cannot unmarshal block: not an object");
        }
        break;
      case frame::block:
        if (target >= 0) blockSlots[target] = value{k};
        break;
      case frame::skip:
        break;
    }
    frames.push_back(next);
    return true;
  }

  bool close() {
    const frame done = frames.back();
    frames.pop_back();
    if (done == frame::entry) endEntry();
    if (done == frame::block) endBlock();
    return true;
  }

  void beginEntry() {
    for (auto& s : entrySlots) s = value{};
    for (auto& p : entryPicks) p.reset();
    vvMembers.clear();
    blocks.clear();
    blocksFailed = false;
  }

  void endBlock() {
    if (blocksFailed) return;
    block::BlockInfo info{};
    int64_t index = 0;
    if (auto s = readInt(blockSlots[bIndex], kBlockFields[bIndex], index); !s) return failBlocks(s.error());
    if (index < INT32_MIN || index > INT32_MAX) return failBlocks("block index out of range");
    info.Index = static_cast<decltype(info.Index)>(index);
    if (auto s = readInt(blockSlots[bOffset], kBlockFields[bOffset], info.Offset); !s)
      return failBlocks(s.error());
    if (auto s = readInt(blockSlots[bSize], kBlockFields[bSize], info.Size); !s) return failBlocks(s.error());
    if (auto s = readString(blockSlots[bHash], kBlockFields[bHash], info.Hash); !s)
      return failBlocks(s.error());
    blocks.push_back(std::move(info));
  }

  base::Status readVector(vclock::Vector& out) {
    const value& v = entrySlots[fVV];
    if (v.absent()) return base::Ok();
    if (v.k != kind::object) return base::Fail("cannot unmarshal vv: not an object");
    for (auto it = vvMembers.begin(); it != vvMembers.end();) {
      const value& c = it->second;
      if (c.k == kind::null) {
        ++it;
        continue;
      }
      int64_t n = 0;
      if (c.k == kind::unsignedInt) {
        if (c.u > static_cast<uint64_t>(INT64_MAX))
          return base::Fail(base::Sprintf("vv counter of %s out of range", it->first.c_str()));
        n = static_cast<int64_t>(c.u);
      } else if (c.k == kind::integer) {
        n = c.i;
      } else {
        return base::Fail(base::Sprintf("cannot unmarshal vv counter of %s", it->first.c_str()));
      }
      auto node = vvMembers.extract(it++);
      out.emplace_hint(out.end(), std::move(node.key()), n);
    }
    return base::Ok();
  }

  base::Status readEntry(FileIndex& f) {
    if (auto s = readString(entrySlots[fPath], kEntryFields[fPath], f.Path); !s) return s;
    if (auto s = readString(entrySlots[fName], kEntryFields[fName], f.Name); !s) return s;
    if (auto s = readInt(entrySlots[fSize], kEntryFields[fSize], f.Size); !s) return s;
    if (auto s = readInt(entrySlots[fModTime], kEntryFields[fModTime], f.ModTime); !s) return s;
    if (auto s = readBool(entrySlots[fIsDir], kEntryFields[fIsDir], f.IsDir); !s) return s;
    if (auto s = readBool(entrySlots[fDeleted], kEntryFields[fDeleted], f.Deleted); !s) return s;
    if (auto s = readVector(f.Vector); !s) return s;
    if (auto s = readString(entrySlots[fBy], kEntryFields[fBy], f.ModifiedBy); !s) return s;
    if (auto s = readString(entrySlots[fBlockHash], kEntryFields[fBlockHash], f.BlockHash); !s) return s;
    const value& b = entrySlots[fBlocks];
    if (b.absent()) return base::Ok();
    if (b.k != kind::array) return base::Fail("cannot unmarshal blocks: not an array");
    if (blocksFailed) return base::Fail(blocksErr);
    f.Blocks = std::move(blocks);
    f.Blocks.shrink_to_fit();
    blocks = {};
    return base::Ok();
  }

  void endEntry() {
    if (failed) return;  // the result is an error; only the syntax is still checked
    FileIndex f;
    if (auto s = readEntry(f); !s) return failEntry(s.error());
    if (each) {
      (*each)(std::move(f));
    } else {
      files.push_back(std::move(f));
    }
  }
};

}  // namespace

base::Result<std::vector<FileIndex>> DecodeFiles(std::string_view text) {
  decoder d;
  if (!Json::sax_parse(text.begin(), text.end(), &d)) return base::Fail("invalid JSON");
  if (d.failed) return base::Fail(d.err);
  return std::move(d.files);
}

base::Status DecodeFilesEach(std::string_view text, const std::function<void(FileIndex&&)>& fn) {
  decoder d;
  d.each = &fn;
  if (!Json::sax_parse(text.begin(), text.end(), &d)) return base::Fail("invalid JSON");
  if (d.failed) return base::Fail(d.err);
  return base::Ok();
}

}  // namespace velkaris::sync
