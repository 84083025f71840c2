#pragma once
// Service: everything the agent and its devices may report upward to the gateway.
//
// Every reporting operation returns at once with a WaitToken; the gateway call runs
// asynchronously and completes the token with the gateway's Ack (or FAILURE and the
// call's error text). A failed call also ends the current gateway connection, except one the
// gateway refused as too large. A report refused locally (too large for the gateway, too many
// reports in flight, nothing to send) completes with REJECTED and a fixed text, at once.
// Thread-safe: called from any thread, including MQTT callbacks; never blocks on the network.
// SynchronousRequestCommand is the exception: it runs on the caller's thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/struct.pb.h>

#include "base/error.h"
#include "framework/rpc/gateway/ack/wait_token.h"
#include "framework/wot/properties/value_update.h"
#include "framework/wot/things/state/update_state.h"
#include "gateway/gateway.pb.h"

namespace tarnwell::metrics {
class ThingTally;
}  // namespace tarnwell::metrics

namespace tarnwell::services {

using ack::WaitTokenPtr;
using properties::ValueUpdate;

class Service {
 public:
  virtual ~Service() = default;

  virtual WaitTokenPtr ASynchronousRequestCommand(gateway::CommandRequest request) = 0;
  virtual WaitTokenPtr ConfirmPropertyWrite(uint64_t thingId, std::vector<ValueUpdate> updates) = 0;
  virtual WaitTokenPtr ResponseToAction(gateway::ActionResponse response) = 0;
  // Runs on the caller's thread until the gateway ends the stream, the stream fails or the
  // connection ends. The timeout is accepted but not applied.
  virtual Result<std::vector<gateway::AgentCommand>> SynchronousRequestCommand(
      gateway::CommandRequest request, std::chrono::nanoseconds timeout) = 0;
  virtual WaitTokenPtr TriggerEvent(uint64_t thingId, std::string event,
                                    google::protobuf::Value value) = 0;
  virtual WaitTokenPtr UpdatePropertyValue(uint64_t thingId, std::vector<ValueUpdate> updates) = 0;
  // UpdatePropertyValue for a caller that never looks at the outcome (the relay of device
  // documents): the same report, and a failed call still ends the connection, but an
  // implementation need not make a token for it. `tally`, when given, counts the document's
  // fate (relayed, or dropped and why) for its thing.
  virtual void RelayPropertyValue(uint64_t thingId, std::vector<ValueUpdate> updates,
                                  std::shared_ptr<metrics::ThingTally> tally = nullptr) {
    (void)tally;
    (void)UpdatePropertyValue(thingId, std::move(updates));
  }
  virtual WaitTokenPtr UpdateThingState(uint64_t thingId, state::Status status,
                                        std::vector<state::Options> options = {}) = 0;
};

}  // namespace tarnwell::services
