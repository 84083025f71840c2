#include "device/configuration.h"

#include "framework/wot/things/endpoint_checks.h"

namespace tarnwell::device {

std::string Endpoint::FullAddress() const { return address + ":" + std::to_string(port); }

std::vector<std::string> Configuration::RequiredFields() const { return {"endpoint"}; }

std::vector<things::JsonField> Configuration::JsonFields() {
  return {{"endpoint", endpoint}, {"sdkVersion", sdk_version}};
}

Error Configuration::Validate() const {
  if (Error err = things::CheckHost(endpoint.address, "endpoint.address")) return err;
  if (Error err = things::CheckPort(endpoint.port, "endpoint.port")) return err;
  if (!endpoint.password.empty() && endpoint.username.empty())
    return Error("invalid configuration: 'endpoint.password' needs 'endpoint.username'");
  return {};
}

}  // namespace tarnwell::device
