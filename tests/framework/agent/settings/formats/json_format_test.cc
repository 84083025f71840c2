/*
 * Checks that ParseJson keeps the types of an object's values, and refuses broken text, a top
 * level other than an object and text after the object, with errors that do not begin with the
 * json library's own prefix.
 */
#include "framework/agent/settings/formats/json_format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnwell::settings::formats {
namespace {

using nlohmann::json;

TEST(JsonFormatTest, ReadsAnObjectWithItsTypes) {
  auto r = ParseJson(
      R"({"id": 5, "token": "t", "debug": true, "ratio": 0.5, "nested": {"a": [1, "x"]}})");
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(
      r.value,
      json::parse(
          R"({"id": 5, "token": "t", "debug": true, "ratio": 0.5, "nested": {"a": [1, "x"]}})"));
}

TEST(JsonFormatTest, RejectsBrokenDocumentsAndOtherTopLevels) {
  for (const char* text : {"{\"id\": ", "{\"id\" 1}", "", "[1, 2]", "\"text\"", "{} {}"}) {
    auto r = ParseJson(text);
    EXPECT_TRUE(r.err) << text;
    EXPECT_THAT(r.err.Text(), ::testing::Not(::testing::StartsWith("[json.exception"))) << text;
  }
  // Columns count from 1, so the closing brace standing where the value belongs is column 8.
  EXPECT_THAT(ParseJson("{\"id\": }").err.Text(), ::testing::HasSubstr("line 1, column 8"));
}

}  // namespace
}  // namespace tarnwell::settings::formats
