/*
 * Turns the records peers exchange into JSON text and back. Each Encode drives a Writer that
 * appends straight to the output string, and EncodeMessage wraps such a payload with its type. In
 * the other direction DecodeMessage splits the envelope, and the Decode for the record fills its
 * fields. Small records go through a parsed tree; the envelope and the index response are walked
 * as text by the skip functions, which rely on the whole text having been validated first. Block
 * data travels as Base64 inside a JSON string.
 */
#include "p2p/records.h"

#include <functional>

#include "base/json.h"
#include "base/log.h"

namespace velkaris::p2p {

namespace json = base::json;
using base::Fail;
using base::Ok;
using base::Status;

// ---- writing -------------------------------------------------------------

namespace {

// Length of the valid UTF-8 sequence at s[i], 0 if the bytes there are not one.
// Surrogates and overlong forms are invalid, as every peer's decoder treats them.
size_t utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // Starts at C2 because C0 and C1 could only begin overlong forms: C1 BF would spell 7F, which
  // fits in one byte.
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Appends one JSON object to a string it does not own. Members appear in call order, and `first`
// decides whether a comma is due, so one Writer serves one object. Begin and End are left to the
// caller, as is any value written directly after Key.
class Writer {
 public:
  explicit Writer(std::string& o) : out(o) {}
  void Begin() { out += '{'; }
  void End() { out += '}'; }
  void Key(std::string_view k) {
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, k);
    out += ':';
  }
  void Str(std::string_view k, std::string_view v) {
    Key(k);
    AppendJsonString(out, v);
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
      AppendJsonString(out, v[i]);
    }
    out += ']';
  }
  // The value goes in unescaped and unchecked, so it must already be complete JSON.
  void Raw(std::string_view k, std::string_view v) {
    Key(k);
    out += v;
  }

 private:
  std::string& out;
  bool first = true;
};

}  // namespace

// Appends `s` as a quoted JSON string. Valid UTF-8 passes through unescaped apart from U+2028 and
// U+2029, and bytes that are not valid UTF-8 are replaced, so the output is well-formed whatever
// the input holds.
void AppendJsonString(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = utf8Len(s, i);
      if (n == 0) {
        // Only one byte is given up, so decoding picks up again at the next one: E2 82 41 becomes
        // two replacement characters followed by "A".
        out += "\\ufffd";
        i++;
        continue;
      }
      // U+2028 and U+2029 break JavaScript string literals
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        // The 0xFE mask above matches both A8 and A9, so the last byte still has to tell the two
        // separators apart.
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': case '>': case '&':
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    i++;
  }
  out += '"';
}

