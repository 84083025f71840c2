#include "framework/pager/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwell::pager {
namespace {

struct KeyCase {
  const char* name;
  std::string input;
  bool more_may_follow;
  Key key;
  size_t length;  // 0: wait for more bytes
};

TEST(DecodeKeyTest, Cases) {
  const std::vector<KeyCase> cases = {
      {"arrow up", "\x1b[A", true, Key::kUp, 3},
      {"arrow down", "\x1b[B", true, Key::kDown, 3},
      {"arrow right", "\x1b[C", true, Key::kRight, 3},
      {"arrow left", "\x1b[D", true, Key::kLeft, 3},
      {"arrow right, application mode", "\x1bOC", true, Key::kRight, 3},
      {"arrow left with Ctrl modifier", "\x1b[1;5D", true, Key::kLeft, 6},
      {"page down is another key", "\x1b[6~", true, Key::kOther, 4},
      {"F1 in application mode is another key", "\x1bOP", true, Key::kOther, 3},
      {"only the first of two keys", "\x1b[A\x1b[B", true, Key::kUp, 3},
      {"lone ESC may begin a sequence", "\x1b", true, Key::kOther, 0},
      {"lone ESC with nothing more is Esc", "\x1b", false, Key::kEsc, 1},
      {"unfinished CSI may still grow", "\x1b[1;", true, Key::kOther, 0},
      {"unfinished CSI with nothing more is Esc", "\x1b[1;", false, Key::kEsc, 1},
      {"unfinished SS3 with nothing more is Esc", "\x1bO", false, Key::kEsc, 1},
      {"ESC then a letter is Esc first", "\x1bq", true, Key::kEsc, 1},
      {"two ESCs are Esc first", "\x1b\x1b", true, Key::kEsc, 1},
      {"malformed CSI is dropped up to the bad byte", "\x1b[1\x03", true, Key::kOther, 3},
      {"Ctrl+C", "\x03", true, Key::kCtrlC, 1},
      {"Enter as carriage return", "\r", true, Key::kEnter, 1},
      {"Enter as line feed", "\n", true, Key::kEnter, 1},
      {"letter", "q", true, Key::kOther, 1},
      {"space", " ", true, Key::kOther, 1},
      {"UTF-8 character is one key", "\xc3\xa4x", true, Key::kOther, 2},
      {"part of a UTF-8 character waits", "\xe2\x82", true, Key::kOther, 0},
      {"part of a UTF-8 character with nothing more", "\xe2\x82", false, Key::kOther, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedKey d = DecodeKey(c.input, c.more_may_follow);
    EXPECT_EQ(d.length, c.length);
    if (c.length > 0) {
      EXPECT_EQ(d.key, c.key);
    }
  }
}

}  // namespace
}  // namespace tarnwell::pager
