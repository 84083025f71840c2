#include "framework/agent/settings/quoted_text.h"

#include "base/escape.h"

namespace tarnwell::settings {
namespace {

// Backslash escapes of C for the common control characters, \xNN for the others, for DEL
// and for bytes that are not well-formed UTF-8.
constexpr text::EscapeForm kQuoted =
    text::MakeEscapeForm("\"\"\\\\\aa\bb\ff\nn\rr\tt\vv", text::NumericEscape::kHex, true,
                         text::InvalidUtf8::kHexEscape);

}  // namespace

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  text::AppendEscaped(s, kQuoted, out);
  out += '"';
  return out;
}

}  // namespace tarnwell::settings
