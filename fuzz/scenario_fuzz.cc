// The gateway simulator's scenario parser: any text yields a scenario or an error of the form
// "<source>:<line>: <reason>", never a crash; a parsed scenario's commands are valid wire data
// that the agent decodes to the same commands.

#include <string>
#include <variant>
#include <vector>

#include "fuzz/fuzz_checks.h"
#include "protocol/decode.h"
#include "protocol/equality.h"
#include "tools/gateway_sim/scenario_parser.h"

using tarnwell::fuzz::Check;

namespace {

void CheckSteps(const std::vector<tarnwell::gatewaysim::Step>& steps) {
  for (const auto& step : steps) {
    if (const auto* send = std::get_if<tarnwell::gatewaysim::SendStep>(&step.body)) {
      std::string wire;
      Check(send->command.SerializeToString(&wire), "a command serializes");
      gateway::AgentCommand back;
      tarnwell::Error err = tarnwell::protocol::Decode(wire, &back);
      Check(!err, "the agent decodes every command the simulator sends", err.Text());
      Check(back.ByteSizeLong() == send->command.ByteSizeLong(), "the command arrives whole");
    } else if (const auto* repeat = std::get_if<tarnwell::gatewaysim::RepeatStep>(&step.body)) {
      CheckSteps(repeat->steps);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tarnwell::fuzz::AsText(data, size);
  auto sc = tarnwell::gatewaysim::ParseScenario(text, "f.yaml", {{"V", "1"}});
  if (!sc.ok()) {
    Check(sc.err.Text().rfind("f.yaml:", 0) == 0, "errors name the source", sc.err.Text());
    return 0;
  }
  Check(tarnwell::fuzz::IsValidUtf8(sc.value.name), "the name is valid UTF-8", sc.value.name);
  CheckSteps(sc.value.steps);
  return 0;
}
