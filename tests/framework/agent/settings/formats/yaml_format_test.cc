#include "framework/agent/settings/formats/yaml_format.h"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnwell::settings::formats {
namespace {

using nlohmann::json;

TEST(YamlFormatTest, ResolvesPlainScalarsAndKeepsQuotedOnesAsTexts) {
  struct Case {
    const char* scalar;
    json want;
  } cases[] = {
      {"5", 5},
      {"-5", -5},
      {"+7", 7},
      {"0o17", 15},
      {"0x1F", 31},
      {"2.5", 2.5},
      {"1e3", 1000.0},
      {".5", 0.5},
      {"true", true},
      {"False", false},
      {"TRUE", true},
      {"yes", "yes"},
      {"on", "on"},
      {"~", nullptr},
      {"null", nullptr},
      {"", nullptr},
      {"'5'", "5"},
      {"\"true\"", "true"},
      {"!!str 5", "5"},
      {"127.0.0.1:9090", "127.0.0.1:9090"},
      {"18446744073709551615", json(uint64_t{18446744073709551615u})},
      {"abc def", "abc def"},
  };
  // An empty scalar leaves "v: " with nothing after it, which is null. The words yes and on stay
  // texts, unlike true in its three spellings. json compares numbers by value across integer and
  // floating types, so the row 1e3 checks the amount and not that a double is stored.
  for (const auto& c : cases) {
    auto r = ParseYaml(std::string("v: ") + c.scalar + "\n");
    ASSERT_FALSE(r.err) << c.scalar << ": " << r.err;
    EXPECT_EQ(r.value["v"], c.want) << c.scalar;
  }
  auto inf = ParseYaml("v: -.inf\n");
  ASSERT_FALSE(inf.err);
  // std::isinf accepts both signs, so the minus is not checked here.
  EXPECT_TRUE(std::isinf(inf.value["v"].get<double>()));
}

TEST(YamlFormatTest, ReadsMappingsAndSequences) {
  auto r =
      ParseYaml("ID: 5\ntoken: t\nserver:\n  ports: [80, 443]\n  host: h\nlist:\n  - a\n  - 1\n");
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(
      r.value,
      json::parse(
          R"({"ID": 5, "token": "t", "server": {"ports": [80, 443], "host": "h"}, "list": ["a", 1]})"));
}

TEST(YamlFormatTest, EmptyDocumentHasNoSettings) {
  for (const char* text : {"", "# only a comment\n", "---\n"}) {
    auto r = ParseYaml(text);
    ASSERT_FALSE(r.err) << text;
    // The result has to be an object even here, not null, so that a file with nothing but comments
    // reads as one without settings.
    EXPECT_EQ(r.value, json::object()) << text;
  }
}

TEST(YamlFormatTest, RejectsBrokenDocumentsAndOtherTopLevels) {
  auto r = ParseYaml("id: 1\n  token: [\n");
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.Text(), ::testing::StartsWith("line "));
  EXPECT_TRUE(ParseYaml("- a\n- b\n").err);
  EXPECT_TRUE(ParseYaml("just text\n").err);
  EXPECT_TRUE(ParseYaml("? [a, b]\n: c\n").err) << "keys must be scalars";
}

// The reader leaves \N and \_ as the single bytes 0x85 and 0xA0; the settings hold them as
// UTF-8, in keys as in values.
TEST(YamlFormatTest, NextLineAndNoBreakSpaceEscapesAreUtf8) {
  auto r = ParseYaml("token: \"a\\Nb\\_c\"\n\"k\\_\": [\"\\N\", '\\N']\n");
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.value, json::parse(R"({"token": "a\u0085b\u00a0c", "k\u00a0": ["\u0085", "\\N"]})"));
}

}  // namespace
}  // namespace tarnwell::settings::formats
