// SplitFile of a 1 GiB file in the page cache against plain OpenSSL SHA-256 over
// the same bytes, both measured in this run. Splitting hashes every byte twice
// (its block and the whole file), so it keeps up only by hashing both at once
// while reading.
//
//   block_bench [DIR] [ROUNDS]   (DIR defaults to $TMPDIR or /tmp)
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "block/block.h"

namespace {

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kFileSize = 1024 * kMiB;
constexpr std::int64_t kChunk = 16 * kMiB;

using Clock = std::chrono::steady_clock;

double mbPerSecond(std::int64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

bool writeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::vector<std::uint8_t> buf(kChunk);
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::int64_t off = 0; off < kFileSize; off += kChunk) {
    for (size_t i = 0; i < buf.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      for (int b = 0; b < 8; ++b) buf[i + b] = static_cast<std::uint8_t>(x >> (8 * b));
    }
    if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) {
      ::close(fd);
      return false;
    }
  }
  return ::close(fd) == 0;
}

// Reads the whole file into memory: warms the page cache and gives the baseline
// its bytes.
std::unique_ptr<std::uint8_t[]> readAll(const std::string& path) {
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kFileSize);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::int64_t got = 0;
  while (got < kFileSize) {
    ssize_t n = ::read(fd, buf.get() + got, static_cast<size_t>(kFileSize - got));
    if (n <= 0) break;
    got += n;
  }
  ::close(fd);
  return got == kFileSize ? std::move(buf) : nullptr;
}

std::string sha256Hex(const std::uint8_t* data, std::int64_t n) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (std::int64_t off = 0; off < n; off += kChunk) {
    EVP_DigestUpdate(ctx, data + off, static_cast<size_t>(std::min(kChunk, n - off)));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += {digits[md[i] >> 4], digits[md[i] & 15]};
  return hex;
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = argc > 1 ? argv[1] : (tmp != nullptr ? tmp : "/tmp");
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::string path = dir + "/velkaris-block-bench-" + std::to_string(::getpid());

  if (!writeFile(path)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  auto bytes = readAll(path);
  if (!bytes) {
    std::fprintf(stderr, "cannot read %s back\n", path.c_str());
    ::unlink(path.c_str());
    return 1;
  }

  velkaris::block::Manager manager(kMiB);
  double bestSha = 0, bestSplit = 0;
  std::string shaHash, splitHash;
  size_t blocks = 0;
  // Alternating rounds, best of each: the machine may be busy with other work, and
  // the best round is the one least disturbed by it.
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    shaHash = sha256Hex(bytes.get(), kFileSize);
    bestSha = std::max(bestSha, mbPerSecond(kFileSize, Clock::now() - t0));

    t0 = Clock::now();
    auto fb = manager.SplitFile(path);
    auto took = Clock::now() - t0;
    if (!fb) {
      std::fprintf(stderr, "split: %s\n", fb.error().Text().c_str());
      ::unlink(path.c_str());
      return 1;
    }
    bestSplit = std::max(bestSplit, mbPerSecond(kFileSize, took));
    splitHash = fb->FileHash;
    blocks = fb->Blocks.size();
  }
  ::unlink(path.c_str());

  if (splitHash != shaHash) {
    std::fprintf(stderr, "hash mismatch: split %s, sha256 %s\n", splitHash.c_str(), shaHash.c_str());
    return 1;
  }
  std::printf("file: 1 GiB in the page cache, %zu blocks, best of %d rounds\n", blocks, rounds);
  // The split needs three cores at once (a reader and two hashers), the baseline
  // one; on a machine busy with other work the ratio drops for that reason alone.
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) > 0) {
    std::printf("load average %.1f on %ld cores\n", load[0], ::sysconf(_SC_NPROCESSORS_ONLN));
  }
  std::printf("openssl sha256 (memory)  %8.1f MB/s\n", bestSha);
  std::printf("SplitFile                %8.1f MB/s\n", bestSplit);
  std::printf("ratio SplitFile/sha256   %8.3f  (target >= 0.9)\n", bestSplit / bestSha);
  return 0;
}
