#pragma once
// The built-in scenario of the gateway simulator, for a set of device endpoints.
//
// One thing per endpoint (thing ids 1, 2, ...), each declared with attributes, a
// configuration pointing at its endpoint and the four device properties. The connect
// actions are sent while the gateway is still INITIALIZE, so the agent holds them back
// and carries them out at READY; then the scenario waits for the first data of every
// device and asks, in a loop, for all data, the PLC status and a control change.
// Pure functions; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnwell::gatewaysim {

struct DeviceEndpoint {
  std::string address;
  int port = 0;
};

// "host:port" (the port 1..65535); "[::1]:1883" for IPv6.
Result<DeviceEndpoint> ParseEndpoint(std::string_view text);

// The scenario as YAML text, which --print-default-scenario shows and users may copy.
std::string DefaultScenarioYaml(const std::vector<DeviceEndpoint>& endpoints);

}  // namespace tarnwell::gatewaysim
