/*
 * Lets a test take the place of the service an agent reports to and inspect what arrived. Action
 * responses, property values and thing states go into lists guarded by one mutex; asynchronous
 * command requests, write confirmations and events are acknowledged through Done() and leave no
 * trace. The getters return copies, so a test can walk through a result while more reports come
 * in.
 */
#pragma once
// RecordingService: a Service that records every report and completes its token with SUCCESS.

#include <mutex>
#include <string>
#include <vector>

#include "common.pb.h"
#include "framework/rpc/gateway/services/service.h"

namespace tarnwell::testing {

class RecordingService : public services::Service {
 public:
  struct StateReport {
    uint64_t thingId;
    // Text form of the status, so tests compare it with strings such as "offline".
    std::string status;
    std::string reason;
  };
  struct ActionReport {
    uint64_t thingId;
    std::string action;
    api::ActionExecuted executed;
  };

  ack::WaitTokenPtr ASynchronousRequestCommand(gateway::CommandRequest) override { return Done(); }
  ack::WaitTokenPtr ConfirmPropertyWrite(uint64_t, std::vector<services::ValueUpdate>) override { return Done(); }
  ack::WaitTokenPtr ResponseToAction(gateway::ActionResponse response) override;
  Result<std::vector<gateway::AgentCommand>> SynchronousRequestCommand(gateway::CommandRequest,
                                                                       std::chrono::nanoseconds) override {
    // Answers at once with a default Result; the time-out is not used.
    return {};
  }
  ack::WaitTokenPtr TriggerEvent(uint64_t, std::string, google::protobuf::Value) override { return Done(); }
  ack::WaitTokenPtr UpdatePropertyValue(uint64_t thingId, std::vector<services::ValueUpdate> updates) override;
  ack::WaitTokenPtr UpdateThingState(uint64_t thingId, state::Status status,
                                     std::vector<state::Options> options) override;

  std::vector<StateReport> States();
  std::vector<ActionReport> Actions();
  std::vector<std::pair<uint64_t, services::ValueUpdate>> Values();

 private:
  // Touches no recorded data, so it can be called while mu_ is held.
  static ack::WaitTokenPtr Done();

  std::mutex mu_;
  std::vector<StateReport> states_;                                 // guarded by mu_
  std::vector<ActionReport> actions_;                               // guarded by mu_
  std::vector<std::pair<uint64_t, services::ValueUpdate>> values_;  // guarded by mu_
};

}  // namespace tarnwell::testing
