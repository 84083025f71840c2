#include "framework/agent/settings/formats/config_format.h"

#include <string>

#include "framework/agent/settings/formats/dotenv_format.h"
#include "framework/agent/settings/formats/hcl_format.h"
#include "framework/agent/settings/formats/ini_format.h"
#include "framework/agent/settings/formats/json_format.h"
#include "framework/agent/settings/formats/properties_format.h"
#include "framework/agent/settings/formats/toml_format.h"
#include "framework/agent/settings/formats/yaml_format.h"

namespace tarnwell::settings::formats {

Error NestedTooDeep(std::string_view where) {
  return Error(std::string(where) + "the settings are nested more than " +
               std::to_string(kMaxNesting) + " levels deep");
}

std::span<const ConfigFormat> SupportedFormats() {
  static constexpr ConfigFormat formats[] = {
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
  return formats;
}

}  // namespace tarnwell::settings::formats
