#pragma once
// consumer: the command stream of one gateway connection.
//
// The supervisor creates one consumer per connection (newStreamer), points the hub service at
// it and calls initialize, which opens ReceiveCommand, sends the opening Ack, starts the stream
// thread and blocks until the connection's communication ends: its run context is cancelled,
// a status arrives on communicationErrors (from the stream thread or a failed report) or the
// gateway sends TERMINATED. The stream thread reads one AgentCommand at a time, hands it to
// the BaseAgent (handleCommand) and answers it with an Ack before it reads the next. Actions
// that arrive while the gateway's status is INITIALIZE are held back per thing and replayed,
// one thread per thing, when READY arrives; the READY command is acknowledged once they are
// done (or the program-wide context ends).
//
// The consumer also carries what the hub service needs of the connection: the stub, the
// identity metadata, the thing-state Collector and the communicationErrors queue. Every call
// made through it registers itself (beginCall/endCall) so that the end of the run context
// TryCancel()s it; once the run context has ended, beginCall refuses new calls.
//
// Threads: initialize and close on the supervisor's thread; handleStream and handleCommand on
// the stream thread, which alone touches pendingActions; replay threads each own one queue.
// The hub-service operations may be called from any thread at any time, also after close.
// After close the consumer holds no connection and no thread; it may live on (the hub
// service keeps it until the next connection) and refuses every call.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include "framework/kit/chan.h"
#include "framework/kit/context.h"
#include "framework/kit/error.h"
#include "framework/rpc/gateway/client/agent_metadata.h"
#include "framework/rpc/gateway/client/base_agent.h"
#include "framework/rpc/gateway/client/inflight_call.h"
#include "framework/wot/actions/actions_queue.h"
#include "framework/wot/things/state/collector.h"
#include "gateway/gateway.grpc.pb.h"

namespace tarnwell::client {

using Stub = gateway::Gateway::Stub;

class consumer : public std::enable_shared_from_this<consumer> {
 public:
  // A consumer for one connection: the stub on conn, the agent, the identity metadata, no
  // held-back actions, a new thing-state Collector and status ERROR.
  static std::shared_ptr<consumer> newStreamer(std::shared_ptr<const Metadata> agentMD,
                                               std::shared_ptr<BaseAgent> agent,
                                               std::shared_ptr<grpc::Channel> conn);

  ~consumer();
  consumer(const consumer&) = delete;
  consumer& operator=(const consumer&) = delete;

  // Opens the command stream and blocks until the communication ends. Returns the error of a
  // failed opening, or the status (code != OK) taken from communicationErrors; nothing when
  // grpcCtx ended or TERMINATED arrived. Called once.
  Error initialize(Context grpcCtx, Context agentCtx, Chan<Error> runtimeErrors);

  // Tears the connection down after its run context has been cancelled: cancels whatever is
  // still in flight and waits until every call is gone, waits for the stream thread and any
  // replay threads, and drops the connection. Must be called (by the supervisor) before the
  // consumer is dropped. Idempotent.
  void close();

  // The last status the gateway sent (ERROR until the first one). Final once close returned.
  gateway::ComState::ComStatus communicationStatus() const {
    return static_cast<gateway::ComState::ComStatus>(communicationStatus_.load(std::memory_order_acquire));
  }

  // --- What the hub service uses; any thread. ---

  // Attaches the identity metadata to a call.
  void attachMetadata(grpc::ClientContext* ctx) const { AttachMetadata(ctx, *agentMD_); }
  const std::shared_ptr<state::Collector>& thingStates() const { return thingStates_; }

  // Registers a call that is about to start and gives the stub to start it on. Returns null
  // (and registers nothing) once the run context has ended. The stub stays valid as long as
  // the call object lives (close() keeps the connection until every registered call is gone).
  // The call must be unregistered with endCall when it is complete, and then released.
  Stub* beginCall(inflightCall* call);
  void endCall(inflightCall* call);

  // True once the run context has ended (no more calls are accepted).
  bool ended() const;

  // Hands an end-of-communication status to initialize. Never blocks: when the queue is full
  // or closed the status is dropped (the connection is ending on an earlier one already).
  void reportStatus(const grpc::Status& status) { (void)communicationErrors_.TrySend(status); }

 private:
  // Dispatches one command to the agent (stream thread).
  Error handleCommand(const gateway::AgentCommand& command);

  consumer(std::shared_ptr<const Metadata> agentMD, std::shared_ptr<BaseAgent> agent,
           std::shared_ptr<grpc::Channel> conn);

  friend class inflightCall;
  // A registered call has been deleted.
  void callGone();
  void handleStream(Chan<Error> runtimeErrors);
  // Ends the run: refuses new calls and cancels the stream and every call in flight.
  void endCalls();
  void replayPendingActions();

  // Constant after construction.
  const std::shared_ptr<const Metadata> agentMD_;
  const std::shared_ptr<BaseAgent> agent_;
  const std::shared_ptr<state::Collector> thingStates_;
  const Chan<grpc::Status> communicationErrors_{3};
  const Chan<bool> communicationDisabled_{1};

  // Set by initialize before the stream thread starts; read by it and by replay threads
  // (streamCtx_ also by endCalls, once streamStarted_ is seen; close() takes it away).
  Context grpcCtx_;
  Context agentCtx_;
  std::unique_ptr<grpc::ClientContext> streamCtx_;
  std::unique_ptr<grpc::ClientReaderWriter<api::Ack, gateway::AgentCommand>> stream_;

  // Written by the stream thread; read by the supervisor (after close) and tests.
  std::atomic<int> communicationStatus_{gateway::ComState::ERROR};

  // Stream thread only.
  std::map<uint64_t, std::shared_ptr<actions::ActionsQueue>> pendingActions_;

  mutable std::mutex callsMtx_;
  bool ended_ = false;                 // guarded by callsMtx_
  std::shared_ptr<grpc::Channel> conn_;  // guarded by callsMtx_; dropped by close
  std::shared_ptr<Stub> stub_;         // guarded by callsMtx_; dropped by close
  std::condition_variable callsGone_;  // signalled when pending_ drops to 0
  inflightCall* calls_ = nullptr;      // guarded by callsMtx_: calls in flight
  int pending_ = 0;                    // guarded by callsMtx_: registered calls not yet deleted
  bool streamStarted_ = false;         // guarded by callsMtx_

  // Supervisor thread only (initialize, close).
  std::thread streamThread_;
  std::vector<std::thread> replayThreads_;  // written by the stream thread, joined by close
  bool closed_ = false;
  // Last: unregistered first on destruction, before the fields its callback uses go.
  CancelRegistration cancelReg_;
};

}  // namespace tarnwell::client
