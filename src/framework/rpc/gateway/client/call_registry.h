#pragma once
// CallRegistry: the calls one gateway connection has in flight, and what they need of it.
//
// One registry per connection. It holds the stub, the identity metadata, the thing-state
// Collector and the queue of end-of-communication statuses, and it admits, orders, times and
// cancels every call made on the connection. The hub service talks to nothing else; the command
// stream consumer reads the statuses and ends the registry when its run ends.
//
// Bounds: at most kMaxCallsInFlight calls and kMaxBytesInFlight request bytes, started or
// waiting for their turn; relayed values may not use the exchange reserve. A call counts from
// its admission until its object is deleted.
//
// Turns: at most kRelaysStarted relayed values and kExchangesStarted exchanges submitted with
// Submit run at once; the others wait per class in submission order and start as earlier ones
// complete. A waiting report holds its request (about 1 KB), a started one also gRPC's buffers.
//
// Report deadline: a submitted report not answered within the report deadline of its start is
// cancelled (EndCall then returns true). One timer per connection watches the started reports.
//
// Back-pressure: a relayed value past its bound may wait for room (SubmitRelay blocks,
// TrySubmitRelay registers a callback) instead of being refused. A relayed value the gateway
// refused as overloaded is retried (Retry): relayed values then start no more until a short
// back-off has passed (kOverloadBackoff, doubling up to kMaxOverloadBackoff while the refusals
// go on), and the retried ones start first, in the order they were submitted.
//
// Thread-safe; nothing here blocks except SubmitRelay and Close. Calls may be made after End
// and Close: they are refused with Admission::Ended.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "framework/kit/chan.h"
#include "framework/kit/context.h"
#include "framework/kit/mutex.h"
#include "framework/rpc/gateway/client/agent_metadata.h"
#include "framework/rpc/gateway/client/inflight_call.h"
#include "framework/wot/things/state/collector.h"
#include "gateway/gateway.grpc.pb.h"

namespace tarnwell::client {

// The memory bound of one connection: calls and request bytes in flight, started or waiting.
inline constexpr int kMaxCallsInFlight = 2048;
inline constexpr std::size_t kMaxBytesInFlight = std::size_t{16} << 20;
// The part of both bounds kept for exchanges (action responses, write confirmations, thing
// states, events, command requests): relayed values may not use it, so a gateway slow to take
// relayed values still gets the answers that complete a request/response exchange.
inline constexpr int kExchangeReserveCalls = 64;
inline constexpr std::size_t kExchangeReserveBytes = std::size_t{4} << 20;
// Submitted reports of each class started at once.
inline constexpr int kRelaysStarted = 960;
inline constexpr int kExchangesStarted = 16;
// How long a started report may wait for the gateway's answer.
inline constexpr std::chrono::seconds kReportDeadline{30};
// The pause of relayed values after the gateway refused one as overloaded (RESOURCE_EXHAUSTED);
// it doubles up to the maximum while refusals follow within kOverloadMemory of the last pause.
inline constexpr std::chrono::milliseconds kOverloadBackoff{50};
inline constexpr std::chrono::milliseconds kMaxOverloadBackoff{2000};
inline constexpr std::chrono::seconds kOverloadMemory{1};
// Relayed values held at the bounds, retried after overload, or cut off by a connection's end
// grow the heap to the bounds for a while; once none of that has happened for this long, the
// memory freed meanwhile goes back to the system (IdleTrim), so the resident memory returns
// close to its idle figure after a slow or stuck gateway.
inline constexpr std::chrono::seconds kTrimAfterRelayBurst{5};

enum class Admission {
  kAdmitted,  // registered; BeginCall's caller starts the call on the stub, Submit starts it itself
  kEnded,     // the run has ended: no more calls on this connection
  kBusy,      // past the bound for this class of call: refused, nothing registered
  kCancelled,  // the caller's context ended while it waited for room: nothing registered
};

class CallRegistry : public std::enable_shared_from_this<CallRegistry> {
 public:
  // A registry for the connection conn (null: one that refuses every call).
  static std::shared_ptr<CallRegistry> New(std::shared_ptr<const Metadata> agent_md,
                                           std::shared_ptr<grpc::Channel> conn,
                                           std::chrono::nanoseconds report_deadline);
  ~CallRegistry();
  CallRegistry(const CallRegistry&) = delete;
  CallRegistry& operator=(const CallRegistry&) = delete;

