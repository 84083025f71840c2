#pragma once
// Splitting a text into screenfuls for the console pager.
//
// Pure functions, safe to call from any thread.

#include <map>
#include <string>
#include <string_view>

namespace tarnwell::pager {

// Page number (counted from 1) to the text of that page. The page count is size().
using Pages = std::map<int, std::string>;

// Splits `text` into pages for a console of `width` columns and `height` rows.
//
// Characters are UTF-8 code points (a byte that is not valid UTF-8 counts as one
// character); a multi-byte character is never cut in two. A line break ends a line;
// a line that reaches width - 1 characters is ended as a wrapped line. A page is
// complete when it holds height - 2 lines, which leaves the last rows for the
// prompt. Every line on a page, wrapped or not, is followed by "\n". No character of
// the text is lost: removing every "\n" from the joined pages gives the text without
// its "\n"s. An empty text gives no pages; a trailing line without a line break ends
// the last page.
//
// A console too small for the rule (width < 2 or height < 3) is treated as holding one
// character per line and one line per page, so that the split always terminates and
// keeps every character.
Pages SplitIntoPages(std::string_view text, int width, int height);

}  // namespace tarnwell::pager
