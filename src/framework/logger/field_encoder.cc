#include "framework/logger/field_encoder.h"

#include "framework/encoding/text/utf8.h"

#include <charconv>
#include <cmath>

#include "protocol/text_form.h"

namespace tarnwell::logger::internal {
namespace {

constexpr char Hex[] = "0123456789abcdef";

void AppendEscaped(std::string& b, std::string_view s, bool escapeQuotes) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = utf8::SequenceLength(s, i);
      if (n == 0) {
        b += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not valid UTF-8
        ++i;
      } else {
        b.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
      case '\\':
        if (escapeQuotes) b += '\\';
        b += static_cast<char>(c);
        break;
      case '\n':
        b += "\\n";
        break;
      case '\r':
        b += "\\r";
        break;
      case '\t':
        b += "\\t";
        break;
      case '\b':
        b += "\\b";
        break;
      case '\f':
        b += "\\f";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          b += "\\u00";
          b += Hex[c >> 4];
          b += Hex[c & 0xF];
        } else {
          b += static_cast<char>(c);
        }
    }
  }
}

}  // namespace

void AppendJsonString(std::string& b, std::string_view s) {
  b += '"';
  AppendEscaped(b, s, true);
  b += '"';
}

void AppendEscapedText(std::string& b, std::string_view s) { AppendEscaped(b, s, false); }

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
