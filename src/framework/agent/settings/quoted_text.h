#pragma once
// Quoting of texts inside error messages: the text in double quotes with backslashes and
// double quotes escaped, and control characters and bytes that are not UTF-8 written as
// escapes (\n, \t, \x01), so that a quoted text is unambiguous and stays on one line.

#include <string>
#include <string_view>

namespace tarnwell::settings {

std::string QuoteText(std::string_view text);

}  // namespace tarnwell::settings
