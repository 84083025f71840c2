#include "framework/agent/settings/formats/ini_format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnwell::settings::formats {
namespace {

using nlohmann::json;

TEST(IniFormatTest, TopLevelKeysAndSections) {
  auto r = ParseIni(R"(; agent
id = 5
token: t  ; a comment
# another comment
[DEFAULT]
debug = true
[server]
host = h
)");
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.value,
            json::parse(R"({"id": "5", "token": "t", "debug": "true", "server": {"host": "h"}})"));
}

TEST(IniFormatTest, ContinuationLinesJoinTheValue) {
  auto r = ParseIni("note = first\n  second\n");
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.value["note"], json("first\nsecond"));
}

TEST(IniFormatTest, LongValuesAreKeptWhole) {
  std::string token(5000, 't');
  auto r = ParseIni("token = " + token + "\nid = 1\n");
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.value["token"], json(token));
  EXPECT_EQ(r.value["id"], json("1"));
}

TEST(IniFormatTest, ReportsTheFirstBadLine) {
  auto r = ParseIni("id = 1\nnot a pair\n");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "line 2: not a section header or key = value");
  EXPECT_TRUE(ParseIni("[unclosed\n").err);
}

}  // namespace
}  // namespace tarnwell::settings::formats
