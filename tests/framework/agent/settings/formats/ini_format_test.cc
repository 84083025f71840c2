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

// The parser cuts section names and the key of a continuation line at 49 bytes, possibly inside
// a UTF-8 sequence; such names are refused instead of being stored cut.
TEST(IniFormatTest, RefusesNamesTheParserWouldCut) {
  const std::string long_name(60, 'n');
  struct Case {
    std::string text, error;
  } cases[] = {
      {"id = 1\n" + long_name + " = v\n", "line 2: key name longer than 48 bytes"},
      {long_name + " = v\n  continued\n", "line 1: key name longer than 48 bytes"},
      {"id = 1\n[" + long_name + "]\n; keys follow\na = 1\n",
       "line 2: section name longer than 48 bytes"},
      {"[" + std::string(49, 's') + "]\na = 1\n", "line 1: section name longer than 48 bytes"},
      // Found by fuzzing: the 49th byte of the section name starts a two-byte character.
      {"[/*     e                   \\ud83dY\\ude0θAҸ~~\\=Ҹ~   //DE]\na=1//Fi[",
       "line 1: section name longer than 48 bytes"},
  };
  for (const auto& c : cases) {
    auto r = ParseIni(c.text);
    ASSERT_TRUE(r.err) << c.text;
    EXPECT_EQ(r.err.Text(), c.error) << c.text;
    EXPECT_TRUE(r.value.is_null()) << c.text;
  }
}

TEST(IniFormatTest, NamesUpToTheLimitAreKeptWhole) {
  // 46 ASCII bytes and a two-byte character: at the limit, ending in a multibyte character.
  const std::string name = std::string(46, 'n') + "θ";
  ASSERT_EQ(name.size(), 48u);
  auto r = ParseIni("[" + name + "]\n" + name + " = first\n  second\n");
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.value, json({{name, {{name, "first\nsecond"}}}}));
}

}  // namespace
}  // namespace tarnwell::settings::formats
