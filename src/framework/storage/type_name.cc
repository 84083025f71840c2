/*
 * Gives a readable name for a type: a fixed table answers for the common types, and the C++ ABI
 * demangler for the rest.
 */
#include "framework/storage/type_name.h"

#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace tarnwell::storage {
namespace {

// Built once, on first use, and never destroyed, so names can still be looked up while statics are
// torn down. With an 8-byte long, long and long long both read int64_t here although they remain
// different types.
const std::unordered_map<std::type_index, std::string>& Known() {
  static const auto* known = new std::unordered_map<std::type_index, std::string>{
      {typeid(bool), "bool"},
      {typeid(char), "char"},
      {typeid(signed char), "int8_t"},
      {typeid(unsigned char), "uint8_t"},
      {typeid(short), "int16_t"},
      {typeid(unsigned short), "uint16_t"},
      {typeid(int), "int32_t"},
      {typeid(unsigned int), "uint32_t"},
      {typeid(long), sizeof(long) == 8 ? "int64_t" : "int32_t"},
      {typeid(unsigned long), sizeof(long) == 8 ? "uint64_t" : "uint32_t"},
      {typeid(long long), "int64_t"},
      {typeid(unsigned long long), "uint64_t"},
      {typeid(float), "float"},
      {typeid(double), "double"},
      {typeid(std::string), "std::string"},
      {typeid(std::string_view), "std::string_view"},
  };
  return *known;
}

}  // namespace

std::string TypeName(const std::type_info& type) {
  const auto& known = Known();
  if (auto it = known.find(std::type_index(type)); it != known.end()) return it->second;
  int status = 0;
  // The demangler returns a malloc'ed buffer, hence free as the deleter; if it fails, the raw type
  // name is returned.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

}  // namespace tarnwell::storage
