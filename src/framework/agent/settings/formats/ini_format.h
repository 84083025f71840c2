#pragma once
// INI: keys before any section (or in [DEFAULT]) are top-level; keys of a section are nested
// under its name. Values are texts; continuation lines are joined with a line break.

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tarnwell::settings::formats {

Result<nlohmann::json> ParseIni(std::string_view text);

}  // namespace tarnwell::settings::formats
