#include "store/edge_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace orrelin {
namespace {

TEST(EdgeCacheTest, FindsExactlyTheEdgesItHolds) {
  EdgeCache cache(1 << 12);
  cache.Remember(100, "cow", 141);
  cache.Remember(100, "", 182);
  cache.Remember(141, "cow", 223);
  cache.Remember(100, "abcdefgh", 264);
  cache.Remember(100, "abcdefghi", 305);
  cache.Remember(100, std::string("a\0b", 3), 346);
  const struct {
    int32_t parent;
    std::string token;
    int32_t child;
  } cases[] = {
      {100, "cow", 141},
      {141, "cow", 223},       // the same token under another parent
      {100, "", 182},          // the empty token is a token
      {100, "co", -1},         // a prefix is another token
      {100, "cow\xe9", -1},
      {182, "cow", -1},
      {100, "abcdefgh", 264},  // the longest token held
      {100, "abcdefghi", -1},  // longer tokens are never held
      {100, std::string("a\0b", 3), -1},  // nor tokens with a NUL, which would pad like shorter ones
      {100, "a", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cache.Find(c.parent, c.token), c.child) << c.parent << " " << c.token;
  }
}

TEST(EdgeCacheTest, LosesTheOldestEdgesWhenFull) {
  // One bucket: the fifth edge pushes out the first.
  EdgeCache cache(64);
  for (int32_t i = 0; i < 5; ++i) cache.Remember(100 + i, "a", 1000 + i);
  EXPECT_EQ(cache.Find(100, "a"), -1);
  for (int32_t i = 1; i < 5; ++i) EXPECT_EQ(cache.Find(100 + i, "a"), 1000 + i);
}

TEST(EdgeCacheTest, GrowsWithTheEdgesAndKeepsThemWhenItGrows) {
  // It starts far smaller than ten thousand entries and doubles several
  // times on the way: had it stayed small, or forgotten its edges when it
  // grew, most of them would be gone.
  EdgeCache cache(1 << 20);
  const int32_t edges = 10000;
  for (int32_t parent = 100; parent < 100 + edges; ++parent) cache.Remember(parent, "t", parent * 3);
  int32_t held = 0;
  for (int32_t parent = 100; parent < 100 + edges; ++parent) {
    int32_t child = cache.Find(parent, "t");
    if (child == -1) continue;
    EXPECT_EQ(child, parent * 3);
    ++held;
  }
  EXPECT_GE(held, edges * 9 / 10);
}

TEST(EdgeCacheTest, WithoutABudgetHoldsNothing) {
  EdgeCache cache(0);
  cache.Remember(100, "a", 141);
  EXPECT_EQ(cache.Find(100, "a"), -1);
}

}  // namespace
}  // namespace orrelin
