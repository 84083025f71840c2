#pragma once
// ToValue: the one conversion of the program's native values into a google.protobuf.Value.
//
// Supported kinds (anything else is refused when the program is compiled: "Unknown value type"):
// - nothing: std::nullptr_t, std::nullopt_t, std::monostate, ToValue() -> null_value
// - google::protobuf::Value -> that value; Struct -> struct_value; ListValue -> list_value.
//   Ownership: protobuf cannot share one sub-message between two owners, so a Value, Struct or
//   ListValue passed as an rvalue is MOVED into the result (no copy; the source is left empty),
//   one passed as an lvalue is copied. Pass std::move(doc) on hot paths.
// - references: T*, std::shared_ptr<T>, std::unique_ptr<T>, std::optional<T>. Empty -> null_value,
//   except an empty reference to a Value, which gives a Value with no kind set (KIND_NOT_SET):
//   it stands for "absent", and code that puts it into a message leaves that field unset.
//   Otherwise the referenced value is converted (copied). Only one level is followed: a
//   reference to a reference is refused.
// - bool -> bool_value
// - integers of every width (char types included: they are byte values, not text) and
//   std::byte -> number_value, the nearest double (uint64 max gives 2^64)
// - float, double -> number_value (float widened exactly)
// - texts: std::string, std::string_view, const char* (null -> null_value), string literals, and
//   text types that opt in through kEnableTextValue<T> (they offer String()) -> string_value
// - sequences (std::vector, std::array, C arrays, std::deque, std::list, std::span, sets ...) ->
//   list_value, element by element; byte sequences give lists of numbers. Empty -> empty list.
// - maps with text keys -> struct_value with the keys unchanged; with integer, bool or floating
//   point keys -> the key's default text form ("1", "true", "0.5"). Empty -> empty struct.
// - std::variant -> its held alternative (std::monostate -> null_value)
// - records: a type with a const member Fields() returning a tuple of proto::Field(name, member)
//   -> struct_value with one field per listed member, the name turned to lower case ("Reason"
//   -> "reason"). Members not listed (embedded records, private state) do not appear.
//   Example:
//     struct UpdateView {
//       std::string Status, Reason;
//       auto Fields() const { return std::make_tuple(proto::Field("Status", Status),
//                                                    proto::Field("Reason", Reason)); }
//     };
// ToValue never fails at run time and is thread-safe (it touches only its argument).

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <google/protobuf/struct.pb.h>

