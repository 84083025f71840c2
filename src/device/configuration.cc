#include "device/configuration.h"

#include "framework/wot/things/endpoint_checks.h"

namespace tarnwell::device {

std::string Endpoint::FullAddress() const { return Address + ":" + std::to_string(Port); }

std::vector<std::string> Configuration::RequiredFields() const { return {"endpoint"}; }

std::vector<things::JsonField> Configuration::JsonFields() {
  return {{"endpoint", Endpoint}, {"sdkVersion", SDKVersion}};
}

Error Configuration::Validate() const {
  if (Error err = things::CheckHost(Endpoint.Address, "endpoint.address")) return err;
  return things::CheckPort(Endpoint.Port, "endpoint.port");
}

}  // namespace tarnwell::device
