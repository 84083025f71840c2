/*
 * Turns device addresses into a runnable demo scenario. ParseEndpoint checks one HOST:PORT text
 * and splits it; DefaultScenarioYaml then writes YAML in which the endpoint at index i becomes
 * thing i + 1. The declarations, connect actions, waits and the endless loop all rely on that same
 * numbering, so they must change together.
 */
#include "tools/gateway_sim/default_scenario.h"

#include <charconv>
#include <sstream>

namespace tarnwell::gatewaysim {

Result<DeviceEndpoint> ParseEndpoint(std::string_view text) {
  auto bad = [&] {
    return Result<DeviceEndpoint>{
        {}, Error("invalid device endpoint \"" + std::string(text) + "\" (expected HOST:PORT)")};
  };
  // The last colon separates the port, so "[::1]:1883" gives host "[::1]" and port "1883".
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return bad();
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  // Brackets must enclose at least one character; a bare host with a colon, as in "::1:1883", is
  // refused.
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return bad();
  } else if (host.find(':') != std::string_view::npos) {
    return bad();
  }
  int p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // from_chars stops at the first character that is not a digit, so the end check refuses "18x";
  // an overflow shows in ec.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535)
    return bad();
  return {DeviceEndpoint{std::string(host), p}, {}};
}

std::string DefaultScenarioYaml(const std::vector<DeviceEndpoint>& endpoints) {
  std::ostringstream y;
  y << "# Built-in scenario of the gateway simulator: one thing per device endpoint.\n"
       "name: default\n"
       "things:\n";
  for (size_t i = 0; i < endpoints.size(); ++i) {
    const auto& e = endpoints[i];
    y << "  - id: " << i + 1 << "\n"
      << "    type: [osrik.tarnwell]\n"
      << "    attributes: {name: \"Simulated Tarnwell device " << i + 1
      << "\", site: \"Demo hall\"}\n"
      << "    config:\n"
      << "      endpoint: {address: \"" << e.address << "\", port: " << e.port << "}\n"
      << "      sdkVersion: \"2.3.0\"\n"
      << "    properties: [data, alarm, plcStatus, configUpdate]\n";
  }
  y << "steps:\n"
       "  - comState: INITIALIZE\n"
       "  - declare: all\n"
       "  # Held back by the agent while the gateway initialises, carried out at READY.\n";
  for (size_t i = 0; i < endpoints.size(); ++i)
    y << "  - action: {thing: " << i + 1 << ", name: connect}\n";
  y << "  - comState: READY\n";
  for (size_t i = 0; i < endpoints.size(); ++i) {
    y << "  - waitFor: {thing: " << i + 1 << ", value: data, timeout: 60s}\n";
  }
  y << "  - repeat:\n"
       "      times: forever\n"
       "      steps:\n";
  const char* actions[] = {
      "name: allData",
      "name: plcStatus",
      "name: control, input: {params: {spindleSpeedSetpoint: 1200}}",
      "name: allData",
      "name: control, input: {params: {spindleSpeedSetpoint: 1500}}",
  };
  // Each entry waits once and then addresses every device, so the five entries give at least 20 s
  // of delay per round, however many devices there are.
  for (const char* a : actions) {
    y << "        - delay: 4s\n";
    for (size_t i = 0; i < endpoints.size(); ++i)
      y << "        - action: {thing: " << i + 1 << ", " << a << "}\n";
  }
  return y.str();
}

}  // namespace tarnwell::gatewaysim
