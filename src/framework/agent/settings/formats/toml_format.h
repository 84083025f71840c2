#pragma once
// TOML: tables become nested objects; dates and times become texts.

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tarnwell::settings::formats {

Result<nlohmann::json> ParseToml(std::string_view text);

}  // namespace tarnwell::settings::formats
