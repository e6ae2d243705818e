// The text encodings used by peer IDs and multiaddrs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "libp2p/bytes.h"

namespace velkaris::libp2p {

// Bitcoin alphabet; each leading zero byte is one '1'.
std::string Base58Encode(ByteView data);
std::optional<Bytes> Base58Decode(std::string_view text);

// RFC 4648 base32, lower case, no padding (decoding also takes upper case).
std::string Base32Encode(ByteView data);
std::optional<Bytes> Base32Decode(std::string_view text);

// RFC 4648 base64url, no padding.
std::string Base64UrlEncode(ByteView data);
std::optional<Bytes> Base64UrlDecode(std::string_view text);

// A multibase string: one prefix character naming the encoding, then the data.
// Supported prefixes: 'z' base58btc, 'b'/'B' base32, 'u' base64url, 'f'/'F' hex.
std::optional<Bytes> MultibaseDecode(std::string_view text);

}  // namespace velkaris::libp2p
