/*
 * Computes SHA-256 digests as lowercase hex, either piece by piece through a reusable context or
 * in one call with HashBlock. A context goes through Reset, some number of Update calls and
 * FinishHex, with the constructor doing the first Reset. OpenSSL failures end in hashFailed, which
 * does not return, so callers have no error to check.
 */
#include "block/sha256.h"

#include <openssl/evp.h>

#include <span>
#include <string_view>

#include "base/log.h"
#include "block/block.h"

namespace velkaris::block {
namespace {

// Fetched once: the implicit fetch behind EVP_sha256() costs a lookup under a lock
// on every initialisation.
const EVP_MD* sha256MD() {
  // Initialised on the first call, which C++ makes thread-safe, and kept until the process ends.
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return m != nullptr ? static_cast<const EVP_MD*>(m) : EVP_sha256();
  }();
  return md;
}

// A hash that silently came out wrong would corrupt the index; without SHA-256
// nothing can be synchronised at all.
[[noreturn]] void hashFailed() { base::Fatalf("block: SHA-256 unavailable"); }

}  // namespace

// Each byte gives two digits, high half first: 0xa7 becomes "a7".
std::string HexOf(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

Sha256::Sha256() : ctx(EVP_MD_CTX_new()) {
  if (ctx == nullptr) hashFailed();
  Reset();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx); }

// Also works in mid-stream, where it drops what was hashed so far.
void Sha256::Reset() {
  if (EVP_DigestInit_ex2(ctx, sha256MD(), nullptr) != 1) hashFailed();
}

void Sha256::Update(const void* data, std::size_t n) {
  // Empty input is skipped, since its pointer may be null.
  if (n > 0 && EVP_DigestUpdate(ctx, data, n) != 1) hashFailed();
}

std::string Sha256::FinishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &len) != 1) hashFailed();
  return HexOf(digest, len);
}

std::string Sha256::PeekHex() const {
  // Finalising ends a context, so the digest is taken from a copy and the original can go on with
  // Update.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, ctx) != 1) hashFailed();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(copy, digest, &len) != 1) hashFailed();
  EVP_MD_CTX_free(copy);
  return HexOf(digest, len);
}

// Gives the same digest as a Sha256 context fed the same bytes, however they were cut up.
std::string HashBlock(std::span<const std::uint8_t> data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, sha256MD(), nullptr) != 1) hashFailed();
  return HexOf(digest, len);
}

std::string HashBlock(std::string_view data) {
  return HashBlock(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace velkaris::block
