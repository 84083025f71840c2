/*
 * Builds the commands one at a time and returns them by value, so a test can list them in the
 * order it wants to push. The same thing id has to be used in the thing, its configuration, its
 * properties and its actions for them to refer to one another.
 */
#pragma once
// Commands a test gateway pushes to the agent.

#include <cstdint>
#include <string>

#include <google/protobuf/util/json_util.h>

#include "gateway/gateway.pb.h"

namespace tarnwell::faults {

inline gateway::AgentCommand ComState(gateway::ComState::ComStatus s) {
  gateway::AgentCommand c;
  c.mutable_communicationstatus()->set_status(s);
  return c;
}
inline gateway::AgentCommand Thing(uint64_t id) {
  gateway::AgentCommand c;
  c.mutable_thing()->mutable_id()->set_thingid(id);
  return c;
}
// A configuration pointing the thing at a broker on 127.0.0.1:port.
inline gateway::AgentCommand Endpoint(uint64_t id, int port) {
  gateway::AgentCommand c;
  c.mutable_config()->mutable_id()->set_thingid(id);
  const std::string json =
      R"({"endpoint":{"address":"127.0.0.1","port":)" + std::to_string(port) + "}}";
  (void)google::protobuf::util::JsonStringToMessage(json, c.mutable_config()->mutable_value());
  return c;
}
inline gateway::AgentCommand Property(uint64_t id, const std::string& name) {
  gateway::AgentCommand c;
  c.mutable_property()->mutable_id()->set_thingid(id);
  c.mutable_property()->mutable_id()->set_name(name);
  return c;
}
inline gateway::AgentCommand Action(uint64_t id, const std::string& name,
                                    const std::string& actionId) {
  gateway::AgentCommand c;
  c.mutable_action()->mutable_id()->set_thingid(id);
  c.mutable_action()->mutable_id()->set_name(name);
  c.mutable_action()->mutable_request()->set_action_id(actionId);
  return c;
}

}  // namespace tarnwell::faults
