/*
 * Turns a base64 Ed25519 public key into its raw bytes and checks detached signatures against such
 * a key through OpenSSL's EVP interface. DecodePublicKey's result is what VerifySignature takes as
 * its key; the base64 text itself would fail the size check there. The calls share no state of
 * their own, and the OpenSSL objects are freed on every return.
 */
#include "updater/signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace velkaris::updater {

const char kBuiltInPublicKey[] = "41IMQ01beI7BbqfAljezNys65rwCiLR2Lu1iwwER7a4=";

namespace {
constexpr size_t kKeySize = 32;
constexpr size_t kSignatureSize = 64;
}  // namespace

base::Result<std::string> DecodePublicKey(std::string_view base64) {
  // EVP_DecodeBlock accepts trailing garbage and ignores padding in its count, so
  // the length is checked on the text first: 32 bytes are always 44 characters.
  if (base64.size() != 44 || base64[43] != '=' || base64[42] == '=')
    return base::Fail("public key is not the base64 of 32 bytes");
  unsigned char out[48];
  int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(base64.data()),
                          static_cast<int>(base64.size()));
  // 44 characters are 11 groups of 3 bytes, so a good key counts 33 with the padding as a zero
  // byte; invalid characters give -1. The 33rd byte is dropped below.
  if (n != 33) return base::Fail("public key is not valid base64");
  return std::string(reinterpret_cast<char*>(out), kKeySize);
}

base::Status VerifySignature(std::string_view publicKey, std::string_view message,
                             std::string_view signature) {
  if (publicKey.size() != kKeySize) return base::Fail("public key is not 32 bytes");
  if (signature.size() != kSignatureSize)
    return base::Fail("signature is " + std::to_string(signature.size()) + " bytes, not 64");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(publicKey.data()),
                                  publicKey.size()),
      &EVP_PKEY_free);
  if (!key) return base::Fail("public key is not an Ed25519 key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 hashes internally, so no digest is named here, and the message must go through the
  // one-shot EVP_DigestVerify.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return base::Fail("cannot set up signature verification");
  int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                            message.size());
  // A mismatch gives 0 and other failures may give a negative value, so only exactly 1 counts as
  // verified.
  if (ok != 1) {
    ERR_clear_error();  // the refusal is ours to report; leave no queue behind for other callers
    return base::Fail("signature does not match");
  }
  return base::Ok();
}

}  // namespace velkaris::updater
