#include "device/configuration.h"

namespace tarnwell::device {

std::string Endpoint::FullAddress() const { return Address + ":" + std::to_string(Port); }

std::vector<std::string> Configuration::RequiredFields() const { return {"endpoint"}; }

std::vector<things::JsonField> Configuration::JsonFields() {
  return {{"endpoint", Endpoint}, {"sdkVersion", SDKVersion}};
}

}  // namespace tarnwell::device