namespace tarnwell::proto {

// Opt-in for text types built on a string (they must offer String()): specialise as true.
template <class T>
inline constexpr bool kEnableTextValue = false;

// One named member of a record, for Fields().
template <class T>
struct FieldRef {
  std::string_view name;
  const T& value;
};
template <class T>
FieldRef<T> Field(std::string_view name, const T& value) {
  return FieldRef<T>{name, value};
}

namespace detail {

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsUniquePtr : std::false_type {};
template <class T, class D>
struct IsUniquePtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... T>
struct IsVariant<std::variant<T...>> : std::true_type {};
template <class T>
struct IsTuple : std::false_type {};
template <class... T>
struct IsTuple<std::tuple<T...>> : std::true_type {};

template <class T>
concept Null = std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t> ||
    std::is_same_v<T, std::monostate>;

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
concept Floating = std::is_same_v<T, float> || std::is_same_v<T, double>;

template <class T>
concept CharType = std::is_same_v<T, char> || std::is_same_v<T, char8_t> ||
    std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char>;

template <class T>
concept OptedText = kEnableTextValue<T> && requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string_view>;
};

// Texts: strings, string views, C strings and string literals, opted-in text types.
template <class T>
concept Text =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
    std::is_same_v<T, const char*> || std::is_same_v<T, char*> ||
    (std::is_array_v<T>&& std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) ||
    OptedText<T>;

template <class T>
concept Message = std::is_same_v<T, google::protobuf::Value> ||
    std::is_same_v<T, google::protobuf::Struct> || std::is_same_v<T, google::protobuf::ListValue>;

template <class T>
concept Record = requires(const T& t) {
  {t.Fields()};
}
&&IsTuple<std::remove_cvref_t<decltype(std::declval<const T&>().Fields())>>::value;

template <class T>
concept MapType = requires {
  typename T::key_type;
  typename T::mapped_type;
}
&&std::ranges::range<const T>;

template <class T>
concept Sequence = !Text<T> && !MapType<T> && !Message<T> && std::ranges::range<const T>;

template <class T>
concept Reference = (std::is_pointer_v<T> && !Text<T>) || IsSharedPtr<T>::value
                    || IsUniquePtr<T>::value || IsOptional<T>::value;

template <class T>
using Referenced = std::remove_cv_t<std::remove_reference_t<decltype(*std::declval<const T&>())>>;

template <class T>
concept TextKey = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
    std::is_same_v<T, const char*> || OptedText<T>;

// The kinds ToValue accepts, checked recursively at compile time. `viaReference` forbids a
// second level of reference.
template <class T, bool viaReference = false>
consteval bool Convertible();

template <class Tuple, std::size_t... I>
consteval bool FieldsConvertible(std::index_sequence<I...>) {
  return (
      Convertible<
          std::remove_cvref_t<decltype(std::declval<std::tuple_element_t<I, Tuple>>().value)>>() &&
      ...);
}

template <class T, bool viaReference>
consteval bool Convertible() {
  if constexpr (Null<T> || Message<T> || std::is_same_v<T, bool> || Integer<T> || Floating<T> ||
                std::is_same_v<T, std::byte> || Text<T>) {
    return true;
  } else if constexpr (Reference<T>) {
    if constexpr (viaReference || std::is_function_v<std::remove_pointer_t<T>> ||
                  std::is_void_v<std::remove_pointer_t<T>>) {
      return false;
    } else {
      return Convertible<Referenced<T>, true>();
    }
  } else if constexpr (IsVariant<T>::value) {
    return []<class... A>(std::type_identity<std::variant<A...>>) {
      return (Convertible<A>() && ...);
    }(std::type_identity<T>{});
  } else if constexpr (MapType<T>) {
    using K = std::remove_cv_t<typename T::key_type>;
    return (TextKey<K> || std::is_same_v<K, bool> || Integer<K> ||
            Floating<K>)&&Convertible<std::remove_cv_t<typename T::mapped_type>>();
  } else if constexpr (Record<T>) {
    using Tuple = std::remove_cvref_t<decltype(std::declval<const T&>().Fields())>;
    return FieldsConvertible<Tuple>(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
  } else if constexpr (Sequence<T>) {
    return Convertible<std::remove_cv_t<std::ranges::range_value_t<const T>>>();
  } else {
    return false;
  }
}

std::string LowerCase(std::string_view name);

template <class K>
std::string KeyText(const K& key) {
  if constexpr (std::is_same_v<K, const char*>) {
    return key ? std::string(key) : std::string();
  } else if constexpr (OptedText<K>) {
    return std::string(std::string_view(key.String()));
  } else if constexpr (TextKey<K>) {
    return std::string(key);
  } else if constexpr (std::is_same_v<K, bool>) {
    return key ? "true" : "false";
  } else if constexpr (CharType<K>) {
    return std::to_string(static_cast<int>(key));
  } else if constexpr (Integer<K>) {
    return std::to_string(key);
  } else {
    std::array<char, 64> buf{};
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), key);  // shortest form
    return std::string(buf.data(), res.ptr);
  }
}

}  // namespace detail

// True for the kinds ToValue accepts (see the list above).
template <class T>
inline constexpr bool kValueConvertible = detail::Convertible<std::remove_cvref_t<T>>();

inline google::protobuf::Value ToValue() {
  google::protobuf::Value v;
  v.set_null_value(google::protobuf::NULL_VALUE);
  return v;
}

