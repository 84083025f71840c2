#pragma once
// The configuration record of a Tarnwell device, decoded from the gateway's Config message.
//
//   {"endpoint": {"address": "10.0.0.7", "port": 8883, "tls": true,
//                 "username": "agent", "password": "..."}, "sdkVersion": "2.1"}
//
// "endpoint" is required; "sdkVersion" is optional, and so are the endpoint's "tls" (false:
// plain TCP), "username" and "password" (none: the CONNECT carries no credentials; a password
// needs a user name). The password is a secret: nothing logs it, and the text form of a Config
// message hides it. The endpoint must name a usable address
// and a port from 1 to 65535 (Validate), so that a wrong configuration is refused when it
// arrives, not when the connection fails. Keys match without regard to
// letter case, except that the top-level "endpoint" must be spelled exactly. Plain values.

#include <cstdint>
#include <string>
#include <vector>

#include "framework/wot/things/config.h"

namespace tarnwell::device {

// Where the device's MQTT broker listens.
struct Endpoint {
  std::string address;     // "address": host name or IP address
  int64_t port = 0;        // "port"
  bool tls = false;        // "tls": the broker is reached over TLS, verifying its certificate
  std::string username{};  // "username": empty for none
  std::string password{};  // "password": empty for none; secret

  // "<address>:<port>", the port in decimal.
  std::string FullAddress() const;

  std::vector<things::JsonField> JsonFields() {
    return {{"address", address},
            {"port", port},
            {"tls", tls},
            {"username", username},
            {"password", password}};
  }
  bool operator==(const Endpoint&) const = default;
};

class Configuration : public things::Config {
 public:
  device::Endpoint endpoint;  // "endpoint"
  std::string sdk_version;    // "sdkVersion": sent as the "version" of every request

  // One entry: "endpoint".
  std::vector<std::string> RequiredFields() const override;
  std::vector<things::JsonField> JsonFields() override;
  // Address not empty, of a host name's length, without blanks; port 1-65535; no password
  // without a user name.
  Error Validate() const override;

  // Equal when every member of the endpoint and sdkVersion are equal (a change of TLS or of the
  // credentials is a change of the endpoint).
  bool operator==(const Configuration& o) const {
    return endpoint == o.endpoint && sdk_version == o.sdk_version;
  }
};

}  // namespace tarnwell::device
