#pragma once
// Encoding of log entry fields as members of one JSON object.
//
// `{"thing-id": 5, "topic": "mn/data"}`: a blank after each colon and each comma, the fields
// in the order given. Texts are JSON strings with every control character escaped and
// invalid UTF-8 replaced by U+FFFD, so the object always stays on one line.
// Pure functions over the caller's buffer; thread-safe.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include <google/protobuf/message.h>

#include "base/error.h"

namespace tarnwell::logger::internal {

// Appends s as a JSON string (with quotes).
void AppendJsonString(std::string& b, std::string_view s);
// Appends s without quotes, escaping control characters and invalid UTF-8 as in a JSON string.
void AppendEscapedText(std::string& b, std::string_view s);
void AppendInt(std::string& b, long long v);
void AppendUint(std::string& b, unsigned long long v);
// Shortest decimal form without exponent (2, 0.5); NaN and infinities as the strings
// "NaN", "+Inf", "-Inf".
void AppendFloat(std::string& b, double v);
// The one-line text form of a protocol message.
std::string MessageText(const google::protobuf::Message& m);

template <class T>
struct IsDuration : std::false_type {};
template <class Rep, class Period>
struct IsDuration<std::chrono::duration<Rep, Period>> : std::true_type {};

template <class T>
concept HasStringMember = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept Streamable = requires(std::ostream& os, const T& t) {
  os << t;
};

template <class T>
void AppendValue(std::string& b, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    b += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    if (v == nullptr) {
      b += "null";
    } else {
      AppendJsonString(b, std::string_view(v));
    }
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    AppendJsonString(b, std::string_view(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    AppendInt(b, static_cast<long long>(v));
  } else if constexpr (std::is_integral_v<T>) {
    AppendUint(b, static_cast<unsigned long long>(v));
  } else if constexpr (std::is_enum_v<T>) {
    AppendValue(b, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendFloat(b, static_cast<double>(v));
  } else if constexpr (IsDuration<T>::value) {
    AppendFloat(b, std::chrono::duration<double>(v).count());
  } else if constexpr (std::is_same_v<T, tarnwell::Error>) {
    if (v.ok()) {
      b += "null";
    } else {
      AppendJsonString(b, v.Text());
    }
  } else if constexpr (std::is_base_of_v<google::protobuf::Message, T>) {
    AppendJsonString(b, MessageText(v));
  } else if constexpr (HasStringMember<T>) {
    AppendJsonString(b, std::string_view(v.String()));
  } else if constexpr (Streamable<T>) {
    std::ostringstream os;
    os << v;
    AppendJsonString(b, os.str());
  } else {
    static_assert(sizeof(T) == 0, "this value has no text form for the log");
  }
}

inline void AppendFields(std::string&) {}

template <class K, class V, class... Rest>
void AppendFields(std::string& b, const K& key, const V& value, const Rest&... rest) {
  static_assert(std::is_convertible_v<const K&, std::string_view>, "log field keys are texts");
  AppendJsonString(b, std::string_view(key));
  b += ": ";
  AppendValue(b, value);
  if constexpr (sizeof...(Rest) > 0) {
    b += ", ";
    AppendFields(b, rest...);
  }
}

}  // namespace tarnwell::logger::internal
