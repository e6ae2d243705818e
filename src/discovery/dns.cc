/*
 * Converts DNS messages between wire bytes and Message structs. Parse reads the header and then
 * the four sections through one Reader, with a single offset running through them; Encode writes
 * the same order through one Writer. Names travel as text with escapes: JoinLabels builds that
 * text from raw labels and splitName takes it apart again. Compression offsets count from the
 * start of the message, so both classes must work on a whole message, header included.
 */
#include "discovery/dns.h"

#include <map>

#include "base/log.h"

namespace velkaris::discovery::dns {

using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {

// Both limits are in wire bytes: a name costs one length byte per label, the label bytes and the
// closing zero byte.
constexpr size_t kMaxName = 255;
constexpr size_t kMaxLabel = 63;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Escapes what would make the text ambiguous or unprintable: "My PC" becomes "My\032PC", as a
// space is byte 32. The loop variable is unsigned so that bytes above 0x7F print as 128 to 255 and
// not as negative numbers.
void appendLabel(std::string& out, std::string_view label) {
  for (unsigned char c : label) {
    if (c == '.' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x21 || c > 0x7E) {
      out += base::Sprintf("\\%03u", c);
    } else {
      out += static_cast<char>(c);
    }
  }
}

// Splits the text form into raw labels.
Result<std::vector<std::string>> splitName(std::string_view name) {
  std::vector<std::string> labels;
  if (name.empty() || name == ".") return labels;
  std::string cur;
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    if (c == '\\') {
      if (i + 1 >= name.size()) return Fail("name ends in an escape: " + std::string(name));
      char n = name[i + 1];
      // A numeric escape takes exactly three digits, so "\0465" is byte 46, a dot inside the
      // label, followed by the character '5'.
      if (n >= '0' && n <= '9') {
        if (i + 3 >= name.size()) return Fail("bad escape in name");
        int v = 0;
        for (size_t k = 1; k <= 3; k++) {
          char d = name[i + k];
          if (d < '0' || d > '9') return Fail("bad escape in name");
          v = v * 10 + (d - '0');
        }
        if (v > 255) return Fail("bad escape in name");
        cur += static_cast<char>(v);
        i += 3;
      } else {
        cur += n;
        i++;
      }
    } else if (c == '.') {
      // An empty label would put a zero length byte on the wire, which ends the name early.
      if (cur.empty()) return Fail("empty label in name " + base::Quote(name));
      labels.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last label may lack its dot, so "a.b" and "a.b." give the same labels.
  if (!cur.empty()) labels.push_back(std::move(cur));
  // Counts the wire size, starting with the closing zero byte: "a\.b.local." has the labels "a.b"
  // and "local", so 1 + 4 + 6 = 11.
  size_t total = 1;
  for (const auto& l : labels) {
    if (l.size() > kMaxLabel) return Fail("label longer than 63 bytes in name " + base::Quote(name));
    total += l.size() + 1;
  }
  if (total > kMaxName) return Fail("name longer than 255 bytes");
  return labels;
}

// ---- reading -------------------------------------------------------------

class Reader {
 public:
  // The span does not own the bytes; the packet must outlive the Reader.
  explicit Reader(std::span<const uint8_t> p) : pkt(p) {}

  // Reads in network byte order. pos moves on success alone, and the bounds are checked before any
  // byte is touched.
  Status U16(size_t& pos, uint16_t& v) const {
    if (pos + 2 > pkt.size()) return Fail("message truncated");
    v = static_cast<uint16_t>(pkt[pos] << 8 | pkt[pos + 1]);
    pos += 2;
    return Ok();
  }
  Status U32(size_t& pos, uint32_t& v) const {
    if (pos + 4 > pkt.size()) return Fail("message truncated");
    // The casts matter: a byte of 0x80 or more shifted left by 24 as a plain int would not fit.
    v = uint32_t{pkt[pos]} << 24 | uint32_t{pkt[pos + 1]} << 16 | uint32_t{pkt[pos + 2]} << 8 | pkt[pos + 3];
    pos += 4;
    return Ok();
  }

  // A pointer must lead to an offset before the start of the stretch of labels
  // that holds it; offsets then only decrease, so no chain of pointers can loop.
  Status Name(size_t& pos, std::string& out) const {
    std::vector<std::string> labels;
    // p walks the labels while pos is the caller's place in the message. They part at the first
    // pointer: with "foo" at offset 40 and the pointer C0 0C at 44, pos becomes 46 and the walk
    // goes on at 12.
    size_t p = pos;
    size_t segmentStart = pos;
    bool jumped = false;
    size_t total = 1;
    for (;;) {
      if (p >= pkt.size()) return Fail("name out of bounds");
      uint8_t len = pkt[p];
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= pkt.size()) return Fail("name out of bounds");
        size_t target = (size_t{len} & 0x3F) << 8 | pkt[p + 1];
        if (target >= segmentStart) return Fail("bad compression pointer");
        if (!jumped) pos = p + 2;
        jumped = true;
        p = segmentStart = target;
        continue;
      }
      // The top two bits are 00 for a label and 11 for a pointer; the other two patterns are
      // refused. A length that gets past this line is therefore at most 63.
      if (len & 0xC0) return Fail("unsupported label type");
      if (len == 0) {
        if (!jumped) pos = p + 1;
        break;
      }
      if (p + 1 + len > pkt.size()) return Fail("name out of bounds");
      // Labels reached through pointers count too, which bounds the text a small packet can expand
      // into.
      total += len + 1;
      if (total > kMaxName) return Fail("name longer than 255 bytes");
      labels.emplace_back(reinterpret_cast<const char*>(pkt.data() + p + 1), len);
      p += 1 + len;
    }
    out = JoinLabels(labels);
    return Ok();
  }

  Status Questions(size_t& pos, uint16_t n, std::vector<Question>& out) const {
    for (uint16_t i = 0; i < n; i++) {
      Question q;
      uint16_t cls = 0;
      if (auto s = Name(pos, q.name); !s) return s;
      if (auto s = U16(pos, q.type); !s) return s;
      if (auto s = U16(pos, cls); !s) return s;
      // The top bit of the class field is a flag, not part of the class: 0x8001 means class 1 with
      // a unicast reply wanted.
      q.unicastResponse = cls & 0x8000;
      q.qclass = cls & 0x7FFF;
      out.push_back(std::move(q));
    }
    return Ok();
  }

  Status Records(size_t& pos, uint16_t n, std::vector<Record>& out) const {
    for (uint16_t i = 0; i < n; i++) {
      Record r;
      uint16_t cls = 0, rdlen = 0;
      if (auto s = Name(pos, r.name); !s) return s;
      if (auto s = U16(pos, r.type); !s) return s;
      if (auto s = U16(pos, cls); !s) return s;
      if (auto s = U32(pos, r.ttl); !s) return s;
      if (auto s = U16(pos, rdlen); !s) return s;
      // The class field is split as in Questions, but here its top bit is the cache-flush flag.
      r.cacheFlush = cls & 0x8000;
      r.rclass = cls & 0x7FFF;
      if (pos + rdlen > pkt.size()) return Fail("record data out of bounds");
      const size_t end = pos + rdlen;
      // Data gets pos by value, so whatever it reads, the next record starts at the end given by
      // the length field. That is what carries the loop over types Data does not interpret.
      if (auto s = Data(pos, end, r); !s) return s;
      pos = end;
      out.push_back(std::move(r));
    }
    return Ok();
  }

 private:
  Status Data(size_t pos, size_t end, Record& r) const {
    switch (r.type) {
      case kTypePTR: {
        if (auto s = Name(pos, r.target); !s) return s;
        // Name is bounded by the packet, not by this record, so this check catches a name that
        // runs into the next record or stops short of the end.
        if (pos != end) return Fail("PTR record length mismatch");
        return Ok();
      }
      case kTypeSRV: {
        if (auto s = U16(pos, r.priority); !s) return s;
        if (auto s = U16(pos, r.weight); !s) return s;
        if (auto s = U16(pos, r.port); !s) return s;
        // The three fields above take 6 bytes and are checked against the packet alone; a shorter
        // record would have borrowed them from what follows it.
        if (pos > end) return Fail("SRV record length mismatch");
        if (auto s = Name(pos, r.target); !s) return s;
        if (pos != end) return Fail("SRV record length mismatch");
        return Ok();
      }
      case kTypeTXT:
        // Each string has a one-byte length in front. Empty record data gives an empty list, while
        // a zero length byte adds an empty string.
        while (pos < end) {
          size_t len = pkt[pos];
          if (pos + 1 + len > end) return Fail("TXT string out of bounds");
          r.txt.emplace_back(reinterpret_cast<const char*>(pkt.data() + pos + 1), len);
          pos += 1 + len;
        }
        return Ok();
      case kTypeA:
      case kTypeAAAA:
        if (end - pos != (r.type == kTypeA ? 4u : 16u)) return Fail("address record of the wrong length");
        r.address.assign(reinterpret_cast<const char*>(pkt.data() + pos), end - pos);
        return Ok();
      default:
        // Other types stay raw bytes, which Writer::Record puts back unchanged.
        r.data.assign(reinterpret_cast<const char*>(pkt.data() + pos), end - pos);
        return Ok();
    }
  }

  std::span<const uint8_t> pkt;
};

// ---- writing -------------------------------------------------------------

class Writer {
 public:
  void U16(uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xFF);
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v & 0xFFFF));
  }

  // Writes the labels, pointing at an earlier copy of the longest suffix that
  // was written before (names compare without regard to case).
  Status Name(std::string_view name) {
    auto labels = splitName(name);
    if (!labels) return Fail(labels.error());
    // Looks up the suffix starting at each label, longest first. After a 12-byte header and
    // "a.local.", the suffix "local" is known at offset 14, so "b.local." becomes the label "b"
    // and the pointer 0xC00E.
    for (size_t i = 0; i < labels->size(); i++) {
      std::string key;
      for (size_t k = i; k < labels->size(); k++) {
        // The length keeps different splits apart: without it the labels "a", "bc" and "ab", "c"
        // would share one key.
        key += static_cast<char>((*labels)[k].size());  // length-prefixed, as on the wire
        for (char c : (*labels)[k]) key += lower(c);
      }
      auto it = suffixes.find(key);
      if (it != suffixes.end()) {
        U16(static_cast<uint16_t>(0xC000 | it->second));
        return Ok();
      }
      // A pointer has 14 bits for its offset, so suffixes further on are written out but not
      // remembered; otherwise the offset would spill into the marker bits 0xC000.
      if (out.size() < 0x3FFF) suffixes.emplace(key, out.size());
      out += static_cast<char>((*labels)[i].size());
      out += (*labels)[i];
    }
    out += '\0';
    return Ok();
  }

  Status Question(const dns::Question& q) {
    if (auto s = Name(q.name); !s) return s;
    U16(q.type);
    // The mask keeps a stray top bit in qclass from setting the unicast flag.
    U16(static_cast<uint16_t>((q.qclass & 0x7FFF) | (q.unicastResponse ? 0x8000 : 0)));
    return Ok();
  }

  Status Record(const dns::Record& r) {
    if (auto s = Name(r.name); !s) return s;
    U16(r.type);
    U16(static_cast<uint16_t>((r.rclass & 0x7FFF) | (r.cacheFlush ? 0x8000 : 0)));
    U32(r.ttl);
    size_t lenAt = out.size();
    // Holds the place of the data length, which is not known until the data is written because
    // names in it may be compressed. The two bytes are filled in at the end.
    U16(0);
    switch (r.type) {
      case kTypePTR:
        if (auto s = Name(r.target); !s) return s;
        break;
      case kTypeSRV:
        U16(r.priority);
        U16(r.weight);
        U16(r.port);
        if (auto s = Name(r.target); !s) return s;
        break;
      case kTypeTXT:
        for (const auto& t : r.txt) {
          // The length goes into a single byte, so a longer string could not be represented.
          if (t.size() > 255) return Fail("TXT string longer than 255 bytes");
          out += static_cast<char>(t.size());
          out += t;
        }
        break;
      case kTypeA:
      case kTypeAAAA:
        if (r.address.size() != (r.type == kTypeA ? 4u : 16u)) return Fail("address of the wrong length");
        out += r.address;
        break;
      default:
        out += r.data;
    }
    // The 2 is the length field itself, which does not count as data.
    size_t len = out.size() - lenAt - 2;
    if (len > 0xFFFF) return Fail("record data too long");
    out[lenAt] = static_cast<char>(len >> 8);
    out[lenAt + 1] = static_cast<char>(len & 0xFF);
    return Ok();
  }

  std::string out;

 private:
  // Maps a lower-cased, length-prefixed suffix to the offset in out where it was first written.
  std::map<std::string, size_t> suffixes;
};

}  // namespace

