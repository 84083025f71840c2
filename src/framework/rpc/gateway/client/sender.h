#pragma once
// Sender: the hub service, the one implementation of services::Service.
//
// One sender lives for the whole run and reaches the gateway through the CallRegistry of the
// current connection, which the supervisor swaps in (SetRegistry) before each connection's
// command stream starts; every report reads the reference once. Each report is one
// asynchronous unary call whose completion fills its token: the gateway's Ack, or FAILURE with
// the call's error text. A failed call also ends the connection (the registry's ReportStatus),
// without ever blocking the gRPC thread that completes it.
//
// Refusals without a call, each completing with REJECTED and a fixed text below:
//   - larger than kMaxReportBytes: TooLargeText, warning "Report too large for the gateway";
//   - past the registry's bounds: BusyText, warning "Gateway busy, reports dropped". Relayed
//     values without a token are not refused: they wait for room (RelayPropertyValue), or are
//     left with a caller that must not wait, with a cue once there is room (TryRelay,
//     TryRelayPropertyValue: the device relay's form).
// A relayed value the gateway answers with RESOURCE_EXHAUSTED (overloaded) is retried after a
// back-off (CallRegistry::Retry), warning "Gateway overloaded, relayed values retried"; any
// other report so answered fails its token. Neither ends the connection; a report unanswered
// for the report deadline does (DEADLINE_EXCEEDED). A relayed value lost otherwise is counted
// by reason, in all and per thing (Relayed(), RelayedByThing()), and written as the warning
// "Relayed values not delivered" with its reason. Each warning is written at most once per
// kDropLogInterval with the number since the last.
//
// Without a registry (before the first connection, after the run) reports fail at once with
// NotConnectedText; on an ended registry with "rpc error: code = Canceled desc = context
// canceled". Thread-safe; only SynchronousRequestCommand waits.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/kit/context.h"
#include "framework/kit/mutex.h"
#include "framework/rpc/gateway/client/call_registry.h"
#include "framework/rpc/gateway/services/service.h"

namespace tarnwell::client {

// gRPC's default limit on a received message, which the gateway keeps.
inline constexpr std::size_t kMaxReportBytes = std::size_t{4} << 20;
inline constexpr std::chrono::seconds kDropLogInterval{10};

// Counts events and tells when to write them down: at the first, then at most once per
// interval, with the number counted since the last time. Thread-safe; never blocks for long.
class LogLimiter {
 public:
  explicit LogLimiter(std::chrono::steady_clock::duration interval) : interval_(interval) {}
  // Counts one event; returns how many to write down now (0: not yet).
  uint64_t Count() TARNWELL_EXCLUDES(mtx_);
  // The events counted and not yet written down; from now on they count as written.
  uint64_t TakePending() TARNWELL_EXCLUDES(mtx_);

 private:
  const std::chrono::steady_clock::duration interval_;
  Mutex mtx_;
  bool started_ TARNWELL_GUARDED_BY(mtx_) = false;
  std::chrono::steady_clock::time_point next_ TARNWELL_GUARDED_BY(mtx_);
  uint64_t unlogged_ TARNWELL_GUARDED_BY(mtx_) = 0;
};

// Relayed values (reports of CallClass::Relay) that did not reach the gateway, by reason, and
// the refusals the gateway answered as overloaded, since the service was made. Only grow.
struct RelayCounters {
  uint64_t too_large = 0;     // larger than kMaxReportBytes: never sent
  uint64_t busy = 0;          // refused at the bound (only reports with a token are refused)
  uint64_t refused = 0;       // answered by the gateway with an Ack other than SUCCESS
  uint64_t relay_closed = 0;  // no connection, the caller's wait ended, or cut off by the end
                              // of a connection and not sent again (see RelayAbandoned)
  uint64_t call_failed = 0;   // the gateway failed the call, which ends the connection
  uint64_t overloaded = 0;    // answered RESOURCE_EXHAUSTED and retried: not lost
};

// How a report waits for room at its bound: not at all (refused), blocking until *wait ends, or
// by a callback (*on_room is copied when there is no room).
struct ReportRoom {
  const Context* wait = nullptr;
  const std::function<void()>* on_room = nullptr;
};

class Sender final : public services::Service, public std::enable_shared_from_this<Sender> {
 public:
  Sender();

