#pragma once
// consumer: the command stream of one gateway connection.
//
// The supervisor creates one consumer per connection (NewStreamer), points the hub service at
// it and calls initialize, which opens ReceiveCommand, sends the opening Ack, starts the stream
// thread and blocks until the connection's communication ends: its run context is cancelled,
// a status arrives on communicationErrors (from the stream thread or a failed report) or the
// gateway sends TERMINATED. The stream thread reads one AgentCommand at a time, hands it to
// the BaseAgent (HandleCommand) and answers it with an Ack before it reads the next. Actions
// that arrive while the gateway's status is INITIALIZE are held back per thing and replayed
// when READY arrives: each thing's actions in order, by workers that each take the next thing
// not yet taken; the READY command is acknowledged once they are done (or the program-wide
// context ends). The replay starts with one worker, which keeps the memory the things' connects
// leave behind compact, and adds one more (up to kReplayWorkers) whenever kReplayStall passes
// without an action finished. A thing whose actions take long (a connect to a broker that does
// not answer waits up to its time-out) holds one worker meanwhile, so past kReplayWorkers such
// things the others wait for a free worker.
//
// The consumer also carries what the hub service needs of the connection: the stub, the
// identity metadata, the thing-state Collector and the communicationErrors queue. Every call
// made through it registers itself (BeginCall/EndCall) so that the end of the run context
// TryCancel()s it; once the run context has ended, BeginCall refuses new calls.
//
// Memory bound: a connection keeps at most kMaxCallsInFlight calls and kMaxBytesInFlight
// request bytes in flight (started or waiting for their turn, below). Relayed values
// (CallClass::Relay) may use only what is left after a reserve kept for exchanges (action
// responses, write confirmations, thing states, events, command requests), so a gateway that is
// slow to take relayed values still gets the answers that complete a request/response exchange.
// BeginCall and Submit refuse a call past its class's bound at once (Admission::Busy); the
// caller never waits for room.
//
// Turns: of the reports submitted (Submit), at most kRelaysStarted relayed values and
// kExchangesStarted exchanges are started at once; the others wait in a queue per class, in
// submission order, and each starts when an earlier one of its class is complete. A waiting
// report holds its request and context only (about 1 KB), a started call also gRPC's buffers
// for it (several KB more): so a burst (a thousand thing states when a thousand things are
// declared, documents while the gateway's answers lag behind) costs little memory, and a lag
// of the answers costs relayed values only when it outlasts the queue. When the run context
// ends, waiting reports complete as cancelled without being sent.
//
// Report deadline: a submitted report that the gateway has not answered within the consumer's
// report deadline (kReportDeadline) from its start is cancelled and completes with
// DEADLINE_EXCEEDED, which ends the connection as any failed call does. One timer per
// connection watches the started reports (armed while any runs, at the earliest deadline), so
// a report costs one clock reading, not a gRPC timer of its own.
//
// Ways out: every blocking wait of the stream path ends with the run context (the stream's
// reads and writes, the wait for replays at READY, the replays between two actions). A stream
// with unread messages does not finish until it is read to its end or cancelled: when it ends
// from our side it is cancelled before it is finished; after a failed write (the gateway ended
// the stream while a command ran and may have written more) what is left is read and dropped
// under a time limit, and the stream cancelled when that passes, so that the gateway's status
// still reaches the supervisor. The stream runs on gRPC's callback API (CommandStream): the
// stream thread waits for each step without taking part in gRPC's polling.
//
// Threads: initialize and close on the supervisor's thread; HandleStream and HandleCommand on
// the stream thread, which alone touches pendingActions; a queue being replayed belongs to the
// one replay thread that took it.
// The hub-service operations may be called from any thread at any time, also after close.
// After close the consumer holds no connection and no thread; it may live on (the hub
// service keeps it until the next connection) and refuses every call.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "framework/kit/chan.h"
#include "framework/kit/context.h"
#include "base/error.h"
#include "framework/kit/idle_trim.h"
#include "framework/kit/mutex.h"
#include "framework/rpc/gateway/client/agent_metadata.h"
#include "framework/rpc/gateway/services/base_agent.h"
#include "framework/rpc/gateway/client/command_stream.h"
#include "framework/rpc/gateway/client/inflight_call.h"
#include "framework/wot/actions/actions_queue.h"
#include "framework/wot/things/state/collector.h"
#include "gateway/gateway.grpc.pb.h"

