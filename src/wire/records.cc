/*
 * Turns the wire records into JSON text and back, and wraps a payload in an envelope that carries
 * its type. Encoding goes through a small writer that appends straight to the output string, with
 * index answers and block data spliced in rather than copied through a second string. Decoding
 * takes one of two routes: small records are parsed into a tree and read field by field, while
 * messages, index answers and block answers are validated first and then walked as text, so their
 * bulk never enters a tree. The walkers rely on that validation having run. A payload that is just
 * null succeeds and leaves the caller's record as it was, and a decode that fails may already have
 * filled some fields. Block data travels as Base64, coded at the end.
 */
#include "wire/records.h"

#include <optional>

#include <functional>

#include "base/json.h"
#include "base/jsonstr.h"
#include "base/log.h"
#include "base/utf8.h"

namespace velkaris::wire {

namespace json = base::json;

// Appends the Base64 text of `bytes` without an intermediate string.
void appendBase64(std::string& dst, std::string_view bytes);
using base::Fail;
using base::Ok;
using base::Status;

// ---- writing -------------------------------------------------------------

namespace {

// Appends one JSON object to a string owned by the caller, which must outlive the writer. Begin
// and End are explicit calls, and each Key must be followed by exactly one value. Nested objects
// use their own Writer on the same string, because the comma state belongs to a single object.
class Writer {
 public:
  explicit Writer(std::string& o) : out(o) {}
  void Begin() { out += '{'; }
  void End() { out += '}'; }
  void Key(std::string_view k) {
    // The comma goes before each member but the first, so optional members can be left out without
    // leaving a stray comma behind.
    if (!first) out += ',';
    first = false;
    base::AppendJSONString(out, k);
    out += ':';
  }
  void Str(std::string_view k, std::string_view v) {
    Key(k);
    base::AppendJSONString(out, v);
  }
  void Int(std::string_view k, int64_t v) {
    Key(k);
    out += std::to_string(v);
  }
  void Strings(std::string_view k, const std::vector<std::string>& v) {
    Key(k);
    out += '[';
    for (size_t i = 0; i < v.size(); i++) {
      if (i) out += ',';
      base::AppendJSONString(out, v[i]);
    }
    out += ']';
  }
  // The value is copied unescaped, so it must already be valid JSON. An empty value leaves the key
  // and colon open for the caller to complete.
  void Raw(std::string_view k, std::string_view v) {
    Key(k);
    out += v;
  }

