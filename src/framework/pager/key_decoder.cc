#include "framework/pager/key_decoder.h"

#include <algorithm>

#include "base/utf8.h"

namespace tarnwell::pager {
namespace {

constexpr char kEsc = '\x1b';
constexpr char kCtrlC = '\x03';

Key ArrowKey(char final_byte) {
  switch (final_byte) {
    case 'A':
      return Key::kUp;
    case 'B':
      return Key::kDown;
    case 'C':
      return Key::kRight;
    case 'D':
      return Key::kLeft;
    default:
      return Key::kOther;
  }
}

DecodedKey Incomplete(bool more_may_follow) {
  // An escape sequence cut short with nothing more to come was the Esc key itself,
  // followed by ordinary key presses.
  return more_may_follow ? DecodedKey{Key::kOther, 0} : DecodedKey{Key::kEsc, 1};
}

DecodedKey DecodeEscape(std::string_view in, bool more_may_follow) {
  if (in.size() == 1) return Incomplete(more_may_follow);
  if (in[1] == '[') {
    // CSI: parameter bytes 0x30-0x3F, intermediate bytes 0x20-0x2F, one final byte 0x40-0x7E.
    std::size_t i = 2;
    while (i < in.size()) {
      const auto c = static_cast<unsigned char>(in[i]);
      if (c >= 0x40 && c <= 0x7E) return {ArrowKey(in[i]), i + 1};
      if (c < 0x20 || c > 0x3F) return {Key::kOther, i};  // malformed: drop what came so far
      ++i;
    }
    return Incomplete(more_may_follow);
  }
  if (in[1] == 'O') {
    if (in.size() == 2) return Incomplete(more_may_follow);
    return {ArrowKey(in[2]), 3};
  }
  // ESC followed by anything else: the Esc key, then another key press.
  return {Key::kEsc, 1};
}

}  // namespace

DecodedKey DecodeKey(std::string_view in, bool more_may_follow) {
  if (in.empty()) return {Key::kOther, 0};
  const char c = in[0];
  if (c == kEsc) return DecodeEscape(in, more_may_follow);
  if (c == kCtrlC) return {Key::kCtrlC, 1};
  if (c == '\r' || c == '\n') return {Key::kEnter, 1};

  // Any other key; a UTF-8 character counts as one key press.
  const std::size_t len = std::max<std::size_t>(utf8::LeadLength(static_cast<unsigned char>(c)), 1);
  std::size_t have = 1;
  while (have < len && have < in.size() && (static_cast<unsigned char>(in[have]) & 0xC0) == 0x80) {
    ++have;
  }
  if (have < len && have == in.size() && more_may_follow) return {Key::kOther, 0};
  return {Key::kOther, have};
}

}  // namespace tarnwell::pager
