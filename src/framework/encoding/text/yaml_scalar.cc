#include "framework/encoding/text/yaml_scalar.h"

#include <vector>

#include "base/utf8.h"

namespace tarnwell::yaml {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The bytes the reader made of the \N and \_ escapes of the double-quoted scalar whose
// opening quote is source[open], in order.
std::vector<char> LoneByteEscapes(std::string_view source, size_t open) {
  std::vector<char> escapes;
  for (size_t i = open + 1; i < source.size() && source[i] != '"'; ++i) {
    if (source[i] != '\\' || i + 1 == source.size()) continue;
    ++i;
    if (source[i] == 'N') escapes.push_back('\x85');
    if (source[i] == '_') escapes.push_back('\xA0');
  }
  return escapes;
}

// Where the double-quoted scalar that starts at source[at] (its tag and anchor first, if
// any) opens; npos when it is not double-quoted.
size_t OpeningQuote(std::string_view source, size_t at) {
  while (at < source.size() && (source[at] == '!' || source[at] == '&')) {
    while (at < source.size() && !IsBlank(source[at])) ++at;
    while (at < source.size() && IsBlank(source[at])) ++at;
  }
  return at < source.size() && source[at] == '"' ? at : std::string_view::npos;
}

}  // namespace

std::string ScalarText(const YAML::Node& scalar, std::string_view source) {
  const std::string& text = scalar.Scalar();
  if (utf8::IsValid(text)) return text;
  const int pos = scalar.Mark().pos;
  if (pos < 0) return text;
  // The reader counts positions after a byte order mark.
  const size_t skipped =
      source.substr(0, kByteOrderMark.size()) == kByteOrderMark ? kByteOrderMark.size() : 0;
  const size_t open = OpeningQuote(source, static_cast<size_t>(pos) + skipped);
  if (open == std::string_view::npos) return text;
  const std::vector<char> escapes = LoneByteEscapes(source, open);

  std::string out;
  out.reserve(text.size() + escapes.size());
  size_t next = 0;  // the next escape to account for
  for (size_t i = 0; i < text.size();) {
    if (const size_t n = utf8::SequenceLength(text, i)) {
      out.append(text, i, n);
      i += n;
      continue;
    }
    if (next == escapes.size() || text[i] != escapes[next]) return text;
    out += '\xC2';  // U+0085 and U+00A0 in UTF-8: C2 85, C2 A0
    out += text[i];
    ++next;
    ++i;
  }
  return next == escapes.size() ? out : text;
}

}  // namespace tarnwell::yaml
