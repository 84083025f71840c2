/*
 * Runs ParseProperties over small texts and compares the json object it builds. Values stay texts,
 * so id=5 gives "5" and not a number, and a dotted key becomes nested objects. Errors name the
 * line, counted from 1, and are compared word for word.
 */
#include "framework/agent/settings/formats/properties_format.h"

#include <gtest/gtest.h>

namespace tarnwell::settings::formats {
namespace {

using nlohmann::json;

TEST(PropertiesFormatTest, SeparatorsCommentsAndBlanks) {
  auto r = ParseProperties(
      "# comment\n"
      "! comment\n"
      "id=5\n"
      "  token : t x \n"
      "gateway 127.0.0.1:9090\n"
      "debug\n"
      "\n"
      "controller-id=c=d\n");
  ASSERT_FALSE(r.err) << r.err;
  // The first separator ends the key and later ones belong to the value: the gateway line splits
  // at its space, controller-id=c=d at the first equals sign. Blanks before a value go, but those
  // at its end stay, as in "t x ".
  EXPECT_EQ(r.value,
            json::parse(R"({"id": "5", "token": "t x ", "gateway": "127.0.0.1:9090", "debug": "",
                                     "controller-id": "c=d"})"));
}

TEST(PropertiesFormatTest, ContinuationLinesAndEscapes) {
  auto r = ParseProperties(
      "note = first \\\n"
      "       second\n"
      "path = C:\\\\dir\n"
      "odd\\ key = v\n"
      "tabbed = a\\tb\\nc\n"
      "unicode = \\u00fc\\u20ac\n"
      "ends = x\\\\\n"
      "next = y\r\n");
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.value["note"], json("first second"));
  EXPECT_EQ(r.value["path"], json("C:\\dir"));
  EXPECT_EQ(r.value["odd key"], json("v"));
  EXPECT_EQ(r.value["tabbed"], json("a\tb\nc"));
  EXPECT_EQ(r.value["unicode"], json("ü€"));
  EXPECT_EQ(r.value["ends"], json("x\\"))
      << "an even number of backslashes does not continue the line";
  EXPECT_EQ(r.value["next"], json("y"));
}

TEST(PropertiesFormatTest, DottedKeysAreNested) {
  auto r = ParseProperties("server.host=h\nserver.port=80\n");
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.value, json::parse(R"({"server": {"host": "h", "port": "80"}})"));
}

TEST(PropertiesFormatTest, Errors) {
  auto r = ParseProperties("id=1\nbad=\\u12\n");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "line 2: invalid unicode escape");
  EXPECT_EQ(ParseProperties("=value\n").err.Text(), "line 1: missing key");
}

TEST(PropertiesFormatTest, SurrogatePairsAreJoinedIntoOneCharacter) {
  auto r = ParseProperties("token=\\ud83d\\ude00\nmixed=a\\uD83D\\uDE00b\n");
  ASSERT_FALSE(r.err) << r.err;
  // D83D and DE00 join as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is F0 9F 98 80 in UTF-8.
  // The literal is split before b because b is a hex digit and would be read as part of the \x80
  // escape.
  EXPECT_EQ(r.value, json({{"token", "\xF0\x9F\x98\x80"},
                           {"mixed",
                            "a\xF0\x9F\x98\x80"
                            "b"}}));
}

TEST(PropertiesFormatTest, LoneSurrogatesAreRefused) {
  // In order: a high half at the end of the value, before a plain character, before an ordinary
  // escape, then a low half alone and two high halves.
  for (const char* text :
       {"t=\\ud83d\n", "t=\\ud83dx\n", "t=\\ud83d\\u0041\n", "t=\\ude00\n", "t=\\ud83d\\ud83d\n"}) {
    SCOPED_TRACE(text);
    auto r = ParseProperties(text);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Text(), "line 1: invalid unicode escape: lone surrogate");
  }
}

}  // namespace
}  // namespace tarnwell::settings::formats
