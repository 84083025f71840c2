#include "device/json_document.h"

#include "framework/encoding/text/escape.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <vector>

#include <google/protobuf/util/json_util.h>

namespace tarnwell::device {

namespace {

using google::protobuf::ListValue;
using google::protobuf::Struct;
using google::protobuf::Value;

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimJsonSpace(std::string_view s) {
  while (!s.empty() && IsJsonSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsJsonSpace(s.back())) s.remove_suffix(1);
  return s;
}

// JSON strings; a byte that is not well-formed UTF-8 makes the document unwritable.
constexpr text::EscapeForm kJsonString = text::JsonEscapes(text::InvalidUtf8::kReject);

Error WriteString(std::string_view s, std::string& out) {
  out += '"';
  if (!text::AppendEscaped(s, kJsonString, out)) return Error("invalid UTF-8 in string value");
  out += '"';
  return Error();
}

Error WriteNumber(double v, std::string& out) {
  if (std::isnan(v)) return Error("invalid number value NaN");
  if (std::isinf(v))
    return Error(v > 0 ? "invalid number value +Inf" : "invalid number value -Inf");
  char buf[64];
  const double a = std::fabs(v);
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof(buf), v,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc()) return Error("cannot write number value");
  std::string_view text(buf, static_cast<size_t>(end - buf));
  if (exponent) {
    // 1e-07 -> 1e-7, as JSON writers usually put it.
    const size_t e = text.find('e');
    out.append(text.substr(0, e + 2));
    std::string_view digits = text.substr(e + 2);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    out.append(digits);
  } else {
    out.append(text);
  }
  return Error();
}

Error WriteStruct(const Struct& s, std::string& out);

Error WriteValue(const Value& v, std::string& out) {
  switch (v.kind_case()) {
    case Value::kNullValue:
      out += "null";
      return Error();
    case Value::kNumberValue:
      return WriteNumber(v.number_value(), out);
    case Value::kStringValue:
      return WriteString(v.string_value(), out);
    case Value::kBoolValue:
      out += v.bool_value() ? "true" : "false";
      return Error();
    case Value::kStructValue:
      return WriteStruct(v.struct_value(), out);
    case Value::kListValue: {
      out += '[';
      bool first = true;
      for (const Value& item : v.list_value().values()) {
        if (!first) out += ',';
        first = false;
        if (Error err = WriteValue(item, out)) return err;
      }
      out += ']';
      return Error();
    }
    case Value::KIND_NOT_SET:
      break;
  }
  return Error("google.protobuf.Value: none of the oneof fields is set");
}

Error WriteStruct(const Struct& s, std::string& out) {
  std::vector<const google::protobuf::Map<std::string, Value>::value_type*> entries;
  entries.reserve(s.fields().size());
  for (const auto& entry : s.fields()) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  out += '{';
  bool first = true;
  for (const auto* entry : entries) {
    if (!first) out += ',';
    first = false;
    if (Error err = WriteString(entry->first, out)) return err;
    out += ':';
    if (Error err = WriteValue(entry->second, out)) return err;
  }
  out += '}';
  return Error();
}

// Deeper documents are refused before the protobuf decoder sees them. It refuses objects
// nested past this depth at once ("Message too deep"), but arrays only after work that grows
// with the square of their depth (seconds for a few ten thousand). Any valid document nested
// this deep fails in the decoder anyway (each level costs it at least two levels of message
// nesting, which it limits to 100), so the early refusal changes no outcome.
constexpr int kMaxNesting = 100;

// True when brackets outside strings nest deeper than kMaxNesting. Strings are delimited as
// the decoder delimits them: by double or single quotes, with backslash escapes.
bool NestsTooDeep(std::string_view s) {
  int depth = 0;
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote != 0) {
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    switch (c) {
      case '"':
      case '\'':
        quote = c;
        break;
      case '[':
      case '{':
        if (++depth > kMaxNesting) return true;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

Error DecodeJsonObject(std::string_view payload, Struct* out) {
  out->Clear();
  if (TrimJsonSpace(payload) == "null") return Error();
  if (NestsTooDeep(payload)) return Error("Message too deep. Max recursion depth reached");
  auto status = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(payload.data(), payload.size()), out);
  if (status.ok()) return Error();
  out->Clear();
  std::string text(status.message());
  if (text.empty()) text = status.ToString();
  return Error(std::move(text));
}

Result<std::string> EncodeSortedJson(const Struct& doc) {
  Result<std::string> result;
  result.err = WriteStruct(doc, result.value);
  if (result.err) result.value.clear();
  return result;
}

}  // namespace tarnwell::device
