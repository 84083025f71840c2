#include "framework/agent/settings/formats/text_checks.h"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "base/utf8.h"

namespace tarnwell::settings::formats {

Error CheckUtf8(std::string_view s) {
  // A result of 0 is taken to mean that the whole text is well formed.
  if (int line = utf8::FirstInvalidLine(s)) {
    return Error("line " + std::to_string(line) + ": invalid UTF-8");
  }
  return {};
}

// The lead byte takes the highest bits and every following byte six more. 0x20AC falls in the
// three-byte range and becomes E2 82 AC.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::optional<double> ParseFiniteDouble(std::string_view text) {
  // std::from_chars does not accept a leading plus sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // The end check refuses trailing characters, and isfinite refuses the words inf and nan, which
  // from_chars would otherwise read.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(d))
    return std::nullopt;
  return d;
}

std::optional<uint32_t> ParseHex4(std::string_view text) {
  if (text.size() < 4) return std::nullopt;
  uint32_t cp = 0;
  for (size_t k = 0; k < 4; ++k) {
    const char h = text[k];
    // Makes room for the next four bits: "00e9" grows through 0, 0, 0xE to 0xE9. Characters after
    // the fourth are ignored.
    cp <<= 4;
    if (h >= '0' && h <= '9') {
      cp |= static_cast<uint32_t>(h - '0');
    } else if (h >= 'a' && h <= 'f') {
      cp |= static_cast<uint32_t>(h - 'a' + 10);
    } else if (h >= 'A' && h <= 'F') {
      cp |= static_cast<uint32_t>(h - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return cp;
}

}  // namespace tarnwell::settings::formats
