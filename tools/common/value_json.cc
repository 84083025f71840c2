/*
 * Translates recursively between protobuf Values and JSON. ValueToJson and StructToJson call each
 * other for nested structs, while JsonToValue handles arrays and objects by calling itself. A
 * round trip does not keep everything: a NaN returns as null, and numbers pass through double.
 */
#include "tools/common/value_json.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace tarnwell::sim {

namespace {
// Up to this size a double holds every whole number exactly, and the value also fits int64_t.
constexpr double kMaxExactInteger = 9007199254740992.0;  // 2^53
}

Json StructToJson(const google::protobuf::Struct& s) {
  // A protobuf map has no defined iteration order and Json keeps insertion order, so the keys must
  // be sorted before they are inserted. The pointers refer into s, which avoids copying the keys.
  std::vector<const std::string*> keys;
  keys.reserve(s.fields_size());
  for (const auto& [k, _] : s.fields()) keys.push_back(&k);
  std::sort(keys.begin(), keys.end(),
            [](const std::string* a, const std::string* b) { return *a < *b; });
  Json out = Json::object();
  for (const std::string* k : keys) out[*k] = ValueToJson(s.fields().at(*k));
  return out;
}

Json ValueToJson(const google::protobuf::Value& v) {
  switch (v.kind_case()) {
    case google::protobuf::Value::kNullValue:
    case google::protobuf::Value::KIND_NOT_SET:
      return nullptr;
    case google::protobuf::Value::kBoolValue:
      return v.bool_value();
    case google::protobuf::Value::kStringValue:
      return v.string_value();
    case google::protobuf::Value::kNumberValue: {
      double d = v.number_value();
      if (!std::isfinite(d)) return nullptr;
      // 1883.0 becomes the integer 1883, while 2.5 stays a double. Infinity equals its own trunc,
      // but the test above has already turned it into null.
      if (d == std::trunc(d) && std::fabs(d) <= kMaxExactInteger) return static_cast<int64_t>(d);
      return d;
    }
    case google::protobuf::Value::kStructValue:
      return StructToJson(v.struct_value());
    case google::protobuf::Value::kListValue: {
      Json out = Json::array();
      for (const auto& e : v.list_value().values()) out.push_back(ValueToJson(e));
      return out;
    }
  }
  return nullptr;
}

google::protobuf::Value JsonToValue(const Json& j) {
  google::protobuf::Value v;
  switch (j.type()) {
    case Json::value_t::null:
    // A discarded value is what a non-throwing parse returns for malformed text.
    case Json::value_t::discarded:
      v.set_null_value(google::protobuf::NULL_VALUE);
      break;
    case Json::value_t::boolean:
      v.set_bool_value(j.get<bool>());
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Integers beyond 2^53 may lose their last digits: 9007199254740993 becomes
      // 9007199254740992.
      v.set_number_value(j.get<double>());
      break;
    case Json::value_t::string:
      v.set_string_value(j.get<std::string>());
      break;
    case Json::value_t::binary:
      v.set_null_value(google::protobuf::NULL_VALUE);
      break;
    case Json::value_t::array: {
      // The mutable accessor selects the list kind even if no element follows, so an empty array
      // stays a list. The object case works the same way.
      auto* list = v.mutable_list_value();
      for (const auto& e : j) *list->add_values() = JsonToValue(e);
      break;
    }
    case Json::value_t::object: {
      auto* fields = v.mutable_struct_value()->mutable_fields();
      for (const auto& [k, e] : j.items()) (*fields)[k] = JsonToValue(e);
      break;
    }
  }
  return v;
}

}  // namespace tarnwell::sim
