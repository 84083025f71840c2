#include "framework/security/tokens/rand_token.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tarnwell::tokens {
namespace {

bool LowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(RandTokenTest, LengthAndAlphabet) {
  EXPECT_EQ(RandToken(0), "");
  for (size_t n : {1u, 8u, 33u, 300u}) {
    std::string t = RandToken(n);
    EXPECT_EQ(t.size(), 2 * n);
    EXPECT_TRUE(LowerHex(t)) << t;
  }
}

TEST(RandTokenTest, DrawsAnewEachTime) {
  // 64 random bits each: a repeat among 100 draws means the source is not random.
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(RandToken(8));
  EXPECT_EQ(seen.size(), 100u);
  // Every hex digit turns up in a large token.
  std::string big = RandToken(256);
  for (char c : std::string("0123456789abcdef")) EXPECT_NE(big.find(c), std::string::npos) << c;
}

}  // namespace
}  // namespace tarnwell::tokens
