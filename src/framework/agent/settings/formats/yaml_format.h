#pragma once
// YAML: one mapping (or an empty document). Plain scalars are resolved by the core schema: null,
// true/false, integers, floats; everything else (and every quoted scalar) is a text.

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tarnwell::settings::formats {

Result<nlohmann::json> ParseYaml(std::string_view text);

}  // namespace tarnwell::settings::formats
