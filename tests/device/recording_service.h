#pragma once
// RecordingService: a services::Service for device tests that records what a device reports.
//
// Thing states and property values are recorded in call order; every report returns a token
// that is already complete with SUCCESS. The other operations record nothing. Waits block the
// caller until the condition holds or the timeout passes. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <google/protobuf/struct.pb.h>

#include "framework/rpc/gateway/services/service.h"

namespace tarnwell::device::testing {

struct StateReport {
  uint64_t thingId = 0;
  std::string status;
  std::string reason;
};

struct ValueReport {
  uint64_t thingId = 0;
  std::string name;
  google::protobuf::Value value;
  int64_t timestamp = 0;
};

class RecordingService : public services::Service {
 public:
  ack::WaitTokenPtr ASynchronousRequestCommand(gateway::CommandRequest request) override;
  ack::WaitTokenPtr ConfirmPropertyWrite(uint64_t thingId, std::vector<properties::ValueUpdate> updates) override;
  ack::WaitTokenPtr ResponseToAction(gateway::ActionResponse response) override;
  Result<std::vector<gateway::AgentCommand>> SynchronousRequestCommand(gateway::CommandRequest request,
                                                                       std::chrono::nanoseconds timeout) override;
  ack::WaitTokenPtr TriggerEvent(uint64_t thingId, std::string event, google::protobuf::Value value) override;
  ack::WaitTokenPtr UpdatePropertyValue(uint64_t thingId, std::vector<properties::ValueUpdate> updates) override;
  ack::WaitTokenPtr UpdateThingState(uint64_t thingId, state::Status status,
                                     std::vector<state::Options> options) override;

  std::vector<StateReport> States() const;
  std::vector<ValueReport> Values() const;
  // Number of UpdatePropertyValue calls so far (each may carry several values).
  size_t ValueCalls() const;

  // Waits until at least n states / values have been recorded.
  bool WaitForStates(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForValues(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until a state with this status and reason is recorded at index `from` or later.
  bool WaitForState(const std::string& status, const std::string& reason, std::chrono::milliseconds timeout,
                    size_t from = 0) const;
  // Number of recorded states with this status and reason.
  size_t CountStates(const std::string& status, const std::string& reason) const;

 private:
  bool WaitUntil(std::chrono::milliseconds timeout, const std::function<bool()>& done) const;

  mutable std::mutex mtx_;
  mutable std::condition_variable changed_;
  std::vector<StateReport> states_;  // guarded by mtx_
  std::vector<ValueReport> values_;  // guarded by mtx_
  size_t valueCalls_ = 0;            // guarded by mtx_
};

}  // namespace tarnwell::device::testing
