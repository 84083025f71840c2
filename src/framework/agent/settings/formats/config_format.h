#pragma once
// The configuration file formats, in the order in which the file is searched for.
//
// Each parser reads a whole file into its settings: a JSON object whose members are the
// file's top-level keys (nested tables, maps or sections as nested objects). Errors carry
// the parser's own message. Parsers are pure functions; thread-safe.

#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tarnwell::settings::formats {

using ParseFunc = Result<nlohmann::json> (*)(std::string_view text);

struct ConfigFormat {
  std::string_view extension;  // without the dot: "json"
  ParseFunc parse;
};

// json, toml, yaml, yml, properties, props, prop, hcl, dotenv, env, ini.
std::span<const ConfigFormat> SupportedFormats();

}  // namespace tarnwell::settings::formats
