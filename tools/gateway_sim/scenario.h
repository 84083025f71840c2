#pragma once
// Scenario: what the gateway simulator plays to an agent on each command stream.
//
// A scenario is a list of steps: commands to push (each acknowledged by the agent before
// the next step), pauses, waits for a report from the agent, and repeated blocks. Things
// declared in the scenario's "things" section are expanded into their thing, config and
// property commands by the "declare" step at parse time, so the player only sees plain
// steps. Plain data: copy freely, no thread-safety concerns of its own.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common.pb.h"
#include "gateway/gateway.pb.h"

namespace tarnwell::gatewaysim {

using Duration = std::chrono::milliseconds;

// Pushes one command and waits for its Ack.
struct SendStep {
  gateway::AgentCommand command;
  // For action commands: an action id is drawn at send time when the scenario gave none,
  // and the request's timestamp is always the send time.
  bool draw_action_id = false;
  std::optional<api::ResponseStatus> expect;  // the Ack status the scenario expects
  int line = 0;                               // where the step was written
};

struct DelayStep {
  Duration duration{0};
  int line = 0;
};

// Waits until the agent reports something about a thing: a state ("online" ...), a value
// of a property, or the response to an action. An empty `match` accepts any.
struct WaitForStep {
  enum class Kind { kState, kValue, kActionResponse };
  uint64_t thing = 0;
  Kind kind = Kind::kState;
  std::string match;
  Duration timeout{std::chrono::seconds(30)};
  int line = 0;
};

struct Step;

struct RepeatStep {
  int times = 0;  // 0: for ever (until the stream ends)
  std::vector<Step> steps;
  int line = 0;
};

struct Step {
  std::variant<SendStep, DelayStep, WaitForStep, RepeatStep> body;
};

// What the simulator does once the steps are done.
struct Ending {
  enum class Mode {
    kHold,       // keep the stream open and keep receiving reports (default)
    kClose,      // end the stream with `code`/`message`
    kTerminate,  // send ComState TERMINATED, then keep the stream open until the agent leaves
  };
  Mode mode = Mode::kHold;
  int code = 0;  // a gRPC status code, for Close
  std::string message;
};

struct Scenario {
  std::string name;
  std::vector<Step> steps;
  Ending end;
};

}  // namespace tarnwell::gatewaysim
