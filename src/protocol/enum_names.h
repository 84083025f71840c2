#pragma once
// Names and numbers of enum values (open enums: a number without a name is valid).
//
//   EnumName(api::FAILURE)                           -> "FAILURE"
//   EnumName(static_cast<gateway::ComState_ComStatus>(7)) -> "7"
//   EnumValue<api::ResponseStatus>("REJECTED")       -> api::REJECTED
//   EnumValue<api::ResponseStatus>("NOPE")           -> std::nullopt
// Pure functions; safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

namespace tarnwell::protocol {

// The name of `number` in enum e, or its decimal digits when it has no name.
std::string EnumName(const google::protobuf::EnumDescriptor* e, int number);

// The number named `name` in enum e; nullopt when e has no such name.
std::optional<int> EnumNumber(const google::protobuf::EnumDescriptor* e, std::string_view name);

template <class E, class = std::enable_if_t<google::protobuf::is_proto_enum<E>::value>>
std::string EnumName(E value) {
  return EnumName(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

template <class E, class = std::enable_if_t<google::protobuf::is_proto_enum<E>::value>>
std::optional<E> EnumValue(std::string_view name) {
  auto n = EnumNumber(google::protobuf::GetEnumDescriptor<E>(), name);
  if (!n) return std::nullopt;
  return static_cast<E>(*n);
}

}  // namespace tarnwell::protocol
