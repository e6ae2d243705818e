// A reusable SHA-256 context over OpenSSL's EVP interface, which picks the CPU's
// SHA instructions when there are any.
#pragma once

#include <cstddef>
#include <string>

struct evp_md_ctx_st;

namespace velkaris::block {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Reset();
  void Update(const void* data, std::size_t n);
  // The digest in lowercase hex; the context must be Reset before reuse.
  std::string FinishHex();
  // The digest of everything so far, leaving this context running.
  std::string PeekHex() const;

 private:
  evp_md_ctx_st* ctx;
};

std::string HexOf(const unsigned char* data, std::size_t n);

}  // namespace velkaris::block
