#include "base/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwell::text {
namespace {

constexpr EscapeForm kJsonReject = JsonEscapes(InvalidUtf8::kReject);
constexpr EscapeForm kJsonCopy = JsonEscapes(InvalidUtf8::kCopy);
constexpr EscapeForm kCQuoted = MakeEscapeForm("\"\"\\\\\aa\bb\ff\nn\rr\tt\vv", NumericEscape::kHex,
                                               true, InvalidUtf8::kHexEscape);
constexpr EscapeForm kLogText =
    MakeEscapeForm("\nn\tt", NumericEscape::kUnicode, true, InvalidUtf8::kReplace);

struct Case {
  const char* name;
  const EscapeForm* form;
  std::string in;
  std::string out;  // what AppendEscaped appends
  bool ok = true;   // its result
};

TEST(EscapeTest, WritesEachFormAsItsTableSays) {
  const Case cases[] = {
      {"plain text is copied", &kJsonReject, "abc XYZ 09 ~", "abc XYZ 09 ~"},
      {"json named escapes", &kJsonReject, "\"\\\b\f\n\r\t", R"(\"\\\b\f\n\r\t)"},
      {"json other controls", &kJsonReject, std::string("\x00\x01\x1f", 3),
       R"(\u0000\u0001\u001f)"},
      {"json has no \\a or \\v", &kJsonReject, "\a\v", R"(\u0007\u000b)"},
      {"json leaves DEL", &kJsonReject, "\x7f", "\x7f"},
      {"json slash stays", &kJsonReject, "a/b", "a/b"},
      {"well-formed UTF-8 is copied", &kJsonReject, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"reject stops at a bad byte", &kJsonReject,
       "ab\xff"
       "cd",
       "ab", false},
      {"reject: a surrogate", &kJsonReject, "\xed\xa0\x80", "", false},
      {"reject: an overlong form", &kJsonReject, "x\xc0\xaf", "x", false},
      {"reject: a cut sequence at the end", &kJsonReject, "\n\xe2\x82", "\\n", false},
      {"copy: any high byte as it is", &kJsonCopy, "\xff\xc0\"", "\xff\xc0\\\""},
      {"quoted: C escapes", &kCQuoted, "\a\b\f\n\r\t\v\"\\", R"(\a\b\f\n\r\t\v\"\\)"},
      {"quoted: other controls and DEL in hex", &kCQuoted, "\x01\x1b\x7f", R"(\x01\x1b\x7f)"},
      {"quoted: bad bytes in hex, good UTF-8 copied", &kCQuoted, "\xff\xc3\xa9\xc3",
       "\\xff\xc3\xa9\\xc3"},
      {"replace: bad bytes become U+FFFD", &kLogText,
       "a\xff\xfe"
       "b",
       "a\xef\xbf\xbd\xef\xbf\xbd"
       "b"},
      {"a form without quote escapes leaves them", &kLogText, "\"\\\n", "\"\\\\n"},
      {"a form escapes DEL when asked", &kLogText, "\x7f\t", R"(\u007f\t)"},
      {"empty", &kJsonReject, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "<";  // appended to, never replaced
    EXPECT_EQ(AppendEscaped(c.in, *c.form, out), c.ok);
    EXPECT_EQ(out, "<" + c.out);
  }
}

// Every ASCII byte: written as it is exactly when the table has no escape for it, and every
// escape starts with a backslash.
TEST(EscapeTest, EveryAsciiByteIsCopiedOrEscaped) {
  for (int c = 0; c < 128; ++c) {
    SCOPED_TRACE(c);
    const std::string in(1, static_cast<char>(c));
    std::string out;
    ASSERT_TRUE(AppendEscaped(in, kCQuoted, out));
    const bool control = c < 0x20 || c == 0x7F || c == '"' || c == '\\';
    if (control) {
      EXPECT_EQ(out.front(), '\\');
      EXPECT_GE(out.size(), 2u);
    } else {
      EXPECT_EQ(out, in);
    }
  }
}

}  // namespace
}  // namespace tarnwell::text
