#include <gtest/gtest.h>

#include "block/block.h"

namespace velkaris::block {
namespace {

constexpr std::int64_t MiB = 1024 * 1024;

Bytes filled(std::int64_t n, std::uint8_t v) { return Bytes(static_cast<size_t>(n), v); }

TEST(Cache, EvictsOldestFirst) {
  Cache c(64 * MiB);
  c.Put("A", filled(40 * MiB, 'a'));
  c.Put("B", filled(20 * MiB, 'b'));
  // Present already: nothing changes, A keeps its place at the front.
  c.Put("A", filled(1, 'x'));
  EXPECT_EQ(c.Get("A")->size(), static_cast<size_t>(40 * MiB));
  c.Put("C", filled(10 * MiB, 'c'));
  EXPECT_FALSE(c.Get("A").has_value());
  EXPECT_TRUE(c.Get("B").has_value());
  EXPECT_TRUE(c.Get("C").has_value());
  EXPECT_EQ(c.Size(), 30 * MiB);
  EXPECT_EQ(c.Count(), 2u);
}

// Small blocks are dominated by the bookkeeping around them; counting it keeps
// the cache's real footprint within its bound.
TEST(Cache, CountsTheCostOfEachEntry) {
  Cache c(1000, 100);
  for (int i = 0; i < 10; i++) c.Put("k" + std::to_string(i), filled(10, 1));
  EXPECT_EQ(c.Count(), 9u);  // ten would cost 1100
  EXPECT_FALSE(c.Get("k0").has_value());
  EXPECT_TRUE(c.Get("k9").has_value());
  EXPECT_EQ(c.Size(), 90);
  c.Put("big", filled(900, 2));  // 1000 with its cost: everything else goes
  EXPECT_EQ(c.Count(), 1u);
  EXPECT_EQ(c.Size(), 900);
}

TEST(Cache, ReadingDoesNotRefresh) {
  Cache c(10);
  c.Put("old", filled(5, 1));
  c.Put("new", filled(5, 2));
  ASSERT_TRUE(c.Get("old").has_value());
  c.Put("third", filled(5, 3));
  EXPECT_FALSE(c.Get("old").has_value());
  EXPECT_TRUE(c.Get("new").has_value());
}

TEST(Cache, RemovedEntriesAreSkippedByEviction) {
  Cache c(10);
  c.Put("a", filled(4, 1));
  c.Put("b", filled(4, 2));
  c.Remove("a");
  EXPECT_EQ(c.Size(), 4);
  EXPECT_EQ(c.Count(), 1u);
  c.Remove("a");  // absent: nothing happens
  EXPECT_EQ(c.Size(), 4);
  // The queue still starts with a's stale item; eviction passes it and takes b.
  c.Put("c", filled(8, 3));
  EXPECT_FALSE(c.Get("b").has_value());
  EXPECT_EQ(c.Size(), 8);
}

TEST(Cache, PutAgainAfterRemoveCountsFromTheNewInsertion) {
  struct Case {
    const char* name;
    std::int64_t newSize;
    bool aStays;
  };
  // a and b (4 bytes each) in an 8-byte cache; a is removed and put again, so it
  // is now newer than b; then a third block arrives.
  const Case cases[] = {
      {"room for one: b, the oldest, goes", 4, true},
      {"room for two: both go", 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cache cache(8);
    cache.Put("a", filled(4, 1));
    cache.Put("b", filled(4, 2));
    cache.Remove("a");
    cache.Put("a", filled(4, 9));
    cache.Put("c", filled(c.newSize, 3));
    EXPECT_FALSE(cache.Get("b").has_value());
    EXPECT_TRUE(cache.Get("c").has_value());
    ASSERT_EQ(cache.Get("a").has_value(), c.aStays);
    if (c.aStays) {
      EXPECT_EQ((*cache.Get("a"))[0], 9);
    }
    EXPECT_EQ(cache.Size(), c.newSize + (c.aStays ? 4 : 0));
  }
}

TEST(Cache, OversizedBlockEmptiesAndIsStored) {
  Cache c(10);
  c.Put("a", filled(3, 1));
  c.Put("b", filled(3, 2));
  c.Put("huge", filled(25, 3));
  EXPECT_EQ(c.Count(), 1u);
  EXPECT_EQ(c.Size(), 25);
  EXPECT_TRUE(c.Get("huge").has_value());
  c.Put("next", filled(1, 4));
  EXPECT_FALSE(c.Get("huge").has_value());
  EXPECT_EQ(c.Size(), 1);
}

TEST(Cache, CopiesInAndOut) {
  Cache c(100);
  Bytes data = filled(4, 7);
  c.Put("k", data);
  data[0] = 0;
  auto got = c.Get("k");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)[0], 7);
  (*got)[1] = 0;
  EXPECT_EQ((*c.Get("k"))[1], 7);
}

TEST(Cache, ClearEmptiesEverything) {
  Cache c(100);
  c.Put("a", filled(10, 1));
  c.Put("b", filled(10, 2));
  c.Clear();
  EXPECT_EQ(c.Size(), 0);
  EXPECT_EQ(c.Count(), 0u);
  EXPECT_FALSE(c.Get("a").has_value());
  // A fresh start: nothing stale is evicted in place of a new entry.
  c.Put("c", filled(60, 3));
  c.Put("d", filled(40, 4));
  EXPECT_EQ(c.Count(), 2u);
}

TEST(Cache, PutAndRemoveChurnKeepsWorking) {
  // Blocks put and removed before eviction leave stale queue items; many rounds
  // must neither lose live entries nor miscount bytes.
  Cache c(1000);
  c.Put("keep", filled(10, 1));
  for (int i = 0; i < 20000; ++i) {
    const std::string k = "k" + std::to_string(i);
    c.Put(k, filled(5, 2));
    c.Remove(k);
  }
  EXPECT_EQ(c.Count(), 1u);
  EXPECT_EQ(c.Size(), 10);
  EXPECT_TRUE(c.Get("keep").has_value());
  // The oldest live entry is still the first to go.
  c.Put("big", filled(995, 3));
  EXPECT_FALSE(c.Get("keep").has_value());
  EXPECT_TRUE(c.Get("big").has_value());
}

}  // namespace
}  // namespace velkaris::block
