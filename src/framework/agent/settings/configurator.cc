#include "framework/agent/settings/configurator.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "framework/agent/settings/formats/config_format.h"
#include "framework/agent/settings/quoted_text.h"
#include "framework/agent/settings/value_text.h"

namespace tarnwell::settings {
namespace {

#ifdef _WIN32
constexpr std::string_view Separators = "/\\";
#else
constexpr std::string_view kSeparators = "/";
#endif

std::string SystemError(const std::string& op, const std::string& path, int err) {
  std::string msg = std::strerror(err);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return op + " " + path + ": " + msg;
}

std::string HomeDir(const Loader& loader) {
  // An unset or empty HOME falls back to the user database; with neither, the result is empty.
  if (auto home = loader.Env("HOME"); home && !home->empty()) return *home;
  struct passwd pw {};
  struct passwd* result = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr)
    return result->pw_dir;
  return "";
}

// Replaces a first element $HOME or $NAME, then makes the directory absolute and clean.
std::string AbsoluteDir(std::string dir, const Loader& loader) {
  if (!dir.empty() && dir[0] == '$') {
    size_t end = dir.find_first_of(kSeparators);
    std::string name = dir.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    std::string rest = end == std::string::npos ? "" : dir.substr(end);
    std::string value = name == "HOME" ? HomeDir(loader) : loader.Env(name).value_or("");
    dir = value + rest;
  }
  std::filesystem::path p(dir.empty() ? "." : dir);
  if (p.is_relative()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) p = cwd / p;
  }
  std::string clean = p.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// Follows symbolic links; a directory named like config.json does not count.
bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, Error(SystemError("open", path, errno))};
  std::string data;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may change errno.
      int err = errno;
      ::close(fd);
      return {{}, Error(SystemError("read", path, err))};
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {std::move(data), {}};
}

// The TLS settings of both sides: files that are set must be usable, and the gateway's own
// files and name mean nothing without gateway-tls (refused rather than silently ignored, so that
// nobody believes a plaintext connection to be protected).
Error CheckTls(const settings::AgentConfig& c) {
  if (!c.gateway_tls) {
    const std::pair<std::string_view, const std::string*> need_tls[] = {
        {kGatewayCaFileKey, &c.gateway_files.ca_file},
        {kGatewayCertFileKey, &c.gateway_files.cert_file},
        {kGatewayKeyFileKey, &c.gateway_files.key_file},
        {kGatewayServerNameKey, &c.gateway_server_name},
    };
    for (const auto& [key, value] : need_tls) {
      if (!value->empty()) return Error(std::string(key) + " is set but gateway-tls is off");
    }
  }
  if (Error err = CheckTlsFiles(c.gateway_files,
                                {kGatewayCaFileKey, kGatewayCertFileKey, kGatewayKeyFileKey}))
    return err;
  return CheckTlsFiles(c.device_files, {kDeviceCaFileKey, kDeviceCertFileKey, kDeviceKeyFileKey});
}

}  // namespace

Error Configurator::LoadConfigFile(std::string_view path) {
  const std::string expected_type = loader_.GetString(kTypeKey);
  if (expected_type.empty()) return Error("you must specify a default agent type");

  size_t sep = path.find_last_of(kSeparators);
  std::string dir(sep == std::string_view::npos ? "" : path.substr(0, sep + 1));
  std::string file(sep == std::string_view::npos ? path : path.substr(sep + 1));
  size_t dot = file.rfind('.');
  std::string ext = dot == std::string::npos ? "" : file.substr(dot);
  std::string base = file;
  if (!ext.empty()) {
    for (size_t at = base.find(ext); at != std::string::npos; at = base.find(ext, at))
      base.erase(at, ext.size());
  }
  if (!base.empty()) loader_.SetConfigName(base);
  if (!dir.empty()) loader_.AddConfigPath(AbsoluteDir(dir, loader_));

  std::string found;
  formats::ParseFunc parse = nullptr;
  for (const auto& d : loader_.ConfigPaths()) {
    for (const auto& format : formats::SupportedFormats()) {
      std::string candidate = d + "/" + loader_.ConfigName() + "." + std::string(format.extension);
      if (IsFile(candidate)) {
        found = std::move(candidate);
        parse = format.parse;
        break;
      }
    }
    if (parse != nullptr) break;
  }
  if (parse == nullptr) {
    std::string dirs = "[";
    for (size_t i = 0; i < loader_.ConfigPaths().size(); ++i) {
      if (i > 0) dirs += " ";
      dirs += loader_.ConfigPaths()[i];
    }
    dirs += "]";
    return Error("Config File " + QuoteText(loader_.ConfigName()) + " Not Found in " +
                 QuoteText(dirs));
  }

  auto text = ReadFile(found);
  if (text.err) return text.err;
  auto parsed = parse(text.value);
  if (parsed.err) return Error("While parsing config: " + parsed.err.Text());
  if (Error err = loader_.SetConfig(parsed.value))
    return Error("While parsing config: " + err.Text());
  loader_.SetConfigFileUsed(found);

  std::string type = loader_.GetString(kTypeKey);
  if (!type.empty() && type != expected_type) {
    return Error(type + " is the wrong agent type. The agent type must be: " + expected_type);
  }
  return {};
}

