#pragma once
// AgentConfig: the agent's own settings, as read by the configurator.
//
// A plain value record, copied freely. Token and ControllerSecret are credentials: nothing
// in the program prints or logs them, and this record deliberately has no text form.

#include <string>
#include <string_view>

namespace tarnwell::settings {

// The keys of the settings, as used on the command line, in the environment and in files.
inline constexpr std::string_view IdKey = "id";
inline constexpr std::string_view TypeKey = "type";
inline constexpr std::string_view TokenKey = "token";
inline constexpr std::string_view GatewayKey = "gateway";
inline constexpr std::string_view DebugKey = "debug";
inline constexpr std::string_view ControllerIdKey = "controller-id";
inline constexpr std::string_view ControllerSecretKey = "controller-secret";
inline constexpr std::string_view MetricsAddressKey = "metrics-address";

// Built-in defaults.
inline constexpr std::string_view DefaultType = "osrik.tarnwell";
inline constexpr std::string_view DefaultGateway = "127.0.0.1:9090";

struct AgentConfig {
  std::string id;                 // the agent's id issued by the platform (mandatory)
  std::string type;               // the agent type (mandatory)
  std::string token;              // the agent's token (mandatory; secret)
  std::string gateway;            // gateway address as host:port (mandatory)
  bool debug = false;             // log at debug level
  std::string controller_id;      // optional
  std::string controller_secret;  // optional; secret
  std::string metrics_address;    // HOST:PORT of the metrics endpoint; empty: none

  bool operator==(const AgentConfig&) const = default;
};

}  // namespace tarnwell::settings
