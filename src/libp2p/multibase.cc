/*
 * Converts between bytes and their base58, base32, base64url and hex text forms. Base32 and
 * base64url share encodeBits and decodeBits, which regroup bits, while base58 treats the input as
 * one large number and changes its radix. Decoding looks characters up in tables that reverse()
 * builds on first use, and MultibaseDecode picks the decoder from the first character.
 */
#include "libp2p/multibase.h"

#include <array>

namespace velkaris::libp2p {

namespace {

constexpr std::string_view kBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kBase32 = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kBase64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Longest text we decode: peer IDs and cert hashes are far shorter, and the
// quadratic base58 decoder must not be handed a megabyte by a peer.
constexpr size_t kMaxText = 4096;

// Maps each character to its index in the alphabet and everything else to -1, so a decoder rejects
// bad input with one sign test. Case folding suits base32 only: base58 and base64url give upper
// and lower case different values.
std::array<int8_t, 256> reverse(std::string_view alphabet, bool foldCase) {
  std::array<int8_t, 256> table;
  table.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) {
    auto c = static_cast<unsigned char>(alphabet[i]);
    table[c] = static_cast<int8_t>(i);
    if (foldCase && c >= 'a' && c <= 'z') table[c - 'a' + 'A'] = static_cast<int8_t>(i);
  }
  return table;
}

// Packs groups of `bits` bits, most significant first, as base32 and base64 do.
std::string encodeBits(ByteView data, std::string_view alphabet, int bits) {
  std::string out;
  uint32_t acc = 0;
  int have = 0;
  for (uint8_t b : data) {
    // Old bits shifted off the top of acc do no harm, as only the low `have` bits are still
    // wanted. With 5 bits, 0x66 gives 01100 ('m'), and the remaining 110 is padded to 11000 ('y').
    acc = (acc << 8) | b;
    have += 8;
    while (have >= bits) {
      have -= bits;
      out.push_back(alphabet[(acc >> have) & ((1u << bits) - 1)]);
    }
  }
  if (have > 0) out.push_back(alphabet[(acc << (bits - have)) & ((1u << bits) - 1)]);
  return out;
}

// With 5 bits, "my" is 12 and 24, giving 0x66 and two zero bits. "mz" leaves a one bit and "m"
// alone leaves five bits, so both give nullopt.
std::optional<Bytes> decodeBits(std::string_view text, const std::array<int8_t, 256>& table,
                                int bits) {
  if (text.size() > kMaxText) return std::nullopt;
  Bytes out;
  uint32_t acc = 0;
  int have = 0;
  for (char ch : text) {
    int v = table[static_cast<unsigned char>(ch)];
    if (v < 0) return std::nullopt;
    acc = (acc << bits) | static_cast<uint32_t>(v);
    have += bits;
    if (have >= 8) {
      have -= 8;
      out.push_back(static_cast<uint8_t>(acc >> have));
    }
  }
  // leftover bits must be padding zeros and fewer than one character's worth
  if (have >= bits || (acc & ((1u << have) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

// Multiplies the number so far by 256 and adds the next byte. Leading zeros would vanish in a
// number, so they are counted apart: 00 3A (58) becomes '1' plus the digits 1 and 0, "121".
std::string Base58Encode(ByteView data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  std::vector<uint8_t> digits;  // base58 digits, least significant first
  // A byte needs log 256 / log 58, about 1.37 base58 digits, so this is enough to avoid
  // reallocation.
  digits.reserve(data.size() * 138 / 100 + 1);
  for (size_t i = zeros; i < data.size(); ++i) {
    uint32_t carry = data[i];
    for (auto& d : digits) {
      carry += uint32_t{d} << 8;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kBase58[*it]);
  return out;
}

std::optional<Bytes> Base58Decode(std::string_view text) {
  static const auto table = reverse(kBase58, false);
  if (text.size() > kMaxText) return std::nullopt;
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<uint8_t> bytes;  // least significant first
  for (size_t i = ones; i < text.size(); ++i) {
    int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    uint32_t carry = static_cast<uint32_t>(v);
    // The reverse of the encoder: multiply by 58, add the digit, and carry into higher bytes.
    for (auto& b : bytes) {
      carry += uint32_t{b} * 58;
      b = static_cast<uint8_t>(carry);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<uint8_t>(carry));
      carry >>= 8;
    }
  }
  Bytes out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

std::string Base32Encode(ByteView data) { return encodeBits(data, kBase32, 5); }

std::optional<Bytes> Base32Decode(std::string_view text) {
  static const auto table = reverse(kBase32, true);
  return decodeBits(text, table, 5);
}

std::string Base64UrlEncode(ByteView data) { return encodeBits(data, kBase64Url, 6); }

std::optional<Bytes> Base64UrlDecode(std::string_view text) {
  static const auto table = reverse(kBase64Url, false);
  return decodeBits(text, table, 6);
}

std::optional<Bytes> MultibaseDecode(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view body = text.substr(1);
  switch (text[0]) {
    case 'z':
      return Base58Decode(body);
    case 'b':
    case 'B':
      return Base32Decode(body);
    case 'u':
      return Base64UrlDecode(body);
    case 'f':
    case 'F':
      return FromHex(body);
    default:
      return std::nullopt;
  }
}

}  // namespace velkaris::libp2p
