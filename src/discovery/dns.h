// DNS messages as multicast DNS uses them: questions and the PTR, SRV, TXT, A and
// AAAA records that service discovery needs; other record types are carried as
// raw bytes. Names are written compressed. Parsing takes packets from anyone on
// the local network, so every length is checked against the packet, compression
// pointers may only lead backwards to a part not yet visited (no loops), and names
// are capped at 255 bytes.
//
// Names are dotted text ending in "." ("morrastavine.local.local."); a "." or "\"
// inside a label is written "\." or "\\", and bytes outside printable ASCII as
// "\DDD" (three decimal digits).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velkaris::discovery::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kTypeANY = 255;
inline constexpr uint16_t kClassIN = 1;

inline constexpr uint16_t kFlagResponse = 0x8000;
inline constexpr uint16_t kFlagAuthoritative = 0x0400;

struct Question {
  std::string name;
  uint16_t type = 0;
  uint16_t qclass = kClassIN;
  bool unicastResponse = false;  // the top bit of the class
  bool operator==(const Question&) const = default;
};

struct Record {
  std::string name;
  uint16_t type = 0;
  uint16_t rclass = kClassIN;
  bool cacheFlush = false;  // the top bit of the class
  uint32_t ttl = 0;
  std::string target;                            // PTR, SRV
  uint16_t priority = 0, weight = 0, port = 0;   // SRV
  std::vector<std::string> txt;                  // TXT
  std::string address;                           // A: 4 bytes, AAAA: 16 bytes
  std::string data;                              // other types: the record data as is
  bool operator==(const Record&) const = default;
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers, authorities, additionals;
  bool IsResponse() const { return (flags & kFlagResponse) != 0; }
  bool operator==(const Message&) const = default;
};

base::Result<Message> Parse(std::span<const uint8_t> packet);
inline base::Result<Message> Parse(std::string_view packet) {
  return Parse(std::span(reinterpret_cast<const uint8_t*>(packet.data()), packet.size()));
}
// Fails on a label over 63 bytes, an empty label, a name over 255 bytes, a TXT
// string over 255 bytes or an address of the wrong length.
base::Result<std::string> Encode(const Message& m);

// Compares names as DNS does: ASCII letters without regard to case; the final
// "." may be left out of either.
bool NameEqual(std::string_view a, std::string_view b);

// Joins labels into the dotted text form, escaping as described above.
std::string JoinLabels(const std::vector<std::string>& labels);

}  // namespace velkaris::discovery::dns