  void AttachAgentMetadata(grpc::ClientContext* ctx) const { AttachMetadata(ctx, *agent_md_); }
  const std::shared_ptr<state::Collector>& ThingStates() const { return thing_states_; }

  // The stub, for a call that is not registered (the command stream); null once ended.
  std::shared_ptr<Stub> OpenStub() const TARNWELL_EXCLUDES(mtx_);

  // Registers a call about to start with the size of its request; *stub is set when Admitted
  // and stays valid while the call object lives. The caller starts the call, unregisters it
  // with EndCall when it is complete, then releases it.
  Admission BeginCall(InflightCall* call, Stub** stub, CallClass cls = CallClass::kExchange,
                      std::size_t bytes = 0) TARNWELL_EXCLUDES(mtx_);
  // Registers a report and starts it (call->Start), now or when its turn comes. Admitted: the
  // registry starts the call or abandons it; otherwise the caller keeps the call.
  Admission Submit(InflightCall* call, CallClass cls, std::size_t bytes) TARNWELL_EXCLUDES(mtx_);
  // Submit for a relayed value that waits for room instead of Busy: until the call is admitted,
  // the run ends (Ended) or ctx ends (Cancelled).
  Admission SubmitRelay(InflightCall* call, std::size_t bytes, const Context& ctx)
      TARNWELL_EXCLUDES(mtx_);
  // Submit for a relayed value that never blocks: when there is no room it returns Busy and
  // calls onRoom once, when room appears or the run ends, on the thread that makes it so
  // (a gRPC thread, the timer's, the supervisor's): onRoom must not block. It is copied only
  // when it is registered.
  Admission TrySubmitRelay(InflightCall* call, std::size_t bytes,
                           const std::function<void()>& on_room) TARNWELL_EXCLUDES(mtx_);
  // A started relayed value the gateway refused as overloaded: `fresh`, a new call object with
  // the same request, takes its place in the submission order and starts after the back-off.
  // The caller then releases `old`. False when the run has ended: nothing changes, the caller
  // keeps `fresh` and completes `old` as cancelled.
  bool Retry(InflightCall* old, InflightCall* fresh) TARNWELL_EXCLUDES(mtx_);
  // The call is complete: unregisters it and starts the next waiting report of its class.
  // True when the registry cancelled it for passing the report deadline.
  bool EndCall(InflightCall* call) TARNWELL_EXCLUDES(mtx_);

  bool Ended() const TARNWELL_EXCLUDES(mtx_);
  int CallsInFlight() const TARNWELL_EXCLUDES(mtx_);
  std::size_t BytesInFlight() const TARNWELL_EXCLUDES(mtx_);

  // Hands an end-of-communication status to the consumer. Never blocks: when the queue is full
  // or closed the status is dropped (the connection is ending on an earlier one already).
  void ReportStatus(const grpc::Status& status) { (void)communication_errors_.TrySend(status); }
  const Chan<grpc::Status>& CommunicationErrors() const { return communication_errors_; }

  // Ends the run: refuses new calls, abandons the waiting ones, cancels the started ones.
  // Never blocks; idempotent.
  void End() TARNWELL_EXCLUDES(mtx_);
  // Ends the run, waits until every registered call is gone and drops the connection. Must be
  // called before the last reference to the registry can go on a gRPC thread. Idempotent.
  void Close() TARNWELL_EXCLUDES(mtx_);
  // Runs f once at the end of the first Close, after every call is gone (on Close's thread).
  void OnClosed(std::function<void()> f) TARNWELL_EXCLUDES(mtx_);

 private:
  CallRegistry(std::shared_ptr<const Metadata> agent_md, std::shared_ptr<grpc::Channel> conn,
               std::chrono::nanoseconds report_deadline);

