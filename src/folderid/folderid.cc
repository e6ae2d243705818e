#include "folderid/folderid.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>

#include "base/log.h"

namespace velkaris::folderid {
namespace {

std::string hexOf(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

}  // namespace

base::Result<std::string> generateFolderID() {
  std::array<unsigned char, 16> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    unsigned long code = ERR_get_error();
    char text[256] = "no error text";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    return base::Fail(base::Sprintf("random source: %s", text));
  }
  return hexOf(raw.data(), raw.size());
}

std::string Public(std::string_view shareKey) {
  static constexpr std::string_view kPrefix = "velkaris:folder:";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // A SHA-256 context cannot fail short of running out of memory, and no ID may
  // be made up in that case.
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, kPrefix.data(), kPrefix.size()) != 1 ||
      EVP_DigestUpdate(ctx, shareKey.data(), shareKey.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, digest, &len) != 1) {
    base::Fatalf("folder id: SHA-256 unavailable");
  }
  EVP_MD_CTX_free(ctx);
  return hexOf(digest, 16);
}

std::string Tag(std::string_view shareKey) { return Public(shareKey).substr(0, 8); }

std::string folderProof(std::string_view shareKey, std::string_view sender,
                        std::string_view receiver) {
  std::string message;
  message.reserve(16 + sender.size() + 1 + receiver.size());
  message.append("velkaris:member:").append(sender).append(":").append(receiver);
  // HMAC pads its key with zero bytes to the block size, so an empty key and a
  // single zero byte are the same key; the latter avoids OpenSSL's refusal of an
  // empty key in some versions.
  static constexpr char kZero = '\0';
  const void* key = shareKey.empty() ? &kZero : shareKey.data();
  int keyLen = shareKey.empty() ? 1 : static_cast<int>(shareKey.size());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key, keyLen, reinterpret_cast<const unsigned char*>(message.data()),
           message.size(), mac, &len) == nullptr) {
    base::Fatalf("folder id: HMAC-SHA256 unavailable");
  }
  return hexOf(mac, 16);
}

bool validProof(std::string_view shareKey, std::string_view sender, std::string_view receiver,
                std::string_view presented) {
  std::string want = folderProof(shareKey, sender, receiver);
  if (presented.size() != want.size()) return false;
  return CRYPTO_memcmp(want.data(), presented.data(), want.size()) == 0;
}

}  // namespace velkaris::folderid
