#pragma once
// RecordingService: a services::Service for tests that records what a device or the agent
// reports.
//
// Thing states, property values and action responses are recorded in call order; every report
// returns a token already completed with SUCCESS. The other operations record nothing. Waits
// block the caller until the condition holds or the timeout passes. Thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/struct.pb.h>

#include "common.pb.h"
#include "framework/kit/mutex.h"
#include "framework/rpc/gateway/services/service.h"
#include "support/recorded.h"

namespace tarnwell::testing {

struct StateReport {
  uint64_t thing_id = 0;
  std::string status;
  std::string reason;
};

struct ValueReport {
  uint64_t thing_id = 0;
  std::string name;
  google::protobuf::Value value;
  int64_t timestamp = 0;
};

struct ActionReport {
  uint64_t thing_id = 0;
  std::string action;
  api::ActionExecuted executed;
};

class RecordingService : public services::Service {
 public:
  ack::WaitTokenPtr ASynchronousRequestCommand(gateway::CommandRequest request) override;
  ack::WaitTokenPtr ConfirmPropertyWrite(uint64_t thing_id,
                                         std::vector<properties::ValueUpdate> updates) override;
  ack::WaitTokenPtr ResponseToAction(gateway::ActionResponse response) override;
  Result<std::vector<gateway::AgentCommand>> SynchronousRequestCommand(
      gateway::CommandRequest request, std::chrono::nanoseconds timeout) override;
  ack::WaitTokenPtr TriggerEvent(uint64_t thing_id, std::string event,
                                 google::protobuf::Value value) override;
  ack::WaitTokenPtr UpdatePropertyValue(uint64_t thing_id,
                                        std::vector<properties::ValueUpdate> updates) override
      TARNWELL_EXCLUDES(mu_);
  ack::WaitTokenPtr UpdateThingState(uint64_t thing_id, state::Status status,
                                     std::vector<state::Options> options) override;

  std::vector<StateReport> States() const;
  std::vector<ValueReport> Values() const;
  std::vector<ActionReport> Actions() const;
  // Number of UpdatePropertyValue calls so far (each may carry several values).
  size_t ValueCalls() const TARNWELL_EXCLUDES(mu_);

  // Waits until at least n states / values have been recorded.
  bool WaitForStates(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForValues(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until a state with this status and reason is recorded at index `from` or later.
  bool WaitForState(const std::string& status, const std::string& reason,
                    std::chrono::milliseconds timeout, size_t from = 0) const;
  // Number of recorded states with this status and reason.
  size_t CountStates(const std::string& status, const std::string& reason) const;

 private:
  Recorded<StateReport> states_;
  Recorded<ValueReport> values_;
  Recorded<ActionReport> actions_;
  mutable Mutex mu_;
  size_t value_calls_ TARNWELL_GUARDED_BY(mu_) = 0;
};

}  // namespace tarnwell::testing
