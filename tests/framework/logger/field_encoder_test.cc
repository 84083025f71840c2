#include "framework/logger/field_encoder.h"

#include "common.pb.h"
#include "framework/wot/things/state/update_state.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace tarnwell::logger::internal {
namespace {

// Starts from an empty string, so the result is exactly what AppendValue adds for this one value.
template <class T>
std::string Encode(const T& v) {
  std::string b;
  AppendValue(b, v);
  return b;
}

TEST(FieldEncoderTest, EscapesTextSoTheObjectStaysOnOneLine) {
  // Valid multi-byte text passes unchanged, while control characters become escapes. Invalid UTF-8
  // is replaced byte by byte with U+FFFD (EF BF BD): the cut-off E2 82 gives two of them, the
  // surrogate ED A0 80 three. The text with a NUL needs an explicit length of 5, or the string
  // would end at the NUL.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"mn/data", R"("mn/data")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"two\nlines\r\n", R"("two\nlines\r\n")"},
      {"tab\there", R"("tab\there")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x1b[0m", R"("\u001b[0m")"},
      {"\x7f", R"("\u007f")"},
      {"grüße €", "\"grüße €\""},
      {"bad \xff byte", "\"bad \xEF\xBF\xBD byte\""},
      {"cut \xE2\x82", "\"cut \xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"surrogate \xED\xA0\x80", "\"surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"overlong \xC0\xAF", "\"overlong \xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.in), c.want) << c.in;
  }
}

TEST(FieldEncoderTest, NumbersAndBooleans) {
  EXPECT_EQ(Encode(5), "5");
  EXPECT_EQ(Encode(-17L), "-17");
  EXPECT_EQ(Encode(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(Encode(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Encode(true), "true");
  EXPECT_EQ(Encode(false), "false");
  EXPECT_EQ(Encode(1.25), "1.25");
  EXPECT_EQ(Encode(0.1), "0.1");
  // Large values are written out in full, without an exponent.
  EXPECT_EQ(Encode(1e21), "1000000000000000000000");
  EXPECT_EQ(Encode(2.0f), "2");
  // JSON has no number for NaN or infinity, so these become quoted strings.
  EXPECT_EQ(Encode(std::numeric_limits<double>::quiet_NaN()), R"("NaN")");
  EXPECT_EQ(Encode(-std::numeric_limits<double>::infinity()), R"("-Inf")");
}

// The unit of the duration type does not matter: 1500 ms gives 1.5 and 1 min gives 60. Even one
// nanosecond is written without an exponent.
TEST(FieldEncoderTest, DurationsAreSeconds) {
  using namespace std::chrono_literals;
  EXPECT_EQ(Encode(2s), "2");
  EXPECT_EQ(Encode(500ms), "0.5");
  EXPECT_EQ(Encode(std::chrono::milliseconds(1500)), "1.5");
  EXPECT_EQ(Encode(1min), "60");
  EXPECT_EQ(Encode(std::chrono::nanoseconds(1)), "0.000000001");
}

struct WithText {
  std::string String() const { return "online"; }
};

TEST(FieldEncoderTest, ErrorsAndValuesWithATextForm) {
  EXPECT_EQ(Encode(tarnwell::Error("dial \"x\" failed")), R"("dial \"x\" failed")");
  EXPECT_EQ(Encode(tarnwell::Error()), "null");
  EXPECT_EQ(Encode(WithText{}), R"("online")");
  EXPECT_EQ(Encode(state::kWarning), R"("warning")");
  const char* nothing = nullptr;
  EXPECT_EQ(Encode(nothing), "null");

  api::ID id;
  id.set_thingid(5);
  id.set_name("temp \"in\"\nside");
  EXPECT_EQ(Encode(id), R"("&ID{ThingId:5,Name:temp \"in\"\nside,}")");
}

TEST(FieldEncoderTest, FieldsKeepTheirOrderWithABlankAfterColonAndComma) {
  std::string b;
  AppendFields(b, "thing-id", 5, "topic", "mn/data", "retry", 2u);
  // AppendFields adds no braces around the pairs; that is left to the caller.
  EXPECT_EQ(b, R"("thing-id": 5, "topic": "mn/data", "retry": 2)");
}

}  // namespace
}  // namespace tarnwell::logger::internal
