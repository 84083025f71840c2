#pragma once
// Lenient reading of setting values into the fields of AgentConfig.
//
// Values come from flags and the environment as texts and from files with the file's own
// types. A text field takes texts as they are, numbers as their decimal text (5, 2.5) and
// booleans as "1" or "0". A boolean field takes booleans, numbers (true when not zero) and
// the boolean texts of ParseBool, the empty text reading as false. Anything else is a
// decoding error naming the key.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tarnwell::settings {

// The decimal text of a JSON number: integers exactly, others in the shortest form without
// exponent that reads back as the same number.
std::string NumberText(const nlohmann::json& number);

Error DecodeText(std::string_view key, const nlohmann::json& value, std::string& out);
Error DecodeBool(std::string_view key, const nlohmann::json& value, bool& out);

}  // namespace tarnwell::settings
