#include "framework/agent/settings/formats/yaml_format.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

#include "framework/agent/settings/formats/config_format.h"
#include "framework/agent/settings/formats/text_checks.h"
#include "framework/encoding/text/yaml_scalar.h"

namespace tarnwell::settings::formats {
namespace {

// Nodes an alias-free file of n bytes cannot exceed n; aliases may add this many on top
// before the file is refused (nested aliases would otherwise expand exponentially).
constexpr size_t kAliasAllowance = 100000;

// yaml-cpp counts lines and columns from 0, messages count from 1.
std::string At(const YAML::Mark& m) {
  return "line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1) + ": ";
}

// Consumes one or more characters of the class at s[i]; false when there is none.
template <class Pred>
bool Run(std::string_view s, size_t& i, Pred pred) {
  // Moves i past the matching characters, which lets the callers chain several runs over one
  // string.
  size_t start = i;
  while (i < s.size() && pred(s[i])) ++i;
  return i > start;
}

// [-+]?[0-9]+
bool IsDecimal(std::string_view s) {
  size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  return Run(s, i, IsDigit) && i == s.size();
}

// <prefix><one or more digits of the class>
template <class Pred>
bool IsPrefixed(std::string_view s, std::string_view prefix, Pred pred) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  size_t i = prefix.size();
  return Run(s, i, pred) && i == s.size();
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsFloat(std::string_view s) {
  size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!Run(s, i, IsDigit)) return false;
  } else {
    if (!Run(s, i, IsDigit)) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      // The result is ignored because digits after the point are optional here: "1." is a float.
      Run(s, i, IsDigit);
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (!Run(s, i, IsDigit)) return false;
  }
  return i == s.size();
}

// Resolves a plain (unquoted, untagged) scalar by the YAML core schema; nullopt for a number
// that does not fit a double.
std::optional<nlohmann::json> ResolvePlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;

  auto integer = [&](std::string_view digits, int base,
                     bool negative) -> std::optional<nlohmann::json> {
    uint64_t u = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
    if (!negative) {
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return nlohmann::json(static_cast<int64_t>(u));
      return nlohmann::json(u);
    }
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
      return nlohmann::json(static_cast<int64_t>(0 - u));
    }
    return std::nullopt;
  };

  if (IsDecimal(s)) {
    bool negative = s[0] == '-';
    std::string_view digits(s);
    if (s[0] == '-' || s[0] == '+') digits.remove_prefix(1);
    if (auto v = integer(digits, 10, negative)) return *v;
    // Too large for 64 bits: keep it as a number when a double holds it.
    if (auto d = ParseFiniteDouble(s)) return nlohmann::json(*d);
    return std::nullopt;
  }
  if (IsPrefixed(s, "0o", [](char c) { return c >= '0' && c <= '7'; })) {
    if (auto v = integer(std::string_view(s).substr(2), 8, false)) return *v;
  }
  if (IsPrefixed(s, "0x",
                 [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
    if (auto v = integer(std::string_view(s).substr(2), 16, false)) return *v;
  }
  if (IsFloat(s)) {
    if (auto d = ParseFiniteDouble(s)) return nlohmann::json(*d);
    return std::nullopt;
  }
  std::string_view unsigned_text = s;
  if (s[0] == '-' || s[0] == '+') unsigned_text.remove_prefix(1);
  if (unsigned_text == ".inf" || unsigned_text == ".Inf" || unsigned_text == ".INF") {
    return s[0] == '-' ? -std::numeric_limits<double>::infinity()
                       : std::numeric_limits<double>::infinity();
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  return nlohmann::json(s);
}

// The document as JSON. Recursion goes no deeper than the nesting limit, which also stops an
// anchor used inside itself (a cycle).
class Converter {
 public:
  Converter(std::string_view source, size_t budget) : source_(source), budget_(budget) {}

  // node is a value at level (the top-level mapping is level 1).
  Result<nlohmann::json> Convert(const YAML::Node& node, int level) {
    if ((node.IsSequence() || node.IsMap()) && level > kMaxNesting) {
      return {{},
              Error(At(node.Mark()) + "nested more than " + std::to_string(kMaxNesting) +
                    " levels deep (or an anchor is used inside itself)")};
    }
    if (budget_ == 0) return {{}, Error(At(node.Mark()) + "aliases expand to too many values")};
    --budget_;
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return {nullptr, {}};
      case YAML::NodeType::Scalar: {
        // Other than the escapes ScalarText mends, the reader lets some bytes through mangled
        // (a NUL byte turns into a lone 0xA0).
        std::string text = yaml::ScalarText(node, source_);
        if (CheckUtf8(text)) return {{}, Error(At(node.Mark()) + "invalid UTF-8")};
        const std::string& tag = node.Tag();
        if (tag == "?" || tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" ||
            tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:null") {
          auto v = ResolvePlain(text);
          if (!v) return {{}, Error(At(node.Mark()) + "number out of range: " + text)};
          return {std::move(*v), {}};
        }
        return {std::move(text), {}};  // quoted, !!str or another tag: a text
      }
      case YAML::NodeType::Sequence: {
        nlohmann::json arr = nlohmann::json::array();
        for (const auto& item : node) {
          auto v = Convert(item, level + 1);
          if (v.err) return v;
          arr.push_back(std::move(v.value));
        }
        return {std::move(arr), {}};
      }
      case YAML::NodeType::Map: {
        nlohmann::json obj = nlohmann::json::object();
        for (const auto& item : node) {
          if (!item.first.IsScalar())
            return {{}, Error(At(item.first.Mark()) + "a key must be a scalar")};
          std::string key = yaml::ScalarText(item.first, source_);
          if (CheckUtf8(key)) return {{}, Error(At(item.first.Mark()) + "invalid UTF-8")};
          auto v = Convert(item.second, level + 1);
          if (v.err) return v;
          obj[std::move(key)] = std::move(v.value);
        }
        return {std::move(obj), {}};
      }
    }
    return {nullptr, {}};
  }

 private:
  std::string_view source_;  // the document the nodes were loaded from
  size_t budget_;            // nodes that may still be converted
};

}  // namespace

Result<nlohmann::json> ParseYaml(std::string_view text) {
  if (Error err = CheckUtf8(text)) return {{}, err};
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return {{}, Error(e.msg)};
    return {{},
            Error("line " + std::to_string(e.mark.line + 1) + ", column " +
                  std::to_string(e.mark.column + 1) + ": " + e.msg)};
  }
  if (root.IsNull() || !root.IsDefined()) return {nlohmann::json::object(), {}};
  if (!root.IsMap()) return {{}, Error("the top level of the document is not a mapping")};
  try {
    return Converter(text, text.size() + kAliasAllowance).Convert(root, 1);
  } catch (const YAML::Exception& e) {
    return {{}, Error(e.msg)};
  }
}

}  // namespace tarnwell::settings::formats
