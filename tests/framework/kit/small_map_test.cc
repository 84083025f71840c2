/*
 * Tests a small key-value map: erasing one entry leaves the others intact, putting an existing key
 * replaces its value, and values that can only be moved are accepted.
 */
#include "framework/kit/small_map.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tarnwell {
namespace {

// Erasing moves the last entry into the gap: every other entry stays findable with its value.
TEST(SmallMapTest, EraseKeepsTheOtherEntries) {
  // Each position is erased in turn, because the last entry is a case of its own: there is no
  // other entry to move into its gap.
  for (int erased = 0; erased < 4; ++erased) {
    SmallMap<std::string, int> m;
    for (int i = 0; i < 4; ++i) m.Put("t" + std::to_string(i), i);
    EXPECT_TRUE(m.Erase("t" + std::to_string(erased)));
    EXPECT_FALSE(m.Erase("t" + std::to_string(erased)));
    EXPECT_EQ(m.size(), 3u);
    for (int i = 0; i < 4; ++i) {
      const int* v = m.Find("t" + std::to_string(i));
      if (i == erased) {
        EXPECT_EQ(v, nullptr);
      } else {
        ASSERT_NE(v, nullptr) << "erased " << erased << ", looked for " << i;
        EXPECT_EQ(*v, i);
      }
    }
  }
}

TEST(SmallMapTest, PutReplacesAndMovesOnlyValues) {
  // unique_ptr cannot be copied, so this compiles only while the map moves its values.
  SmallMap<const void*, std::unique_ptr<int>> m;
  int a = 0, b = 0;
  m.Put(&a, std::make_unique<int>(1));
  m.Put(&b, std::make_unique<int>(2));
  m.Put(&a, std::make_unique<int>(3));
  // The third Put reused the key &a, so there are still two entries.
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(**m.Find(&a), 3);
  EXPECT_EQ(**m.Find(&b), 2);
  EXPECT_TRUE(m.Erase(&a));
  EXPECT_TRUE(m.Erase(&b));
  EXPECT_TRUE(m.empty());
}

}  // namespace
}  // namespace tarnwell
