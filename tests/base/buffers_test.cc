#include "base/buffers.h"

#include <gtest/gtest.h>

namespace velkaris::base {
namespace {

constexpr size_t MiB = 1 << 20;

TEST(Buffers, KeptBuffersAreReusedWithinTheirLimits) {
  DropBuffers();
  // too small to keep
  GiveBuffer(std::string(MiB - 1, 'x'));
  EXPECT_EQ(KeptBufferBytes(), 0u);

  std::string big(3 * MiB, 'a');
  const char* bigData = big.data();
  GiveBuffer(std::string(2 * MiB, 'b'));
  GiveBuffer(std::move(big));
  EXPECT_GE(KeptBufferBytes(), 5 * MiB);

  // the smallest that fits is taken, at exactly the size asked for
  auto t = TakeBuffer(2 * MiB + 1);
  EXPECT_EQ(t.size(), 2 * MiB + 1);
  EXPECT_EQ(t.data(), bigData);
  auto u = TakeBuffer(MiB);
  EXPECT_EQ(u.size(), MiB);
  EXPECT_EQ(KeptBufferBytes(), 0u);
  // nothing kept fits: a fresh one
  auto v = TakeBuffer(4 * MiB);
  EXPECT_EQ(v.size(), 4 * MiB);

  // never more than the limit waits
  for (int i = 0; i < 40; ++i) GiveBuffer(std::string(4 * MiB, 'c'));
  EXPECT_LE(KeptBufferBytes(), kReusedBytesMax);
  EXPECT_GT(KeptBufferBytes(), kReusedBytesMax - 4 * MiB - 64);
  DropBuffers();
  EXPECT_EQ(KeptBufferBytes(), 0u);
  EXPECT_EQ(TakeBuffer(10).size(), 10u);
}

}  // namespace
}  // namespace velkaris::base
