/*
 * Pins how duration text is read and written: accepted text must give exact milliseconds, refused
 * text must give one fixed error that quotes the input, and formatting must pick a readable unit.
 */
#include "tools/common/duration_text.h"

#include <gtest/gtest.h>

namespace tarnwell::sim {
namespace {

using std::chrono::milliseconds;

TEST(DurationTextTest, ParsesUnitsAndBareSeconds) {
  struct Case {
    const char* text;
    int64_t ms;
  };
  // A bare number counts as seconds, so "0.5" gives 500 ms, and blanks around the text are
  // ignored.
  const Case cases[] = {{"250ms", 250}, {"2s", 2000},    {"1.5s", 1500},
                        {"3m", 180000}, {"1h", 3600000}, {"2", 2000},
                        {"0.5", 500},   {"0", 0},        {" 4s ", 4000}};
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.err.Text();
    EXPECT_EQ(d.value, milliseconds(c.ms)) << c.text;
  }
}

TEST(DurationTextTest, RefusesWhatIsNotADuration) {
  // Blanks between number and unit are refused, unlike blanks around the text.
  for (const char* text :
       {"", "s", "-1s", "+1s", "2 s", "1d", "1e400s", "nan", "inf", "1.2.3s", "soon"}) {
    auto d = ParseDuration(text);
    ASSERT_FALSE(d.ok()) << text;
    EXPECT_EQ(d.err.Text(),
              "invalid duration \"" + std::string(text) + "\" (use e.g. 500ms, 2s, 1.5m)");
  }
}

TEST(DurationTextTest, FormatsReadably) {
  EXPECT_EQ(FormatDuration(milliseconds(250)), "250ms");
  EXPECT_EQ(FormatDuration(milliseconds(2000)), "2s");
  EXPECT_EQ(FormatDuration(milliseconds(1500)), "1.5s");
  // 120000 ms is a whole number of minutes, so it prints as 2m and not as 120s.
  EXPECT_EQ(FormatDuration(milliseconds(120000)), "2m");
}

}  // namespace
}  // namespace tarnwell::sim
