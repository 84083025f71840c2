// Every settings format stops at the nesting limit while it reads: a file exactly at the limit
// is read whole, one level deeper is refused with the depth error.
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/agent/settings/formats/config_format.h"
#include "framework/agent/settings/formats/json_format.h"
#include "framework/agent/settings/formats/properties_format.h"
#include "framework/agent/settings/formats/toml_format.h"
#include "framework/agent/settings/formats/yaml_format.h"

namespace tarnwell::settings::formats {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(NestingLimitTest, EveryFormatReadsTheLimitAndRefusesOneLevelMore) {
  struct Case {
    const char* name;
    ParseFunc parse;
    std::function<std::string(int levels)> text;  // a file whose deepest container is at levels
  } cases[] = {
      {"json objects", ParseJson,
       [](int n) { return Repeat("{\"a\":", n - 1) + "{}" + Repeat("}", n - 1); }},
      {"json arrays", ParseJson,
       [](int n) { return "{\"a\":" + Repeat("[", n - 1) + Repeat("]", n - 1) + "}"; }},
      {"toml dotted key", ParseToml, [](int n) { return "a" + Repeat(".a", n - 1) + " = 1\n"; }},
      {"toml table header", ParseToml, [](int n) { return "[a" + Repeat(".a", n - 2) + "]\n"; }},
      {"toml array of tables header", ParseToml,
       [](int n) { return "[[a" + Repeat(".a", n - 3) + "]]\n"; }},
      {"toml inline tables", ParseToml,
       [](int n) { return "a = " + Repeat("{b = ", n - 2) + "{}" + Repeat("}", n - 2) + "\n"; }},
      {"toml arrays", ParseToml,
       [](int n) { return "a = " + Repeat("[", n - 1) + Repeat("]", n - 1) + "\n"; }},
      {"toml header, dotted key and arrays", ParseToml,
       [](int n) {
         return "[x.y]\na.b = " + Repeat("[", n - 4) + Repeat("]", n - 4) + " # [[[\n";
       }},
      // Each header names the last table of the one before: two levels a header, more than
      // its parts show.
      {"toml arrays of tables within each other", ParseToml,
       [](int n) {
         std::string text;
         for (int m = 1; m <= (n - 1) / 2; ++m) text += "[[a" + Repeat(".a", m - 1) + "]]\n";
         return n % 2 == 0 ? text + "x = {}\n" : text;
       }},
      {"yaml flow sequences", ParseYaml,
       [](int n) { return "a: " + Repeat("[", n - 1) + Repeat("]", n - 1) + "\n"; }},
      {"yaml block mappings", ParseYaml,
       [](int n) {
         std::string text;
         for (int i = 0; i < n - 2; ++i) text += std::string(i, ' ') + "a:\n";
         return text + std::string(n - 2, ' ') + "b: {}\n";
       }},
      {"properties dotted key", ParseProperties,
       [](int n) { return "a" + Repeat(".a", n - 1) + "=1\n"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto at = c.parse(c.text(kMaxNesting));
    ASSERT_FALSE(at.err) << at.err;
    EXPECT_EQ(NestingDepth(at.value), kMaxNesting);
    auto past = c.parse(c.text(kMaxNesting + 1));
    ASSERT_TRUE(past.err);
    EXPECT_THAT(past.err.Text(), ::testing::HasSubstr("nested more than 100 levels deep"));
    EXPECT_TRUE(past.value.is_null());
  }
}

}  // namespace
}  // namespace tarnwell::settings::formats
