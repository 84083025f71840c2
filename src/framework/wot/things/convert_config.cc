#include "framework/wot/things/convert_config.h"

#include <cmath>
#include <string>

#include <google/protobuf/util/json_util.h>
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
  std::string text;
  if (auto status = google::protobuf::util::MessageToJsonString(value, &text); !status.ok()) {
    return Error(std::string(status.message()));
  }
  nlohmann::json object = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded()) return Error("json: cannot parse the rendered configuration");
  if (Error err = DecodeJsonObject(object, to->JsonFields())) return err;
  return to->Validate();
}

}  // namespace tarnwell::things
