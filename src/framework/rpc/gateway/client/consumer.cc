#include "framework/rpc/gateway/client/consumer.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "framework/logger/logger.h"
#include "framework/rpc/gateway/client/liveness.h"
#include "framework/rpc/gateway/client/status_error.h"
#include "framework/warn/multi_error.h"
#include "framework/wot/things/errors.h"

namespace tarnwell::client {

namespace {

// The name given to a command's kind of data in "command type not supported: ...".
std::string kindName(const gateway::AgentCommand& c) {
  if (c.data_case() == gateway::AgentCommand::DATA_NOT_SET) return "none";
  const auto* field = gateway::AgentCommand::descriptor()->FindFieldByNumber(c.data_case());
  return field ? field->name() : std::to_string(static_cast<int>(c.data_case()));
}

}  // namespace

std::shared_ptr<consumer> consumer::newStreamer(std::shared_ptr<const Metadata> agentMD,
                                                std::shared_ptr<BaseAgent> agent,
                                                std::shared_ptr<grpc::Channel> conn) {
  return std::shared_ptr<consumer>(
      new consumer(std::move(agentMD), std::move(agent), std::move(conn)));
}

consumer::consumer(std::shared_ptr<const Metadata> agentMD, std::shared_ptr<BaseAgent> agent,
                   std::shared_ptr<grpc::Channel> conn)
    : agentMD_(std::move(agentMD)),
      agent_(std::move(agent)),
      thingStates_(state::NewThingStateCache()),
      conn_(std::move(conn)),
      stub_(conn_ ? std::shared_ptr<Stub>(gateway::Gateway::NewStub(conn_)) : nullptr) {}

consumer::~consumer() { close(); }

void inflightCall::release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::shared_ptr<consumer> owner = std::move(owner_);
  const std::size_t bytes = bytes_;
  delete this;  // the context and its reference to the connection go first
  if (owner) owner->callGone(bytes);
}

void consumer::callGone(std::size_t bytes) {
  MutexLock lk(callsMtx_);
  pendingBytes_ -= bytes;
  if (--pending_ == 0) callsGone_.notify_all();
}

Admission consumer::beginCall(inflightCall* call, Stub** stub, CallClass cls, std::size_t bytes) {
  MutexLock lk(callsMtx_);
  if (ended_ || !stub_) return Admission::Ended;
  int maxCalls = kMaxCallsInFlight;
  std::size_t maxBytes = kMaxBytesInFlight;
  if (cls == CallClass::Relay) {
    maxCalls -= kExchangeReserveCalls;
    maxBytes -= kExchangeReserveBytes;
  }
  if (pending_ >= maxCalls || bytes > maxBytes - std::min(pendingBytes_, maxBytes)) {
    return Admission::Busy;
  }
  call->owner_ = shared_from_this();
  call->bytes_ = bytes;
  ++pending_;
  pendingBytes_ += bytes;
  call->prev_ = nullptr;
  call->next_ = calls_;
  if (calls_) calls_->prev_ = call;
  calls_ = call;
  call->linked_ = true;
  *stub = stub_.get();
  return Admission::Admitted;
}

int consumer::callsInFlight() const {
  MutexLock lk(callsMtx_);
  return pending_;
}

std::size_t consumer::bytesInFlight() const {
  MutexLock lk(callsMtx_);
  return pendingBytes_;
}

void consumer::endCall(inflightCall* call) {
  MutexLock lk(callsMtx_);
  if (!call->linked_) return;
  if (call->prev_)
    call->prev_->next_ = call->next_;
  else
    calls_ = call->next_;
  if (call->next_) call->next_->prev_ = call->prev_;
  call->prev_ = call->next_ = nullptr;
  call->linked_ = false;
}

bool consumer::ended() const {
  MutexLock lk(callsMtx_);
  return ended_;
}

void consumer::endCalls() {
  std::vector<inflightCall*> live;
  bool cancelStream = false;
  {
    MutexLock lk(callsMtx_);
    ended_ = true;
    cancelStream = streamStarted_;
    for (inflightCall* c = calls_; c; c = c->next_) {
      c->acquire();  // keeps its context alive while we cancel outside the lock
      live.push_back(c);
    }
  }
  // Outside the lock: a cancelled call may complete on this very thread and unregister itself.
  if (cancelStream) streamCtx_->TryCancel();
  for (inflightCall* c : live) {
    c->ctx.TryCancel();
    c->release();
  }
}

