/*
 * Reads typed fields out of parsed JSON and writes JSON back as compact or indented text. Each
 * Read looks its key up through Field and leaves the output as it was when the key is missing or
 * null, so callers can preset defaults. A value of the wrong type is an error that names the field
 * and also leaves the output alone.
 */
#include "base/json.h"

#include "base/jsonstr.h"
#include "base/log.h"

namespace velkaris::base::json {

// Keys of this system are ASCII.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Error TypeError(std::string_view key, const char* want, const char* got) {
  // The key is a view without a guaranteed terminating zero, hence the explicit length.
  return Error::New(Sprintf("cannot unmarshal %s into field %.*s of type %s", got, static_cast<int>(key.size()),
                            key.data(), want));
}

namespace {
Error typeError(std::string_view key, const char* want, const Json& got) {
  return TypeError(key, want, got.type_name());
}
}  // namespace

Result<Json> Parse(std::string_view text) {
  // The last argument turns exceptions off; a syntax error then yields a discarded value, tested
  // next.
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Fail("invalid JSON");
  return j;
}

const Json* Field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // An exact match wins over one that differs in case: with both "ID" and "id" present, asking for
  // "id" finds "id". Only when there is none are the keys scanned in order, and the first that
  // matches without regard to case is taken.
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (EqualFold(i.key(), key)) return &*i;
  return nullptr;
}

Status Read(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = Field(obj, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(typeError(key, "string", *v));
  out = v->get<std::string>();
  return Ok();
}

Status Read(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = Field(obj, key);
  if (!v || v->is_null()) return Ok();
  // is_number_integer() also holds for unsigned values, so test those first.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    // 9223372036854775808 is one past INT64_MAX; the cast below would turn it negative.
    if (u > static_cast<uint64_t>(INT64_MAX)) return Fail(typeError(key, "int64", *v));
    out = static_cast<int64_t>(u);
    return Ok();
  }
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return Ok();
  }
  // Numbers written with a fraction or exponent end here, even whole ones such as 3.0.
  return Fail(typeError(key, "int64", *v));
}

Status Read(const Json& obj, std::string_view key, int& out) {
  // Starts from the current value, so a missing or null field passes the range check and writes
  // the same value back.
  int64_t v = out;
  if (auto s = Read(obj, key, v); !s) return s;
  if (v < INT32_MIN || v > INT32_MAX) return Fail(Sprintf("value out of range for field %.*s",
                                                          static_cast<int>(key.size()), key.data()));
  out = static_cast<int>(v);
  return Ok();
}

Status Read(const Json& obj, std::string_view key, bool& out) {
  const Json* v = Field(obj, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_boolean()) return Fail(typeError(key, "bool", *v));
  out = v->get<bool>();
  return Ok();
}

Status Read(const Json& obj, std::string_view key, double& out) {
  const Json* v = Field(obj, key);
  if (!v || v->is_null()) return Ok();
  // Holds for integers as well, so 3 is read as 3.0.
  if (!v->is_number()) return Fail(typeError(key, "float64", *v));
  out = v->get<double>();
  return Ok();
}

Status Read(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* v = Field(obj, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_array()) return Fail(typeError(key, "[]string", *v));
  // Collected aside, so a bad element halfway through leaves `out` untouched. A null element is an
  // error too, unlike a null in place of the whole list.
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (!e.is_string()) return Fail(typeError(key, "string", e));
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return Ok();
}

std::string Dump(const Json& value) {
  // Invalid UTF-8 is replaced by U+FFFD; the library's default handler would throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string Dump(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

namespace {
// `depth` is the level of the line on which the value starts; children go one level deeper and the
// closing bracket returns to it. For {"a":[1]} with an indent of 2, the 1 follows four spaces, the
// ] two, and the } none.
void appendIndented(std::string& out, const OrderedJson& v, int indent, int depth) {
  const auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<size_t>(indent * level), ' ');
  };
  if (v.is_object() || v.is_array()) {
    const bool object = v.is_object();
    // An empty container stays on its line, without a break between the brackets.
    if (v.empty()) {
      out += object ? "{}" : "[]";
      return;
    }
    out += object ? '{' : '[';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      if (object) {
        AppendJSONString(out, it.key());
        out += ": ";
      }
      appendIndented(out, *it, indent, depth + 1);
    }
    newline(depth);
    out += object ? '}' : ']';
  } else if (v.is_string()) {
    AppendJSONString(out, v.get_ref<const std::string&>());
  } else {
    // Only numbers, booleans and null get here, so dump meets no text that it could reject as bad
    // UTF-8.
    out += v.dump();
  }
}
}  // namespace

std::string DumpIndented(const OrderedJson& value, int indent) {
  std::string out;
  appendIndented(out, value, indent, 0);
  return out;
}

}  // namespace velkaris::base::json
