#pragma once
// Consumer: the command stream of one gateway connection.
//
// Initialize opens ReceiveCommand, sends the opening Ack, starts the stream thread and blocks
// until the communication ends: the run context is cancelled, a failure status arrives (from
// the stream or from a call of the connection's CallRegistry) or the gateway sends TERMINATED.
// The stream thread reads one command at a time, hands it to the BaseAgent and answers it with
// an Ack before it reads the next. Actions that arrive while the gateway's status is INITIALIZE
// are held back (actions::ReplayPool) and replayed when READY arrives; READY is acknowledged
// once they are done or the run ends.
//
// The calls the hub service makes on the connection go through Calls() (call_registry.h);
// the end of the run context ends the registry and cancels the stream.
//
// TERMINATED is the last command handled: its Ack is written, our side of the stream closed
// (WritesDone), and whatever the gateway still sends is read and dropped until it ends the
// stream, for at most kCloseTimeout before the stream is cancelled; the status stays
// TERMINATED. A stream with unread messages does not finish until it is read to its end or
// cancelled: when the run ends from our side the stream is cancelled; after a failed write
// what the gateway wrote is read and dropped for at most kDrainTimeout, so that its status
// still reaches the supervisor.
//
// A held-back action that fails when it is replayed (its Ack said SUCCESS long before) fails
// as an action after READY does: its error goes to the runtime errors, and the gateway gets an
// action response with status FAILURE and the error's text.
//
// Threads: Initialize and Close on the supervisor's thread, commands on the stream thread.
// CommunicationStatus and Calls from any thread; after Close the consumer holds no connection
// and no thread, and its registry refuses every call.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "framework/kit/chan.h"
#include "framework/kit/context.h"
#include "base/error.h"
#include "framework/kit/idle_trim.h"
#include "framework/kit/mutex.h"
#include "framework/rpc/gateway/client/agent_metadata.h"
#include "framework/rpc/gateway/services/base_agent.h"
#include "framework/rpc/gateway/client/call_registry.h"
#include "framework/rpc/gateway/client/command_stream.h"
#include "framework/wot/actions/replay_pool.h"
#include "gateway/gateway.grpc.pb.h"

namespace tarnwell::client {

// How long the end of a stream whose write failed may take to collect before it is cancelled.
inline constexpr std::chrono::seconds kDrainTimeout{5};
// How long the gateway has to end a stream we closed after TERMINATED before it is cancelled.
inline constexpr std::chrono::seconds kCloseTimeout{2};
// How long the command stream stays quiet before the memory its last commands freed is given
// back to the system.
inline constexpr std::chrono::seconds kTrimAfterCommands{1};

// The time limits of one connection (tests shorten them).
struct StreamTimings {
  std::chrono::nanoseconds report_deadline = kReportDeadline;
  std::chrono::nanoseconds replay_stall = actions::kReplayStall;
};

class Consumer {
 public:
  // A consumer for one connection: its registry on conn, the agent, status ERROR.
  static std::shared_ptr<Consumer> New(std::shared_ptr<const Metadata> agent_md,
                                       std::shared_ptr<services::BaseAgent> agent,
                                       std::shared_ptr<grpc::Channel> conn,
                                       StreamTimings timings = {});

  ~Consumer();
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // Opens the command stream and blocks until the communication ends. Returns the error of a
  // failed opening or the failure status that ended it; nothing when grpcCtx ended or
  // TERMINATED arrived. Called once.
  Error Initialize(Context grpc_ctx, Context agent_ctx, Chan<Error> runtime_errors);

  // After the run context is cancelled: ends and closes the registry, waits for the stream and
  // replay threads and drops the connection. Must be called before the consumer is dropped.
  // Idempotent.
  void Close();

  // The last status the gateway sent (ERROR until the first one). Final once Close returned.
  gateway::ComState::ComStatus CommunicationStatus() const {
    return static_cast<gateway::ComState::ComStatus>(
        communication_status_.load(std::memory_order_acquire));
  }

  // The connection's calls in flight: what the hub service is pointed at.
  const std::shared_ptr<CallRegistry>& Calls() const { return calls_; }

 private:
  Consumer(std::shared_ptr<const Metadata> agent_md, std::shared_ptr<services::BaseAgent> agent,
           std::shared_ptr<grpc::Channel> conn, StreamTimings timings);

  // Dispatches one command to the agent (stream thread).
  Error HandleCommand(const gateway::AgentCommand& command, const Chan<Error>& runtime_errors);
  void HandleStream(Chan<Error> runtime_errors);
  // The end of the run: ends the registry and cancels the stream once it is open.
  void EndRun() TARNWELL_EXCLUDES(stream_mtx_);
  // Collects the end of a stream that ends from our side: cancels it, then finishes it.
  grpc::Status CancelAndFinish();
  // Collects the end of a stream after a failed write (or, closing: after closing our side):
  // reads and drops what is left, then finishes it; cancels it after `limit` or when the run
  // ends.
  grpc::Status DrainAndFinish(std::chrono::nanoseconds limit = kDrainTimeout, bool closing = false);
  void ReplayPendingActions(const Chan<Error>& runtime_errors);
  // A replayed action failed: the runtime errors and the gateway (an action response) hear of it.
  void ReplayedActionFailed(const gateway::Action& action, const Error& err,
                            const Chan<Error>& runtime_errors);

  const std::shared_ptr<const Metadata> agent_md_;
  const std::shared_ptr<services::BaseAgent> agent_;
  const std::shared_ptr<CallRegistry> calls_;
  const Chan<bool> communication_disabled_{1};

  // Set by Initialize before the stream thread starts.
  Context grpc_ctx_;
  Context agent_ctx_;
  std::unique_ptr<grpc::ClientContext> stream_ctx_;
  std::shared_ptr<Stub> stream_stub_;
  std::unique_ptr<CommandStream> stream_;

  std::atomic<int> communication_status_{gateway::ComState::ERROR};

  // Stream thread only (Close joins what an interrupted replay left running).
  actions::ReplayPool pending_actions_;

  IdleTrim trim_{kTrimAfterCommands};  // thread-safe on its own

  Mutex stream_mtx_;
  bool stream_started_ TARNWELL_GUARDED_BY(stream_mtx_) = false;

  // Supervisor thread only.
  std::thread stream_thread_;
  bool closed_ = false;
  // Last: unregistered first on destruction, before the fields its callback uses go.
  CancelRegistration cancel_reg_;
};

}  // namespace tarnwell::client
