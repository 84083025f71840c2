#pragma once
// Decoding the bytes a console sends for a key press.
//
// Pure functions, safe to call from any thread.

#include <cstddef>
#include <string_view>

namespace tarnwell::pager {

// The keys the pager tells apart; every other key press is Other.
enum class Key { kEsc, kCtrlC, kEnter, kLeft, kRight, kUp, kDown, kOther };

struct DecodedKey {
  Key key = Key::kOther;
  std::size_t length = 0;  // bytes consumed; 0 = the input is the start of a longer sequence
};

// Decodes the first key press in `input` (which must not be empty).
//
// Arrow keys arrive as "ESC [ A" .. "ESC [ D" (also with modifier parameters such as
// "ESC [ 1 ; 5 C") or as "ESC O A" .. "ESC O D"; Enter as "\r" or "\n"; Ctrl+C as 0x03.
// A lone ESC is the Esc key. While `more_may_follow` is true, an input that may still
// grow into a longer sequence (a lone ESC, "ESC [", an unfinished CSI sequence, part of a
// UTF-8 character) gives length 0; the caller then waits briefly for more bytes and calls
// again with `more_may_follow` false, which settles an unfinished escape sequence as Esc.
DecodedKey DecodeKey(std::string_view input, bool more_may_follow);

}  // namespace tarnwell::pager
