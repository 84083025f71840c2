/*
 * Checks that ParseToml turns keys, tables and typed values into one json object, and that a
 * broken document or a key set twice gives an error.
 */
#include "framework/agent/settings/formats/toml_format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnwell::settings::formats {
namespace {

using nlohmann::json;

TEST(TomlFormatTest, ReadsKeysTablesAndTypes) {
  auto r = ParseToml(R"(# agent
id = 5
token = "t"
debug = true
ratio = 0.5
"controller-id" = 'c'
since = 1979-05-27T07:32:00Z
[server]
ports = [80, 443]
)");
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.value["id"], json(5));
  EXPECT_EQ(r.value["token"], json("t"));
  EXPECT_EQ(r.value["debug"], json(true));
  EXPECT_EQ(r.value["ratio"], json(0.5));
  EXPECT_EQ(r.value["controller-id"], json("c"));
  // JSON has no date type, so the unquoted date-time arrives as its text.
  EXPECT_EQ(r.value["since"], json("1979-05-27T07:32:00Z"));
  EXPECT_EQ(r.value["server"], json::parse(R"({"ports": [80, 443]})"));
}

TEST(TomlFormatTest, ReportsWhereTheDocumentIsBroken) {
  auto r = ParseToml("id = 1\ntoken = \n");
  ASSERT_TRUE(r.err);
  // The line is fixed but the column is left open, so the test does not depend on where in "token
  // = " the parser gives up.
  EXPECT_THAT(r.err.Text(), ::testing::StartsWith("line 2, column "));
  EXPECT_TRUE(ParseToml("id = 1\nid = 2\n").err) << "a key may be set once";
}

}  // namespace
}  // namespace tarnwell::settings::formats
