// Detached Ed25519 signatures of release downloads.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velkaris::updater {

// Base64 (standard alphabet, padded) of the raw 32-byte publisher key that every
// release is signed with. Its private half is kept offline by the publisher.
extern const char kBuiltInPublicKey[];

// The raw 32 bytes of a base64 Ed25519 public key.
base::Result<std::string> DecodePublicKey(std::string_view base64);

// Checks a 64-byte Ed25519 `signature` of exactly `message` under the raw
// 32-byte `publicKey`.
base::Status VerifySignature(std::string_view publicKey, std::string_view message,
                             std::string_view signature);

}  // namespace velkaris::updater
