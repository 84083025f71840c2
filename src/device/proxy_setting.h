#pragma once
// The proxy through which the MQTT link reaches a device's broker.
//
// The environment variable "all_proxy" (or "ALL_PROXY") names the proxy. The MQTT client
// can tunnel plain TCP only through an HTTP proxy (HTTP CONNECT), so an "http://" URL, or a
// bare "host:port", is used; any other scheme (socks5 and the like) cannot be served and the
// broker is then reached directly. "no_proxy" ("NO_PROXY") exempts brokers: a comma-separated
// list of host names, domain suffixes (".example.com" or "example.com") and "*" for all.
// Pure functions; ProxyFromEnvironment reads the environment.

#include <string>
#include <string_view>

namespace tarnwell::device {

struct ProxySetting {
  // "http://[user:password@]host:port" to hand to the MQTT client; empty for a direct connection.
  std::string http_proxy;
  // Set when a proxy was named but cannot be used (its scheme), for the caller to report.
  std::string unsupported;
};

ProxySetting ChooseProxy(std::string_view allProxy, std::string_view noProxy,
                         std::string_view brokerHost);

ProxySetting ProxyFromEnvironment(std::string_view brokerHost);

}  // namespace tarnwell::device