template <class T>
google::protobuf::Value ToValue(T&& value) {
  using U = std::remove_cvref_t<T>;
  static_assert(kValueConvertible<U>,
                "Unknown value type: ToValue has no conversion for this type");
  constexpr bool kMove =
      !std::is_lvalue_reference_v<T> && !std::is_const_v<std::remove_reference_t<T>>;
  google::protobuf::Value out;

  if constexpr (detail::Null<U>) {
    out.set_null_value(google::protobuf::NULL_VALUE);
  } else if constexpr (std::is_same_v<U, google::protobuf::Value>) {
    if constexpr (kMove) {
      out = std::move(value);
    } else {
      out = value;
    }
  } else if constexpr (std::is_same_v<U, google::protobuf::Struct>) {
    if constexpr (kMove) {
      *out.mutable_struct_value() = std::move(value);
    } else {
      *out.mutable_struct_value() = value;
    }
  } else if constexpr (std::is_same_v<U, google::protobuf::ListValue>) {
    if constexpr (kMove) {
      *out.mutable_list_value() = std::move(value);
    } else {
      *out.mutable_list_value() = value;
    }
  } else if constexpr (std::is_same_v<U, bool>) {
    out.set_bool_value(value);
  } else if constexpr (detail::Integer<U> || detail::Floating<U>) {
    out.set_number_value(static_cast<double>(value));
  } else if constexpr (std::is_same_v<U, std::byte>) {
    out.set_number_value(static_cast<double>(std::to_integer<unsigned>(value)));
  } else if constexpr (detail::OptedText<U>) {
    out.set_string_value(std::string(std::string_view(value.String())));
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    if (value == nullptr) {
      out.set_null_value(google::protobuf::NULL_VALUE);
    } else {
      out.set_string_value(value);
    }
  } else if constexpr (std::is_array_v<U> && detail::Text<U>) {
    // A string literal or char buffer: up to the first zero, never past the array's end.
    const std::string_view all(value, std::extent_v<U>);
    out.set_string_value(std::string(all.substr(0, all.find('\0'))));
  } else if constexpr (detail::Text<U>) {
    if constexpr (kMove && std::is_same_v<U, std::string>) {
      out.set_string_value(std::move(value));
    } else {
      out.set_string_value(std::string(value));
    }
  } else if constexpr (detail::Reference<U>) {
    if (!static_cast<bool>(value)) {
      if constexpr (!std::is_same_v<detail::Referenced<U>, google::protobuf::Value>) {
        out.set_null_value(google::protobuf::NULL_VALUE);
      }
    } else {
      out = ToValue(static_cast<const detail::Referenced<U>&>(*value));
    }
  } else if constexpr (detail::IsVariant<U>::value) {
    out = std::visit([](auto&& alt) { return ToValue(std::forward<decltype(alt)>(alt)); },
                     std::forward<T>(value));
  } else if constexpr (detail::MapType<U>) {
    auto* fields = out.mutable_struct_value()->mutable_fields();
    for (auto&& [k, v] : value) {
      using K = std::remove_cv_t<typename U::key_type>;
      if constexpr (kMove) {
        (*fields)[detail::KeyText<K>(k)] = ToValue(std::move(v));
      } else {
        (*fields)[detail::KeyText<K>(k)] = ToValue(v);
      }
    }
  } else if constexpr (detail::Record<U>) {
    auto* fields = out.mutable_struct_value()->mutable_fields();
    std::apply(
        [&](const auto&... f) {
          ((void)((*fields)[detail::LowerCase(f.name)] = ToValue(f.value)), ...);
        },
        value.Fields());
  } else if constexpr (detail::Sequence<U>) {
    auto* list = out.mutable_list_value();
    for (auto&& e : value) {
      using E = std::remove_cv_t<std::ranges::range_value_t<const U>>;
      if constexpr (!std::is_lvalue_reference_v<decltype(e)>) {
        *list->add_values() = ToValue(static_cast<E>(e));  // proxy elements (std::vector<bool>)
      } else if constexpr (kMove && !std::is_const_v<std::remove_reference_t<decltype(e)>>) {
        *list->add_values() = ToValue(std::move(e));
      } else {
        *list->add_values() = ToValue(static_cast<const E&>(e));
      }
    }
  }
  return out;
}

}  // namespace tarnwell::proto
