#pragma once
// Loader: the process-wide configuration loader.
//
// It joins the sources of the settings and resolves each key to the first of:
//   1. its flag, when the flag was given on the command line;
//   2. its environment variable <PREFIX>_<KEY> in upper case (hyphens stay hyphens), else the
//      same name with each hyphen written as an underscore, when automatic lookup is on and the
//      variable is set to a non-empty text;
//   3. the configuration file's settings, once SetConfig stored them;
//   4. the built-in default;
//   5. the flag's own default.
// Keys are compared without regard to case; "." separates the parts of a nested key in the
// file's settings ("a.b" names b inside a). Values are JSON values: texts from flags and the
// environment, the file's own types from the file.
// Not thread-safe: start-up fills and reads it on one thread.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "framework/agent/settings/formats/config_format.h"

namespace tarnwell::settings {

using Json = nlohmann::json;

// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Reads the process environment (any variable name, hyphens included).
EnvLookup ProcessEnv();

class Loader {
 public:
  explicit Loader(EnvLookup env = ProcessEnv());

  void SetEnvPrefix(std::string_view prefix);
  // Every key is looked up in the environment.
  void AutomaticEnv();
  void SetDefault(std::string_view key, Json value);
  // Binds a flag under its name as key: `given` holds its value when it was given on the
  // command line; otherwise the flag contributes only its default.
  void BindFlag(std::string_view key, Json flag_default, std::optional<Json> given);

  // The file's base name ("config" until set) and the directories searched for it.
  const std::string& ConfigName() const { return config_name_; }
  void SetConfigName(std::string name) { config_name_ = std::move(name); }
  const std::vector<std::string>& ConfigPaths() const { return config_paths_; }
  // Adds a directory (already absolute) unless it is already listed.
  void AddConfigPath(std::string dir);

  // The configuration file whose settings were stored (empty: none).
  const std::string& ConfigFileUsed() const { return config_file_used_; }
  void SetConfigFileUsed(std::string path) { config_file_used_ = std::move(path); }

  // Stores the settings read from the configuration file (a JSON object). Settings nested
  // more than kMaxConfigDepth levels deep are refused and leave the stored ones unchanged.
  static constexpr int kMaxConfigDepth = formats::kMaxNesting;
  Error SetConfig(const Json& settings);
  // True when the file's settings hold this top-level key.
  bool ConfigHas(std::string_view key) const;

  // The value of a key by the order of precedence; nullopt when no source has it.
  std::optional<Json> Get(std::string_view key) const;
  // The value read as a text (numbers in decimal, booleans as true/false); empty when unset.
  std::string GetString(std::string_view key) const;
  // The value read as a boolean (texts by ParseBool, other texts false; numbers: not zero).
  bool GetBool(std::string_view key) const;

  // Every key the loader knows: bound flags, defaults and the top-level keys of the file.
  std::vector<std::string> Keys() const;

  // The environment as this loader sees it.
  std::optional<std::string> Env(const std::string& name) const { return env_(name); }

 private:
  struct Flag {
    Json default_value;
    std::optional<Json> given;
  };

  EnvLookup env_;
  std::string env_prefix_;
  bool automatic_env_ = false;
  std::map<std::string, Json> defaults_;  // lower-case keys
  std::map<std::string, Flag> flags_;     // lower-case keys
  std::string config_name_ = "config";
  std::vector<std::string> config_paths_;
  Json config_ = Json::object();  // lower-case keys at every level
  std::string config_file_used_;
};

}  // namespace tarnwell::settings
