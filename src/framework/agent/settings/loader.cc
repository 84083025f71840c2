#include "framework/agent/settings/loader.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "framework/agent/settings/bool_text.h"
#include "framework/agent/settings/value_text.h"

namespace tarnwell::settings {
namespace {

// Works byte by byte. The unsigned char parameter matters because tolower is undefined for
// negative values, which bytes above 0x7F can be as plain char.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// Copies an object tree with every key in lower case (later duplicates win).
Json LowerKeys(const Json& v) {
  // Arrays are returned as they are, so objects inside an array keep the case of their keys.
  if (!v.is_object()) return v;
  Json out = Json::object();
  for (const auto& [k, child] : v.items()) out[Lower(k)] = LowerKeys(child);
  return out;
}

// The result has at least one part, even for an empty key, and doubled dots give an empty part.
std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    parts.emplace_back(
        key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Finds path[from..] in obj. A member whose own name contains the delimiter ("a.b" written
// flat) matches as well as the nested form; the longest flat name is tried first.
const Json* Find(const Json& obj, const std::vector<std::string>& path, size_t from) {
  if (!obj.is_object()) return nullptr;
  // For a.b.c the names tried are "a.b.c", "a.b" and "a", with the remaining parts searched inside
  // the match. If "a.b" exists but has no c, the loop goes on to "a" instead of giving up.
  for (size_t end = path.size(); end > from; --end) {
    std::string name = path[from];
    for (size_t i = from + 1; i < end; ++i) name += "." + path[i];
    auto it = obj.find(name);
    if (it == obj.end()) continue;
    if (end == path.size()) return &*it;
    if (const Json* found = Find(*it, path, end)) return found;
  }
  return nullptr;
}

}  // namespace

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    // Copies the value, because a later change to the environment may invalidate the pointer from
    // getenv.
    return std::string(v);
  };
}

Loader::Loader(EnvLookup env) : env_(std::move(env)) {}

void Loader::SetEnvPrefix(std::string_view prefix) { env_prefix_ = prefix; }

void Loader::AutomaticEnv() { automatic_env_ = true; }

void Loader::SetDefault(std::string_view key, Json value) {
  // Stored under the full dotted key and looked up the same way: a default object for "a" does not
  // answer "a.b".
  defaults_[Lower(key)] = std::move(value);
}

void Loader::BindFlag(std::string_view key, Json flag_default, std::optional<Json> given) {
  flags_[Lower(key)] = Flag{std::move(flag_default), std::move(given)};
}

void Loader::AddConfigPath(std::string dir) {
  // A directory added twice keeps its first place in the list.
  if (std::find(config_paths_.begin(), config_paths_.end(), dir) == config_paths_.end()) {
    config_paths_.push_back(std::move(dir));
  }
}

Error Loader::SetConfig(const Json& settings) {
  // LowerKeys and copies of the tree recurse once per level.
  if (formats::NestingDepth(settings, kMaxConfigDepth) > kMaxConfigDepth) {
    return formats::NestedTooDeep();
  }
  config_ = LowerKeys(settings);
  return {};
}

// Looks at top-level names alone, so a nested a.b is not found here although Get finds it. A
// member set to null counts as present.
bool Loader::ConfigHas(std::string_view key) const { return config_.contains(Lower(key)); }

std::optional<Json> Loader::Get(std::string_view raw_key) const {
  std::string key = Lower(raw_key);
  auto flag = flags_.find(key);
  if (flag != flags_.end() && flag->second.given) return flag->second.given;
  if (automatic_env_) {
    std::string name = env_prefix_.empty() ? Upper(key) : Upper(env_prefix_ + "_" + key);
    if (auto v = env_(name); v && !v->empty()) return Json(*v);
    // A shell cannot export a name with a hyphen: the same name with underscores counts too.
    if (name.find('-') != std::string::npos) {
      std::replace(name.begin(), name.end(), '-', '_');
      if (auto v = env_(name); v && !v->empty()) return Json(*v);
    }
  }
  if (const Json* v = Find(config_, SplitKey(key), 0); v && !v->is_null()) return *v;
  if (auto d = defaults_.find(key); d != defaults_.end()) return d->second;
  if (flag != flags_.end()) return flag->second.default_value;
  return std::nullopt;
}

std::string Loader::GetString(std::string_view key) const {
  auto v = Get(key);
  if (!v) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number()) return NumberText(*v);
  // Null, arrays and objects read as an empty text, just like an unknown key.
  return "";
}

bool Loader::GetBool(std::string_view key) const {
  auto v = Get(key);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  // A text that ParseBool does not recognize counts as false.
  if (v->is_string()) return ParseBool(v->get<std::string>()).value_or(false);
  if (v->is_number()) return v->get<double>() != 0;
  return false;
}

std::vector<std::string> Loader::Keys() const {
  std::vector<std::string> keys;
  for (const auto& [k, _] : flags_) keys.push_back(k);
  for (const auto& [k, _] : defaults_) keys.push_back(k);
  // Adds top-level names only, so a nested a.b appears as "a", while flags and defaults appear
  // under their full dotted keys. Environment variables add no keys.
  for (const auto& [k, _] : config_.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  // unique removes neighbouring duplicates, so it depends on the sort before it.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

}  // namespace tarnwell::settings
