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
#include <functional>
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

// What became of a relayed document offered without waiting: taken (sent, or lost and counted),
// or not taken for want of room at the connection's bound.
enum class RelayTry { kTaken, kNoRoom };

// One relayed document on its way up. The service may prepare its own form of it on the first
// offer (`prepared`, which then holds the values instead of `updates`): a document kept by the
// caller after kNoRoom is offered again as it is, and keeps the timestamp of its first offer.
struct RelayDocument {
  uint64_t thing_id = 0;
  std::vector<ValueUpdate> updates;
  gateway::Update prepared;
};

class Service {
 public:
  virtual ~Service() = default;

  virtual WaitTokenPtr ASynchronousRequestCommand(gateway::CommandRequest request) = 0;
  virtual WaitTokenPtr ConfirmPropertyWrite(uint64_t thing_id,
                                            std::vector<ValueUpdate> updates) = 0;
  virtual WaitTokenPtr ResponseToAction(gateway::ActionResponse response) = 0;
  // Runs on the caller's thread until the gateway ends the stream, the stream fails or the
  // connection ends. The timeout is accepted but not applied.
  virtual Result<std::vector<gateway::AgentCommand>> SynchronousRequestCommand(
      gateway::CommandRequest request, std::chrono::nanoseconds timeout) = 0;
  virtual WaitTokenPtr TriggerEvent(uint64_t thing_id, std::string event,
                                    google::protobuf::Value value) = 0;
  virtual WaitTokenPtr UpdatePropertyValue(uint64_t thing_id, std::vector<ValueUpdate> updates) = 0;
  // UpdatePropertyValue for a caller that never looks at the outcome (the relay of device
  // documents): the same report, and a failed call still ends the connection, but an
  // implementation need not make a token for it. `tally`, when given, counts the document's
  // fate (relayed, or dropped and why) for its thing.
  virtual void RelayPropertyValue(uint64_t thing_id, std::vector<ValueUpdate> updates,
                                  std::shared_ptr<metrics::ThingTally> tally = nullptr) {
    (void)tally;
    (void)UpdatePropertyValue(thing_id, std::move(updates));
  }
  // RelayPropertyValue for a thread that must never wait: kTaken, or kNoRoom when the values
  // would have to wait for room at the connection's bound. Then nothing is taken (the caller
  // keeps `doc`, in its order, and offers it again) and `onRoom` runs once, when room appears or
  // the connection's run ends, on whatever thread makes it so: it must not block and must not
  // relay itself, only tell the caller to try again. A service without a bound takes every
  // document, as RelayPropertyValue does.
  // `onRoom` is copied only when it is registered (kNoRoom), so a caller can keep one cue for
  // every offer.
  virtual RelayTry TryRelayPropertyValue(RelayDocument& doc, const std::function<void()>& on_room,
                                         const std::shared_ptr<metrics::ThingTally>& tally = {}) {
    (void)on_room;
    RelayPropertyValue(doc.thing_id, std::move(doc.updates), tally);
    return RelayTry::kTaken;
  }
  // The caller gives up on a document it kept after kNoRoom (its relay ended first). True: the
  // service took it over (it keeps it for the thing's next relay, and counts its fate in
  // `tally`); false: it is lost with its relay closed, and the caller counts it in the tally.
  virtual bool RelayAbandoned(RelayDocument&& doc,
                              const std::shared_ptr<metrics::ThingTally>& tally) {
    (void)doc;
    (void)tally;
    return false;
  }
  // The thing's relay is open (again): what the service kept for it from an earlier connection
  // goes now, in order, as TryRelayPropertyValue would send it (kNoRoom: some wait for `on_room`,
  // which the caller answers by calling this again before it offers anything newer).
  virtual RelayTry TryRelayKept(uint64_t thing_id, const std::function<void()>& on_room,
                                const std::shared_ptr<metrics::ThingTally>& tally) {
    (void)thing_id;
    (void)on_room;
    (void)tally;
    return RelayTry::kTaken;
  }
  // True once the agent is stopping: relays take no more documents from their brokers than the
  // one being delivered (they hold their links back), so that what is taken can still be
  // answered before the stop.
  virtual bool Stopping() const { return false; }
  virtual WaitTokenPtr UpdateThingState(uint64_t thing_id, state::Status status,
                                        std::vector<state::Options> options = {}) = 0;
};

}  // namespace tarnwell::services