  // Points the service at the calls of a new connection (null: at none, as when the agent
  // stops). Each time a connection's registry closes, and when pointed at none, the refusals
  // and losses not yet written down are (each warning with its pending count).
  void SetRegistry(std::shared_ptr<CallRegistry> r) TARNWELL_EXCLUDES(registry_mtx_);
  // Relayed values (without a token) whose calls a connection's end cut off (waiting for their
  // turn, in flight, or failed by the transport going away) and those a device relay still held
  // then are kept: the agent has taken them from the device's broker. They go again on the next
  // connection, in order and ahead of the thing's newer values, as soon as its relay is open
  // (TryRelayKept) or with its next value. Kept values of a thing whose relay is not open again
  // on the next connection are lost when the connection after that begins, the oldest past the
  // connection's bounds on calls and bytes in flight, and all when the service is pointed at
  // none; each counted as relay closed then (and only then: a document is counted once, by its
  // final fate, here and in its thing's tally).
  //
  // The stop: BeginStop makes Stopping() true (the relays take no more documents);
  // WaitForRelayed then waits until no relayed value is waiting or in flight (each answered,
  // or settled otherwise), for at most `bound` or until `cut` ends, and returns how many still
  // were.
  void BeginStop();
  uint64_t WaitForRelayed(const Context& cut, std::chrono::steady_clock::duration bound);
  bool Stopping() const override;
  // Relayed values taken by the connection and not yet answered (waiting or in flight).
  uint64_t RelaysOutstanding() const;
  // Relayed values kept for a later connection.
  std::size_t KeptRelays() const;
  std::shared_ptr<CallRegistry> CurrentRegistry() const TARNWELL_EXCLUDES(registry_mtx_) {
    MutexLock lk(registry_mtx_);
    return registry_;
  }

  // Reports of any class refused as too large, and at the bound, since construction.
  uint64_t TooLargeReports() const;
  uint64_t DroppedReports() const;
  // A snapshot of the relay's counters, in all and per thing id; any thread.
  RelayCounters Relayed() const;
  std::map<uint64_t, RelayCounters> RelayedByThing() const;
  // Writes the warnings whose counts are not written down yet.
  void LogPendingDrops();

  // Sends a prepared Update; REJECTED "no deltas to transmit" without a call when it has none.
  ack::WaitTokenPtr UpdateValue(gateway::Update update);

  ack::WaitTokenPtr ASynchronousRequestCommand(gateway::CommandRequest request) override;
  ack::WaitTokenPtr ConfirmPropertyWrite(uint64_t thing_id,
                                         std::vector<properties::ValueUpdate> updates) override;
  ack::WaitTokenPtr ResponseToAction(gateway::ActionResponse response) override;
  Result<std::vector<gateway::AgentCommand>> SynchronousRequestCommand(
      gateway::CommandRequest request, std::chrono::nanoseconds timeout) override;
  ack::WaitTokenPtr TriggerEvent(uint64_t thing_id, std::string event,
                                 google::protobuf::Value value) override;
  ack::WaitTokenPtr UpdatePropertyValue(uint64_t thing_id,
                                        std::vector<properties::ValueUpdate> updates) override;
  ack::WaitTokenPtr UpdateThingState(uint64_t thing_id, state::Status status,
                                     std::vector<state::Options> options = {}) override;

