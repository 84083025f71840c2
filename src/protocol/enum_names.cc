/*
 * Looks enum values up in protobuf's descriptors, by number or by name.
 */
#include "protocol/enum_names.h"

namespace tarnwell::protocol {

std::string EnumName(const google::protobuf::EnumDescriptor* e, int number) {
  if (e != nullptr) {
    if (const auto* v = e->FindValueByNumber(number); v != nullptr) return v->name();
  }
  return std::to_string(number);
}

std::optional<int> EnumNumber(const google::protobuf::EnumDescriptor* e, std::string_view name) {
  if (e == nullptr) return std::nullopt;
  // Digits are not parsed, so the "7" that EnumName writes for a nameless number gives nullopt
  // here.
  const auto* v = e->FindValueByName(std::string(name));
  if (v == nullptr) return std::nullopt;
  return v->number();
}

}  // namespace tarnwell::protocol
