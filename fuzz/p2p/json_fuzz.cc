// The envelope's own syntax check against a full JSON parser: both must accept
// and refuse the same texts. Left out: \u escapes (lone surrogates are let
// through), exponents and long digit runs (numbers beyond double range are
// syntax, not errors) and NUL bytes (where that parser stops reading).
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "wire/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string value(reinterpret_cast<const char*>(data), size);
  if (value.find("\\u") != std::string::npos || value.find('\0') != std::string::npos) return 0;
  size_t run = 0;
  for (char c : value)
    if ((run = (c >= '0' && c <= '9') ? run + 1 : 0) > 300) return 0;
  for (size_t i = 1; i < value.size(); i++)
    if ((value[i] == 'e' || value[i] == 'E') && ((value[i - 1] >= '0' && value[i - 1] <= '9') || value[i - 1] == '.'))
      return 0;
  const std::string text = R"({"type":"x","payload":)" + value + "}";
  bool ours = static_cast<bool>(velkaris::wire::DecodeMessage(text));
  bool theirs = nlohmann::json::accept(text);
  if (ours != theirs) std::abort();
  return 0;
}
