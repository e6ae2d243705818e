// The index list is read straight from its text, without a tree. These cases
// hold it to the tree reader it replaced, kept here as the reference: the same
// entries, or the same error text, for inputs where member order, spelling,
// duplicates, nulls or nesting could make a streamed reader differ.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/log.h"
#include "sync/index.h"

namespace velkaris::sync {
namespace {

namespace tree {

// An absent or null vv leaves out untouched, which for a new entry means an empty vector. The
// parser has already settled duplicate keys by this point, so {"a":"x","a":1} shows only the 1
// here and the replaced string can't cause an error.
base::Status readVector(const base::json::Json& obj, vclock::Vector& out) {
  const auto* v = base::json::Field(obj, "vv");
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_object()) return base::Fail("cannot unmarshal vv: not an object");
  for (auto it = v->begin(); it != v->end(); ++it) {
    const auto& c = it.value();
    // A null counter is left out rather than stored as zero: {"b":2,"a":-1,"c":null} yields
    // counters for a and b only.
    if (c.is_null()) continue;
    // The unsigned test comes before the plain integer one because the range check needs the
    // unsigned value. 9223372036854775808 is one above INT64_MAX and would turn negative in the
    // cast, so it is refused first.
    if (c.is_number_unsigned()) {
      if (c.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        return base::Fail(base::Sprintf("vv counter of %s out of range", it.key().c_str()));
      out[it.key()] = static_cast<int64_t>(c.get<uint64_t>());
    } else if (c.is_number_integer()) {
      // Signed integers such as -1 arrive here; they already fit int64_t and need no range check.
      out[it.key()] = c.get<int64_t>();
    } else {
      // Whatever is left, such as 1.5, "1" or a nested object, is an error that names its key. The
      // first bad counter met in the loop decides the text.
      return base::Fail(base::Sprintf("cannot unmarshal vv counter of %s", it.key().c_str()));
    }
  }
  return base::Ok();
}

// Blocks are appended in list order and the first bad element ends the read. Blocks already
// appended stay in out, but Decode drops the whole entry on an error, so a partial list never gets
// into its result.
base::Status readBlocks(const base::json::Json& obj, std::vector<block::BlockInfo>& out) {
  const auto* v = base::json::Field(obj, "blocks");
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_array()) return base::Fail("cannot unmarshal blocks: not an array");
  for (const auto& b : *v) {
    if (!b.is_object()) return base::Fail("cannot unmarshal block: not an object");
    // The index is read as 64 bits and narrowed only after the check below. 2147483647 passes,
    // while 2147483648 and -2147483649 give an error instead of a wrapped number.
    int64_t index = 0;
    block::BlockInfo info{};
    // The order of these reads fixes which error is reported when several members are bad:
    // {"hash":1,"index":"x"} fails on index, although hash stands first in the text.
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

// Fields are read in a fixed order, whatever their order in the text, and the first failure is the
// one returned. {"by":1,"size":"x","path":2} therefore fails on path, and {"blocks":[5],"vv":[]}
// fails on vv. Moving a line here changes the error text that the streamed readers are held to.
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

// The whole text is parsed before any entry is looked at, so a syntax error anywhere beats a bad
// entry before it: [{"path":1},] reports the trailing comma, not the path. After that, entries are
// read in list order and the first failure ends the call without returning the earlier ones.
base::Result<std::vector<FileIndex>> Decode(std::string_view text) {
  auto parsed = base::json::Parse(text);
  if (!parsed) return base::Fail(parsed.error());
  const auto& arr = *parsed;
  // The text null is valid JSON, so it gets past the parser and is refused here, as are an object,
  // a string or a number.
  if (!arr.is_array()) return base::Fail("index list is not a JSON array");
  std::vector<FileIndex> files;
  for (size_t i = 0; i < arr.size(); i++) {
    // The number in the error is the zero-based position in the list: in
    // [{"path":"a"},{"path":"b"},"c"] the string is entry 2.
    if (!arr[i].is_object())
      return base::Fail(base::Error::New("not an object").Wrap(base::Sprintf("entry %zu", i)));
    // A new entry each time round, so a field missing from one entry can't keep the value of the
    // entry before it.
    FileIndex f;
    if (auto s = readEntry(arr[i], f); !s) return base::Fail(s.error().Wrap(base::Sprintf("entry %zu", i)));
    files.push_back(std::move(f));
  }
  return files;
}

}  // namespace tree

// Turns either result into one string so that a single comparison covers both entries and error
// text. The prefix keeps a success from matching a failure. Entries are compared through their
// encoding, so a field that EncodeFiles doesn't write, such as FolderID, plays no part.
std::string outcome(const base::Result<std::vector<FileIndex>>& r) {
  return r ? "ok " + EncodeFiles(*r) : "error " + r.error().Text();
}

// The entry-by-entry reader: the entries it handed over, or its error.
base::Result<std::vector<FileIndex>> decodeEach(std::string_view text) {
  std::vector<FileIndex> got;
  // Entries handed over before a failure are dropped with got, so for a bad input only the error
  // text is compared, not how many entries came first.
  auto s = DecodeFilesEach(text, [&](FileIndex&& f) { got.push_back(std::move(f)); });
  if (!s) return base::Fail(s.error());
  return got;
}

TEST(DecodeFiles, AgreesWithTheTreeReader) {
  struct Case { const char* name; std::string in; };
  // The expected result is not written down; the tree reader supplies it for each input. For keys,
  // an exact spelling beats one that differs in case; among the others the smallest in byte order
  // wins, so PATH comes before Path and pAth; and of equal spellings the last one counts. A
  // streamed reader must therefore hold back an error until it knows the value wasn't replaced.
  const Case cases[] = {
      // top level and syntax
      {"empty text", ""},
      {"null", "null"},
      {"object", R"({"path":"a"})"},
      {"string", R"("[]")"},
      {"number", "5"},
      {"empty list with spaces", " [ ] "},
      {"trailing garbage", "[]x"},
      {"unclosed list", R"([{"path":"a"})"},
      {"entry error then syntax error", R"([{"path":1},])"},
      {"element error then syntax error", R"([5,{])"},
      {"two top-level values", "[] []"},
      {"invalid UTF-8 in a string", "[{\"path\":\"a\xff\"}]"},
      {"lone surrogate", R"([{"path":"\ud800"}])"},
      {"comment", R"([/* x */])"},
      // elements
      {"number element", "[1]"},
      {"null element", "[null]"},
      {"list element", "[[{}]]"},
      {"bad element after good ones", R"([{"path":"a"},{"path":"b"},"c"])"},
      {"bad field in a later entry", R"([{"path":"a"},{"size":"1"}])"},
      // spelling and duplicates
      {"exact spelling after a folded one", R"([{"Path":"x","path":"a"}])"},
      {"exact spelling before a folded one", R"([{"path":"a","PATH":"x"}])"},
      {"smallest folded spelling wins", R"([{"pAth":"z","Path":"y","PATH":"x"}])"},
      {"last of the same spelling wins", R"([{"PATH":"x","Path":"y","PATH":"w"}])"},
      {"duplicate exact keys", R"([{"path":"a","path":"b"}])"},
      {"wrong type hidden by the exact spelling", R"([{"SIZE":"1","size":2}])"},
      {"wrong type in the winning folded spelling", R"([{"Size":3,"SIZE":"1"}])"},
      {"escaped key", R"([{"p\u0061th":"a","\u0053ize":4}])"},
      {"non-ASCII letters are not folded", "[{\"p\xc3\xa4th\":\"x\",\"\xc4\xb0s_dir\":true}]"},
      {"empty key", R"([{"":"x","path":"a"}])"},
      // nulls and zero values
      {"null fields", R"([{"path":null,"name":null,"size":null,"mod_time":null,"is_dir":null,)"
                      R"("deleted":null,"vv":null,"by":null,"block_hash":null,"blocks":null}])"},
      {"null after a value", R"([{"path":"a","path":null,"size":3,"SIZE":null}])"},
      {"empty entry", "[{}]"},
      // types
      {"path number", R"([{"path":5}])"},
      {"name object", R"([{"name":{"x":1}}])"},
      {"size string", R"([{"size":"12"}])"},
      {"size float", R"([{"size":1.5}])"},
      {"size exponent", R"([{"size":1e2}])"},
      {"size minus zero", R"([{"size":-0}])"},
      {"size negative", R"([{"size":-7}])"},
      {"size largest", R"([{"size":9223372036854775807}])"},
      {"size past int64", R"([{"size":9223372036854775808}])"},
      {"mod_time past uint64", R"([{"mod_time":18446744073709551616}])"},
      {"is_dir number", R"([{"is_dir":1}])"},
      {"deleted string", R"([{"deleted":"true"}])"},
      {"by array", R"([{"by":["k"]}])"},
      {"block_hash bool", R"([{"block_hash":true}])"},
      {"first field in order fails first", R"([{"by":1,"size":"x","path":2}])"},
      // vv
      {"vv list", R"([{"vv":[]}])"},
      {"vv string", R"([{"vv":"x"}])"},
      {"vv counters", R"([{"vv":{"b":2,"a":-1,"c":null}}])"},
      {"vv counter string", R"([{"vv":{"k":"1"}}])"},
      {"vv counter float", R"([{"vv":{"k":1.5}}])"},
      {"vv counter object", R"([{"vv":{"k":{"x":1}}}])"},
      {"vv counter past int64", R"([{"vv":{"k":9223372036854775808}}])"},
      {"vv errors in key order", R"([{"vv":{"b":"x","a":1.5}}])"},
      {"vv duplicate counter, last wins", R"([{"vv":{"a":"x","a":1}}])"},
      {"vv duplicate counter, last fails", R"([{"vv":{"a":1,"a":"x"}}])"},
      {"vv duplicate objects", R"([{"vv":{"a":1},"vv":{"b":2}}])"},
      {"vv exact over folded", R"([{"vv":{"a":1},"VV":{"b":2}}])"},
      {"vv smallest folded", R"([{"Vv":{"c":3},"VV":{"b":2}}])"},
      {"vv object replaced by null", R"([{"vv":{"a":1},"vv":null}])"},
      {"vv bad object replaced", R"([{"vv":{"a":"x"},"vv":{"a":2}}])"},
      {"vv keys with escapes", R"([{"vv":{"k\u0026\n":1,"\u00e9":2}}])"},
      // blocks
      {"blocks object", R"([{"blocks":{}}])"},
      {"blocks number element", R"([{"blocks":[5]}])"},
      {"blocks null element", R"([{"blocks":[null]}])"},
      {"blocks list element", R"([{"blocks":[[]]}])"},
      {"blocks", R"([{"size":3,"blocks":[{"index":0,"offset":0,"size":2,"hash":"h0"},{"index":1,"offset":2,"size":1,"hash":"h1"}]}])"},
      {"block keys folded", R"([{"blocks":[{"INDEX":2,"Offset":4,"SIZE":1,"Hash":"h","hash":"e"}]}])"},
      {"block hash number", R"([{"blocks":[{"hash":1}]}])"},
      {"block index first", R"([{"blocks":[{"hash":1,"index":"x"}]}])"},
      {"block index largest", R"([{"blocks":[{"index":2147483647}]}])"},
      {"block index too large", R"([{"blocks":[{"index":2147483648}]}])"},
      {"block index too small", R"([{"blocks":[{"index":-2147483649}]}])"},
      {"block error after a good block", R"([{"blocks":[{"hash":"a"},{"size":"x"},{"hash":2}]}])"},
      {"element error after a bad block", R"([{"blocks":[{"size":"x"},5]}])"},
      {"blocks duplicate, last good", R"([{"blocks":[{"hash":1}],"blocks":[{"hash":"h"}]}])"},
      {"blocks duplicate, last bad", R"([{"blocks":[{"hash":"h"}],"blocks":[{"hash":1}]}])"},
      {"blocks replaced by null", R"([{"blocks":[{"hash":"h"}],"Blocks":[5],"blocks":null}])"},
      {"blocks error before vv error is later", R"([{"blocks":[5],"vv":[]}])"},
      {"block unknown nested members", R"([{"blocks":[{"x":{"hash":5,"y":[1,{"z":2}]},"hash":"h"}]}])"},
      {"block nested value in a field", R"([{"blocks":[{"hash":{"a":[]}}]}])"},
      // nesting that is skipped
      {"unknown keys with nested values",
       R"([{"extra":{"path":"zzz","blocks":[{"index":"x"}],"vv":{"a":"b"}},"path":"a","more":[[[{"size":"q"}]]]}])"},
      {"known key's nested value skipped", R"([{"path":{"path":"x"},"size":1}])"},
      {"deep unknown nesting", R"([{"x":[[[[[[{"a":[{"b":{}}]}]]]]]],"path":"a"}])"},
      {"escapes in values", R"([{"path":"a\"b\\c\/d\u00e9\ud83d\ude00\n","by":"\u003c"}])"},
      {"every field", R"([{"path":"d/f","name":"f","size":1,"mod_time":-5,"is_dir":false,"deleted":true,)"
                      R"("vv":{"k":1},"by":"k","block_hash":"bh","blocks":[{"index":0,"offset":0,"size":1,"hash":"h"}],"version":2}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both readers are held to the reference separately, so a failure shows which of them differs.
    EXPECT_EQ(outcome(DecodeFiles(c.in)), outcome(tree::Decode(c.in)));
    EXPECT_EQ(outcome(decodeEach(c.in)), outcome(tree::Decode(c.in)));
  }
}

// A list as this program writes it, with many entries, reads the same either way.
TEST(DecodeFiles, AgreesOnALargeList) {
  std::vector<FileIndex> files;
  // Paths spread over twenty directories, d0 to d19, and every seventh entry from 0 on is a
  // tombstone, so live and deleted entries alternate throughout the text.
  for (int i = 0; i < 2000; i++) {
    FileIndex f;
    f.Path = "d" + std::to_string(i / 100) + "/f" + std::to_string(i);
    f.Name = "f" + std::to_string(i);
    f.Size = i;
    f.ModTime = 1700000000 + i;
    f.Deleted = i % 7 == 0;
    f.Vector = {{"dev-a", i}, {"dev-b", 1}};
    f.ModifiedBy = "dev-a";
    if (!f.Deleted && i > 0) {
      f.BlockHash = std::string(64, 'a');
      // One block covers the whole file: entry 8 has size 8 and a block at offset 0 of size 8.
      f.Blocks = {{0, 0, i, std::string(64, 'b')}};
    }
    files.push_back(std::move(f));
  }
  const std::string text = EncodeFiles(files);
  auto got = DecodeFiles(text);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Encoding the decoded entries again must give back the same text, which shows that no written
  // field was lost or changed on the way.
  EXPECT_EQ(EncodeFiles(*got), text);
  EXPECT_EQ(outcome(got), outcome(tree::Decode(text)));
  // The entry-by-entry reader is compared with got, which the line above has already tied to the
  // tree reader, so all three agree.
  EXPECT_EQ(outcome(decodeEach(text)), outcome(got));
}

}  // namespace
}  // namespace velkaris::sync
