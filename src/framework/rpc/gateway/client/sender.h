#pragma once
// sender: the hub service, the one implementation of services::Service.
//
// One sender lives for the whole run. It reaches the gateway through the consumer of the
// current connection, which the supervisor swaps in (setConsumer) before each connection's
// command stream starts; the swap is one indivisible step, and every report reads the
// reference once. Each report becomes one asynchronous unary call (gRPC callback API) whose
// completion fills the report's token: the gateway's Ack, or FAILURE with the call's error
// text. A failed call then hands its status to the connection's communicationErrors queue,
// without ever blocking the gRPC thread that completes it. No thread is started per report and
// no operation but SynchronousRequestCommand waits for anything.
//
// Reports made while no consumer is set (before the first connection, after the supervisor's
// run) fail at once with FAILURE "not connected to the gateway"; reports on a consumer whose
// run has ended (between connections) with "rpc error: code = Canceled desc = context canceled".
// Thread-safe: every operation may be called from any thread.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/rpc/gateway/client/consumer.h"
#include "framework/rpc/gateway/services/service.h"

namespace tarnwell::client {

class sender final : public services::Service {
 public:
  sender() = default;

  // Points the service at the consumer of a new connection (null: at none).
  void setConsumer(std::shared_ptr<consumer> c) {
    std::shared_ptr<consumer> previous;
    {
      std::lock_guard lk(consumerMtx_);
      previous = std::exchange(consumer_, std::move(c));
    }
  }
  std::shared_ptr<consumer> currentConsumer() const {
    std::lock_guard lk(consumerMtx_);
    return consumer_;
  }

  // Sends a prepared Update; REJECTED "no deltas to transmit" without a call when it has none.
  ack::WaitTokenPtr UpdateValue(gateway::Update update);

  ack::WaitTokenPtr ASynchronousRequestCommand(gateway::CommandRequest request) override;
  ack::WaitTokenPtr ConfirmPropertyWrite(uint64_t thingId, std::vector<properties::ValueUpdate> updates) override;
  ack::WaitTokenPtr ResponseToAction(gateway::ActionResponse response) override;
  Result<std::vector<gateway::AgentCommand>> SynchronousRequestCommand(gateway::CommandRequest request,
                                                                       std::chrono::nanoseconds timeout) override;
  ack::WaitTokenPtr TriggerEvent(uint64_t thingId, std::string event, google::protobuf::Value value) override;
  ack::WaitTokenPtr UpdatePropertyValue(uint64_t thingId, std::vector<properties::ValueUpdate> updates) override;
  ack::WaitTokenPtr UpdateThingState(uint64_t thingId, state::Status status,
                                     std::vector<state::Options> options = {}) override;

 private:
  ack::WaitTokenPtr updateProperties(uint64_t thingId, std::vector<properties::ValueUpdate>& updates,
                                     gateway::Delta::DeltaType typ);

  // The swap of the reference is one step under this lock; readers copy the reference and
  // work with their copy, so the lock is held only for the copy.
  mutable std::mutex consumerMtx_;
  std::shared_ptr<consumer> consumer_;  // guarded by consumerMtx_
};

// The fixed texts of reports refused without a call.
inline constexpr const char* NoDeltasText = "no deltas to transmit";
inline constexpr const char* DuplicatedStateText = "Duplicated: this thing state has the same value as the previous one";
inline constexpr const char* NotConnectedText = "not connected to the gateway";

}  // namespace tarnwell::client
