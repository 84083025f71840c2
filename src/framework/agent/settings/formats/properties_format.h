#pragma once
// Properties: logical lines of key=value, key: value or key value; # and ! start comments; a
// trailing backslash continues the line; escapes \t \n \r \f \uXXXX. A dotted key (a.b) is
// nested. Values are texts.

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tarnwell::settings::formats {

Result<nlohmann::json> ParseProperties(std::string_view text);

}  // namespace tarnwell::settings::formats