Error consumer::initialize(Context grpcCtx, Context agentCtx, Chan<Error> runtimeErrors) {
  grpcCtx_ = grpcCtx;
  agentCtx_ = agentCtx;
  streamCtx_ = std::make_unique<grpc::ClientContext>();
  attachMetadata(streamCtx_.get());

  std::shared_ptr<Stub> stub;
  {
    MutexLock lk(callsMtx_);
    stub = stub_;
    streamStarted_ = stub != nullptr && !ended_;
  }
  // From here on, the end of the run context cancels the stream and every call in flight.
  cancelReg_ = grpcCtx.OnCancel([this] { endCalls(); });
  if (!stub) return StatusError(CanceledStatus());

  stream_ = stub->ReceiveCommand(streamCtx_.get());
  api::Ack opening;
  opening.set_status(api::SUCCESS);
  if (!stream_->Write(opening)) {
    // The gateway refused or ended the stream at once: its status is the answer.
    grpc::Status st = drainAndFinish();
    if (grpcCtx.Done()) return Error();  // the run ended while the stream opened
    if (st.ok()) st = EndOfStreamStatus();
    return StatusError(st);
  }

  streamThread_ = std::thread([this, runtimeErrors] { handleStream(runtimeErrors); });

  // The end of the run context is tried first: the stream it cancels reports CANCELLED too,
  // and that must not read as a failure of the communication.
  Error result;
  Select(Context::Background())
      .Done(grpcCtx, [] {})
      .Recv(communicationErrors_,
            [&](std::optional<grpc::Status> st) {
              if (st && !st->ok()) result = StatusError(*st);
            })
      .Recv(communicationDisabled_, [](std::optional<bool>) {})
      .Wait();
  return result;
}

void consumer::close() {
  if (closed_) return;
  closed_ = true;
  endCalls();
  cancelReg_.Reset();
  {
    // Cancelled calls complete promptly; their contexts hold the connection until then.
    MutexLock lk(callsMtx_);
    while (pending_ != 0) callsGone_.wait(lk.Native());
  }
  if (streamThread_.joinable()) streamThread_.join();
  for (auto& t : replayThreads_) t.join();
  replayThreads_.clear();
  // Everything that refers to the connection goes here, on the supervisor's thread: the
  // consumer itself may be destroyed later on a gRPC thread (by the last call's release),
  // where the last reference to a channel must never be dropped.
  stream_.reset();
  std::unique_ptr<grpc::ClientContext> streamCtx;
  std::shared_ptr<grpc::Channel> conn;
  std::shared_ptr<Stub> stub;
  {
    MutexLock lk(callsMtx_);
    streamStarted_ = false;
    streamCtx = std::move(streamCtx_);
    conn = std::move(conn_);
    stub = std::move(stub_);
  }
  // Dropped outside the lock: the last reference closes the connection.
}

grpc::Status consumer::cancelAndFinish() {
  streamCtx_->TryCancel();
  return stream_->Finish();
}

grpc::Status consumer::drainAndFinish() {
  const Context limit = Context::WithTimeout(grpcCtx_, kDrainTimeout);
  // Unregistered below, before the stream can go: it waits for a running callback.
  CancelRegistration cancelOnLimit = limit.OnCancel([this] { streamCtx_->TryCancel(); });
  gateway::AgentCommand dropped;
  int count = 0;
  while (stream_->Read(&dropped)) ++count;
  grpc::Status st = stream_->Finish();
  cancelOnLimit.Reset();
  limit.Cancel();  // releases its timer
  if (count > 0) logger::Debug("Commands dropped with the stream", "count", count);
  return st;
}