namespace tarnwell::client {

// What one connection keeps in flight at most, started or waiting (see the header comment).
inline constexpr int kMaxCallsInFlight = 2048;
inline constexpr std::size_t kMaxBytesInFlight = std::size_t{16} << 20;
// The part of both bounds that relayed values may not use.
inline constexpr int kExchangeReserveCalls = 64;
inline constexpr std::size_t kExchangeReserveBytes = std::size_t{4} << 20;
// Reports of each class started at once on one connection (see Turns in the header comment).
inline constexpr int kRelaysStarted = 960;
inline constexpr int kExchangesStarted = 16;

// Threads that replay held-back actions at READY, at most.
inline constexpr std::size_t kReplayWorkers = 32;
// How long the replay may go without an action finished before it starts one more worker.
inline constexpr std::chrono::milliseconds kReplayStall{500};

// How long the end of a stream whose write failed may take to collect before it is cancelled.
inline constexpr std::chrono::seconds kDrainTimeout{5};
// How long a submitted report may wait for the gateway's answer once started.
inline constexpr std::chrono::seconds kReportDeadline{30};
// How long the command stream stays quiet before the memory its last commands freed (declaring,
// connecting, replaying many things) is given back to the system.
inline constexpr std::chrono::seconds kTrimAfterCommands{1};

// The time limits of one connection (tests shorten them).
struct StreamTimings {
  std::chrono::nanoseconds report_deadline = kReportDeadline;  // see Report deadline above
  std::chrono::nanoseconds replay_stall = kReplayStall;
};

enum class Admission {
  Admitted,  // registered; BeginCall's caller starts the call on the stub, Submit starts it itself
  Ended,     // the run context has ended: no more calls on this connection
  Busy,      // past the bound for this class of call: refused, nothing registered
};

class Consumer : public std::enable_shared_from_this<Consumer> {
 public:
  // A consumer for one connection: the stub on conn, the agent, the identity metadata, no
  // held-back actions, a new thing-state Collector and status ERROR.
  static std::shared_ptr<Consumer> NewStreamer(std::shared_ptr<const Metadata> agentMD,
                                               std::shared_ptr<services::BaseAgent> agent,
                                               std::shared_ptr<grpc::Channel> conn,
                                               StreamTimings timings = {});

  ~Consumer();
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // Opens the command stream and blocks until the communication ends. Returns the error of a
  // failed opening, or the status (code != OK) taken from communicationErrors; nothing when
  // grpcCtx ended or TERMINATED arrived. Called once.
  Error Initialize(Context grpcCtx, Context agentCtx, Chan<Error> runtimeErrors);

  // Tears the connection down after its run context has been cancelled: cancels whatever is
  // still in flight and waits until every call is gone, waits for the stream thread and any
  // replay threads, and drops the connection. Must be called (by the supervisor) before the
  // consumer is dropped. Idempotent.
  void Close();

  // The last status the gateway sent (ERROR until the first one). Final once close returned.
  gateway::ComState::ComStatus CommunicationStatus() const {
    return static_cast<gateway::ComState::ComStatus>(
        communication_status_.load(std::memory_order_acquire));
  }

  // --- What the hub service uses; any thread. ---

  // Attaches the identity metadata to a call.
  void AttachAgentMetadata(grpc::ClientContext* ctx) const { AttachMetadata(ctx, *agent_md_); }
  const std::shared_ptr<state::Collector>& ThingStates() const { return thing_states_; }

  // Registers a call that is about to start, with the size of its request, and gives the stub
  // to start it on (*stub; set only when Admitted). Nothing is registered when the run context
  // has ended or the call is past the bound of its class. The stub stays valid as long as the
  // call object lives (Close() keeps the connection until every registered call is gone). The
  // call must be unregistered with EndCall when it is complete, and then released; it counts
  // against the bound until it is deleted.
  Admission BeginCall(InflightCall* call, Stub** stub, CallClass cls = CallClass::Exchange,
                      std::size_t bytes = 0) TARNWELL_EXCLUDES(calls_mtx_);
  // Registers an asynchronous report as BeginCall does and starts it (call->Start), at once or
  // when its turn comes (Turns, above). Admitted: the consumer starts the call or abandons it;
  // otherwise nothing is registered and the caller keeps the call.
  Admission Submit(InflightCall* call, CallClass cls, std::size_t bytes)
      TARNWELL_EXCLUDES(calls_mtx_);
  // The call is complete: unregisters it, and starts the next waiting report of its class.
  // True when the consumer had cancelled it for passing the report deadline.
  bool EndCall(InflightCall* call) TARNWELL_EXCLUDES(calls_mtx_);

  // True once the run context has ended (no more calls are accepted).
  bool Ended() const TARNWELL_EXCLUDES(calls_mtx_);

  // Registered calls not yet deleted (started or waiting), and the request bytes they hold.
  int CallsInFlight() const TARNWELL_EXCLUDES(calls_mtx_);
  std::size_t BytesInFlight() const TARNWELL_EXCLUDES(calls_mtx_);

  // Hands an end-of-communication status to initialize. Never blocks: when the queue is full
  // or closed the status is dropped (the connection is ending on an earlier one already).
  void ReportStatus(const grpc::Status& status) { (void)communication_errors_.TrySend(status); }

 private:
  // Dispatches one command to the agent (stream thread).
  Error HandleCommand(const gateway::AgentCommand& command);

