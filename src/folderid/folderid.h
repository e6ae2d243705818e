// Folder identity. The share key names a folder on this device and never leaves
// it; peers and the signaling server see only the public ID derived from it, and a
// device shows that it knows the key with a proof bound to one ordered pair of
// devices. All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velkaris::folderid {

// A new share key: 16 bytes from the operating system's secure random source as 32
// lowercase hexadecimal characters. Fails only when that source fails; a weaker
// key is never returned instead.
base::Result<std::string> generateFolderID();

// The public folder ID: the first 16 bytes of SHA-256("velkaris:folder:" + key) in
// lowercase hexadecimal (32 characters).
std::string Public(std::string_view shareKey);

// The first 8 characters of Public(shareKey), for log lines.
std::string Tag(std::string_view shareKey);

// The membership proof that `sender` presents to `receiver`: the first 16 bytes of
// HMAC-SHA256 keyed with the key's text (unchanged: no case folding, no hex
// decoding) over "velkaris:member:" + sender + ":" + receiver, in lowercase hex.
std::string folderProof(std::string_view shareKey, std::string_view sender,
                        std::string_view receiver);

// True when `presented` is the proof for exactly this key, sender and receiver.
// The comparison takes the same time wherever the first difference lies.
bool validProof(std::string_view shareKey, std::string_view sender, std::string_view receiver,
                std::string_view presented);

}  // namespace velkaris::folderid