 private:
  std::string& out;
  bool first = true;
};

}  // namespace

std::string Encode(const Hello& r) {
  std::string out;
  Writer w(out);
  w.Begin();
  w.Strings("proofs", r.Proofs);
  // An empty name is left out altogether, so the receiver can't tell it from one that was not
  // given.
  if (!r.DeviceName.empty()) w.Str("device_name", r.DeviceName);
  w.End();
  return out;
}

std::string Encode(const IndexRequest& r) {
  std::string out;
  Writer w(out);
  w.Begin();
  w.Str("folder", r.Folder);
  w.Str("auth", r.Auth);
  if (!r.IfNoneMatch.empty()) w.Strings("if_none_match", r.IfNoneMatch);
  w.End();
  return out;
}

namespace {
// The shared list wins whenever it is set, even if it is empty; Files is used only without it. The
// text is JSON already and is never escaped again.
const std::string& filesOf(const IndexResponse& r) { return r.SharedFiles ? *r.SharedFiles : r.Files; }

// An index answer up to its list: the members before it and, when there is a
// list, its key. The caller writes the list and the closing brace.
void appendIndexResponseHead(std::string& out, const IndexResponse& r) {
  // Writer closes nothing by itself, so leaving out End keeps the object open. With status "ok"
  // and a list, the head is {"status":"ok","files": and the list and brace complete it.
  Writer w(out);
  w.Begin();
  w.Str("status", r.Status);
  if (!r.ETag.empty()) w.Str("etag", r.ETag);
  // This test must agree with what the callers append: a key without a list, or a list without its
  // key, would be broken JSON. An empty list text adds nothing in either place.
  if (!filesOf(r).empty()) w.Raw("files", "");
}

// Opens the message object and stops right after the payload's colon. Whoever calls it must append
// one JSON value and then a closing brace.
void appendEnvelopeHead(std::string& out, std::string_view type) {
  out += "{\"type\":";
  base::AppendJSONString(out, type);
  out += ",\"payload\":";
}
}  // namespace

std::string Encode(const IndexResponse& r) {
  std::string out;
  out.reserve(filesOf(r).size() + 64);
  appendIndexResponseHead(out, r);
  out += filesOf(r);
  out += '}';
  return out;
}

// Head, files and tail joined in that order give the same text as EncodeMessage over the encoded
// record, while the list stays a separate piece.
MessageParts EncodeMessageParts(std::string_view type, const IndexResponse& r) {
  MessageParts p;
  appendEnvelopeHead(p.head, type);
  appendIndexResponseHead(p.head, r);
  p.files = filesOf(r);
  p.tail = "}}";  // the payload's and the message's
  return p;
}

std::string Encode(const IndexNotify& r) {
  std::string out;
  Writer w(out);
  w.Begin();
  w.Str("folder", r.Folder);
  w.Str("auth", r.Auth);
  w.Str("etag", r.ETag);
  w.End();
  return out;
}

std::string Encode(const BlockRequest& r) {
  std::string out;
  Writer w(out);
  w.Begin();
  w.Str("folder", r.Folder);
  w.Str("auth", r.Auth);
  w.Str("file_path", r.FilePath);
  w.Int("offset", r.Offset);
  w.Int("size", r.Size);
  w.Str("hash", r.Hash);
  w.End();
  return out;
}

// Absent data is written as null and present but empty data as "", so the two stay distinct for
// the decoder, which skips null but stores an empty string.
std::string Encode(const BlockResponse& r) {
  std::string out;
  Writer w(out);
  w.Begin();
  if (r.Data) {
    w.Key("data");
    // Base64 takes four characters for every three bytes. The division rounds down, so 10 bytes
    // count as 12 characters where 16 are needed; the extra 64 covers that last group, the quotes
    // and the closing brace.
    out.reserve(out.size() + r.Data->size() / 3 * 4 + 64);
    out += '"';
    // The Base64 alphabet holds no quote, backslash or control character, so the text can go
    // between the quotes without escaping.
    appendBase64(out, *r.Data);
    out += '"';
  } else {
    w.Raw("data", "null");
  }
  if (!r.Error.empty()) w.Str("error", r.Error);
  w.End();
  return out;
}

std::string Encode(const FileTransferRequest& r) {
  std::string out;
  Writer w(out);
  w.Begin();
  w.Str("folder", r.Folder);
  w.Str("auth", r.Auth);
  w.Str("file_path", r.FilePath);
  w.Key("blocks");
  out += '[';
  for (size_t i = 0; i < r.Blocks.size(); i++) {
    if (i) out += ',';
    // A fresh Writer for each block restarts the comma state, so its first member gets no comma.
    // The commas between blocks come from the loop.
    Writer b(out);
    b.Begin();
    b.Int("offset", r.Blocks[i].Offset);
    b.Int("size", r.Blocks[i].Size);
    b.Str("hash", r.Blocks[i].Hash);
    b.End();
  }
  out += ']';
  w.End();
  return out;
}

std::string Encode(const DeltaRequest& r) {
  std::string out;
  Writer w(out);
  w.Begin();
  w.Str("folder", r.Folder);
  w.Str("auth", r.Auth);
  w.Str("file_path", r.FilePath);
  w.Int("offset", r.Offset);
  w.Int("size", r.Size);
  w.Str("hash", r.Hash);
  w.Int("base_size", r.BaseSize);
  w.Int("window", r.Window);
  w.End();
  return out;
}

std::string Encode(const DeltaResponse& r) {
  std::string out;
  Writer w(out);
  w.Begin();
  // Success is the empty object {}, since the error is the only member.
  if (!r.Error.empty()) w.Str("error", r.Error);
  w.End();
  return out;
}

std::string Encode(const FilesRequest& r) {
  std::string out;
  Writer w(out);
  w.Begin();
  w.Str("folder", r.Folder);
  w.Str("auth", r.Auth);
  w.Key("files");
  out += '[';
  for (size_t i = 0; i < r.Files.size(); i++) {
    if (i) out += ',';
    Writer b(out);
    b.Begin();
    b.Str("file_path", r.Files[i].FilePath);
    b.Int("size", r.Files[i].Size);
    b.Str("hash", r.Files[i].Hash);
    b.End();
  }
  out += ']';
  w.End();
  return out;
}

std::string EncodeMessage(std::string_view type, std::string_view payload) {
  std::string out;
  // The fixed text takes 22 characters: 8 for {"type":, 2 quotes, 11 for ,"payload": and the last
  // brace. A type that needs escaping may exceed the estimate, which only costs a reallocation.
  out.reserve(payload.size() + type.size() + 24);
  appendEnvelopeHead(out, type);
  out += payload;
  out += '}';
  return out;
}

// ---- reading -------------------------------------------------------------

namespace {

// Walks text already known to be valid JSON, so it only has to find where values
// end; it never recurses, so nesting depth costs no stack.
size_t skipSpace(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) i++;
  return i;
}

size_t skipString(std::string_view t, size_t i) {  // t[i] == '"'
  for (i++; i < t.size(); i++) {
    if (t[i] == '\\') {
      i++;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// Returns the index just past one value. A scalar ends after a single turn; a container runs until
// depth is back at zero. For [1,{"a":2}] the depth goes 1, 2, 1, 0 and the result is 11. One
// counter serves both kinds of bracket because validated text is balanced, and brackets inside
// strings are not counted since skipString passes over them.
size_t skipValue(std::string_view t, size_t i) {
  int depth = 0;
  do {
    i = skipSpace(t, i);
    if (i >= t.size()) return i;
    char c = t[i];
    if (c == '"') {
      i = skipString(t, i);
    } else if (c == '{' || c == '[') {
      depth++;
      i++;
    } else if (c == '}' || c == ']') {
      depth--;
      i++;
    } else if (c == ',' || c == ':') {
      i++;
    } else {
      while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' &&
             t[i] != '\t' && t[i] != '\n' && t[i] != '\r')
        i++;
    }
  } while (depth > 0);
  return i;
}

// Checks JSON syntax and UTF-8 without building anything, iteratively (nesting
// costs no stack). Large answers spend most of their decoding time here, so
// strings, their bulk, are scanned byte by byte with no other work.
bool scanString(std::string_view t, size_t& i) {  // t[i] == '"'
  static const auto isHex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  const size_t n = t.size();
  for (i++; i < n;) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (c == '"') {
      i++;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      if (i + 1 >= n) return false;
      char e = t[i + 1];
      if (e == 'u') {
        // The escape fills positions i to i + 5, so i + 5 must still be inside the text. Only the
        // four hex digits are checked here, not which character they name.
        if (i + 5 >= n || !isHex(t[i + 2]) || !isHex(t[i + 3]) || !isHex(t[i + 4]) || !isHex(t[i + 5]))
          return false;
        i += 6;
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        i += 2;
      } else {
        return false;
      }
      continue;
    }
    if (c >= 0x80) {
      // Whole sequences are stepped over at once, so the next turn starts at a character boundary.
      // A length of zero marks invalid UTF-8.
      size_t len = base::UTF8Len(t, i);
      if (len == 0) return false;
      i += len;
      continue;
    }
    i++;
  }
  return false;
}

// Moves i past the longest number it can read and doesn't look at what follows. That is left to
// validateJson.
bool scanNumber(std::string_view t, size_t& i) {
  auto digit = [&](size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
  if (i < t.size() && t[i] == '-') i++;
  if (!digit(i)) return false;
  // A leading zero stands alone. For 01 the scan stops after the 0, and validateJson then refuses
  // the 1, as it is neither a comma nor a closing bracket.
  if (t[i] == '0') {
    i++;
  } else {
    while (digit(i)) i++;
  }
  if (i < t.size() && t[i] == '.') {
    i++;
    if (!digit(i)) return false;
    while (digit(i)) i++;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    i++;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) i++;
    if (!digit(i)) return false;
    while (digit(i)) i++;
  }
  return true;
}

// Each turn of the outer loop reads the start of one value; the inner loop then closes finished
// containers or moves on to the next element. For [1,2] the bracket is pushed, 1 is read, the
// comma leads back for 2, and the closing bracket empties the stack at the end of the text.
// Anything but white space after the outermost value is an error.
Status validateJson(std::string_view t) {
  const Status bad = Fail("invalid JSON");
  // Its last entry is the innermost container, which decides what closes it and whether a key must
  // follow a comma.
  std::vector<char> open;  // '{' or '['
  size_t i = skipSpace(t, 0);
  if (i >= t.size()) return Fail("unexpected end of JSON input");
  for (;;) {
    // a value at i
    if (i >= t.size()) return bad;
    char c = t[i];
    if (c == '{' || c == '[') {
      open.push_back(c);
      i = skipSpace(t, i + 1);
      // Only here may a container close without an element. After a comma a value or key is
      // required, so [1,] and {"a":1,} both fail.
      if (i < t.size() && t[i] == (c == '{' ? '}' : ']')) {
        open.pop_back();
        i++;
      } else if (c == '{') {
        if (i >= t.size() || t[i] != '"' || !scanString(t, i)) return bad;
        i = skipSpace(t, i);
        if (i >= t.size() || t[i] != ':') return bad;
        i = skipSpace(t, i + 1);
        // The key and colon are consumed, so i is at the member's value, which the next turn
        // reads. Text that ends here fails at the top of the loop.
        continue;
      } else {
        continue;
      }
    } else if (c == '"') {
      if (!scanString(t, i)) return bad;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      if (!scanNumber(t, i)) return bad;
    } else if (t.substr(i, 4) == "true" || t.substr(i, 4) == "null") {
      i += 4;
    } else if (t.substr(i, 5) == "false") {
      i += 5;
    } else {
      return bad;
    }
    // after a value: close containers, or move to the next element
    for (;;) {
      i = skipSpace(t, i);
      if (open.empty()) return i == t.size() ? Ok() : bad;
      if (i >= t.size()) return bad;
      if (t[i] == ',') {
        i = skipSpace(t, i + 1);
        if (open.back() == '{') {
          if (i >= t.size() || t[i] != '"' || !scanString(t, i)) return bad;
          i = skipSpace(t, i);
          if (i >= t.size() || t[i] != ':') return bad;
          i = skipSpace(t, i + 1);
        }
        break;
      }
      if (t[i] != (open.back() == '{' ? '}' : ']')) return bad;
      // The closed container is itself a finished value of the one around it, so the inner loop
      // goes on and can close several in a row.
      open.pop_back();
      i++;
    }
  }
}

// Expects the literal with its quotes. Without a backslash the characters between them are the
// value, so "abc" copies 3 of 5; otherwise the JSON parser resolves the escapes. It is told not to
// throw, and a literal it refuses gives an empty string.
std::string decodeStringLiteral(std::string_view lit) {
  if (lit.find('\\') == std::string_view::npos) return std::string(lit.substr(1, lit.size() - 2));
  auto j = json::Json::parse(lit.begin(), lit.end(), nullptr, false);
  return j.is_string() ? j.get<std::string>() : std::string();
}

// The first character settles the kind in valid JSON. Numbers start with a digit or a minus sign
// and fall to the default.
const char* typeName(char c) {
  switch (c) {
    case '"': return "string";
    case '[': return "array";
    case '{': return "object";
    case 't': case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

// Calls fn(key, value text) for each member of the object starting at `obj`
// (valid JSON). Fails when the value there is not an object.
Status forEachMember(std::string_view obj, const char* what,
                     const std::function<Status(const std::string&, std::string_view)>& fn) {
  size_t i = skipSpace(obj, 0);
  if (i >= obj.size() || obj[i] != '{')
    return Fail(base::Sprintf("cannot unmarshal %s into %s", i < obj.size() ? typeName(obj[i]) : "nothing",
                              what));
  i = skipSpace(obj, i + 1);
  while (i < obj.size() && obj[i] != '}') {
    size_t keyEnd = skipString(obj, i);
    std::string key = decodeStringLiteral(obj.substr(i, keyEnd - i));
    i = skipSpace(obj, keyEnd) + 1;  // ':'
    size_t vStart = skipSpace(obj, i);
    size_t vEnd = skipValue(obj, vStart);
    // The value is a view into the text, quotes included, and lives only as long as that text.
    // Repeated keys each reach fn in text order, so a plain assignment there keeps the last one.
    // The first failure ends the walk.
    if (auto s = fn(key, obj.substr(vStart, vEnd - vStart)); !s) return s;
    i = skipSpace(obj, vEnd);
    if (i < obj.size() && obj[i] == ',') i = skipSpace(obj, i + 1);
  }
  return Ok();
}

Status checkPayload(std::string_view payload, bool& isNull) {
  size_t i = skipSpace(payload, 0);
  if (i >= payload.size()) return Fail("unexpected end of JSON input");
  // Compares only the first four characters, so nullx sets the flag too. The payload must pass
  // validation before the flag is acted on.
  isNull = payload.substr(i, 4) == "null";
  return Ok();
}

// Parses a small payload into a DOM for the field readers.
base::Result<json::Json> parseObject(std::string_view payload, const char* what) {
  auto j = json::Parse(payload);
  if (!j) return Fail(j.error());
  if (!j->is_object() && !j->is_null())
    return Fail(base::Sprintf("cannot unmarshal %s into %s", j->type_name(), what));
  return j;
}

template <class Fn>
Status decodeWith(std::string_view payload, const char* what, Fn fill) {
  bool isNull = false;
  if (auto s = checkPayload(payload, isNull); !s) return s;
  auto j = parseObject(payload, what);
  if (!j) return Fail(j.error());
  if (j->is_null()) return Ok();
  return fill(*j);
}

// The braced list is evaluated in full, left to right, before this runs. Every read therefore
// takes place even if an earlier one failed, and the first failure in list order is the one
// returned.
Status readAll(std::initializer_list<Status> steps) {
  for (const auto& s : steps)
    if (!s) return s;
  return Ok();
}

using MemberFn = std::function<Status(const std::string&, std::string_view)>;

// Reads a payload member by member straight from its text, for records whose
// bulk (file lists, block data) would be costly to copy into a tree.
Status decodeStreamed(std::string_view payload, const char* what, const MemberFn& fn) {
  bool isNull = false;
  if (auto s = checkPayload(payload, isNull); !s) return s;
  // Validation comes before both the null shortcut and the walk: the first relies on a prefix
  // test, and the second finds value ends without checking syntax.
  if (auto v = validateJson(payload); !v) return v;
  if (isNull) return Ok();
  return forEachMember(payload, what, fn);
}

// A string member's value text into `out`; null leaves it as it is. `field`
// names the member in the error.
Status readString(std::string_view v, const char* field, std::string& out) {
  if (v == "null") return Ok();
  if (v.empty() || v[0] != '"')
    return Fail(base::Sprintf("cannot unmarshal %s into field %s of type string",
                              v.empty() ? "nothing" : typeName(v[0]), field));
  out = decodeStringLiteral(v);
  return Ok();
}

}  // namespace

// Payload is a view into `text`, so the text must outlive the result. Members with other names are
// ignored, and the payload's syntax is already checked here along with the rest of the message.
base::Result<MessageView> DecodeMessage(std::string_view text) {
  MessageView m;
  auto s = decodeStreamed(text, "message", [&](const std::string& key, std::string_view v) {
    if (json::EqualFold(key, "type")) return readString(v, "type", m.Type);
    if (json::EqualFold(key, "payload")) m.Payload = v;
    return Ok();
  });
  if (!s) return Fail(s.error());
  return m;
}

Status Decode(std::string_view payload, Hello& out) {
  return decodeWith(payload, "hello", [&](const json::Json& j) {
    return readAll({json::Read(j, "proofs", out.Proofs), json::Read(j, "device_name", out.DeviceName)});
  });
}

Status Decode(std::string_view payload, IndexRequest& out) {
  return decodeWith(payload, "index request", [&](const json::Json& j) {
    return readAll({json::Read(j, "folder", out.Folder), json::Read(j, "auth", out.Auth),
                    json::Read(j, "if_none_match", out.IfNoneMatch)});
  });
}

// The file list can be large: it is located in the text and kept as it is, not
// parsed into a tree.
namespace {
// `files` is left pointing at the list inside the payload.
Status decodeIndexResponse(std::string_view payload, IndexResponse& out, std::optional<std::string_view>& files) {
  return decodeStreamed(payload, "index response", [&](const std::string& key, std::string_view v) {
    // The key is passed as the sender spelled it, so an error names the member in that form.
    if (json::EqualFold(key, "status")) return readString(v, key.c_str(), out.Status);
    if (json::EqualFold(key, "etag")) return readString(v, key.c_str(), out.ETag);
    // A null counts as no list, and also drops a list found under an earlier key of the same name.
    if (json::EqualFold(key, "files")) files = v != "null" ? std::optional(v) : std::nullopt;
    return Ok();
  });
}
}  // namespace

Status Decode(std::string_view payload, IndexResponse& out) {
  std::optional<std::string_view> files;
  if (auto s = decodeIndexResponse(payload, out, files); !s) return s;
  // Without a list, out.Files keeps its earlier content.
  if (files) out.Files = std::string(*files);
  return Ok();
}

// Takes over the message text and reuses its buffer for the file list, so a large list is moved
// within the buffer and not copied into a second one. The type is not looked at, and a message
// without a payload fails as empty input.
Status DecodeEnvelope(std::string&& text, IndexResponse& out) {
  auto m = DecodeMessage(text);
  if (!m) return Fail(m.error());
  std::optional<std::string_view> files;
  if (auto s = decodeIndexResponse(m->Payload, out, files); !s) return s;
  if (files) {
    // Position and length must be taken before the text changes, since erase makes the view
    // useless. In {"type":"x","payload":{"files":[1]}} the list is at 31 with length 3: erasing 31
    // characters leaves [1]}} and the resize cuts it to [1].
    const size_t at = static_cast<size_t>(files->data() - text.data()), n = files->size();
    text.erase(0, at);
    text.resize(n);
    out.Files = std::move(text);
  }
  return Ok();
}

Status Decode(std::string_view payload, IndexNotify& out) {
  return decodeWith(payload, "index notify", [&](const json::Json& j) {
    return readAll({json::Read(j, "folder", out.Folder), json::Read(j, "auth", out.Auth),
                    json::Read(j, "etag", out.ETag)});
  });
}

Status Decode(std::string_view payload, BlockRequest& out) {
  return decodeWith(payload, "block request", [&](const json::Json& j) {
    return readAll({json::Read(j, "folder", out.Folder), json::Read(j, "auth", out.Auth),
                    json::Read(j, "file_path", out.FilePath), json::Read(j, "offset", out.Offset),
                    json::Read(j, "size", out.Size), json::Read(j, "hash", out.Hash)});
  });
}

// Blocks of up to 16 MiB travel here as Base64: the data is decoded straight from
// the text, without a tree.
Status Decode(std::string_view payload, BlockResponse& out) {
  return decodeStreamed(payload, "block response", [&](const std::string& key,
                                                       std::string_view v) -> Status {
    // Null leaves the field untouched, whichever member it is. From here on v is a value with at
    // least one character, so v[0] may be read.
    if (v == "null") return Ok();
    if (json::EqualFold(key, "data")) {
      if (v[0] != '"')
        return Fail(base::Sprintf("cannot unmarshal %s into field data of type []uint8", typeName(v[0])));
      // JSON allows the slash, which is in the Base64 alphabet, to be written as \/. Only text
      // with a backslash needs the extra unescaped copy; the rest is decoded straight from the
      // payload.
      auto bytes = v.find('\\') == std::string_view::npos ? Base64Decode(v.substr(1, v.size() - 2))
                                                           : Base64Decode(decodeStringLiteral(v));
      if (!bytes) return Fail(bytes.error());
      out.Data = std::move(*bytes);
    } else if (json::EqualFold(key, "error")) {
      return readString(v, "error", out.Error);
    }
    return Ok();
  });
}

Status Decode(std::string_view payload, FileTransferRequest& out) {
  return decodeWith(payload, "file transfer request", [&](const json::Json& j) -> Status {
    if (auto s = readAll({json::Read(j, "folder", out.Folder), json::Read(j, "auth", out.Auth),
                          json::Read(j, "file_path", out.FilePath)});
        !s)
      return s;
    const json::Json* blocks = json::Field(j, "blocks");
    if (!blocks || blocks->is_null()) return Ok();
    if (!blocks->is_array())
      return Fail(base::Sprintf("cannot unmarshal %s into field blocks of type []FileTransferBlock",
                                blocks->type_name()));
    // Built aside and moved in only once every element has been read, so a bad block leaves
    // out.Blocks as it was. The fields read above are already set by then.
    std::vector<FileTransferBlock> list;
    list.reserve(blocks->size());
    for (const auto& e : *blocks) {
      FileTransferBlock b;
      // A null element becomes a default block instead of being dropped, so the list keeps its
      // length and the positions of the others.
      if (!e.is_null()) {
        if (!e.is_object())
          return Fail(base::Sprintf("cannot unmarshal %s into FileTransferBlock", e.type_name()));
        if (auto s = readAll({json::Read(e, "offset", b.Offset), json::Read(e, "size", b.Size),
                              json::Read(e, "hash", b.Hash)});
            !s)
          return s;
      }
      list.push_back(std::move(b));
    }
    out.Blocks = std::move(list);
    return Ok();
  });
}

Status Decode(std::string_view payload, DeltaRequest& out) {
  return decodeWith(payload, "delta request", [&](const json::Json& j) {
    return readAll({json::Read(j, "folder", out.Folder), json::Read(j, "auth", out.Auth),
                    json::Read(j, "file_path", out.FilePath), json::Read(j, "offset", out.Offset),
                    json::Read(j, "size", out.Size), json::Read(j, "hash", out.Hash),
                    json::Read(j, "base_size", out.BaseSize), json::Read(j, "window", out.Window)});
  });
}

Status Decode(std::string_view payload, DeltaResponse& out) {
  return decodeWith(payload, "delta response", [&](const json::Json& j) { return readAll({json::Read(j, "error", out.Error)}); });
}

Status Decode(std::string_view payload, FilesRequest& out) {
  return decodeWith(payload, "files request", [&](const json::Json& j) -> Status {
    if (auto s = readAll({json::Read(j, "folder", out.Folder), json::Read(j, "auth", out.Auth)}); !s) return s;
    const json::Json* files = json::Field(j, "files");
    if (!files || files->is_null()) return Ok();
    if (!files->is_array())
      return Fail(base::Sprintf("cannot unmarshal %s into field files of type []FilesEntry", files->type_name()));
    // Handled like the blocks of a file transfer: null entries become default ones, and out.Files
    // changes only if the whole list is read.
    std::vector<FilesEntry> list;
    list.reserve(files->size());
    for (const auto& e : *files) {
      FilesEntry f;
      if (!e.is_null()) {
        if (!e.is_object()) return Fail(base::Sprintf("cannot unmarshal %s into FilesEntry", e.type_name()));
        if (auto s = readAll({json::Read(e, "file_path", f.FilePath), json::Read(e, "size", f.Size),
                              json::Read(e, "hash", f.Hash)});
            !s)
          return s;
      }
      list.push_back(std::move(f));
    }
    out.Files = std::move(list);
    return Ok();
  });
}

// ---- Base64 --------------------------------------------------------------

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for the alphabet, 64 for '=', 65 for line breaks, 255 for the rest.
struct DecodeTable {
  uint8_t v[256];
  constexpr DecodeTable() : v() {
    for (auto& x : v) x = 255;
    // Stops at 64 so that the string's terminating zero is not entered as a symbol.
    for (int i = 0; i < 64; i++) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
    v[static_cast<unsigned char>('=')] = 64;
    v[static_cast<unsigned char>('\r')] = 65;
    v[static_cast<unsigned char>('\n')] = 65;
  }
};
constexpr DecodeTable kDecode;

// The position is a zero-based index into the text. Input that ends too early is reported at its
// length.
base::Error illegalAt(size_t pos) { return base::Error::New(base::Sprintf("illegal base64 data at input byte %zu", pos)); }
}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  appendBase64(out, bytes);
  return out;
}

void appendBase64(std::string& dst, std::string_view bytes) {
  const size_t start = dst.size();
  // Rounds up to whole groups of three: 0 bytes give 0 characters, 1 gives 4, and 4 give 8. The
  // loops below must fill exactly this many. Growing dst can move its buffer, so `bytes` must not
  // point into it.
  const size_t total = start + (bytes.size() + 2) / 3 * 4;
  // The size asked for, not the one offered: libstdc++ 12 offers the grown
  // capacity, which would leave stray bytes after the text.
  dst.resize_and_overwrite(total, [total](char*, size_t) { return total; });
  // Read as unsigned, so that bytes from 0x80 up are not sign-extended when they are shifted
  // together.
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = dst.data() + start;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, split into four indexes of six. "Man" is 0x4D616E, which gives 19,
    // 22, 5, 46 and so TWFu.
    uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits, and '=' marks the symbols they leave empty: "Ma"
    // becomes TWE= and "M" becomes TQ==.
    uint32_t v = uint32_t{in[i]} << 16 | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
}

// Line breaks are skipped, as other decoders of this alphabet do; anything else
// outside the alphabet, or padding anywhere but at the end, is refused.
base::Result<std::string> Base64Decode(std::string_view text) {
  // An upper bound, since the writes through `o` are not checked: every four symbols yield at most
  // three bytes. The string is cut to its real length at the end.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  char* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  // whole quantums without breaks or padding: the common case
  while (i + 4 <= n) {
    uint8_t a = kDecode.v[in[i]], b = kDecode.v[in[i + 1]], c = kDecode.v[in[i + 2]], d = kDecode.v[in[i + 3]];
    // Symbol values fit in six bits, while the marks 64, 65 and 255 all have the next bit set, so
    // one test covers four lookups. Nothing of the group has been consumed at this point, and the
    // slower loop starts on it with an empty accumulator.
    if ((a | b | c | d) >= 64) break;
    uint32_t v = uint32_t{a} << 18 | uint32_t{b} << 12 | uint32_t{c} << 6 | d;
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>((v >> 8) & 0xFF);
    *o++ = static_cast<char>(v & 0xFF);
    i += 4;
  }
  // the rest, one symbol at a time
  uint32_t acc = 0;
  // `have` counts the places filled in the current group, padding included; `padding` counts the
  // '=' among them. Line breaks change neither, so a group may span lines.
  int have = 0, padding = 0;
  for (; i < n; i++) {
    uint8_t v = kDecode.v[in[i]];
    if (v == 65) continue;
    if (v == 255) return Fail(illegalAt(i));
    if (v == 64) {
      // One symbol carries only six bits, less than a byte, so padding may start only after two.
      if (have < 2) return Fail(illegalAt(i));
      padding++;
      // The padded group is complete and must be the last one. i is moved past it by hand because
      // break skips the loop's own increment.
      if (++have == 4) {
        i++;
        break;
      }
      continue;
    }
    if (padding) return Fail(illegalAt(i));
    acc = acc << 6 | v;
    if (++have == 4) {
      *o++ = static_cast<char>(acc >> 16);
      *o++ = static_cast<char>((acc >> 8) & 0xFF);
      *o++ = static_cast<char>(acc & 0xFF);
      acc = 0;
      have = 0;
    }
  }
  // Reached with text left only after a padded group, where nothing but line breaks may follow.
  for (; i < n; i++)
    if (in[i] != '\r' && in[i] != '\n') return Fail(illegalAt(i));
  if (padding) {
    // Padding that was begun but not completed, as in TQ=, is refused.
    if (have != 4) return Fail(illegalAt(n));
    if (padding == 1) {
      acc <<= 6;
      *o++ = static_cast<char>(acc >> 16);
      *o++ = static_cast<char>((acc >> 8) & 0xFF);
    } else {
      // Two symbols hold 12 bits; shifting by 12 puts them where a full group has them. For TQ==
      // the accumulator is 19 * 64 + 16 = 1232, which becomes 0x4D0000, and its top byte is "M".
      // With one '=' there are 18 bits, so a shift by 6 does the same for two bytes.
      acc <<= 12;
      *o++ = static_cast<char>(acc >> 16);
    }
  } else if (have != 0) {
    // Symbols left over without padding mean the text was cut short, so TWE is refused where TWE=
    // is accepted.
    return Fail(illegalAt(n));
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

}  // namespace velkaris::wire
