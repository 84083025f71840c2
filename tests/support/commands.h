#pragma once
// Builders of the commands a gateway pushes to the agent, for tests and benchmarks.
// Header-only and free of the test framework, so benchmarks use them too.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include "gateway/gateway.pb.h"

namespace tarnwell::testing {

// The Value a JSON text reads as; throws std::invalid_argument when it is not JSON (a fault
// of the test that wrote it, which the test framework then reports).
inline google::protobuf::Value ValueFromJson(const std::string& json) {
  google::protobuf::Value v;
  const auto status = google::protobuf::util::JsonStringToMessage(json, &v);
  if (!status.ok()) {
    throw std::invalid_argument("not JSON: " + json + " (" + status.ToString() + ")");
  }
  return v;
}

inline gateway::AgentCommand ComStateCmd(gateway::ComState::ComStatus status,
                                         const std::string& msg = "") {
  gateway::AgentCommand c;
  c.mutable_communicationstatus()->set_status(status);
  c.mutable_communicationstatus()->set_msg(msg);
  return c;
}

inline gateway::AgentCommand ThingCmd(uint64_t id, const std::vector<std::string>& types = {}) {
  gateway::AgentCommand c;
  c.mutable_thing()->mutable_id()->set_thingid(id);
  for (const auto& t : types) c.mutable_thing()->add_type(t);
  return c;
}

inline gateway::AgentCommand PropertyCmd(uint64_t id, const std::string& name) {
  gateway::AgentCommand c;
  c.mutable_property()->mutable_id()->set_thingid(id);
  c.mutable_property()->mutable_id()->set_name(name);
  return c;
}

// Deletes a thing (no name) or one of its properties.
inline gateway::AgentCommand DeleteCmd(uint64_t id, const std::string& name = "") {
  gateway::AgentCommand c;
  c.mutable_delete_()->mutable_id()->set_thingid(id);
  c.mutable_delete_()->mutable_id()->set_name(name);
  return c;
}

inline gateway::AgentCommand WriteCmd(uint64_t id, const std::string& name) {
  gateway::AgentCommand c;
  c.mutable_write()->mutable_id()->set_thingid(id);
  c.mutable_write()->mutable_id()->set_name(name);
  return c;
}

inline gateway::AgentCommand WritesCmd(uint64_t id, const std::vector<std::string>& names) {
  gateway::AgentCommand c;
  for (const auto& n : names) {
    auto* w = c.mutable_writes()->add_writes();
    w->mutable_id()->set_thingid(id);
    w->mutable_id()->set_name(n);
  }
  return c;
}

// An action request, with its input when one is given.
inline gateway::AgentCommand ActionCmd(uint64_t id, const std::string& name,
                                       const std::string& action_id,
                                       const std::optional<google::protobuf::Value>& input = {}) {
  gateway::AgentCommand c;
  c.mutable_action()->mutable_id()->set_thingid(id);
  c.mutable_action()->mutable_id()->set_name(name);
  c.mutable_action()->mutable_request()->set_action_id(action_id);
  if (input) *c.mutable_action()->mutable_request()->mutable_input() = *input;
  return c;
}

// An action request whose id is "req-<name>".
inline gateway::AgentCommand ActionCmd(uint64_t id, const std::string& name) {
  return ActionCmd(id, name, "req-" + name);
}

inline gateway::AgentCommand ConfigCmd(uint64_t id, const google::protobuf::Struct& value) {
  gateway::AgentCommand c;
  c.mutable_config()->mutable_id()->set_thingid(id);
  *c.mutable_config()->mutable_value() = value;
  return c;
}

// A configuration of `fields` texts k0 = "v" ...; fields < 0 leaves the value out, 0 sends an
// empty Struct.
inline gateway::AgentCommand ConfigCmd(uint64_t id, int fields) {
  gateway::AgentCommand c;
  c.mutable_config()->mutable_id()->set_thingid(id);
  if (fields >= 0) {
    auto* v = c.mutable_config()->mutable_value();
    for (int i = 0; i < fields; ++i)
      (*v->mutable_fields())["k" + std::to_string(i)].set_string_value("v");
  }
  return c;
}

// A configuration pointing the thing at a broker on 127.0.0.1:port, with an "sdkVersion"
// when one is given.
inline gateway::AgentCommand EndpointCmd(uint64_t id, int port,
                                         const std::string& sdk_version = "") {
  google::protobuf::Struct value;
  auto& endpoint = *(*value.mutable_fields())["endpoint"].mutable_struct_value()->mutable_fields();
  endpoint["address"].set_string_value("127.0.0.1");
  endpoint["port"].set_number_value(port);
  if (!sdk_version.empty()) (*value.mutable_fields())["sdkVersion"].set_string_value(sdk_version);
  return ConfigCmd(id, value);
}

}  // namespace tarnwell::testing
