/*
 * Builds AgentCommand messages holding one kind of command each, with just the fields the tests
 * look at. Tests push the result through the test gateway and recognise it later by its thing id
 * or name.
 */
#pragma once
// Builders of gateway commands for the tests.

#include <cstdint>
#include <string>
#include <vector>

#include "gateway/gateway.pb.h"

namespace tarnwell::client::testing {

inline gateway::AgentCommand ThingCmd(uint64_t id) {
  gateway::AgentCommand c;
  c.mutable_thing()->mutable_id()->set_thingid(id);
  return c;
}

inline gateway::AgentCommand PropertyCmd(uint64_t id, const std::string& name) {
  gateway::AgentCommand c;
  c.mutable_property()->mutable_id()->set_thingid(id);
  c.mutable_property()->mutable_id()->set_name(name);
  return c;
}

// The trailing underscore in mutable_delete_ comes from protobuf, because delete is a C++ keyword.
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

// Keeps the order of the names, one write for each. With an empty list the writes part is never
// touched, so the command stays empty.
inline gateway::AgentCommand WritesCmd(uint64_t id, const std::vector<std::string>& names) {
  gateway::AgentCommand c;
  for (const auto& n : names) {
    auto* w = c.mutable_writes()->add_writes();
    w->mutable_id()->set_thingid(id);
    w->mutable_id()->set_name(n);
  }
  return c;
}

inline gateway::AgentCommand ActionCmd(uint64_t id, const std::string& name) {
  gateway::AgentCommand c;
  c.mutable_action()->mutable_id()->set_thingid(id);
  c.mutable_action()->mutable_id()->set_name(name);
  // The request id is derived from the name, so "slow" gives "req-slow"; two actions of the same
  // name share it.
  c.mutable_action()->mutable_request()->set_action_id("req-" + name);
  return c;
}

// A config command; fields < 0 leaves the value out, 0 sends an empty Struct.
inline gateway::AgentCommand ConfigCmd(uint64_t id, int fields) {
  gateway::AgentCommand c;
  c.mutable_config()->mutable_id()->set_thingid(id);
  if (fields >= 0) {
    // Calling mutable_value() is enough to make the Struct present, even when the loop adds
    // nothing. With fields = 2 it holds k0 and k1.
    auto* v = c.mutable_config()->mutable_value();
    for (int i = 0; i < fields; ++i)
      (*v->mutable_fields())["k" + std::to_string(i)].set_string_value("v");
  }
  return c;
}

inline gateway::AgentCommand ComStateCmd(gateway::ComState::ComStatus status,
                                         const std::string& msg = "") {
  gateway::AgentCommand c;
  c.mutable_communicationstatus()->set_status(status);
  c.mutable_communicationstatus()->set_msg(msg);
  return c;
}

}  // namespace tarnwell::client::testing
