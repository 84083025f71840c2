#include "framework/logger/field_encoder.h"

#include "base/escape.h"

#include <charconv>
#include <cmath>

#include "protocol/text_form.h"

namespace tarnwell::logger::internal {
namespace {

// JSON strings of log lines: the JSON escapes, DEL as \u007f too, and U+FFFD for a byte that
// is not well-formed UTF-8. Text values leave quotes and backslashes as they are.
constexpr text::EscapeForm kJsonField = text::MakeEscapeForm(
    "\"\"\\\\\bb\ff\nn\rr\tt", text::NumericEscape::kUnicode, true, text::InvalidUtf8::kReplace);
constexpr text::EscapeForm kTextField = text::MakeEscapeForm(
    "\bb\ff\nn\rr\tt", text::NumericEscape::kUnicode, true, text::InvalidUtf8::kReplace);

}  // namespace

void AppendJsonString(std::string& b, std::string_view s) {
  b += '"';
  text::AppendEscaped(s, kJsonField, b);
  b += '"';
}

void AppendEscapedText(std::string& b, std::string_view s) {
  text::AppendEscaped(s, kTextField, b);
}

void AppendInt(std::string& b, long long v) {
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  b.append(tmp, r.ptr);
}

void AppendUint(std::string& b, unsigned long long v) {
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  b.append(tmp, r.ptr);
}

void AppendFloat(std::string& b, double v) {
  if (std::isnan(v)) {
    b += "\"NaN\"";
    return;
  }
  if (std::isinf(v)) {
    b += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
    return;
  }
  char tmp[400];  // the longest fixed form of a double has 309 integer digits + fraction
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::fixed);
  b.append(tmp, r.ptr);
}

std::string MessageText(const google::protobuf::Message& m) { return protocol::String(m); }

}  // namespace tarnwell::logger::internal
