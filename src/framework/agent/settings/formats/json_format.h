#pragma once
// JSON: one object; its members are the settings.

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tarnwell::settings::formats {

Result<nlohmann::json> ParseJson(std::string_view text);

}  // namespace tarnwell::settings::formats
