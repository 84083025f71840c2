#pragma once
// The proxy through which the MQTT link reaches a device's broker.
//
// The environment variable "all_proxy" (or "ALL_PROXY") names the proxy. The MQTT link can
// reach its broker through an HTTP proxy (an "http://" URL, or a bare "host:port": a CONNECT
// tunnel) or a SOCKS5 proxy ("socks5://", "socks5h://"). A proxy of any other scheme cannot be
// used: it is still chosen (the link then fails its connect with an error that names it), so
// that a network whose only way out is the proxy is never bypassed. "no_proxy" ("NO_PROXY") exempts
// brokers: a comma-separated list of host names, domain suffixes (".example.com" or "example.com")
// and "*" for all. Pure functions; ProxyFromEnvironment reads the environment.

#include <string>
#include <string_view>

namespace tarnwell::device {

struct ProxySetting {
  // "http://[user:password@]host:port", "socks5://...", or the named proxy of a scheme that
  // cannot be used; empty for a direct connection.
  std::string url;
  // The scheme, when the proxy's scheme cannot be used.
  std::string unsupported;
};

ProxySetting ChooseProxy(std::string_view all_proxy, std::string_view no_proxy,
                         std::string_view broker_host);

ProxySetting ProxyFromEnvironment(std::string_view broker_host);

}  // namespace tarnwell::device
