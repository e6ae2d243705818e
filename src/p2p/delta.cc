/*
 * Rebuilds a block from an older one by sending only what changed. The side holding the base calls
 * Sign() to get a weak and a strong checksum per window, the side holding the target passes them
 * to Diff(), and Apply() replays the resulting instructions against the base. All three must use
 * the same window, since copies are expressed in window indexes.
 */
#include "p2p/delta.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.h"
#include "block/block.h"

namespace velkaris::p2p::delta {

namespace {

// Each instruction is a tag followed by big-endian 32-bit numbers: a copy has the first window
// index and a window count, 9 bytes in all, and a literal has its length and then that many raw
// bytes.
constexpr uint8_t kCopy = 0x00;
constexpr uint8_t kLiteral = 0x01;

// rsync's checksum: a is the byte sum, b the sum of the running a's, each mod
// 2^16; sliding by one byte costs two additions and a multiplication.
struct rolling {
  // The sums may wrap at 32 bits, since value() uses just their low 16. For bytes 1 2 3, a = 6 and
  // b = 3*1 + 2*2 + 1*3 = 10. Rolling to 2 3 4 gives a = 6 + 4 - 1 = 9 and b = 10 + 9 - 3*1 = 16,
  // the same as a fresh init().
  uint32_t a = 0, b = 0, len = 0;
  void init(const uint8_t* p, uint32_t n) {
    a = b = 0;
    len = n;
    for (uint32_t i = 0; i < n; i++) {
      a += p[i];
      b += (n - i) * static_cast<uint32_t>(p[i]);
    }
  }
  void roll(uint8_t out, uint8_t in) {
    a += static_cast<uint32_t>(in) - out;
    b += a - len * static_cast<uint32_t>(out);
  }
  uint32_t value() const { return (a & 0xffff) | (b << 16); }
};

// Keeps the first 16 hex digits of the block hash, which are 64 bits. Sign() and Diff() must
// shorten it alike or no window would match.
uint64_t strongOf(const uint8_t* p, size_t n) {
  const std::string hex = block::HashBlock(std::string_view(reinterpret_cast<const char*>(p), n));
  uint64_t v = 0;
  for (int i = 0; i < 16; i++) {
    const char c = hex[static_cast<size_t>(i)];
    v = v << 4 | static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return v;
}

void putU32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}

uint32_t getU32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

std::string Sign(std::string_view base, uint32_t window) {
  std::string out;
  if (window == 0) return out;
  // Only whole windows are signed. A base of 10 bytes with a window of 4 yields two signatures,
  // and the last 2 bytes can reach the target only as literals.
  const size_t n = base.size() / window;
  out.reserve(n * kSignatureSize);
  for (size_t i = 0; i < n; i++) {
    const uint8_t* p = bytes(base) + i * window;
    rolling r;
    r.init(p, window);
    putU32(out, r.value());
    const uint64_t s = strongOf(p, window);
    putU32(out, static_cast<uint32_t>(s >> 32));
    putU32(out, static_cast<uint32_t>(s));
  }
  return out;
}

// Slides a window over the target and looks up each position. With a window of 4 for illustration,
// base "abcdefgh" and target "abcdXefgh" give copy(0, 1), literal "X", copy(1, 1).
base::Result<std::string> Diff(std::string_view signatures, uint32_t window, int64_t baseSize,
                               std::string_view target) {
  if (!ValidWindow(window)) return base::Fail(base::Sprintf("delta window %u out of range", window));
  if (baseSize < 0 || baseSize > kMaxSize) return base::Fail("delta base size out of range");
  const size_t count = static_cast<size_t>(baseSize) / window;
  if (signatures.size() != count * kSignatureSize)
    return base::Fail(base::Sprintf("delta signatures of %zu bytes for %zu windows", signatures.size(), count));

  struct sig {
    uint32_t weak;
    uint32_t index;
    uint64_t strong;
  };
  std::vector<sig> sigs(count);
  for (size_t i = 0; i < count; i++) {
    const uint8_t* p = bytes(signatures) + i * kSignatureSize;
    sigs[i] = sig{getU32(p), static_cast<uint32_t>(i), uint64_t{getU32(p + 4)} << 32 | getU32(p + 8)};
  }
  // Puts equal weak values side by side for the binary search, lowest index first.
  std::sort(sigs.begin(), sigs.end(),
            [](const sig& x, const sig& y) { return std::pair(x.weak, x.index) < std::pair(y.weak, y.index); });
  // Most positions match nothing: a bit per weak value's hash rejects them
  // before any search.
  constexpr uint32_t kBits = 1u << 20;
  std::vector<uint64_t> seen(kBits / 64);
  auto bit = [](uint32_t weak) { return (weak ^ (weak >> 13) ^ (weak << 7)) & (kBits - 1); };
  // A clear bit proves that no window has that weak value; a set bit may be a collision, so the
  // search still decides.
  for (const auto& s : sigs) seen[bit(s.weak) / 64] |= uint64_t{1} << (bit(s.weak) % 64);

  std::string out;
  const uint8_t* t = bytes(target);
  const size_t size = target.size();
  size_t litStart = 0;
  uint32_t copyStart = 0, copyCount = 0;
  auto flushCopy = [&] {
    if (copyCount == 0) return;
    out += static_cast<char>(kCopy);
    putU32(out, copyStart);
    putU32(out, copyCount);
    copyCount = 0;
  };
  // The pending copy covers bytes before this literal, so it has to be written first.
  auto flushLiteral = [&](size_t end) {
    if (end <= litStart) return;
    flushCopy();
    out += static_cast<char>(kLiteral);
    putU32(out, static_cast<uint32_t>(end - litStart));
    out.append(target.substr(litStart, end - litStart));
  };
  // The window index that would continue the pending copy is preferred, so a
  // run of unchanged windows becomes one instruction.
  auto find = [&](uint32_t weak, size_t pos, std::optional<uint64_t>& strong) -> int64_t {
    if (!(seen[bit(weak) / 64] >> (bit(weak) % 64) & 1)) return -1;
    auto lo = std::lower_bound(sigs.begin(), sigs.end(), weak, [](const sig& s, uint32_t w) { return s.weak < w; });
    if (lo == sigs.end() || lo->weak != weak) return -1;
    // The costly hash is computed only after a weak match, and once for all the candidates at this
    // position.
    if (!strong) strong = strongOf(t + pos, window);
    int64_t any = -1;
    for (auto it = lo; it != sigs.end() && it->weak == weak; ++it) {
      if (it->strong != *strong) continue;
      if (copyCount > 0 && it->index == copyStart + copyCount) return it->index;
      if (any < 0) any = it->index;
    }
    return any;
  };

  size_t pos = 0;
  rolling r;
  bool fresh = true;
  while (count > 0 && pos + window <= size) {
    if (fresh) {
      r.init(t + pos, window);
      fresh = false;
    }
    std::optional<uint64_t> strong;
    const int64_t idx = find(r.value(), pos, strong);
    if (idx >= 0) {
      // If there are unmatched bytes, this also writes the pending copy and zeroes copyCount, so
      // the test below starts a new run even when the index would have continued the old one.
      flushLiteral(pos);
      const auto i = static_cast<uint32_t>(idx);
      if (copyCount > 0 && i == copyStart + copyCount) {
        copyCount++;
      } else {
        flushCopy();
        copyStart = i;
        copyCount = 1;
      }
      pos += window;
      litStart = pos;
      // The position jumped by a whole window, so the checksum is computed anew instead of rolled.
      fresh = true;
      continue;
    }
    // At the last position there is no next byte to take in, and the loop ends after the
    // increment.
    if (pos + window < size) r.roll(t[pos], t[pos + window]);
    pos++;
  }
  // Writes the tail after the last match, or the whole target if nothing matched.
  flushLiteral(size);
  flushCopy();
  return out;
}

// Checks each instruction against the base, the input left and the target size before appending,
// so the output cannot outgrow targetSize.
base::Result<std::string> Apply(std::string_view base, uint32_t window, std::string_view instructions,
                                int64_t targetSize) {
  if (!ValidWindow(window)) return base::Fail(base::Sprintf("delta window %u out of range", window));
  if (targetSize < 0 || targetSize > kMaxSize) return base::Fail("delta target size out of range");
  const auto want = static_cast<uint64_t>(targetSize);
  std::string out;
  out.reserve(static_cast<size_t>(targetSize));
  const uint8_t* p = bytes(instructions);
  const size_t n = instructions.size();
  for (size_t at = 0; at < n;) {
    const uint8_t tag = p[at++];
    // Both kinds have at least one 32-bit number, so this covers the first read of either; a copy
    // checks for its second below.
    if (n - at < 4) return base::Fail("truncated delta instruction");
    if (tag == kCopy) {
      if (n - at < 8) return base::Fail("truncated delta instruction");
      const uint64_t index = getU32(p + at), windows = getU32(p + at + 4);
      at += 8;
      // The factors fit in 32 bits and are multiplied in 64, so neither product can wrap.
      const uint64_t from = index * window, len = windows * window;
      if (windows == 0 || from + len > base.size() || out.size() + len > want)
        return base::Fail("delta copy outside the block");
      out.append(base.substr(static_cast<size_t>(from), static_cast<size_t>(len)));
    } else if (tag == kLiteral) {
      const uint64_t len = getU32(p + at);
      at += 4;
      if (len == 0 || len > n - at || out.size() + len > want) return base::Fail("delta literal outside the block");
      out.append(instructions.substr(at, static_cast<size_t>(len)));
      at += static_cast<size_t>(len);
    } else {
      return base::Fail(base::Sprintf("unknown delta instruction %u", static_cast<unsigned>(tag)));
    }
  }
  // Instructions that end early pass every check above, so a short result is caught here.
  if (out.size() != want) return base::Fail("delta rebuilt a block of the wrong size");
  return out;
}

}  // namespace velkaris::p2p::delta
