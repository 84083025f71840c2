#pragma once
// HCL: top-level attributes `key = value` whose values are strings, numbers or booleans; comments
// #, // and /* */. Blocks and lists are rejected.

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tarnwell::settings::formats {

Result<nlohmann::json> ParseHcl(std::string_view text);

}  // namespace tarnwell::settings::formats
