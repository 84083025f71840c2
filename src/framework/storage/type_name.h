#pragma once
// Readable names of C++ types for messages: "uint64_t", "std::string",
// "tarnwell::device::TarnwellDevice". Thread-safe.

#include <string>
#include <typeinfo>

namespace tarnwell::storage {

// The name of a type: fixed-width names for the integer types, "std::string" for strings,
// otherwise the demangled name.
std::string TypeName(const std::type_info& type);

}  // namespace tarnwell::storage
