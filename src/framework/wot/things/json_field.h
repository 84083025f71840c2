#pragma once
// JsonField: one data field of a record, named by its JSON key and bound to a member of a live
// object, so that a record can be filled from a JSON object.
//
// A record lists its fields in a JsonFields() member:
//   struct endpoint {
//     std::string Address;
//     int64_t Port = 0;
//     std::vector<things::JsonField> JsonFields() { return {{"address", Address}, {"port", Port}};
//     }
//   };
// Supported member types: std::string, bool, every integer type, float, double, records (types
// with JsonFields(), filled in place from a JSON object), std::vector<T> (from an array, replaced),
// std::map<std::string, T> (from an object, entries added or replaced), std::optional<T> (filled
// in place when the key has a non-null value) and nlohmann::json (taken as it is).
//
// Decoding rules (DecodeJsonObject):
// - each key fills the field whose JSON name equals it, preferring an exact match, else ignoring
//   ASCII letter case; keys without a field are ignored; fields that no key names keep their value;
// - null leaves a field untouched;
// - an integer field takes a number only when it is integral and within the field's range;
// - any other mismatch of JSON kind and field type fails, naming the field's path
// ("endpoint.port"). Decoding stops at the first failure; the record may then be partly filled. A
// JsonField refers to the member it was made from and keeps its name as a view: make it from a
// string literal and use it only while that object lives.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tarnwell::things {

class JsonField;

template <class T>
concept JsonRecord = requires(T& t) {
  { t.JsonFields() } -> std::convertible_to<std::vector<JsonField>>;
};

// Fills `fields` from the JSON object `object` (rules above). `path` prefixes field names in
// errors.
Error DecodeJsonObject(const nlohmann::json& object, const std::vector<JsonField>& fields,
                       const std::string& path = "");

namespace json_detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
consteval bool Decodable() {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || Integer<T> ||
                std::is_same_v<T, float> || std::is_same_v<T, double> ||
                std::is_same_v<T, nlohmann::json> || JsonRecord<T>) {
    return true;
  } else if constexpr (IsVector<T>::value || IsOptional<T>::value) {
    return Decodable<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return Decodable<typename T::mapped_type>();
  } else {
    return false;
  }
}

// Short JSON-ish names of field types for messages ("int64", "string", ...).
template <class T>
std::string TypeLabel() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (Integer<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(8 * sizeof(T));
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float" + std::to_string(8 * sizeof(T));
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeLabel<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + TypeLabel<typename T::mapped_type>();
  } else if constexpr (IsOptional<T>::value) {
    return "*" + TypeLabel<typename T::value_type>();
  } else {
    return "object";
  }
}

std::string KindOf(const nlohmann::json& v);  // "string", "number 1.5", "bool", "array", "object"
Error Mismatch(const nlohmann::json& v, const std::string& path, const std::string& type);

template <class T>
Error DecodeInto(const nlohmann::json& v, T& out, const std::string& path);

template <Integer T>
Error DecodeInteger(const nlohmann::json& v, T& out, const std::string& path) {
  using Limits = std::numeric_limits<T>;
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(Limits::max())) return Mismatch(v, path, TypeLabel<T>());
    out = static_cast<T>(u);
    return {};
  }
  if (v.is_number_integer()) {
    // Signed storage holds any sign: the parser keeps negative numbers (and -0) here, a
    // value built in code may keep a positive one.
    const int64_t i = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0 || static_cast<uint64_t>(i) > static_cast<uint64_t>(Limits::max())) {
        return Mismatch(v, path, TypeLabel<T>());
      }
    } else {
      if (i < static_cast<int64_t>(Limits::min()) || i > static_cast<int64_t>(Limits::max())) {
        return Mismatch(v, path, TypeLabel<T>());
      }
    }
    out = static_cast<T>(i);
    return {};
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The upper bound is exclusive: max()+1 is a power of two, exact in a double.
    const double above = static_cast<double>(Limits::max()) + 1.0;
    if (!std::isfinite(d) || std::trunc(d) != d || d < static_cast<double>(Limits::min()) ||
        d >= above) {
      return Mismatch(v, path, TypeLabel<T>());
    }
    out = static_cast<T>(d);
    return {};
  }
  return Mismatch(v, path, TypeLabel<T>());
}

template <class T>
Error DecodeInto(const nlohmann::json& v, T& out, const std::string& path) {
  if (v.is_null()) return {};
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return Mismatch(v, path, TypeLabel<T>());
    out = v.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return Mismatch(v, path, TypeLabel<T>());
    out = v.get<bool>();
  } else if constexpr (Integer<T>) {
    return DecodeInteger(v, out, path);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return Mismatch(v, path, TypeLabel<T>());
    const double d = v.get<double>();
    if (std::isfinite(d) && std::abs(d) > static_cast<double>(std::numeric_limits<T>::max())) {
      return Mismatch(v, path, TypeLabel<T>());
    }
    out = static_cast<T>(d);
  } else if constexpr (JsonRecord<T>) {
    if (!v.is_object()) return Mismatch(v, path, TypeLabel<T>());
    return DecodeJsonObject(v, out.JsonFields(), path);
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return Mismatch(v, path, TypeLabel<T>());
    T fresh(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      if (Error err = DecodeInto(v[i], fresh[i], path + "[" + std::to_string(i) + "]")) return err;
    }
    out = std::move(fresh);
  } else if constexpr (IsStringMap<T>::value) {
    if (!v.is_object()) return Mismatch(v, path, TypeLabel<T>());
    for (const auto& [key, item] : v.items()) {
      typename T::mapped_type element{};
      if (Error err = DecodeInto(item, element, path + "." + key)) return err;
      out.insert_or_assign(key, std::move(element));
    }
  } else if constexpr (IsOptional<T>::value) {
    if (!out) out.emplace();
    return DecodeInto(v, *out, path);
  } else {
    static_assert(Decodable<T>(), "JsonField: unsupported member type");
  }
  return {};
}

}  // namespace json_detail

class JsonField {
 public:
  template <class T>
  JsonField(std::string_view name, T& member)
      : name_(name),
        target_(&member),
        decode_([](const nlohmann::json& v, void* target, const std::string& path) {
          return json_detail::DecodeInto(v, *static_cast<T*>(target), path);
        }) {
    static_assert(json_detail::Decodable<T>(), "JsonField: unsupported member type");
  }

  std::string_view Name() const { return name_; }
  // Fills the bound member from `value`; `path` names the field in errors.
  Error Decode(const nlohmann::json& value, const std::string& path) const {
    return decode_(value, target_, path);
  }

 private:
  std::string_view name_;
  void* target_;
  Error (*decode_)(const nlohmann::json&, void*, const std::string&);
};

}  // namespace tarnwell::things
