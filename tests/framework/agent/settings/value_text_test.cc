/*
 * Checks the decoders that turn a json setting into a text or a boolean field. DecodeText and
 * DecodeBool write through their last argument and return an Error that tests true on failure, so
 * EXPECT_FALSE means success. ParseBool is the plain text reader beside them and answers nullopt
 * for texts it does not know.
 */
#include "framework/agent/settings/value_text.h"

#include <gtest/gtest.h>

#include "framework/agent/settings/bool_text.h"

namespace tarnwell::settings {
namespace {

using nlohmann::json;

TEST(ValueTextTest, TextFieldsTakeTextsNumbersAndBooleans) {
  struct Case {
    json in;
    std::string want;
  } cases[] = {
      {"agent-7", "agent-7"},
      {"", ""},
      {5, "5"},
      {-12, "-12"},
      {json(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {5.0, "5"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {true, "1"},
      {false, "0"},
  };
  for (const auto& c : cases) {
    // The starting text shows that DecodeText really writes, also for the input "", whose result
    // is an empty text. Booleans become "1" and "0", and whole doubles lose their fraction and
    // exponent: 5.0 gives "5" and 1e20 is written out in full.
    std::string out = "unchanged";
    EXPECT_FALSE(DecodeText("id", c.in, out)) << c.in;
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(ValueTextTest, TextFieldsRejectListsAndObjects) {
  std::string out;
  Error err = DecodeText("token", json::array({1, 2}), out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "'token' expected a text, got a list");
  err = DecodeText("id", json::object({{"a", 1}}), out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "'id' expected a text, got an object");
}

TEST(ValueTextTest, BooleanFieldReadsBooleansNumbersAndBooleanTexts) {
  struct Case {
    json in;
    bool want;
  } cases[] = {
      {true, true},   {false, false},   {1, true},        {0, false},       {-3, true},
      {0.0, false},   {0.5, true},      {"1", true},      {"t", true},      {"T", true},
      {"TRUE", true}, {"true", true},   {"True", true},   {"0", false},     {"f", false},
      {"F", false},   {"FALSE", false}, {"false", false}, {"False", false}, {"", false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so a decoder that leaves the field alone fails
    // the row.
    bool out = !c.want;
    EXPECT_FALSE(DecodeBool("debug", c.in, out)) << c.in;
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(ValueTextTest, BooleanFieldRejectsOtherTexts) {
  // Case matters beyond the accepted spellings, so "tRUE" fails, and blanks are not trimmed, so "
  // true" fails too.
  for (const char* text : {"yes", "no", "on", "tRUE", " true"}) {
    bool out = false;
    Error err = DecodeBool("debug", json(text), out);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.Text(),
              std::string("cannot parse 'debug' as bool: invalid syntax \"") + text + "\"");
  }
  bool out = false;
  EXPECT_TRUE(DecodeBool("debug", json::array(), out));
}

TEST(ValueTextTest, BooleanTexts) {
  EXPECT_EQ(ParseBool("True"), true);
  EXPECT_EQ(ParseBool("f"), false);
  EXPECT_EQ(ParseBool("yes"), std::nullopt);
  // Differs from DecodeBool, which takes an empty text as false: here an empty text is no boolean
  // at all.
  EXPECT_EQ(ParseBool(""), std::nullopt);
}

}  // namespace
}  // namespace tarnwell::settings
