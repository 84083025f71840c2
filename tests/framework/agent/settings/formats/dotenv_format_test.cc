/*
 * Feeds text to ParseDotenv, which returns either a flat JSON object of strings or an error that
 * begins with the line number.
 */
#include "framework/agent/settings/formats/dotenv_format.h"

#include <gtest/gtest.h>

namespace tarnwell::settings::formats {
namespace {

using nlohmann::json;

// A # starts a comment only after white space, so "a#b c # trailing" keeps "a#b c". Single quotes
// leave \n as two characters, while double quotes decode it and may span lines.
TEST(DotenvFormatTest, KeysValuesQuotesAndComments) {
  auto r = ParseDotenv(
      "# settings\n"
      "ID=5\n"
      "export TOKEN = 't' # comment\n"
      "GATEWAY=\"10.0.0.1:9090\"\n"
      "NOTE=a#b c # trailing\n"
      "LITERAL='no \\n escape'\n"
      "ESCAPED=\"line\\nbreak \\\"q\\\"\"\n"
      "MULTI=\"one\n"
      "two\"\n"
      "controller-id: c\n"
      "EMPTY=\n"
      "\n"
      "   \n");
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.value, json({{"ID", "5"},
                           {"TOKEN", "t"},
                           {"GATEWAY", "10.0.0.1:9090"},
                           {"NOTE", "a#b c"},
                           {"LITERAL", "no \\n escape"},
                           {"ESCAPED", "line\nbreak \"q\""},
                           {"MULTI", "one\ntwo"},
                           {"controller-id", "c"},
                           {"EMPTY", ""}}));
}

// The dot does not open a nested object, unlike a section in the INI format.
TEST(DotenvFormatTest, DottedKeysStayFlat) {
  auto r = ParseDotenv("server.host=h\n");
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.value, json({{"server.host", "h"}}));
}

// The line reported for an unterminated value is the one where its quote opens.
TEST(DotenvFormatTest, Errors) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"ID=1\njust words\n", "line 2: expected KEY=value"},
      {"=1\n", "line 1: expected KEY=value"},
      {"A=\"open\n", "line 1: unterminated quoted value"},
      {"A='x' y\n", "line 1: unexpected text after the quoted value"},
  };
  for (const auto& c : cases) {
    auto r = ParseDotenv(c.text);
    ASSERT_TRUE(r.err) << c.text;
    EXPECT_EQ(r.err.Text(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace tarnwell::settings::formats
