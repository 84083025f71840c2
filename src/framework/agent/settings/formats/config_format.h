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

// The deepest the settings may be nested (the top-level object is level 1, a scalar adds no
// level). Every parser refuses a file that goes deeper while it reads it, going no deeper
// itself, and the loader refuses such settings from anywhere else.
inline constexpr int kMaxNesting = 100;

// "<where>the settings are nested more than <kMaxNesting> levels deep"; where is a position
// such as "line 3: ", or empty.
Error NestedTooDeep(std::string_view where = {});

// How deep v nests (a scalar is 0, an object or array one more than its deepest member), found
// without recursion and without looking more than one level past limit.
int NestingDepth(const nlohmann::json& v, int limit = kMaxNesting);

using ParseFunc = Result<nlohmann::json> (*)(std::string_view text);

struct ConfigFormat {
  std::string_view extension;  // without the dot: "json"
  ParseFunc parse;
};

// json, toml, yaml, yml, properties, props, prop, hcl, dotenv, env, ini.
std::span<const ConfigFormat> SupportedFormats();

}  // namespace tarnwell::settings::formats