  Consumer(std::shared_ptr<const Metadata> agentMD, std::shared_ptr<services::BaseAgent> agent,
           std::shared_ptr<grpc::Channel> conn, StreamTimings timings);

  friend class InflightCall;
  // A registered call holding `bytes` of request has been deleted.
  void CallGone(std::size_t bytes) TARNWELL_EXCLUDES(calls_mtx_);
  // Counts the call against the bounds of its class, or tells why not.
  Admission Admit(InflightCall* call, CallClass cls, std::size_t bytes)
      TARNWELL_REQUIRES(calls_mtx_);
  // Puts the call on the list of started calls (the ones EndCalls cancels).
  void Link(InflightCall* call) TARNWELL_REQUIRES(calls_mtx_);
  // Links a submitted report that is about to start, with its deadline.
  void LinkReport(InflightCall* call) TARNWELL_REQUIRES(calls_mtx_);
  // Arms the deadline timer for `due` unless it is armed already (for an earlier time).
  void ArmDeadlineTimer(std::chrono::steady_clock::time_point due) TARNWELL_REQUIRES(calls_mtx_);
  // The deadline timer: cancels the started reports past their deadline, re-arms for the rest.
  void CancelOverdueReports() TARNWELL_EXCLUDES(calls_mtx_);
  void HandleStream(Chan<Error> runtimeErrors);
  // Collects the end of a stream that ends from our side: cancels it, then finishes it.
  grpc::Status CancelAndFinish();
  // Collects the end of a stream after a failed write: reads and drops what the gateway wrote
  // before it ended the stream, then finishes it, so that its status reaches the supervisor.
  // The stream is cancelled if that takes longer than kDrainTimeout or the run ends.
  grpc::Status DrainAndFinish();
  // Ends the run: refuses new calls and cancels the stream and every call in flight.
  void EndCalls() TARNWELL_EXCLUDES(calls_mtx_);
  void ReplayPendingActions();

  // Constant after construction.
  const std::shared_ptr<const Metadata> agent_md_;
  const std::shared_ptr<services::BaseAgent> agent_;
  const std::chrono::nanoseconds report_deadline_;
  const std::chrono::nanoseconds replay_stall_;
  const std::shared_ptr<state::Collector> thing_states_;
  const Chan<grpc::Status> communication_errors_{3};
  const Chan<bool> communication_disabled_{1};

  // Set by initialize before the stream thread starts; read by it and by replay threads
  // (stream_ctx_ also by EndCalls, once stream_started_ is seen; Close() takes it away).
  Context grpc_ctx_;
  Context agent_ctx_;
  std::unique_ptr<grpc::ClientContext> stream_ctx_;
  std::unique_ptr<CommandStream> stream_;

  // Written by the stream thread; read by the supervisor (after close) and tests.
  std::atomic<int> communication_status_{gateway::ComState::ERROR};

  // Stream thread only.
  std::map<uint64_t, std::shared_ptr<actions::ActionsQueue>> pending_actions_;

  // Touched after every command (thread-safe on its own).
  IdleTrim trim_{kTrimAfterCommands};

  mutable Mutex calls_mtx_;
  bool ended_ TARNWELL_GUARDED_BY(calls_mtx_) = false;
  std::shared_ptr<grpc::Channel> conn_ TARNWELL_GUARDED_BY(calls_mtx_);  // dropped by close
  std::shared_ptr<Stub> stub_ TARNWELL_GUARDED_BY(calls_mtx_);           // dropped by close
  std::condition_variable calls_gone_;  // signalled when pending_ drops to 0
  // Calls in flight (started and not yet complete).
  InflightCall* calls_ TARNWELL_GUARDED_BY(calls_mtx_) = nullptr;
  // Per class of submitted report: how many are started and not yet complete, and those
  // waiting for their turn (oldest first, linked through next_).
  struct Turns {
    int started = 0;
    InflightCall* first = nullptr;
    InflightCall* last = nullptr;
  };
  Turns turns_[2] TARNWELL_GUARDED_BY(calls_mtx_);  // indexed by CallClass
  // The deadline timer (TimerService), 0 when not armed.
  uint64_t deadline_timer_ TARNWELL_GUARDED_BY(calls_mtx_) = 0;
  // Registered calls not yet deleted, and the request bytes they hold.
  int pending_ TARNWELL_GUARDED_BY(calls_mtx_) = 0;
  std::size_t pending_bytes_ TARNWELL_GUARDED_BY(calls_mtx_) = 0;
  bool stream_started_ TARNWELL_GUARDED_BY(calls_mtx_) = false;

  // Supervisor thread only (initialize, close).
  std::thread stream_thread_;
  std::vector<std::thread> replay_threads_;  // written by the stream thread, joined by close
  bool closed_ = false;
  // Last: unregistered first on destruction, before the fields its callback uses go.
  CancelRegistration cancel_reg_;
};

}  // namespace tarnwell::client