Result<settings::AgentConfig> Configurator::AgentConfig() const {
  const auto keys = loader_.Keys();
  const std::set<std::string> known(keys.begin(), keys.end());
  settings::AgentConfig c;

  const std::pair<std::string_view, std::string settings::AgentConfig::*> texts[] = {
      {kIdKey, &settings::AgentConfig::id},
      {kTypeKey, &settings::AgentConfig::type},
      {kTokenKey, &settings::AgentConfig::token},
      {kGatewayKey, &settings::AgentConfig::gateway},
  };
  const std::pair<std::string_view, std::string settings::AgentConfig::*> optional_texts[] = {
      {kControllerIdKey, &settings::AgentConfig::controller_id},
      {kControllerSecretKey, &settings::AgentConfig::controller_secret},
      {kMetricsAddressKey, &settings::AgentConfig::metrics_address},
  };
  auto decode_text = [&](std::string_view key, std::string settings::AgentConfig::*field) -> Error {
    if (!known.contains(std::string(key))) return {};
    auto v = loader_.Get(key);
    return v ? DecodeText(key, *v, c.*field) : Error();
  };
  for (const auto& [key, field] : texts) {
    if (auto err = decode_text(key, field)) return {{}, err};
  }
  if (known.contains(std::string(kDebugKey))) {
    if (auto v = loader_.Get(kDebugKey)) {
      if (auto err = DecodeBool(kDebugKey, *v, c.debug)) return {{}, err};
    }
  }
  for (const auto& [key, field] : optional_texts) {
    if (auto err = decode_text(key, field)) return {{}, err};
  }
  const std::pair<std::string_view, bool settings::AgentConfig::*> switches[] = {
      {kGatewayTlsKey, &settings::AgentConfig::gateway_tls},
      {kPersistentSessionsKey, &settings::AgentConfig::persistent_sessions},
  };
  for (const auto& [key, field] : switches) {
    if (!known.contains(std::string(key))) continue;
    if (auto v = loader_.Get(key)) {
      if (auto err = DecodeBool(key, *v, c.*field)) return {{}, err};
    }
  }
  const std::pair<std::string_view, std::string*> file_texts[] = {
      {kGatewayCaFileKey, &c.gateway_files.ca_file},
      {kGatewayCertFileKey, &c.gateway_files.cert_file},
      {kGatewayKeyFileKey, &c.gateway_files.key_file},
      {kGatewayServerNameKey, &c.gateway_server_name},
      {kDeviceCaFileKey, &c.device_files.ca_file},
      {kDeviceCertFileKey, &c.device_files.cert_file},
      {kDeviceKeyFileKey, &c.device_files.key_file},
  };
  for (const auto& [key, field] : file_texts) {
    if (!known.contains(std::string(key))) continue;
    if (auto v = loader_.Get(key)) {
      if (auto err = DecodeText(key, *v, *field)) return {{}, err};
    }
  }

  const std::pair<std::string_view, const std::string*> mandatory[] = {
      {kIdKey, &c.id}, {kTokenKey, &c.token}, {kTypeKey, &c.type}, {kGatewayKey, &c.gateway}};
  for (const auto& [key, value] : mandatory) {
    if (value->empty()) return {{}, Error("missing agent " + std::string(key))};
  }
  if (Error err = CheckTls(c)) return {{}, err};
  c.config_file = loader_.ConfigFileUsed();
  return {std::move(c), {}};
}

Configurator NewConfigurator(Loader& loader) { return Configurator(loader); }

}  // namespace tarnwell::settings
