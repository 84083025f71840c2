#pragma once
// sender: the hub service, the one implementation of services::Service.
//
// One sender lives for the whole run. It reaches the gateway through the consumer of the
// current connection, which the supervisor swaps in (SetConsumer) before each connection's
// command stream starts; the swap is one indivisible step, and every report reads the
// reference once. Each report becomes one asynchronous unary call (gRPC callback API) whose
// completion fills the report's token: the gateway's Ack, or FAILURE with the call's error
// text. A failed call then hands its status to the connection's communicationErrors queue,
// without ever blocking the gRPC thread that completes it. No thread is started per report and
// no operation but SynchronousRequestCommand waits for anything.
//
// Bounds (see consumer.h for the bound on calls in flight): a report whose request is larger
// than kMaxReportBytes, what the gateway takes in one message, is refused before it is sent
// (REJECTED, TooLargeText), counted and written as the warning "Report too large for the
// gateway" with thing, property and size; a report past the connection's bound on calls in
// flight is refused (REJECTED, BusyText), counted and written as the warning "Gateway busy,
// reports dropped" with the count. Each warning is written at most once per
// kDropLogInterval, with the number refused since the last one. Neither kind of refusal, nor
// a call the gateway refused as too large (RESOURCE_EXHAUSTED), ends the connection. Every
// report has the consumer's report deadline (kReportDeadline): a gateway that takes no report
// for that long ends the connection as any failed call does (DEADLINE_EXCEEDED).
//
// Reports made while no consumer is set (before the first connection, after the supervisor's
// run) fail at once with FAILURE "not connected to the gateway"; reports on a consumer whose
// run has ended (between connections) with "rpc error: code = Canceled desc = context canceled".
// Every report's fate (sent, acknowledged, refused, failed, and for a relayed document its
// thing's tally) is counted for the metrics endpoint; see report_metrics.h.
// Thread-safe: every operation may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/kit/mutex.h"
#include "framework/rpc/gateway/client/consumer.h"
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

 private:
  const std::chrono::steady_clock::duration interval_;
  Mutex mtx_;
  bool started_ TARNWELL_GUARDED_BY(mtx_) = false;
  std::chrono::steady_clock::time_point next_ TARNWELL_GUARDED_BY(mtx_);
  uint64_t unlogged_ TARNWELL_GUARDED_BY(mtx_) = 0;
};

class Sender final : public services::Service {
 public:
  Sender() = default;

  // Points the service at the consumer of a new connection (null: at none).
  void SetConsumer(std::shared_ptr<Consumer> c) TARNWELL_EXCLUDES(consumer_mtx_) {
    std::shared_ptr<Consumer> previous;
    {
      MutexLock lk(consumer_mtx_);
      previous = std::exchange(consumer_, std::move(c));
    }
  }
  std::shared_ptr<Consumer> CurrentConsumer() const TARNWELL_EXCLUDES(consumer_mtx_) {
    MutexLock lk(consumer_mtx_);
    return consumer_;
  }

  // Reports refused as too large, and past the bound on calls in flight, since construction.
  uint64_t tooLargeReports() const { return too_large_.load(std::memory_order_relaxed); }
  uint64_t droppedReports() const { return dropped_.load(std::memory_order_relaxed); }

  // Sends a prepared Update; REJECTED "no deltas to transmit" without a call when it has none.
  ack::WaitTokenPtr UpdateValue(gateway::Update update);

  ack::WaitTokenPtr ASynchronousRequestCommand(gateway::CommandRequest request) override;
  ack::WaitTokenPtr ConfirmPropertyWrite(uint64_t thingId,
                                         std::vector<properties::ValueUpdate> updates) override;
  ack::WaitTokenPtr ResponseToAction(gateway::ActionResponse response) override;
  Result<std::vector<gateway::AgentCommand>> SynchronousRequestCommand(
      gateway::CommandRequest request, std::chrono::nanoseconds timeout) override;
  ack::WaitTokenPtr TriggerEvent(uint64_t thingId, std::string event,
                                 google::protobuf::Value value) override;
  ack::WaitTokenPtr UpdatePropertyValue(uint64_t thingId,
                                        std::vector<properties::ValueUpdate> updates) override;
  // Without a token: nothing is allocated or completed for an outcome nobody reads.
  void RelayPropertyValue(uint64_t thingId, std::vector<properties::ValueUpdate> updates,
                          std::shared_ptr<metrics::ThingTally> tally = nullptr) override;
  ack::WaitTokenPtr UpdateThingState(uint64_t thingId, state::Status status,
                                     std::vector<state::Options> options = {}) override;

 private:
  // Sends `update`; completes `token` (when there is one) with the outcome.
  void SendUpdate(gateway::Update update, const std::shared_ptr<ack::Token>& token,
                  const std::shared_ptr<metrics::ThingTally>& tally = nullptr);
  // `token` may be null: the outcome then only counts where it ends the connection.
  template <class Req, class Start>
  void send(const std::shared_ptr<Consumer>& c, Req&& req, CallClass cls,
            const std::shared_ptr<ack::Token>& token, Start start,
            const std::shared_ptr<metrics::ThingTally>& tally = nullptr);
  void SendTrigger(const std::shared_ptr<Consumer>& c, gateway::Trigger trigger,
                   const std::shared_ptr<ack::Token>& token);

  // Counters for tests and diagnostics; atomic because reports come from any thread.
  std::atomic<uint64_t> too_large_{0};
  std::atomic<uint64_t> dropped_{0};
  LogLimiter too_large_log_{kDropLogInterval};
  LogLimiter dropped_log_{kDropLogInterval};

  // The swap of the reference is one step under this lock; readers copy the reference and
  // work with their copy, so the lock is held only for the copy.
  mutable Mutex consumer_mtx_;
  std::shared_ptr<Consumer> consumer_ TARNWELL_GUARDED_BY(consumer_mtx_);
};

// The fixed texts of reports refused without a call.
inline constexpr const char* NoDeltasText = "no deltas to transmit";
inline constexpr const char* DuplicatedStateText =
    "Duplicated: this thing state has the same value as the previous one";
inline constexpr const char* NotConnectedText = "not connected to the gateway";
inline constexpr const char* TooLargeText = "report too large for the gateway";
inline constexpr const char* BusyText = "gateway busy: too many reports in flight";

}  // namespace tarnwell::client