  // The relay's path, without a token. While relayed values are at the connection's bound it
  // waits for room (back-pressure: the caller's deliveries wait, the device's broker keeps
  // what follows), until the connection's run ends or, in the second form, ctx ends. True when
  // the value went to the connection; otherwise (nothing named, or lost and counted in
  // Relayed()) false. `tally`, when given, counts the value's fate for its thing (metrics).
  void RelayPropertyValue(uint64_t thing_id, std::vector<properties::ValueUpdate> updates,
                          std::shared_ptr<metrics::ThingTally> tally = nullptr) override;
  bool RelayPropertyValue(uint64_t thing_id, std::vector<properties::ValueUpdate> updates,
                          const Context& ctx,
                          const std::shared_ptr<metrics::ThingTally>& tally = {});

  // The relay's path for a thread that must never block. kTaken: the update went to the
  // connection or was counted as lost. kNoRoom: nothing was taken (update is as it was) and
  // onRoom runs once, when room appears or the run ends, on whatever thread makes it so; it
  // must not block (it is the caller's cue to try again).
  using RelayTry = services::RelayTry;
  RelayTry TryRelay(gateway::Update& update, const std::function<void()>& on_room,
                    const std::shared_ptr<metrics::ThingTally>& tally = {});
  // The device relay's form of TryRelay: prepares doc.prepared on the first offer.
  RelayTry TryRelayPropertyValue(services::RelayDocument& doc, const std::function<void()>& on_room,
                                 const std::shared_ptr<metrics::ThingTally>& tally = {}) override;
  // Keeps a document its relay gave up on, as a value cut off by the connection's end.
  bool RelayAbandoned(services::RelayDocument&& doc,
                      const std::shared_ptr<metrics::ThingTally>& tally) override;
  RelayTry TryRelayKept(uint64_t thing_id, const std::function<void()>& on_room,
                        const std::shared_ptr<metrics::ThingTally>& tally) override;
  // The relayed update for these values, as RelayPropertyValue sends it.
  static gateway::Update RelayUpdate(uint64_t thing_id,
                                     std::vector<properties::ValueUpdate> updates);

  struct Accounting;  // the counters and their warnings; shared with the calls in flight

 private:
  // What became of a report: handed to the connection, lost (refused, counted), or not taken.
  enum class Sent { kSent, kLost, kNoRoom };

  // Sends `update`; completes `token` (when there is one) with the outcome.
  Sent SendUpdate(gateway::Update& update, const std::shared_ptr<ack::Token>& token,
                  ReportRoom room = {}, const std::shared_ptr<metrics::ThingTally>& tally = {});
  // Builds the document's update from its values, once (a kept document has it already).
  static void Prepare(services::RelayDocument& doc);
  // Sends what is kept for `thing` before anything newer of it (kNoRoom: the rest stays kept).
  Sent SendKept(const std::shared_ptr<CallRegistry>& c, uint64_t thing, ReportRoom room,
                const std::shared_ptr<metrics::ThingTally>& tally);
  // `token` may be null: the outcome then only counts where it ends the connection.
  template <class Req, class Start>
  Sent Send(const std::shared_ptr<CallRegistry>& c, Req&& req, CallClass cls,
            const std::shared_ptr<ack::Token>& token, Start start, ReportRoom room = {},
            const std::shared_ptr<metrics::ThingTally>& tally = {}, uint64_t seq = 0);
  void SendTrigger(const std::shared_ptr<CallRegistry>& c, gateway::Trigger trigger,
                   const std::shared_ptr<ack::Token>& token);

  const std::shared_ptr<Accounting> acct_;

  // The swap of the reference is one step under this lock; readers copy the reference and
  // work with their copy, so the lock is held only for the copy.
  mutable Mutex registry_mtx_;
  std::shared_ptr<CallRegistry> registry_ TARNWELL_GUARDED_BY(registry_mtx_);
};

// The fixed texts of reports refused without a call.
inline constexpr const char* kNoDeltasText = "no deltas to transmit";
inline constexpr const char* kDuplicatedStateText =
    "Duplicated: this thing state has the same value as the previous one";
inline constexpr const char* kNotConnectedText = "not connected to the gateway";
inline constexpr const char* kTooLargeText = "report too large for the gateway";
inline constexpr const char* kBusyText = "gateway busy: too many reports in flight";

}  // namespace tarnwell::client
