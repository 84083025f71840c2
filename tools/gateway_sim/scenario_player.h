#pragma once
// ScenarioPlayer: plays one scenario on one command stream.
//
// Run blocks on the calling thread (never a gRPC thread) until the scenario is done and
// its ending carried out, or the stream ends, or the stream is abandoned. Commands wait
// for their Ack before the next step (at most `ack_timeout`; a missing Ack counts as a
// failure and the scenario goes on). A waitFor step looks at the reports that arrived
// since the last command was sent, and consumes the one it finds: two waits for the
// same report need two of them.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "tools/gateway_sim/command_stream.h"
#include "tools/gateway_sim/observation_log.h"
#include "tools/gateway_sim/scenario.h"

namespace tarnwell::gatewaysim {

struct RunSummary {
  uint64_t stream = 0;
  uint64_t commands = 0;
  uint64_t acks = 0;
  uint64_t failures = 0;
};

class ScenarioPlayer {
 public:
  // on_done is called once the steps are done (before the ending is carried out).
  ScenarioPlayer(const Scenario& scenario, std::shared_ptr<CommandStream> stream,
                 ObservationLog* log, std::chrono::milliseconds ack_timeout,
                 std::function<void(const RunSummary&)> on_done);

  void Run();

 private:
  bool PlaySteps(const std::vector<Step>& steps);  // false: the stream ended
  bool Play(const SendStep& s);
  bool Play(const DelayStep& s);
  bool Play(const WaitForStep& s);
  bool Play(const RepeatStep& s);
  RunSummary Summary() const;

  const Scenario& scenario_;
  std::shared_ptr<CommandStream> stream_;
  ObservationLog* log_;
  std::chrono::milliseconds ack_timeout_;
  std::function<void(const RunSummary&)> on_done_;
  uint64_t start_cursor_;
  uint64_t since_send_;                      // the log's position when the last command was sent
  std::map<std::string, uint64_t> cursors_;  // per waited-for report: where the next wait looks
};

// A fresh action id for an action command ("act-1", "act-2", ... within the process).
std::string NextActionId();

}  // namespace tarnwell::gatewaysim