// The proofs are written even when there are none, as an empty array; an empty device name is left
// out altogether.
std::string Encode(const Hello& r) {
  std::string out;
  Writer w(out);
  w.Begin();
  w.Strings("proofs", r.Proofs);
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

std::string Encode(const IndexResponse& r) {
  std::string out;
  // Room for the file list plus the short members, so that appending a large list does not regrow
  // the string. A longer status or ETag still fits, at the cost of a reallocation.
  out.reserve(r.Files.size() + 64);
  Writer w(out);
  w.Begin();
  w.Str("status", r.Status);
  if (!r.ETag.empty()) w.Str("etag", r.ETag);
  // The list is stored as JSON text already, hence Raw. As a string member it would be quoted and
  // escaped, and the reader would no longer find an array.
  if (!r.Files.empty()) w.Raw("files", r.Files);
  w.End();
  return out;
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

std::string Encode(const BlockResponse& r) {
  std::string out;
  Writer w(out);
  w.Begin();
  // Absent data and empty data stay distinct: the first is written as null, the second as an empty
  // string, and the decoder keeps them apart too.
  if (r.Data) {
    w.Key("data");
    out += '"';
    // Needs no escaping, since no character of the Base64 alphabet, nor '=', is special to
    // AppendJsonString.
    out += Base64Encode(*r.Data);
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
    // Each block needs its own Writer for a fresh `first`. It shares the output string with `w`,
    // so `w` must not write until the array is closed.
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

// The payload is pasted in as it stands and must be one complete JSON value; an empty one would
// leave "payload" without a value and the message unreadable.
std::string EncodeMessage(std::string_view type, std::string_view payload) {
  std::string out;
  // The fixed text comes to 22 characters with the quotes round the type, so 24 covers it unless
  // the type needs escapes.
  out.reserve(payload.size() + type.size() + 24);
  out += "{\"type\":";
  AppendJsonString(out, type);
  out += ",\"payload\":";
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

// Returns the index just past the closing quote, or the end of the text if there is none.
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

// Returns the index just past the value at `i`. A scalar or string ends after one pass because the
// depth is still 0; a container ends when its own bracket brings the depth back to 0. For
// {"a":[1]} the depth goes 1, 2, 1, 0 and the result is 9. Both bracket kinds share one counter,
// which is enough only because the text is known to be valid.
size_t skipValue(std::string_view t, size_t i) {
  int depth = 0;
  do {
    i = skipSpace(t, i);
    if (i >= t.size()) return i;
    char c = t[i];
    if (c == '"') {
      // Strings are skipped whole, so brackets and commas inside them do not disturb the depth.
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

// Folds ASCII letters only; other bytes must match exactly. It lets the text walkers accept "Type"
// or "ETAG" for their fields.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Takes the literal with both its quotes. Without a backslash the content is the text between
// them, which avoids the parser; otherwise the parser resolves the escapes, and a literal it
// rejects yields an empty string.
std::string decodeStringLiteral(std::string_view lit) {
  if (lit.find('\\') == std::string_view::npos) return std::string(lit.substr(1, lit.size() - 2));
  auto j = json::Json::parse(lit.begin(), lit.end(), nullptr, false);
  return j.is_string() ? j.get<std::string>() : std::string();
}

// The first character settles the kind of a valid JSON value; what is left for the default is a
// digit or a minus sign.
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
    // Steps over the colon without looking at it, which relies on the validation done by the
    // callers.
    i = skipSpace(obj, keyEnd) + 1;  // ':'
    size_t vStart = skipSpace(obj, i);
    size_t vEnd = skipValue(obj, vStart);
    // The value is a view into `obj` with no space round it, so callers can compare it with "null"
    // directly. A key that occurs twice is reported twice, and an error from `fn` ends the walk at
    // once.
    if (auto s = fn(key, obj.substr(vStart, vEnd - vStart)); !s) return s;
    i = skipSpace(obj, vEnd);
    if (i < obj.size() && obj[i] == ',') i = skipSpace(obj, i + 1);
  }
  return Ok();
}

Status checkPayload(std::string_view payload, bool& isNull) {
  size_t i = skipSpace(payload, 0);
  if (i >= payload.size()) return Fail("unexpected end of JSON input");
  // A mere prefix test: "nullx" sets it too. It means null only once the text has been found to be
  // valid JSON.
  isNull = payload.substr(i, 4) == "null";
  return Ok();
}

// Parses a small payload into a DOM for the field readers.
base::Result<json::Json> parseObject(std::string_view payload, const char* what) {
  auto j = json::Parse(payload);
  if (!j) return Fail(j.error());
  // Null is let through here so that decodeWith can treat it as a record with nothing set.
  if (!j->is_object() && !j->is_null())
    return Fail(base::Sprintf("cannot unmarshal %s into %s", j->type_name(), what));
  return j;
}

// Shared path of the records read through a tree. `fill` sees nothing but an object; a null
// payload succeeds without calling it, leaving the output record as the caller passed it.
template <class Fn>
Status decodeWith(std::string_view payload, const char* what, Fn fill) {
  bool isNull = false;
  if (auto s = checkPayload(payload, isNull); !s) return s;
  auto j = parseObject(payload, what);
  if (!j) return Fail(j.error());
  if (j->is_null()) return Ok();
  return fill(*j);
}

// The list is built before the call, so every read in it has already run when the first error is
// picked. A failed Decode can therefore leave some fields filled, including ones after the bad
// field.
Status readAll(std::initializer_list<Status> steps) {
  for (const auto& s : steps)
    if (!s) return s;
  return Ok();
}

}  // namespace

// Splits a message into its type and the raw JSON text of its payload, which is left for the
// matching Decode. Members with other names are ignored, and a bare null gives an empty message.
base::Result<MessageView> DecodeMessage(std::string_view text) {
  if (skipSpace(text, 0) >= text.size()) return Fail("unexpected end of JSON input");
  // Has to come before the walk: forEachMember and the skip functions do not check syntax
  // themselves.
  if (!json::Json::accept(text.begin(), text.end())) return Fail("invalid JSON");
  MessageView m;
  size_t i = skipSpace(text, 0);
  if (text.substr(i, 4) == "null") return m;
  auto s = forEachMember(text, "message", [&](const std::string& key, std::string_view v) -> Status {
    if (equalFold(key, "type")) {
      // A null type counts as one that was not sent.
      if (v == "null") return Ok();
      if (v.empty() || v[0] != '"')
        return Fail(base::Sprintf("cannot unmarshal %s into field type of type string", typeName(v[0])));
      m.Type = decodeStringLiteral(v);
    } else if (equalFold(key, "payload")) {
      m.Payload = v;
    }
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
Status Decode(std::string_view payload, IndexResponse& out) {
  bool isNull = false;
  if (auto s = checkPayload(payload, isNull); !s) return s;
  // Must run before the null test is acted on and before the walk, since the first looks at four
  // characters only and the second assumes valid text. It also guarantees that `v` is not empty
  // where v[0] is read below.
  if (!json::Json::accept(payload.begin(), payload.end())) return Fail("invalid JSON");
  if (isNull) return Ok();
  return forEachMember(payload, "index response", [&](const std::string& key, std::string_view v) -> Status {
    std::string* target = nullptr;
    if (equalFold(key, "status")) target = &out.Status;
    else if (equalFold(key, "etag")) target = &out.ETag;
    if (target) {
      if (v == "null") return Ok();
      if (v[0] != '"')
        return Fail(base::Sprintf("cannot unmarshal %s into field %s of type string", typeName(v[0]),
                                  key.c_str()));
      *target = decodeStringLiteral(v);
    } else if (equalFold(key, "files")) {
      // Copied verbatim, so it is the same kind of text that Encode pastes back through Raw. Null
      // leaves Files as it was.
      if (v != "null") out.Files = std::string(v);
    }
    return Ok();
  });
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

Status Decode(std::string_view payload, BlockResponse& out) {
  return decodeWith(payload, "block response", [&](const json::Json& j) -> Status {
    // A missing or null member leaves Data as it was, while an empty string sets it to empty
    // bytes.
    if (const json::Json* d = json::Field(j, "data"); d && !d->is_null()) {
      if (!d->is_string())
        return Fail(base::Sprintf("cannot unmarshal %s into field data of type []uint8", d->type_name()));
      auto bytes = Base64Decode(d->get_ref<const std::string&>());
      if (!bytes) return Fail(bytes.error());
      out.Data = std::move(*bytes);
    }
    return json::Read(j, "error", out.Error);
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
    // Collected aside and moved over at the end, so a bad block leaves the record's Blocks
    // untouched, although the fields read above are already set.
    std::vector<FileTransferBlock> list;
    list.reserve(blocks->size());
    for (const auto& e : *blocks) {
      FileTransferBlock b;
      // A null element still adds a default block, which keeps later blocks at their positions in
      // the list.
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

// ---- Base64 --------------------------------------------------------------

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the six-bit value of a symbol, or -1 for any other byte. That includes '=', which the
// decoder has to handle before it calls this.
int b64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Every started group of three bytes takes four characters: for 4 bytes, (4 + 2) / 3 * 4 is 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // The step through unsigned char matters: a negative char would be sign-extended, spoil the
  // neighbouring bytes and index past the alphabet.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  // One byte fills two symbols, the second padded with zero bits: "M" is 4D, which splits into 19
  // and 16 and comes out as "TQ==".
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Line breaks are skipped, as other decoders of this alphabet do; anything else
// outside the alphabet, or padding anywhere but at the end, is refused.
base::Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;      // symbols in the current quantum
  int padding = 0;   // '=' seen
  size_t pos = 0;
  for (unsigned char c : text) {
    pos++;
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // One symbol carries six bits, less than a byte, so padding needs at least two before it.
      // `pos` has already moved on, hence the minus one in the reported offset.
      if (have < 2) return Fail(base::Sprintf("illegal base64 data at input byte %zu", pos - 1));
      padding++;
      have++;
      // The padded group is complete and must be the last. The loop after this one lets only line
      // breaks follow, so "TQ==" with a newline passes and "TQ==TQ==" does not.
      if (have == 4) break;
      continue;
    }
    if (padding) return Fail(base::Sprintf("illegal base64 data at input byte %zu", pos - 1));
    int v = b64Value(c);
    if (v < 0) return Fail(base::Sprintf("illegal base64 data at input byte %zu", pos - 1));
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++have == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      have = 0;
    }
  }
  for (; pos < text.size(); pos++)
    if (text[pos] != '\r' && text[pos] != '\n')
      return Fail(base::Sprintf("illegal base64 data at input byte %zu", pos));
  if (padding) {
    // `have` counts the padding as well, so "TQ=" arrives here with 3 and is refused.
    if (have != 4) return Fail(base::Sprintf("illegal base64 data at input byte %zu", text.size()));
    if (padding == 1) {
      // Three symbols hold 18 bits; the shift lines them up as a full 24-bit group, of which the
      // upper two bytes are data.
      acc <<= 6;
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>((acc >> 8) & 0xFF);
    } else {
      // Two symbols hold 12 bits: "TQ" gives 4D0, shifted to 4D0000, and the top byte is "M". The
      // low four bits are dropped unchecked, so "TR==" decodes to the same byte.
      acc <<= 12;
      out += static_cast<char>(acc >> 16);
    }
  } else if (have != 0) {
    // Padding is required: "TQ" on its own ends with two symbols pending and is an error.
    return Fail(base::Sprintf("illegal base64 data at input byte %zu", text.size()));
  }
  return out;
}

}  // namespace velkaris::p2p
