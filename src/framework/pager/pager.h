#pragma once
// Pager: shows a text in the console one screenful at a time.
//
// Print() splits the text into pages for the console size at the start of the call
// (see SplitIntoPages) and shows page 1 with the prompt
// "Page (<n>/<count>) [Esc or Ctrl+C: quit]:" on the row below it. Keys:
//   Esc, Ctrl+C                 quit
//   Enter, arrow right/down     next page (nothing past the last)
//   arrow left/up               previous page (nothing before the first)
//   any other key, a resize     the same page is drawn again
// The screen is cleared before every drawing and once more on the way out. A change of
// the console size during the call does not split the text again.
//
// Print() returns no error when the user quit, else the error that ended it: the
// console input cannot be opened, standard output is not a console (its size cannot be
// read), the screen cannot be cleared, the console input fails. The console is put back
// into its usual mode before Print() returns, whatever the outcome (see RawTerminal).
//
// Thread safety: one Print() at a time per process; a second concurrent call fails.
// A Pager object serves one Print() call.

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "framework/pager/pages.h"

namespace tarnwell::pager {

class Pager {
 public:
  // Measures standard output, writes to standard output and clears the screen with
  // the ANSI sequence for "cursor home, erase screen".
  Pager();

  Error Print(std::string_view text);

  // Columns and rows of the console on `terminal`. A dimension the console reports as
  // 0 (unknown) is taken as 80 columns or 24 rows.
  Result<std::pair<int, int>> TerminalSize() const;

  // The text split for the current console size.
  Result<Pages> GetPages(std::string_view text) const;

 private:
  void Init();

  std::function<Error()> clear_fun_;                 // clears the console screen
  std::function<void(std::string_view)> print_fun_;  // writes text unchanged to standard output
  int terminal_ = -1;  // descriptor of standard output; -1 when there is none
  int cursor_ = 1;     // number of the page shown, counted from 1
};

}  // namespace tarnwell::pager
