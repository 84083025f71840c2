#pragma once
// Dotenv: lines of KEY=value, optionally prefixed by "export"; # starts a comment; values may be
// single-quoted (literal) or double-quoted (escapes, may span lines). Keys stay flat. Values are
// texts.

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tarnwell::settings::formats {

Result<nlohmann::json> ParseDotenv(std::string_view text);

}  // namespace tarnwell::settings::formats
