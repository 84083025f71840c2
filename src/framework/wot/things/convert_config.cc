#include "framework/wot/things/convert_config.h"

#include <charconv>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

namespace tarnwell::things {
namespace {

using google::protobuf::ListValue;
using google::protobuf::Struct;
using google::protobuf::Value;

// The JSON mapping has no form for NaN and the infinities; refuse them here (protobuf's C++
// renderer would otherwise write them as the texts "NaN" and "Infinity").
Error CheckFinite(const Value& v, const std::string& path);

Error CheckFinite(const Struct& s, const std::string& path) {
  for (const auto& [key, value] : s.fields()) {
    if (Error err = CheckFinite(value, path.empty() ? key : path + "." + key)) return err;
  }
  return {};
}

Error CheckFinite(const Value& v, const std::string& path) {
  switch (v.kind_case()) {
    case Value::kNumberValue:
      if (!std::isfinite(v.number_value())) {
        return Error("json: unsupported value: " +
                     std::string(std::isnan(v.number_value()) ? "NaN" : "infinity") + " at " +
                     path);
      }
      return {};
    case Value::kStructValue:
      return CheckFinite(v.struct_value(), path);
    case Value::kListValue: {
      const ListValue& list = v.list_value();
      for (int i = 0; i < list.values_size(); ++i) {
        if (Error err = CheckFinite(list.values(i), path + "[" + std::to_string(i) + "]"))
          return err;
      }
      return {};
    }
    default:
      return {};
  }
}

// A number as the JSON mapping writes it (15 significant digits when they read back to the same
// double, else 17) and as the JSON reader then takes it: integral texts become integers, the rest
// floating point. Finite numbers only. Written and read without regard to the C locale.
nlohmann::json NumberToJson(double d) {
  char text[32];
  auto written = std::to_chars(text, text + sizeof text, d, std::chars_format::general, 15);
  double back = 0;
  std::from_chars(text, written.ptr, back);
  if (back != d)
    written = std::to_chars(text, text + sizeof text, d, std::chars_format::general, 17);
  return nlohmann::json::parse(text, written.ptr, nullptr, /*allow_exceptions=*/false);
}

// The JSON the mapping writes for a Struct, read back. A Value with no kind set is left out, as
// the mapping leaves it out of objects and lists.
nlohmann::json ToJson(const Struct& s);

nlohmann::json ToJson(const Value& v) {
  switch (v.kind_case()) {
    case Value::kNumberValue:
      return NumberToJson(v.number_value());
    case Value::kStringValue:
      return v.string_value();
    case Value::kBoolValue:
      return v.bool_value();
    case Value::kStructValue:
      return ToJson(v.struct_value());
    case Value::kListValue: {
      nlohmann::json list = nlohmann::json::array();
      for (const Value& item : v.list_value().values()) {
        if (item.kind_case() != Value::KIND_NOT_SET) list.push_back(ToJson(item));
      }
      return list;
    }
    default:
      return nullptr;
  }
}

nlohmann::json ToJson(const Struct& s) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : s.fields()) {
    if (value.kind_case() != Value::KIND_NOT_SET) object[key] = ToJson(value);
  }
  return object;
}

}  // namespace

Error ConvertConfig(const gateway::Config* from, Config* to) {
  if (from == nullptr || !from->has_value()) return Error("source cannot be nil or empty");
  if (to == nullptr) return Error("target cannot be nil");
  const Struct& value = from->value();
  for (const std::string& key : to->RequiredFields()) {
    if (!value.fields().contains(key))
      return Error("invalid configuration: '" + key + "' is missing");
  }

  if (Error err = CheckFinite(value, "")) return err;
  if (Error err = DecodeJsonObject(ToJson(value), to->JsonFields())) return err;
  return to->Validate();
}

}  // namespace tarnwell::things
