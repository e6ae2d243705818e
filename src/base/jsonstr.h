// JSON string literals in the one escaping every device writes. Peers hash and
// compare encoded bytes (index ETags, stored vectors, records), so a string must
// come out the same on every device, whatever it holds.
#pragma once

#include <string>
#include <string_view>

namespace velkaris::base {

// Appends s as a JSON string literal, escaped as Go's encoding/json writes it:
// quotation mark and backslash with a backslash; \b \f \n \r \t; other bytes
// below 0x20 as \u00xx (lowercase hex); "<", ">" and "&" as \u003c, \u003e and
// \u0026; U+2028 and U+2029 as \u2028 and \u2029; each byte that is not part of
// valid UTF-8 as \ufffd. Everything else, DEL and "/" included, is written as it is.
void AppendJSONString(std::string& out, std::string_view s);

// The literal alone.
std::string JSONString(std::string_view s);

}  // namespace velkaris::base