  friend class InflightCall;
  // A registered call holding `bytes` of request has been deleted.
  void CallGone(std::size_t bytes) TARNWELL_EXCLUDES(mtx_);
  Admission Admit(InflightCall* call, CallClass cls, std::size_t bytes) TARNWELL_REQUIRES(mtx_);
  // Puts the call on the list of started calls (the ones End cancels).
  void Link(InflightCall* call) TARNWELL_REQUIRES(mtx_);
  // Links a submitted report that is about to start, with its deadline.
  void LinkReport(InflightCall* call) TARNWELL_REQUIRES(mtx_);
  void ArmDeadlineTimer(std::chrono::steady_clock::time_point due) TARNWELL_REQUIRES(mtx_);
  // The deadline timer: cancels the started reports past their deadline, re-arms for the rest.
  void CancelOverdueReports() TARNWELL_EXCLUDES(mtx_);
  // Admits and queues or links a submitted report; true when the caller is to start it now.
  bool Enqueue(InflightCall* call, CallClass cls) TARNWELL_REQUIRES(mtx_);
  // The next report of the class to start: a retried relayed value first, then the oldest
  // waiting one; null when none or relayed values are paused.
  InflightCall* NextToStart(CallClass cls) TARNWELL_REQUIRES(mtx_);
  // Takes the call off the list of started calls.
  void Unlink(InflightCall* call) TARNWELL_REQUIRES(mtx_);
  // The back-off timer: ends the pause of relayed values and starts what may start.
  void ResumeRelays() TARNWELL_EXCLUDES(mtx_);

  const std::shared_ptr<const Metadata> agent_md_;
  const std::chrono::nanoseconds report_deadline_;
  const std::shared_ptr<state::Collector> thing_states_;
  const Chan<grpc::Status> communication_errors_{3};

  mutable Mutex mtx_;
  bool ended_ TARNWELL_GUARDED_BY(mtx_) = false;
  std::shared_ptr<grpc::Channel> conn_ TARNWELL_GUARDED_BY(mtx_);  // dropped by Close
  std::shared_ptr<Stub> stub_ TARNWELL_GUARDED_BY(mtx_);           // dropped by Close
  std::condition_variable calls_gone_;                       // signalled when pending_ drops to 0
  InflightCall* calls_ TARNWELL_GUARDED_BY(mtx_) = nullptr;  // started, not yet complete
  // Per class of submitted report: how many are started, and those waiting (oldest first,
  // linked through next_).
  struct Turns {
    int started = 0;
    InflightCall* first = nullptr;
    InflightCall* last = nullptr;
  };
  Turns turns_[2] TARNWELL_GUARDED_BY(mtx_);               // indexed by CallClass
  uint64_t deadline_timer_ TARNWELL_GUARDED_BY(mtx_) = 0;  // TimerService id, 0: not armed
  // Registered calls not yet deleted, and the request bytes they hold.
  int pending_ TARNWELL_GUARDED_BY(mtx_) = 0;
  std::size_t pending_bytes_ TARNWELL_GUARDED_BY(mtx_) = 0;

  // Back-pressure: the threads waiting for room in SubmitRelay, first come first served (only
  // the first of them takes room; it passes the turn on), and the callbacks of TrySubmitRelay.
  struct RoomWaiter {
    std::condition_variable cv;
    RoomWaiter* prev = nullptr;
    RoomWaiter* next = nullptr;
  };
  RoomWaiter* waiters_first_ TARNWELL_GUARDED_BY(mtx_) = nullptr;
  RoomWaiter* waiters_last_ TARNWELL_GUARDED_BY(mtx_) = nullptr;
  std::vector<std::function<void()>> room_callbacks_ TARNWELL_GUARDED_BY(mtx_);
  uint64_t next_seq_ TARNWELL_GUARDED_BY(mtx_) = 0;
  // Retried relayed values waiting for the end of the pause, in submission order (next_).
  InflightCall* retries_ TARNWELL_GUARDED_BY(mtx_) = nullptr;
  bool relays_paused_ TARNWELL_GUARDED_BY(mtx_) = false;
  std::chrono::steady_clock::duration backoff_ TARNWELL_GUARDED_BY(mtx_){};
  std::chrono::steady_clock::time_point pause_ended_ TARNWELL_GUARDED_BY(mtx_){};
  uint64_t resume_timer_ TARNWELL_GUARDED_BY(mtx_) = 0;  // TimerService id, 0: not armed

  bool closed_ TARNWELL_GUARDED_BY(mtx_) = false;
  std::function<void()> on_closed_ TARNWELL_GUARDED_BY(mtx_);
};

}  // namespace tarnwell::client
