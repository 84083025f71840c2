#pragma once
// The boolean texts understood in flags, environment variables and configuration values.

#include <optional>
#include <string_view>

namespace tarnwell::settings {

// "1", "t", "T", "TRUE", "true", "True" read as true; "0", "f", "F", "FALSE", "false", "False"
// as false; any other text has no boolean reading.
std::optional<bool> ParseBool(std::string_view text);

}  // namespace tarnwell::settings
