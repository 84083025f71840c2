#include "framework/agent/settings/formats/config_format.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "framework/agent/settings/formats/dotenv_format.h"
#include "framework/agent/settings/formats/hcl_format.h"
#include "framework/agent/settings/formats/ini_format.h"
#include "framework/agent/settings/formats/json_format.h"
#include "framework/agent/settings/formats/properties_format.h"
#include "framework/agent/settings/formats/toml_format.h"
#include "framework/agent/settings/formats/yaml_format.h"

namespace tarnwell::settings::formats {

int NestingDepth(const nlohmann::json& v, int limit) {
  std::vector<std::pair<const nlohmann::json*, int>> stack{{&v, 1}};
  int deepest = 0;
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, depth);
    if (deepest > limit) break;
    for (const auto& child : *node) stack.emplace_back(&child, depth + 1);
  }
  return deepest;
}

Error NestedTooDeep(std::string_view where) {
  return Error(std::string(where) + "the settings are nested more than " +
               std::to_string(kMaxNesting) + " levels deep");
}

std::span<const ConfigFormat> SupportedFormats() {
  static constexpr ConfigFormat kFormats[] = {
      {"json", ParseJson},
      {"toml", ParseToml},
      {"yaml", ParseYaml},
      {"yml", ParseYaml},
      {"properties", ParseProperties},
      {"props", ParseProperties},
      {"prop", ParseProperties},
      {"hcl", ParseHcl},
      {"dotenv", ParseDotenv},
      {"env", ParseDotenv},
      {"ini", ParseIni},
  };
  return kFormats;
}

}  // namespace tarnwell::settings::formats
