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
//   - past the registry's bounds: BusyText, warning "Gateway busy, reports dropped".
// Each warning is written at most once per kDropLogInterval with the number since the last.
// Neither refusal, nor a call the gateway refused as too large (RESOURCE_EXHAUSTED), ends the
// connection; a report unanswered for the report deadline does (DEADLINE_EXCEEDED).
//
// Without a registry (before the first connection, after the run) reports fail at once with
// NotConnectedText; on an ended registry with "rpc error: code = Canceled desc = context
// canceled". Thread-safe; only SynchronousRequestCommand waits.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

  // Points the service at the calls of a new connection (null: at none).
  void SetRegistry(std::shared_ptr<CallRegistry> r) TARNWELL_EXCLUDES(registry_mtx_) {
    std::shared_ptr<CallRegistry> previous;
    {
      MutexLock lk(registry_mtx_);
      previous = std::exchange(registry_, std::move(r));
    }
  }
  std::shared_ptr<CallRegistry> CurrentRegistry() const TARNWELL_EXCLUDES(registry_mtx_) {
    MutexLock lk(registry_mtx_);
    return registry_;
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
  void RelayPropertyValue(uint64_t thingId, std::vector<properties::ValueUpdate> updates) override;
  ack::WaitTokenPtr UpdateThingState(uint64_t thingId, state::Status status,
                                     std::vector<state::Options> options = {}) override;

 private:
  // Sends `update`; completes `token` (when there is one) with the outcome.
  void SendUpdate(gateway::Update update, const std::shared_ptr<ack::Token>& token);
  // `token` may be null: the outcome then only counts where it ends the connection.
  template <class Req, class Start>
  void send(const std::shared_ptr<CallRegistry>& c, Req&& req, CallClass cls,
            const std::shared_ptr<ack::Token>& token, Start start);
  void SendTrigger(const std::shared_ptr<CallRegistry>& c, gateway::Trigger trigger,
                   const std::shared_ptr<ack::Token>& token);

  // Counters for tests and diagnostics; atomic because reports come from any thread.
  std::atomic<uint64_t> too_large_{0};
  std::atomic<uint64_t> dropped_{0};
  LogLimiter too_large_log_{kDropLogInterval};
  LogLimiter dropped_log_{kDropLogInterval};

  // The swap of the reference is one step under this lock; readers copy the reference and
  // work with their copy, so the lock is held only for the copy.
  mutable Mutex registry_mtx_;
  std::shared_ptr<CallRegistry> registry_ TARNWELL_GUARDED_BY(registry_mtx_);
};

// The fixed texts of reports refused without a call.
inline constexpr const char* NoDeltasText = "no deltas to transmit";
inline constexpr const char* DuplicatedStateText =
    "Duplicated: this thing state has the same value as the previous one";
inline constexpr const char* NotConnectedText = "not connected to the gateway";
inline constexpr const char* TooLargeText = "report too large for the gateway";
inline constexpr const char* BusyText = "gateway busy: too many reports in flight";

}  // namespace tarnwell::client
