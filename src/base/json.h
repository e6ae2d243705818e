// JSON helpers over nlohmann::json. Include only where JSON is handled: the
// library header is large.
//
// Lenient decoding, as the wire records and the configuration file need it: keys
// the program does not know are ignored, absent keys (and null) leave the target
// unchanged (zero for a fresh record), and a key is matched exactly first, then
// without regard to letter case. A value of the wrong type is an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velkaris::base::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses text; syntax errors become Error values (no exception escapes).
Result<Json> Parse(std::string_view text);

// Whether two keys are equal when ASCII letters are folded; other bytes
// compare exactly.
bool EqualFold(std::string_view a, std::string_view b);

// The member named `key` of an object: the exact spelling first, then the first
// whose name is EqualFold to it. nullptr when absent or when `obj` is not an
// object.
const Json* Field(const Json& obj, std::string_view key);

// What Read answers for a value of the wrong type; `got` is the JSON type's
// name ("string", "number", ...). Other readers of the same records use it too.
Error TypeError(std::string_view key, const char* want, const char* got);

// Each reads `key` of `obj` into `out`. Absent or null: `out` unchanged.
Status Read(const Json& obj, std::string_view key, std::string& out);
Status Read(const Json& obj, std::string_view key, int64_t& out);
Status Read(const Json& obj, std::string_view key, int& out);
Status Read(const Json& obj, std::string_view key, bool& out);
Status Read(const Json& obj, std::string_view key, double& out);
Status Read(const Json& obj, std::string_view key, std::vector<std::string>& out);

// Compact serialisation; never throws (invalid UTF-8 is replaced by U+FFFD).
std::string Dump(const Json& value);
std::string Dump(const OrderedJson& value);
// Indented serialisation with `indent` spaces per level, no trailing newline:
// each member and element on a line of its own, ": " after keys, empty objects
// and lists as {} and [], strings escaped as AppendJSONString does (jsonstr.h),
// other scalars as Dump writes them.
std::string DumpIndented(const OrderedJson& value, int indent);

}  // namespace velkaris::base::json
