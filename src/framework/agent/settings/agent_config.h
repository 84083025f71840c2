#pragma once
// AgentConfig: the agent's own settings, as read by the configurator.
//
// A plain value record, copied freely. Token and ControllerSecret are credentials: nothing
// in the program prints or logs them, and this record deliberately has no text form.

#include <string>
#include <string_view>

#include "framework/agent/settings/tls_files.h"

namespace tarnwell::settings {

// The keys of the settings, as used on the command line, in the environment and in files.
inline constexpr std::string_view kIdKey = "id";
inline constexpr std::string_view kTypeKey = "type";
inline constexpr std::string_view kTokenKey = "token";
inline constexpr std::string_view kGatewayKey = "gateway";
inline constexpr std::string_view kDebugKey = "debug";
inline constexpr std::string_view kControllerIdKey = "controller-id";
inline constexpr std::string_view kControllerSecretKey = "controller-secret";
// The gateway connection's TLS: on or off, the trusted CA, the agent's own certificate and key
// (both or neither), and the name to verify in the gateway's certificate instead of the host of
// "gateway".
inline constexpr std::string_view kGatewayTlsKey = "gateway-tls";
inline constexpr std::string_view kGatewayCaFileKey = "gateway-ca-file";
inline constexpr std::string_view kGatewayCertFileKey = "gateway-cert-file";
inline constexpr std::string_view kGatewayKeyFileKey = "gateway-key-file";
inline constexpr std::string_view kGatewayServerNameKey = "gateway-server-name";
// The files of the device links that use TLS (a device's endpoint turns TLS on).
inline constexpr std::string_view kDeviceCaFileKey = "device-ca-file";
inline constexpr std::string_view kDeviceCertFileKey = "device-cert-file";
inline constexpr std::string_view kDeviceKeyFileKey = "device-key-file";
inline constexpr std::string_view kMetricsAddressKey = "metrics-address";
// Device links keep their MQTT session on the broker while the agent is away.
inline constexpr std::string_view kPersistentSessionsKey = "persistent-sessions";

// Built-in defaults.
inline constexpr std::string_view kDefaultType = "osrik.tarnwell";
inline constexpr std::string_view kDefaultGateway = "127.0.0.1:9090";

struct AgentConfig {
  std::string id;                   // the agent's id issued by the platform (mandatory)
  std::string type;                 // the agent type (mandatory)
  std::string token;                // the agent's token (mandatory; secret)
  std::string gateway;              // gateway address as host:port (mandatory)
  bool debug = false;               // log at debug level
  std::string controller_id;        // optional
  std::string controller_secret;    // optional; secret
  bool gateway_tls = false;         // TLS to the gateway, always verifying its certificate
  TlsFiles gateway_files;           // CA, own certificate and key for the gateway connection
  std::string gateway_server_name;  // name to verify instead of the gateway's host; optional
  TlsFiles device_files;            // CA, own certificate and key for TLS device links
  std::string metrics_address;      // HOST:PORT of the metrics endpoint; empty: none
  std::string config_file;          // the configuration file that was read; empty: none
  // Device links keep their session on the broker, under a stable client identifier.
  bool persistent_sessions = false;

  bool operator==(const AgentConfig&) const = default;
};

}  // namespace tarnwell::settings
