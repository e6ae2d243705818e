#include "base/trim.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/buffers.h"

using namespace velkaris;

namespace {

constexpr size_t MiB = 1 << 20;

// A burst is trimmed once the resident set stops rising, never while it rises
// and never for ordinary churn.
TEST(MemoryTrimmer, TrimsABurstOnceItIsOver) {
  struct Step {
    size_t rss;  // MiB, read by this look
    bool trims;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"churn below the burst size", {{20, false}, {26, false}, {25, false}, {27, false}}},
      {"burst trimmed when it stops rising", {{20, false}, {60, false}, {60, true}, {22, false}, {22, false}}},
      {"not while it still rises", {{20, false}, {40, false}, {60, false}, {80, false}, {75, true}}},
      {"a second burst after the first", {{20, false}, {50, false}, {50, true}, {21, false}, {90, false}, {90, true}}},
      {"a lower level becomes the floor", {{40, false}, {20, false}, {35, false}, {35, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t rss = 0, trimmedTo = 0;
    base::MemoryTrimmer::Options o;
    o.resident = [&] { return rss; };
    o.trim = [&] { rss = trimmedTo; };
    base::MemoryTrimmer t(o);
    uint64_t trims = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      rss = c.steps[i].rss * MiB;
      trimmedTo = i + 1 < c.steps.size() ? c.steps[i + 1].rss * MiB : rss;
      EXPECT_EQ(t.Check(), c.steps[i].trims);
      if (c.steps[i].trims) ++trims;
    }
    EXPECT_EQ(t.Trims(), trims);
  }
}

// Kept buffers go once a whole look went by without anyone taking one.
TEST(MemoryTrimmer, DropsBuffersNobodyTakes) {
  base::DropBuffers();
  base::MemoryTrimmer::Options o;
  o.resident = [] { return 20 * MiB; };
  int trims = 0;
  o.trim = [&] { ++trims; };
  base::MemoryTrimmer t(o);
  base::GiveBuffer(std::string(2 * MiB, 'x'));
  ASSERT_GT(base::KeptBufferBytes(), 0u);
  (void)t.Check();  // notes how often buffers were taken so far
  base::GiveBuffer(base::TakeBuffer(2 * MiB));  // in use since
  (void)t.Check();
  EXPECT_GT(base::KeptBufferBytes(), 0u);
  EXPECT_EQ(trims, 0);
  EXPECT_TRUE(t.Check());  // idle for a whole look
  EXPECT_EQ(base::KeptBufferBytes(), 0u);
  EXPECT_EQ(trims, 1);
}

TEST(MemoryTrimmer, ReadsThisProcess) { EXPECT_GT(base::ResidentBytes(), 0u); }

}  // namespace
