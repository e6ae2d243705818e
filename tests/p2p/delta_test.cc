// Rebuilding a block from signatures and instructions: every kind of change
// inside a block comes back byte for byte and hashes to the new block's hash,
// at a cost close to the change; instructions a peer could forge are refused.
#include "p2p/delta.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "block/block.h"

using namespace velkaris;
using namespace velkaris::p2p;

namespace {

std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

constexpr size_t kBlock = 1 << 20;
constexpr uint32_t W = delta::kWindow;

struct change {
  const char* name;
  std::function<std::string(const std::string&)> apply;
  size_t changed;  // bytes of the target that are new
};

TEST(Delta, ChangesInsideABlockRebuildExactly) {
  const std::string base = randomBytes(kBlock, 1);
  const std::string piece = randomBytes(10000, 2);
  auto insert = [&](size_t at) { return [=](const std::string& b) { return b.substr(0, at) + piece + b.substr(at); }; };
  auto erase = [&](size_t at) {
    return [=](const std::string& b) { return b.substr(0, at) + b.substr(std::min(b.size(), at + piece.size())); };
  };
  auto overwrite = [&](size_t at) {
    return [=](const std::string& b) {
      std::string t = b;
      t.replace(at, std::min(piece.size(), t.size() - at), piece.substr(0, std::min(piece.size(), t.size() - at)));
      return t;
    };
  };
  const change cases[] = {
      {"insert at the start", insert(0), piece.size()},
      {"insert in the middle", insert(kBlock / 2 + 7), piece.size()},
      {"insert at the end", insert(kBlock), piece.size()},
      {"delete at the start", erase(0), 0},
      {"delete in the middle", erase(kBlock / 2 + 7), 0},
      {"delete at the end", erase(kBlock - piece.size()), 0},
      {"overwrite at the start", overwrite(0), piece.size()},
      {"overwrite in the middle", overwrite(kBlock / 2 + 7), piece.size()},
      {"overwrite at the end", overwrite(kBlock - piece.size()), piece.size()},
      {"the whole block", [](const std::string&) { return randomBytes(kBlock, 3); }, kBlock},
      {"nothing", [](const std::string& b) { return b; }, 0},
      {"a byte short of a window", [](const std::string&) { return randomBytes(W - 1, 4); }, W - 1},
  };
  const std::string sigs = delta::Sign(base, W);
  ASSERT_EQ(sigs.size(), kBlock / W * delta::kSignatureSize);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = c.apply(base);
    auto ops = delta::Diff(sigs, W, static_cast<int64_t>(base.size()), target);
    ASSERT_TRUE(ops) << ops.error().Text();
    auto rebuilt = delta::Apply(base, W, *ops, static_cast<int64_t>(target.size()));
    ASSERT_TRUE(rebuilt) << rebuilt.error().Text();
    EXPECT_TRUE(*rebuilt == target);
    EXPECT_EQ(block::HashBlock(*rebuilt), block::HashBlock(target));
    // what is new, at most a window either side of it, and a few headers
    EXPECT_LE(ops->size(), c.changed + 2 * W + 64) << "instructions of " << ops->size() << " bytes";
  }
}

TEST(Delta, ShortOrEmptyBasesStillRebuild) {
  const std::string target = randomBytes(100000, 5);
  for (const std::string& base : {std::string(), target.substr(0, W - 1), target.substr(0, 3 * W + 5)}) {
    SCOPED_TRACE(base.size());
    auto ops = delta::Diff(delta::Sign(base, W), W, static_cast<int64_t>(base.size()), target);
    ASSERT_TRUE(ops);
    auto rebuilt = delta::Apply(base, W, *ops, static_cast<int64_t>(target.size()));
    ASSERT_TRUE(rebuilt);
    EXPECT_TRUE(*rebuilt == target);
  }
}

std::string u32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string copyOp(uint32_t index, uint32_t count) { return std::string(1, '\0') + u32(index) + u32(count); }
std::string literalOp(const std::string& bytes) {
  return std::string(1, '\1') + u32(static_cast<uint32_t>(bytes.size())) + bytes;
}

TEST(Delta, ForgedInstructionsAreRefused) {
  const std::string base = randomBytes(4 * W, 6);
  struct forged {
    const char* name;
    std::string ops;
    int64_t size;
  };
  const forged cases[] = {
      {"copy past the base", copyOp(3, 2), 2 * W},
      {"copy index overflowing", copyOp(0xffffffffu, 1), W},
      {"copy of no windows", copyOp(0, 0), W},
      {"more than the block", copyOp(0, 2), W},
      {"literal past the input", std::string(1, '\1') + u32(100) + "abc", 100},
      {"empty literal", literalOp(""), 1},
      {"truncated header", std::string(1, '\0') + u32(0), W},
      {"unknown instruction", std::string(1, '\7') + u32(0) + u32(1), W},
      {"short of the block", copyOp(0, 1), W + 1},
      {"nothing for a block", "", 1},
      {"a block too large", literalOp("x"), delta::kMaxSize + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(delta::Apply(base, W, c.ops, c.size));
  }
  EXPECT_TRUE(delta::Apply(base, W, copyOp(1, 2) + literalOp("ok"), 2 * W + 2));
  EXPECT_FALSE(delta::Apply(base, 0, copyOp(0, 1), W));
}

TEST(Delta, SignaturesThatDoNotFitTheBaseAreRefused) {
  const std::string sigs = delta::Sign(randomBytes(8 * W, 7), W);
  const std::string target = randomBytes(W, 8);
  EXPECT_TRUE(delta::Diff(sigs, W, 8 * W, target));
  EXPECT_TRUE(delta::Diff(sigs, W, 9 * W - 1, target));  // a tail shorter than a window is not signed
  EXPECT_FALSE(delta::Diff(sigs, W, 9 * W, target));
  EXPECT_FALSE(delta::Diff(sigs.substr(1), W, 8 * W, target));
  EXPECT_FALSE(delta::Diff(sigs, 7, 8 * W, target));
  EXPECT_FALSE(delta::Diff(sigs, W, delta::kMaxSize + 1, target));
}

}  // namespace
