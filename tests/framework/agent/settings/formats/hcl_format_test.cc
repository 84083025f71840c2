/*
 * Feeds text to ParseHcl, which accepts a flat list of attributes with string, number or boolean
 * values and returns a JSON object, or an error that begins with the line number.
 */
#include "framework/agent/settings/formats/hcl_format.h"

#include <gtest/gtest.h>

namespace tarnwell::settings::formats {
namespace {

using nlohmann::json;

// Values keep their types: 5 stays a number and true a boolean, unlike in dotenv and INI files. An
// attribute may follow a block comment on the same line.
TEST(HclFormatTest, TopLevelAttributes) {
  auto r = ParseHcl(
      "# agent\n"
      "id = 5 // the id\n"
      "token = \"t \\\"q\\\" \\u00fc\"\n"
      "/* block\n comment */ gateway = \"10.0.0.1:9090\"\n"
      "\"controller-id\" = \"c\"\n"
      "debug = true\n"
      "ratio = -0.5\n"
      "big = 1e3\n");
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.value, json({{"id", 5},
                           {"token", "t \"q\" ü"},
                           {"gateway", "10.0.0.1:9090"},
                           {"controller-id", "c"},
                           {"debug", true},
                           {"ratio", -0.5},
                           {"big", 1000.0}}));
}

// Blocks and lists are valid in the full language but are refused here by name, so the user learns
// what is unsupported.
TEST(HclFormatTest, RejectsWhatIsNotASimpleAttribute) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"id = 1\nserver {\n}\n", "line 2: blocks are not supported, only attributes (key = value)"},
      {"resource \"x\" {}\n", "line 1: blocks are not supported, only attributes (key = value)"},
      {"ports = [1, 2]\n", "line 1: lists and objects are not supported as values"},
      {"id = \"open\n", "line 1: unterminated string"},
      {"id = maybe\n",
       "line 1: unsupported value \"maybe\"; expected a string, a number or a boolean"},
      {"id 5\n", "line 1: expected '=' after \"id\""},
      {"id = 1 2\n", "line 1: expected a line break after the value of \"id\""},
      {"= 1\n", "line 1: expected an attribute name"},
      {"id =\n", "line 1: expected a value"},
      {"/* open", "line 1: unterminated comment"},
  };
  for (const auto& c : cases) {
    auto r = ParseHcl(c.text);
    ASSERT_TRUE(r.err) << c.text;
    EXPECT_EQ(r.err.Text(), c.want) << c.text;
  }
}

// The halves d83d and de00 combine to U+1F600, stored as four UTF-8 bytes. A high half followed by
// another escape such as \n is still alone.
TEST(HclFormatTest, SurrogatePairsAreJoinedAndLoneOnesRefused) {
  auto r = ParseHcl("token = \"\\ud83d\\ude00\"\n");
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.value, json({{"token", "\xF0\x9F\x98\x80"}}));
  for (const char* text :
       {"token = \"\\ud800\"\n", "token = \"\\udc00\"\n", "token = \"\\ud83d\\n\"\n"}) {
    SCOPED_TRACE(text);
    auto bad = ParseHcl(text);
    ASSERT_TRUE(bad.err);
    EXPECT_EQ(bad.err.Text(), "line 1: invalid unicode escape: lone surrogate");
  }
}

// Twenty nines exceed the 64-bit range of about 1.8e19, so the value becomes a double, whose
// nearest value is 1e20.
TEST(HclFormatTest, NumbersPastSixtyFourBitsStayNumbers) {
  auto r = ParseHcl("big = 99999999999999999999\n");
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.value, json({{"big", 1e20}}));
}

}  // namespace
}  // namespace tarnwell::settings::formats
