/*
 * Converts network addresses between slash-separated text and a binary form, and answers questions
 * about them. An address is kept as its binary bytes, and kProtos tells how each protocol's value
 * is framed and written. FromBytes and Parse check every component before they store it; forEach,
 * which the accessors use to walk the bytes, relies on that and checks nothing itself. The editing
 * methods append whole components or cut at a component's start, which keeps the bytes valid. The
 * scope functions near the end classify an address by its first component.
 */
#include "libp2p/multiaddr.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "libp2p/multibase.h"
#include "libp2p/varint.h"

namespace velkaris::libp2p {

namespace {

// Selects how a value is checked and written as text; the binary framing depends on
// ProtoInfo::size alone.
enum class Kind { None, Ip4, Ip6, Port, Name, Peer, Multibase };

struct ProtoInfo {
  Proto proto;
  std::string_view name;
  int size;  // value bytes; -1 for a length-prefixed value
  Kind kind;
};

// Size and kind must agree in every row. valueText reads 4, 16 or 2 bytes for Ip4, Ip6 and Port
// without a length check, and Kind::None, which makes Parse expect no value and ToString print
// none, goes with size 0. A row with size -1 needs a kind that checkValue examines.
constexpr ProtoInfo kProtos[] = {
    {Proto::Ip4, "ip4", 4, Kind::Ip4},
    {Proto::Tcp, "tcp", 2, Kind::Port},
    {Proto::Ip6, "ip6", 16, Kind::Ip6},
    {Proto::Ip6Zone, "ip6zone", -1, Kind::Name},
    {Proto::Dns, "dns", -1, Kind::Name},
    {Proto::Dns4, "dns4", -1, Kind::Name},
    {Proto::Dns6, "dns6", -1, Kind::Name},
    {Proto::Dnsaddr, "dnsaddr", -1, Kind::Name},
    {Proto::Udp, "udp", 2, Kind::Port},
    {Proto::P2pCircuit, "p2p-circuit", 0, Kind::None},
    {Proto::P2p, "p2p", -1, Kind::Peer},
    {Proto::Tls, "tls", 0, Kind::None},
    {Proto::Noise, "noise", 0, Kind::None},
    {Proto::Quic, "quic", 0, Kind::None},
    {Proto::QuicV1, "quic-v1", 0, Kind::None},
    {Proto::WebTransport, "webtransport", 0, Kind::None},
    {Proto::Certhash, "certhash", -1, Kind::Multibase},
    {Proto::Ws, "ws", 0, Kind::None},
    {Proto::Wss, "wss", 0, Kind::None},
};

// Names and zones longer than this are not addresses anyone dials.
constexpr size_t kMaxValue = 1024;

// Compares at full 64-bit width, so a huge code from the wire cannot be cut down to a known one.
// Returns null for an unknown code.
const ProtoInfo* byCode(uint64_t code) {
  for (const auto& p : kProtos) {
    if (static_cast<uint64_t>(p.proto) == code) return &p;
  }
  return nullptr;
}

const ProtoInfo* byName(std::string_view name) {
  // The alias is accepted on input only; such an address prints as p2p.
  if (name == "ipfs") name = "p2p";
  for (const auto& p : kProtos) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

base::Error maError(std::string text) {
  return base::Error::New("multiaddr: " + std::move(text), base::Kind::Protocol);
}

std::optional<std::array<uint8_t, 4>> parseIp4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    // The last part takes all that is left, so "1.2.3.4.5" ends with the part "4.5" and fails on
    // its dot.
    size_t end = i < 3 ? s.find('.') : s.size();
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view part = s.substr(0, end);
    // Leading zeros are refused because some parsers read them as octal. Three digits at most also
    // keep v under 1000, so it cannot overflow.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    unsigned v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return std::nullopt;
    out[i] = static_cast<uint8_t>(v);
    s = i < 3 ? s.substr(end + 1) : std::string_view{};
  }
  return out;
}

// Parses colon-separated hex groups (and a dotted IPv4 tail when allowed) into
// 16-bit words. Returns false on any malformed group.
bool parseGroups(std::string_view s, bool allowIp4Tail, std::vector<uint16_t>& out) {
  // No groups at all is valid here, since either side of "::" may be empty; parseIp6 checks the
  // count.
  if (s.empty()) return true;
  while (true) {
    size_t end = s.find(':');
    std::string_view g = s.substr(0, end);
    if (end == std::string_view::npos && allowIp4Tail && g.find('.') != std::string_view::npos) {
      auto v4 = parseIp4(g);
      if (!v4) return false;
      out.push_back(static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      out.push_back(static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      return true;
    }
    // Also catches a stray colon: "1:" leaves an empty last group, and ":::1" leaves one after the
    // gap.
    if (g.empty() || g.size() > 4) return false;
    unsigned v = 0;
    for (char c : g) {
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    out.push_back(static_cast<uint16_t>(v));
    if (end == std::string_view::npos) return true;
    s = s.substr(end + 1);
  }
}

std::optional<std::array<uint8_t, 16>> parseIp6(std::string_view s) {
  // The longest valid text is six full groups and a full dotted tail: 6 * 5 + 15 = 45 characters.
  if (s.size() > 45) return std::nullopt;
  std::vector<uint16_t> head, tail;
  size_t gap = s.find("::");
  if (gap == std::string_view::npos) {
    if (!parseGroups(s, true, head) || head.size() != 8) return std::nullopt;
  } else {
    std::string_view after = s.substr(gap + 2);
    if (after.find("::") != std::string_view::npos) return std::nullopt;
    // A dotted IPv4 part may only fill the last 32 bits, so it is not allowed before the gap.
    if (!parseGroups(s.substr(0, gap), false, head) || !parseGroups(after, true, tail)) {
      return std::nullopt;
    }
    // The gap has to stand for at least one zero group, which leaves at most seven written ones.
    if (head.size() + tail.size() > 7) return std::nullopt;
  }
  std::array<uint8_t, 16> out{};
  auto put = [&out](size_t word, uint16_t v) {
    out[2 * word] = static_cast<uint8_t>(v >> 8);
    out[2 * word + 1] = static_cast<uint8_t>(v);
  };
  for (size_t i = 0; i < head.size(); ++i) put(i, head[i]);
  // The tail is aligned to the end and the words between stay zero. In "fe80::1:2" the head fills
  // word 0, and the two tail words go to 8 - 2 = 6 and 7.
  for (size_t i = 0; i < tail.size(); ++i) put(8 - tail.size() + i, tail[i]);
  return out;
}

std::string formatIp4(const uint8_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

// True for ::ffff:0:0/96, the range that carries an IPv4 address in its last four bytes.
bool isMapped(const uint8_t* b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

// RFC 5952: lower case, no leading zeros, the longest run of two or more zero
// groups (the first on a tie) becomes "::".
std::string formatIp6(const uint8_t* b) {
  if (isMapped(b)) return "::ffff:" + formatIp4(b + 12);
  uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    // Strictly greater, so the first of two equal runs is kept. 2001:db8:0:0:1:0:0:1 has runs of
    // two at words 2 and 5 and prints as 2001:db8::1:0:0:1.
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  // A single zero group is written as 0; with -1 no index matches in the loop below.
  if (bestLen < 2) bestStart = -1;
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own increment supplies the last step past the run.
      i += bestLen - 1;
      continue;
    }
    // Right after "::" the separator is already there.
    if (!out.empty() && out.back() != ':') out += ':';
    auto r = std::to_chars(buf, buf + sizeof buf, w[i], 16);
    out.append(buf, r.ptr);
  }
  return out;
}

// A slash inside a value would be read as a separator in the text form, so such a name could not
// be parsed back.
bool validName(ByteView v) {
  if (v.empty() || v.size() > kMaxValue) return false;
  for (uint8_t c : v) {
    if (c == '/' || c == 0) return false;
  }
  return true;
}

// Checks a binary value of a length-prefixed protocol.
base::Status checkValue(const ProtoInfo& p, ByteView v) {
  switch (p.kind) {
    case Kind::Name:
      if (!validName(v)) return base::Fail(maError("bad " + std::string(p.name) + " value"));
      return base::Ok();
    case Kind::Peer:
      if (auto id = PeerId::FromBytes(v); !id) return base::Fail(id.error().Wrap("multiaddr"));
      return base::Ok();
    case Kind::Multibase:
      if (v.empty() || v.size() > kMaxValue) return base::Fail(maError("bad certhash"));
      return base::Ok();
    default:
      return base::Ok();
  }
}

// Expects a value that has passed validation: the fixed-size kinds are indexed directly, and the
// peer id is dereferenced without looking at the result.
std::string valueText(const ProtoInfo& p, ByteView v) {
  switch (p.kind) {
    case Kind::None:
      return {};
    case Kind::Ip4:
      return formatIp4(v.data());
    case Kind::Ip6:
      return formatIp6(v.data());
    case Kind::Port:
      // High byte first: 0x0f 0xa1 gives 15 * 256 + 161 = 4001.
      return std::to_string(v[0] << 8 | v[1]);
    case Kind::Name:
      return std::string(AsText(v));
    case Kind::Peer:
      return PeerId::FromBytes(v)->ToString();
    case Kind::Multibase:
      // The prefix "u" marks unpadded base64url in multibase. Input in another supported base
      // therefore prints in this one.
      return "u" + Base64UrlEncode(v);
  }
  return {};
}

base::Result<Bytes> valueFromText(const ProtoInfo& p, std::string_view t) {
  auto bad = [&p] { return base::Fail(maError("bad " + std::string(p.name) + " value")); };
  switch (p.kind) {
    case Kind::None:
      return Bytes{};
    case Kind::Ip4: {
      auto a = parseIp4(t);
      if (!a) return bad();
      return Bytes(a->begin(), a->end());
    }
    case Kind::Ip6: {
      auto a = parseIp6(t);
      if (!a) return bad();
      return Bytes(a->begin(), a->end());
    }
    case Kind::Port: {
      // Five digits reach at most 99999, so v cannot overflow before the range check. Leading
      // zeros are accepted, and "080" gives the same bytes as "80".
      if (t.empty() || t.size() > 5) return bad();
      unsigned v = 0;
      for (char c : t) {
        if (c < '0' || c > '9') return bad();
        v = v * 10 + static_cast<unsigned>(c - '0');
      }
      if (v > 65535) return bad();
      return Bytes{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    }
    case Kind::Name: {
      if (!validName(AsBytes(t))) return bad();
      auto b = AsBytes(t);
      return Bytes(b.begin(), b.end());
    }
    case Kind::Peer: {
      auto id = PeerId::Parse(t);
      if (!id) return base::Fail(id.error().Wrap("multiaddr"));
      return id->ToBytes();
    }
    case Kind::Multibase: {
      auto b = MultibaseDecode(t);
      if (!b || b->empty() || b->size() > kMaxValue) return bad();
      return std::move(*b);
    }
  }
  return bad();
}

// Walks the validated bytes of a Multiaddr: code, info, value.
template <class Fn>
void forEach(const Bytes& bytes, Fn&& fn) {
  ByteView rest = bytes;
  while (!rest.empty()) {
    auto code = DecodeUvarint(rest);
    const ProtoInfo* p = byCode(code.value);
    rest = rest.subspan(code.length);
    size_t start = bytes.size() - rest.size() - code.length;
    ByteView value;
    if (p->size >= 0) {
      value = rest.first(static_cast<size_t>(p->size));
      rest = rest.subspan(value.size());
    } else {
      auto len = DecodeUvarint(rest);
      value = rest.subspan(len.length, static_cast<size_t>(len.value));
      rest = rest.subspan(len.length + value.size());
    }
    fn(*p, value, start);
  }
}

void appendComponent(Bytes& out, const ProtoInfo& p, ByteView value) {
  AppendUvarint(out, static_cast<uint64_t>(p.proto));
  // Only variable-length values carry a length; readers take fixed sizes from the table.
  if (p.size < 0) AppendUvarint(out, value.size());
  Append(out, value);
}

}  // namespace

std::string_view ProtoName(Proto p) {
  const ProtoInfo* info = byCode(static_cast<uint64_t>(p));
  return info ? info->name : std::string_view{};
}

std::string Component::ValueText() const {
  const ProtoInfo* p = byCode(static_cast<uint64_t>(proto));
  return p ? valueText(*p, value) : std::string{};
}

std::string IpEndpoint::AddrText() const {
  return v6 ? formatIp6(addr.data()) : formatIp4(addr.data());
}

// Walks the components just as forEach does, but checks each step, and stores the input unchanged
// once all of it has passed. One unknown protocol fails the whole address, because without its
// size the next component cannot be found.
base::Result<Multiaddr> Multiaddr::FromBytes(ByteView data) {
  if (data.empty()) return base::Fail(maError("empty"));
  ByteView rest = data;
  while (!rest.empty()) {
    auto code = DecodeUvarint(rest);
    if (code.status != VarintStatus::Ok) return base::Fail(maError("bad protocol code"));
    const ProtoInfo* p = byCode(code.value);
    if (!p) return base::Fail(maError("unknown protocol " + std::to_string(code.value)));
    rest = rest.subspan(code.length);
    ByteView value;
    if (p->size >= 0) {
      if (rest.size() < static_cast<size_t>(p->size)) {
        return base::Fail(maError("truncated " + std::string(p->name)));
      }
      value = rest.first(static_cast<size_t>(p->size));
      rest = rest.subspan(value.size());
    } else {
      auto len = DecodeUvarint(rest);
      if (len.status != VarintStatus::Ok) {
        return base::Fail(maError("bad " + std::string(p->name) + " length"));
      }
      // Compared as 64 bits before the cast; the subtraction cannot wrap because the length prefix
      // itself came out of `rest`.
      if (len.value > rest.size() - len.length) {
        return base::Fail(maError(std::string(p->name) + " runs past the end"));
      }
      value = rest.subspan(len.length, static_cast<size_t>(len.value));
      rest = rest.subspan(len.length + value.size());
      // Fixed-size values skip this check, as any bytes of the right size are valid for them.
      if (auto s = checkValue(*p, value); !s) return base::Fail(s.error());
    }
  }
  Multiaddr m;
  m.bytes.assign(data.begin(), data.end());
  return m;
}

base::Result<Multiaddr> Multiaddr::Parse(std::string_view text) {
  if (text.empty() || text[0] != '/') return base::Fail(maError("must start with /"));
  // One trailing slash is tolerated. A second one leaves an empty token, which fails as an unknown
  // protocol.
  if (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  std::string_view rest = text.substr(1);
  Bytes out;
  auto next = [&rest]() -> std::optional<std::string_view> {
    // A null data pointer means the text is used up, while an empty view with a non-null pointer
    // still yields one empty token. That tells "/tls" from "/tls/".
    if (rest.data() == nullptr) return std::nullopt;
    size_t end = rest.find('/');
    std::string_view tok = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    return tok;
  };
  bool any = false;
  while (auto name = next()) {
    // The text "/" gives a single empty token; leaving here reports it as empty and not as an
    // unknown protocol.
    if (name->empty() && !any && rest.data() == nullptr) break;
    const ProtoInfo* p = byName(*name);
    if (!p) return base::Fail(maError("unknown protocol " + std::string(*name)));
    ByteView value;
    // Declared outside the branch because `value` points into it until the component has been
    // appended.
    Bytes parsed;
    if (p->kind != Kind::None) {
      auto tok = next();
      if (!tok || tok->empty()) return base::Fail(maError(std::string(p->name) + " needs a value"));
      auto v = valueFromText(*p, *tok);
      if (!v) return base::Fail(v.error());
      parsed = std::move(*v);
      value = parsed;
    }
    appendComponent(out, *p, value);
    any = true;
  }
  if (!any) return base::Fail(maError("empty"));
  Multiaddr m;
  m.bytes = std::move(out);
  return m;
}

// Builds the bytes directly, since an endpoint cannot hold an invalid value. For IPv4 only the
// first 4 of the address bytes are used.
Multiaddr Multiaddr::FromTcpEndpoint(const IpEndpoint& ep) {
  Multiaddr m;
  AppendUvarint(m.bytes, static_cast<uint64_t>(ep.v6 ? Proto::Ip6 : Proto::Ip4));
  m.bytes.insert(m.bytes.end(), ep.addr.begin(), ep.addr.begin() + (ep.v6 ? 16 : 4));
  AppendUvarint(m.bytes, static_cast<uint64_t>(Proto::Tcp));
  m.bytes.push_back(static_cast<uint8_t>(ep.port >> 8));
  m.bytes.push_back(static_cast<uint8_t>(ep.port));
  return m;
}

std::string Multiaddr::ToString() const {
  std::string out;
  forEach(bytes, [&out](const ProtoInfo& p, ByteView value, size_t) {
    out += '/';
    out += p.name;
    // Protocols without a value print their name alone, which is how Parse expects them.
    if (p.kind != Kind::None) {
      out += '/';
      out += valueText(p, value);
    }
  });
  return out;
}

std::vector<Component> Multiaddr::Components() const {
  std::vector<Component> out;
  forEach(bytes, [&out](const ProtoInfo& p, ByteView value, size_t) {
    // The values are copied, so the result does not depend on this address staying alive.
    out.push_back({p.proto, Bytes(value.begin(), value.end())});
  });
  return out;
}

bool Multiaddr::Has(Proto proto) const {
  bool found = false;
  forEach(bytes, [&](const ProtoInfo& p, ByteView, size_t) { found |= p.proto == proto; });
  return found;
}

// Two valid component sequences joined are valid again, so nothing is parsed anew.
Multiaddr Multiaddr::Encapsulate(const Multiaddr& tail) const {
  Multiaddr m = *this;
  Append(m.bytes, tail.bytes);
  return m;
}

// Appends even if a peer id is already present, as in a relayed address that names the relay
// first. The lookup cannot fail, because the table has a row for P2p.
Multiaddr Multiaddr::WithPeerId(const PeerId& id) const {
  Multiaddr m = *this;
  appendComponent(m.bytes, *byCode(static_cast<uint64_t>(Proto::P2p)), id.ToBytes());
  return m;
}

Multiaddr Multiaddr::Decapsulate(Proto proto) const {
  std::optional<size_t> cut;
  forEach(bytes, [&](const ProtoInfo& p, ByteView, size_t start) {
    if (p.proto == proto) cut = start;
  });
  if (!cut) return *this;
  Multiaddr m;
  m.bytes.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(*cut));
  return m;
}

// Removes a peer id only where it is the final component. One followed by p2p-circuit names the
// relay and stays.
Multiaddr Multiaddr::WithoutPeerId() const {
  std::optional<size_t> lastStart;
  bool lastIsPeer = false;
  forEach(bytes, [&](const ProtoInfo& p, ByteView, size_t start) {
    lastStart = start;
    lastIsPeer = p.proto == Proto::P2p;
  });
  if (!lastIsPeer) return *this;
  Multiaddr m;
  m.bytes.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(*lastStart));
  return m;
}

std::optional<PeerId> Multiaddr::GetPeerId() const {
  std::optional<PeerId> id;
  forEach(bytes, [&](const ProtoInfo& p, ByteView value, size_t) {
    // The last peer id wins: /p2p/R/p2p-circuit/p2p/D yields D. The dereference relies on the
    // value having been checked when the address was built.
    if (p.proto == Proto::P2p) id = *PeerId::FromBytes(value);
  });
  return id;
}

// Accepts only an IP address and a TCP port, optionally followed by a peer id. A DNS name or a
// further layer such as ws gives nullopt, so the caller does not mistake it for plain TCP.
std::optional<IpEndpoint> Multiaddr::ToTcpEndpoint() const {
  auto parts = Components();
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  if (parts[0].proto != Proto::Ip4 && parts[0].proto != Proto::Ip6) return std::nullopt;
  if (parts[1].proto != Proto::Tcp) return std::nullopt;
  if (parts.size() == 3 && parts[2].proto != Proto::P2p) return std::nullopt;
  IpEndpoint ep;
  ep.v6 = parts[0].proto == Proto::Ip6;
  std::copy(parts[0].value.begin(), parts[0].value.end(), ep.addr.begin());
  // Validation guarantees two bytes here, most significant first.
  ep.port = static_cast<uint16_t>(parts[1].value[0] << 8 | parts[1].value[1]);
  return ep;
}

namespace {

// Other covers addresses that are neither local nor publicly reachable; NotIp means that the first
// component is neither an IP address nor a DNS name.
enum class Scope { NotIp, Loopback, Private, Public, Other };

Scope scopeIp4(const uint8_t* a) {
  if (a[0] == 127) return Scope::Loopback;
  if (a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168) ||
      (a[0] == 100 && (a[1] & 0xc0) == 64) || (a[0] == 169 && a[1] == 254)) {
    return Scope::Private;
  }
  // unspecified, "this network", multicast and reserved, documentation, benchmarking
  if (a[0] == 0 || a[0] >= 224 || (a[0] == 192 && a[1] == 0 && (a[2] == 0 || a[2] == 2)) ||
      (a[0] == 198 && (a[1] & 0xfe) == 18) || (a[0] == 198 && a[1] == 51 && a[2] == 100) ||
      (a[0] == 203 && a[1] == 0 && a[2] == 113)) {
    return Scope::Other;
  }
  return Scope::Public;
}

Scope scopeIp6(const uint8_t* a) {
  if (isMapped(a)) return scopeIp4(a + 12);
  bool zeroHead = true;
  for (int i = 0; i < 15; ++i) zeroHead &= a[i] == 0;
  if (zeroHead && a[15] == 1) return Scope::Loopback;
  if (zeroHead && a[15] == 0) return Scope::Other;
  // Unique local addresses, fc00::/7, and link-local ones, fe80::/10.
  if ((a[0] & 0xfe) == 0xfc || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80)) return Scope::Private;
  // Multicast, and the documentation prefix 2001:db8::/32.
  if (a[0] == 0xff || (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0d && a[3] == 0xb8)) {
    return Scope::Other;
  }
  return Scope::Public;
}

Scope scopeOf(const Bytes& bytes) {
  Scope s = Scope::NotIp;
  bool first = true;
  forEach(bytes, [&](const ProtoInfo& p, ByteView value, size_t) {
    // Later components do not count, so a relayed address is classed by the relay's address at its
    // front.
    if (!first) return;
    first = false;
    if (p.proto == Proto::Ip4) s = scopeIp4(value.data());
    if (p.proto == Proto::Ip6) s = scopeIp6(value.data());
    if (p.proto == Proto::Dns || p.proto == Proto::Dns4 || p.proto == Proto::Dns6 ||
        p.proto == Proto::Dnsaddr) {
      std::string name(AsText(value));
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A final dot only marks a fully qualified name, so "LOCALHOST." is treated like
      // "localhost".
      if (!name.empty() && name.back() == '.') name.pop_back();
      bool local = name == "localhost" || name.ends_with(".localhost") || name.ends_with(".local");
      // Names are judged by their text alone, without resolving them. Local ones become Other, so
      // IsLoopback is false even for "localhost".
      s = local ? Scope::Other : Scope::Public;
    }
  });
  return s;
}

}  // namespace

// At most one of these three holds, and all are false for Other and NotIp, so a false IsPublic
// does not imply a private address.
bool Multiaddr::IsLoopback() const { return scopeOf(bytes) == Scope::Loopback; }
bool Multiaddr::IsPrivate() const { return scopeOf(bytes) == Scope::Private; }
bool Multiaddr::IsPublic() const { return scopeOf(bytes) == Scope::Public; }

}  // namespace velkaris::libp2p
