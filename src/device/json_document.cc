#include "device/json_document.h"

#include "base/escape.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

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

// The deepest nesting of brackets outside strings. Strings are delimited as the protobuf
// decoder delimits them: by double or single quotes, with backslash escapes.
int NestingDepth(std::string_view s) {
  int depth = 0;
  int deepest = 0;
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
        deepest = std::max(deepest, ++depth);
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

// Documents nested at most this deep are read by the strict reader below; the protobuf
// decoder refuses some valid documents nested deeper than that (see kMaxNesting), which the
// strict reader would take.
constexpr int kStrictReaderMaxNesting = 32;

// Builds the Struct while nlohmann's SAX reader walks the text: one pass, no intermediate
// tree. It reads strict JSON only (one object, UTF-8, no duplicate key, finite numbers), on
// which it builds exactly what the protobuf JSON mapping builds; it gives up on everything
// else, which then goes to the protobuf decoder for its leniencies and its error texts.
class StructBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit StructBuilder(Struct* root) : root_(root) {}

  bool null() override {
    Value* v = Put();
    if (v == nullptr) return false;
    v->set_null_value(google::protobuf::NULL_VALUE);
    return true;
  }
  bool boolean(bool b) override {
    Value* v = Put();
    if (v == nullptr) return false;
    v->set_bool_value(b);
    return true;
  }
  bool number_integer(number_integer_t n) override { return Number(static_cast<double>(n)); }
  bool number_unsigned(number_unsigned_t n) override { return Number(static_cast<double>(n)); }
  bool number_float(number_float_t n, const string_t&) override { return Number(n); }
  bool string(string_t& s) override {
    Value* v = Put();
    if (v == nullptr) return false;
    v->set_string_value(std::move(s));
    return true;
  }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      if (started_) return false;
      started_ = true;
      return Push(Frame{root_, nullptr});
    }
    Value* v = Put();
    if (v == nullptr) return false;
    return Push(Frame{v->mutable_struct_value(), nullptr});
  }
  bool key(string_t& k) override {
    auto* fields = stack_[depth_ - 1].object->mutable_fields();
    auto [it, inserted] = fields->try_emplace(std::move(k));
    if (!inserted) return false;  // a duplicate key: the protobuf decoder decides
    next_ = &it->second;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    Value* v = Put();
    if (v == nullptr) return false;
    return Push(Frame{nullptr, v->mutable_list_value()});
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  bool Complete() const { return started_ && depth_ == 0; }

 private:
  struct Frame {
    Struct* object;                     // set inside an object
    google::protobuf::ListValue* list;  // set inside an array
  };
  // Where the next value goes; nullptr outside the top-level object.
  Value* Put() {
    if (depth_ == 0) return nullptr;
    const Frame& f = stack_[depth_ - 1];
    if (f.list != nullptr) return f.list->add_values();
    return next_;
  }
  bool Push(Frame f) {
    if (depth_ == stack_.size()) return false;
    stack_[depth_++] = f;
    return true;
  }
  bool Number(double n) {
    if (!std::isfinite(n)) return false;
    Value* v = Put();
    if (v == nullptr) return false;
    v->set_number_value(n);
    return true;
  }

  Struct* root_;
  bool started_ = false;
  // The open containers, innermost last. Documents reach this reader only when their brackets
  // nest at most kStrictReaderMaxNesting deep, so a fixed stack serves (no allocation per
  // document); a deeper one would be given up on.
  std::array<Frame, kStrictReaderMaxNesting> stack_{};
  std::size_t depth_ = 0;
  Value* next_ = nullptr;
};

// The strict read of a document whose nesting is already known to be within
// kStrictReaderMaxNesting.
bool ReadStrictJsonBelowDepthLimit(std::string_view payload, Struct* out) {
  const std::string_view text = TrimJsonSpace(payload);
  // nlohmann skips a byte order mark, which the protobuf decoder refuses, and takes a NUL
  // byte for the end of the text.
  if (text.empty() || text.front() != '{') return false;
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return false;
  StructBuilder builder(out);
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                            nlohmann::json::input_format_t::json, true, false);
  return ok && builder.Complete();
}

}  // namespace

bool ReadStrictJsonObject(std::string_view payload, Struct* out) {
  return NestingDepth(payload) <= kStrictReaderMaxNesting &&
         ReadStrictJsonBelowDepthLimit(payload, out);
}

Error DecodeJsonObject(std::string_view payload, Struct* out) {
  out->Clear();
  if (TrimJsonSpace(payload) == "null") return Error();
  const int depth = NestingDepth(payload);
  if (depth > kMaxNesting) return Error("Message too deep. Max recursion depth reached");
  if (depth <= kStrictReaderMaxNesting) {
    if (ReadStrictJsonBelowDepthLimit(payload, out)) return Error();
    out->Clear();
  }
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