// An empty list is the root name, ".". Otherwise every label is followed by a dot, the last one
// included, so parsed names share one spelling.
std::string JoinLabels(const std::vector<std::string>& labels) {
  if (labels.empty()) return ".";
  std::string out;
  for (const auto& l : labels) {
    appendLabel(out, l);
    out += '.';
  }
  return out;
}

// Compares the text forms without decoding escapes, so "local" equals "LOCAL." but "\046" and "\."
// count as different.
bool NameEqual(std::string_view a, std::string_view b) {
  if (!a.empty() && a.back() == '.' && !(a.size() >= 2 && a[a.size() - 2] == '\\')) a.remove_suffix(1);
  if (!b.empty() && b.back() == '.' && !(b.size() >= 2 && b[b.size() - 2] == '\\')) b.remove_suffix(1);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

Result<Message> Parse(std::span<const uint8_t> packet) {
  Reader r(packet);
  Message m;
  size_t pos = 0;
  uint16_t qd = 0, an = 0, ns = 0, ar = 0;
  // The header is six 16-bit fields, 12 bytes in this order; a shorter packet fails here.
  for (auto* v : {&m.id, &m.flags, &qd, &an, &ns, &ar})
    if (auto s = r.U16(pos, *v); !s) return Fail(s.error());
  // every entry takes at least 5 bytes, so counts beyond that are lies
  if (size_t{qd} + an + ns + ar > packet.size() / 5) return Fail("message truncated");
  if (auto s = r.Questions(pos, qd, m.questions); !s) return Fail(s.error());
  if (auto s = r.Records(pos, an, m.answers); !s) return Fail(s.error());
  if (auto s = r.Records(pos, ns, m.authorities); !s) return Fail(s.error());
  if (auto s = r.Records(pos, ar, m.additionals); !s) return Fail(s.error());
  // Bytes left after the last counted record are ignored.
  return m;
}

Result<std::string> Encode(const Message& m) {
  Writer w;
  w.U16(m.id);
  w.U16(m.flags);
  for (size_t n : {m.questions.size(), m.answers.size(), m.authorities.size(), m.additionals.size()}) {
    // Each count is a 16-bit header field, so a longer list is refused before any entry is
    // written.
    if (n > 0xFFFF) return Fail("too many entries");
    w.U16(static_cast<uint16_t>(n));
  }
  for (const auto& q : m.questions)
    if (auto s = w.Question(q); !s) return Fail(s.error());
  // The sections must follow the order of the counts above, since a reader tells them apart by
  // count alone.
  for (const auto* list : {&m.answers, &m.authorities, &m.additionals})
    for (const auto& rec : *list)
      if (auto s = w.Record(rec); !s) return Fail(s.error());
  // A member is not moved implicitly on return; the explicit move avoids copying the whole
  // message.
  return std::move(w.out);
}

}  // namespace velkaris::discovery::dns
