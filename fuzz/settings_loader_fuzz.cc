// The configuration loader and the configurator on top of a settings file: the first byte
// picks the format, the rest is the file. Storing the settings either succeeds or fails
// cleanly, and the agent settings read from them are valid UTF-8 texts.

#include <string>

#include "framework/agent/settings/configurator.h"
#include "framework/agent/settings/formats/config_format.h"
#include "framework/agent/settings/loader.h"
#include "fuzz/fuzz_checks.h"

using tarnwell::fuzz::Check;
namespace settings = tarnwell::settings;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto formats = settings::formats::SupportedFormats();
  const auto& format = formats[data[0] % formats.size()];
  const std::string_view text = tarnwell::fuzz::AsText(data + 1, size - 1);
  auto parsed = format.parse(text);
  if (parsed.err) return 0;

  settings::Loader loader(
      [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  loader.SetEnvPrefix("tarnwell");
  loader.AutomaticEnv();
  loader.SetDefault("type", "osrik.tarnwell");
  loader.SetDefault("gateway", "127.0.0.1:9090");
  if (tarnwell::Error err = loader.SetConfig(parsed.value)) {
    Check(loader.Keys() == std::vector<std::string>{"gateway", "type"},
          "refused settings are not stored");
    return 0;
  }
  for (const std::string& key : loader.Keys()) {
    Check(tarnwell::fuzz::IsValidUtf8(loader.GetString(key)), "a setting reads as valid UTF-8",
          key);
    (void)loader.GetBool(key);
  }
  auto config = settings::NewConfigurator(loader).AgentConfig();
  if (config.err) {
    Check(config.value.id.empty() && config.value.token.empty(),
          "a refused configuration is empty");
    return 0;
  }
  for (const std::string* s :
       {&config.value.id, &config.value.token, &config.value.type, &config.value.gateway}) {
    Check(!s->empty(), "mandatory settings are present");
    Check(tarnwell::fuzz::IsValidUtf8(*s), "agent settings are valid UTF-8", *s);
  }
  return 0;
}