void consumer::handleStream(Chan<Error> runtimeErrors) {
  logger::Debug("Gateway Handler started");
  gateway::AgentCommand command;
  bool finished = false;
  while (!grpcCtx_.Done()) {
    command.Clear();
    if (!stream_->Read(&command)) {
      MarkStreamTeardown();
      // Nothing is left unread: Finish returns the gateway's status at once.
      grpc::Status st = stream_->Finish();
      finished = true;
      reportStatus(st.ok() ? EndOfStreamStatus() : st);
      break;
    }
    api::Ack ack;
    ack.set_status(api::SUCCESS);
    Error err;
    try {
      err = handleCommand(command);
    } catch (const std::exception& e) {
      // A handler that throws fails its command like one that returns an error.
      err = Error(e.what());
    }
    if (err) {
      ack.set_status(api::FAILURE);
      ack.set_msg(err.Text());
      // Waits while the supervisor's queue is full, but never beyond this connection's run.
      (void)runtimeErrors.Send(err, grpcCtx_);
    }
    if (!stream_->Write(ack)) {
      MarkStreamTeardown();
      // The gateway may have written more commands before it ended the stream.
      grpc::Status st = drainAndFinish();
      finished = true;
      reportStatus(st.ok() ? EndOfStreamStatus() : st);
      break;
    }
  }
  if (!finished) {
    // The run context ended between commands: collect the end of the cancelled stream.
    MarkStreamTeardown();
    (void)cancelAndFinish();
  }
  MarkStreamDone();
  logger::Debug("Gateway Handler canceled");
}

Error consumer::handleCommand(const gateway::AgentCommand& command) {
  using C = gateway::AgentCommand;
  switch (command.data_case()) {
    case C::kThing:
      return agent_->HandleThing(command.thing());
    case C::kProperty:
      return agent_->HandleProperty(command.property());
    case C::kDelete: {
      const auto& del = command.delete_();
      if (del.id().name().empty()) thingStates_->Remove(del.id().thingid());
      return agent_->HandleDelete(del);
    }
    case C::kWrite:
      return agent_->HandleWrite(command.write());
    case C::kWrites: {
      warn::multiError errs;
      for (const auto& w : command.writes().writes()) errs.Append(agent_->HandleWrite(w));
      return errs.Return();
    }
    case C::kAction: {
      const auto& action = command.action();
      if (communicationStatus() == gateway::ComState::INITIALIZE) {
        auto& queue = pendingActions_[action.id().thingid()];
        if (!queue) queue = actions::NewActionsQueue();
        queue->Append(std::make_shared<gateway::Action>(action));
        return Error();
      }
      return agent_->HandleAction(action);
    }
    case C::kConfig: {
      const auto& config = command.config();
      if (!config.has_value()) return things::ErrThingConfigNotFound;
      if (config.value().fields().empty()) return things::ErrThingConfigEmpty;
      return agent_->HandleConfiguration(config);
    }
    case C::kCommunicationStatus: {
      const auto& comState = command.communicationstatus();
      communicationStatus_.store(comState.status(), std::memory_order_release);
      Error err = agent_->HandleComState(comState);
      if (comState.status() == gateway::ComState::TERMINATED) {
        (void)communicationDisabled_.TrySend(true);
      } else if (comState.status() == gateway::ComState::READY && !pendingActions_.empty()) {
        replayPendingActions();
      }
      return err;
    }
    default: {
      const std::string kind = kindName(command);
      logger::Error("Command type not supported", "type", kind);
      return Error("command type not supported: " + kind);
    }
  }
}

void consumer::replayPendingActions() {
  logger::Debug("Processing pending actions");
  Chan<bool> finished(pendingActions_.size());
  std::vector<std::thread> tasks;
  tasks.reserve(pendingActions_.size());
  for (auto& [thingId, queue] : pendingActions_) {
    // The connection's run context (a child of agentCtx) stops a replay between two actions:
    // the held-back actions belong to this connection.
    tasks.emplace_back([agent = agent_, queue = queue, ctx = grpcCtx_, finished] {
      while (!ctx.Done()) {
        auto action = queue->Shift();
        if (!action) break;
        try {
          (void)agent->HandleAction(*action);  // the result of a replayed action is dropped
        } catch (const std::exception&) {
          // Dropped like an error result; the thing's remaining actions still run.
        }
      }
      (void)finished.TrySend(true);
    });
  }
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (!finished.Recv(grpcCtx_)) {
      // The connection or the program is ending: leave the table as it is and let close()
      // collect the threads.
      for (auto& t : tasks) replayThreads_.push_back(std::move(t));
      return;
    }
  }
  for (auto& t : tasks) t.join();
  pendingActions_.clear();
  logger::Debug("Processed pending actions");
}

}  // namespace tarnwell::client
