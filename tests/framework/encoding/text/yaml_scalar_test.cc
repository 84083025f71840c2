#include "framework/encoding/text/yaml_scalar.h"

#include <string>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "base/utf8.h"

namespace tarnwell::yaml {
namespace {

TEST(YamlScalarTest, GivesTheNextLineAndNoBreakSpaceEscapesAsUtf8) {
  struct Case {
    const char* name;
    std::string doc;  // a mapping whose key "v" holds the scalar, or whose only key is it
    std::string want;
  } cases[] = {
      {"next line", "v: \"a\\Nb\"\n", "a\u0085b"},
      {"no-break space", "v: \"a\\_b\"\n", "a\u00A0b"},
      {"both, next to other escapes", "v: \"\\_\\x85\\N\\u00e9\\L\\_\"\n",
       "\u00A0\u0085\u0085\u00E9\u2028\u00A0"},
      {"after a tag and an anchor", "v: !!str &x \"\\N\"\n", "\u0085"},
      {"in a flow sequence", "w: [\"\\_\"]\nv: \"z\\_\"\n", "z\u00A0"},
      {"folded over two lines", "v: \"a\\N\n  b\"\n", "a\u0085 b"},
      {"after an escaped quote", "v: \"\\\"\\N\"\n", "\"\u0085"},
      {"after multi-byte text and a byte order mark", "\xEF\xBB\xBFv: \"\u00E9\u20AC\\N\"\n",
       "\u00E9\u20AC\u0085"},
      {"single-quoted: no escapes", "v: 'a\\N'\n", "a\\N"},
      {"plain: no escapes", "v: a\\_\n", "a\\_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const YAML::Node root = YAML::Load(c.doc);
    EXPECT_EQ(ScalarText(root["v"], c.doc), c.want);
  }
}

TEST(YamlScalarTest, KeysAreConvertedLikeValues) {
  const std::string doc = "\"k\\N\": 1\n";
  const YAML::Node root = YAML::Load(doc);
  EXPECT_EQ(ScalarText(root.begin()->first, doc), "k\u0085");
}

// A lone byte that no escape of the scalar accounts for stays, so that the UTF-8 check of the
// caller refuses it (a NUL byte in a plain scalar comes out as 0xA0).
TEST(YamlScalarTest, LoneBytesWithoutAnEscapeAreLeftAsTheyAre) {
  const std::string plain("v: h \0_\n", 8);
  const YAML::Node root = YAML::Load(plain);
  ASSERT_FALSE(utf8::IsValid(root["v"].Scalar()));
  EXPECT_EQ(ScalarText(root["v"], plain), root["v"].Scalar());

  // The source given is not the loaded one: nothing to account for the bytes.
  const YAML::Node quoted = YAML::Load("v: \"\\N\"\n");
  EXPECT_EQ(ScalarText(quoted["v"], "v: 'x'\n"), "\x85");
}

}  // namespace
}  // namespace tarnwell::yaml
