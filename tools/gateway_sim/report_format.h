#pragma once
// The gateway simulator's output: one JSON object per line for everything it sends and
// receives, with the nested encoded messages (ValueUpdated, ActionExecuted) decoded.
//
// Every line starts with "time" (local wall clock) and "kind":
//   agentConnected, agentDisconnected   the command stream opened / ended
//   command                             a command pushed to the agent (seq, type, thing, name,
//   body) ack                                 the agent's Ack (the opening one, or that of command
//   seq) valueUpdate                         SendValueUpdate: the deltas with their decoded values
//   actionResponse                      SendActionResponse: the decoded ActionExecuted
//   thingState                          SendEventTrigger for the event "state": status and reason
//   event                               SendEventTrigger for any other event
//   commandRequest                      SendSyncCommandRequest / SendAsyncCommandRequest
//   waitFor, scenarioDone, error        the scenario player's own progress
// Pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common.pb.h"
#include "gateway/gateway.pb.h"
#include "tools/common/value_json.h"

namespace tarnwell::gatewaysim {

using sim::Json;

// What the scenario can wait for (waitFor steps): something the agent reported.
struct Observation {
  enum class Kind { kState, kValue, kActionResponse, kEvent };
  Kind kind = Kind::kState;
  uint64_t thing = 0;
  std::string name;  // the status for a state, else the property, action or event name
};

struct Formatted {
  Json line;
  std::vector<Observation> observations;
};

// A new output line with "time" and "kind" set.
Json NewLine(std::string_view kind);

// The command's kind as in scenarios ("thing", "config", "comState", ...; "none" when empty).
std::string CommandType(const gateway::AgentCommand& c);
// The thing id and member name that a command addresses (0 and "" when it has none).
uint64_t CommandThing(const gateway::AgentCommand& c);
std::string CommandName(const gateway::AgentCommand& c);

Json FormatCommand(uint64_t seq, const gateway::AgentCommand& c);
// expect: the status the scenario expected, if any; the line then says whether it matched.
Json FormatAck(std::optional<uint64_t> seq, const api::Ack& ack,
               const gateway::AgentCommand* command, std::optional<api::ResponseStatus> expect);
Formatted FormatUpdate(const gateway::Update& u);
Formatted FormatActionResponse(const gateway::ActionResponse& r);
Formatted FormatTrigger(const gateway::Trigger& t);
Json FormatCommandRequest(const gateway::CommandRequest& r, bool synchronous);

}  // namespace tarnwell::gatewaysim
