/*
 * Turns loosely typed JSON settings into a text or a bool by branching on the stored type, with
 * numbers bound for text going through NumberText. Null succeeds without touching out, so the
 * caller's earlier value stands, and a failed decode leaves it alone too. Errors carry the key and
 * the kind or text found.
 */
#include "framework/agent/settings/value_text.h"

#include <charconv>
#include <cmath>

#include "framework/agent/settings/bool_text.h"

namespace tarnwell::settings {
namespace {

std::string KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      return "an object";
    case nlohmann::json::value_t::array:
      return "a list";
    case nlohmann::json::value_t::string:
      return "a text";
    case nlohmann::json::value_t::boolean:
      return "a boolean";
    default:
      return "a number";
  }
}

}  // namespace

std::string NumberText(const nlohmann::json& n) {
  // Must come before the signed test, which also accepts unsigned values: 18446744073709551615
  // read as int64_t would print as -1.
  if (n.is_number_unsigned()) return std::to_string(n.get<uint64_t>());
  if (n.is_number_integer()) return std::to_string(n.get<int64_t>());
  double d = n.get<double>();
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Fixed notation takes up to 309 digits for the largest doubles and under 330 characters for the
  // tiniest, so any finite value fits.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

Error DecodeText(std::string_view key, const nlohmann::json& v, std::string& out) {
  if (v.is_null()) return {};
  if (v.is_string()) {
    out = v.get<std::string>();
  } else if (v.is_boolean()) {
    out = v.get<bool>() ? "1" : "0";
  } else if (v.is_number()) {
    out = NumberText(v);
  } else {
    return Error("'" + std::string(key) + "' expected a text, got " + KindName(v));
  }
  return {};
}

Error DecodeBool(std::string_view key, const nlohmann::json& v, bool& out) {
  if (v.is_null()) return {};
  if (v.is_boolean()) {
    out = v.get<bool>();
  } else if (v.is_number()) {
    // 0.0 and -0.0 give false; NaN differs from 0 and gives true.
    out = v.get<double>() != 0;
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty()) {
      out = false;
    } else if (auto b = ParseBool(s)) {
      out = *b;
    } else {
      return Error("cannot parse '" + std::string(key) + "' as bool: invalid syntax \"" + s + "\"");
    }
  } else {
    return Error("'" + std::string(key) + "' expected a boolean, got " + KindName(v));
  }
  return {};
}

}  // namespace tarnwell::settings
