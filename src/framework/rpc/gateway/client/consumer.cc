#include "framework/rpc/gateway/client/consumer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "framework/kit/timer_service.h"
#include "framework/logger/logger.h"
#include "framework/metrics/gateway_metrics.h"
#include "framework/rpc/gateway/client/liveness.h"
#include "framework/rpc/gateway/client/status_error.h"
#include "framework/warn/multi_error.h"
#include "framework/wot/things/errors.h"
#include "protocol/wire_layout.h"

namespace tarnwell::client {

std::shared_ptr<Consumer> Consumer::NewStreamer(std::shared_ptr<const Metadata> agentMD,
                                                std::shared_ptr<services::BaseAgent> agent,
                                                std::shared_ptr<grpc::Channel> conn,
                                                StreamTimings timings) {
  return std::shared_ptr<Consumer>(
      new Consumer(std::move(agentMD), std::move(agent), std::move(conn), timings));
}

Consumer::Consumer(std::shared_ptr<const Metadata> agentMD,
                   std::shared_ptr<services::BaseAgent> agent, std::shared_ptr<grpc::Channel> conn,
                   StreamTimings timings)
    : agent_md_(std::move(agentMD)),
      agent_(std::move(agent)),
      report_deadline_(timings.report_deadline),
      replay_stall_(timings.replay_stall),
      thing_states_(state::NewThingStateCache()),
      conn_(std::move(conn)),
      stub_(conn_ ? std::shared_ptr<Stub>(gateway::Gateway::NewStub(conn_)) : nullptr) {}

Consumer::~Consumer() { Close(); }

void InflightCall::Release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::shared_ptr<Consumer> owner = std::move(owner_);
  const std::size_t bytes = bytes_;
  delete this;  // the context and its reference to the connection go first
  if (owner) owner->CallGone(bytes);
}

void Consumer::CallGone(std::size_t bytes) {
  MutexLock lk(calls_mtx_);
  pending_bytes_ -= bytes;
  if (--pending_ == 0) calls_gone_.notify_all();
}

Admission Consumer::Admit(InflightCall* call, CallClass cls, std::size_t bytes) {
  if (ended_ || !stub_) return Admission::Ended;
  int maxCalls = kMaxCallsInFlight;
  std::size_t maxBytes = kMaxBytesInFlight;
  if (cls == CallClass::Relay) {
    maxCalls -= kExchangeReserveCalls;
    maxBytes -= kExchangeReserveBytes;
  }
  if (pending_ >= maxCalls || bytes > maxBytes - std::min(pending_bytes_, maxBytes)) {
    return Admission::Busy;
  }
  call->owner_ = shared_from_this();
  call->bytes_ = bytes;
  ++pending_;
  pending_bytes_ += bytes;
  return Admission::Admitted;
}

void Consumer::Link(InflightCall* call) {
  call->prev_ = nullptr;
  call->next_ = calls_;
  if (calls_) calls_->prev_ = call;
  calls_ = call;
  call->linked_ = true;
}

void Consumer::LinkReport(InflightCall* call) {
  call->due_ = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(report_deadline_);
  Link(call);
  ArmDeadlineTimer(call->due_);
}

void Consumer::ArmDeadlineTimer(std::chrono::steady_clock::time_point due) {
  // Every report gets the same deadline from its start, so an armed timer is never later.
  if (deadline_timer_ != 0) return;
  deadline_timer_ = TimerService::Instance().At(due, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->CancelOverdueReports();
  });
}

void Consumer::CancelOverdueReports() {
  std::vector<InflightCall*> overdue;
  {
    MutexLock lk(calls_mtx_);
    deadline_timer_ = 0;
    if (ended_) return;  // EndCalls cancels them all
    const auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    for (InflightCall* c = calls_; c; c = c->next_) {
      if (!c->submitted_ || c->overdue_) continue;
      if (c->due_ <= now) {
        c->overdue_ = true;
        c->Acquire();  // keeps its context alive while we cancel outside the lock
        overdue.push_back(c);
      } else {
        next = std::min(next, c->due_);
      }
    }
    if (next != std::chrono::steady_clock::time_point::max()) ArmDeadlineTimer(next);
  }
  // Outside the lock: a cancelled call may complete on this very thread.
  for (InflightCall* c : overdue) {
    c->ctx.TryCancel();
    c->Release();
  }
}

Admission Consumer::BeginCall(InflightCall* call, Stub** stub, CallClass cls, std::size_t bytes) {
  MutexLock lk(calls_mtx_);
  const Admission a = Admit(call, cls, bytes);
  if (a != Admission::Admitted) return a;
  Link(call);
  *stub = stub_.get();
  return Admission::Admitted;
}

Admission Consumer::Submit(InflightCall* call, CallClass cls, std::size_t bytes) {
  Stub* stub = nullptr;
  {
    MutexLock lk(calls_mtx_);
    const Admission a = Admit(call, cls, bytes);
    if (a != Admission::Admitted) return a;
    call->submitted_ = true;
    call->class_ = cls;
    Turns& turns = turns_[static_cast<int>(cls)];
    if (turns.started >= (cls == CallClass::Relay ? kRelaysStarted : kExchangesStarted)) {
      call->next_ = nullptr;
      if (turns.last)
        turns.last->next_ = call;
      else
        turns.first = call;
      turns.last = call;
      return Admission::Admitted;
    }
    ++turns.started;
    LinkReport(call);
    stub = stub_.get();
  }
  // Outside the lock: the call may complete on this very thread.
  call->Start(stub);
  return Admission::Admitted;
}

int Consumer::CallsInFlight() const {
  MutexLock lk(calls_mtx_);
  return pending_;
}

std::size_t Consumer::BytesInFlight() const {
  MutexLock lk(calls_mtx_);
  return pending_bytes_;
}

bool Consumer::EndCall(InflightCall* call) {
  InflightCall* next = nullptr;
  Stub* stub = nullptr;
  bool overdue = false;
  {
    MutexLock lk(calls_mtx_);
    overdue = call->overdue_;
    if (!call->linked_) return overdue;
    if (call->prev_)
      call->prev_->next_ = call->next_;
    else
      calls_ = call->next_;
    if (call->next_) call->next_->prev_ = call->prev_;
    call->prev_ = call->next_ = nullptr;
    call->linked_ = false;
    if (!call->submitted_) return overdue;
    // Its turn passes to the oldest waiting report of its class (none wait once the run has
    // ended).
    Turns& turns = turns_[static_cast<int>(call->class_)];
    next = turns.first;
    if (!next) {
      --turns.started;
      return overdue;
    }
    turns.first = next->next_;
    if (!turns.first) turns.last = nullptr;
    LinkReport(next);
    stub = stub_.get();  // kept until every registered call is gone
  }
  next->Start(stub);
  return overdue;
}

bool Consumer::Ended() const {
  MutexLock lk(calls_mtx_);
  return ended_;
}

void Consumer::EndCalls() {
  std::vector<InflightCall*> live;
  std::vector<InflightCall*> waiting;
  bool cancelStream = false;
  uint64_t timer = 0;
  {
    MutexLock lk(calls_mtx_);
    ended_ = true;
    timer = std::exchange(deadline_timer_, 0);
    cancelStream = stream_started_;
    for (InflightCall* c = calls_; c; c = c->next_) {
      c->Acquire();  // keeps its context alive while we cancel outside the lock
      live.push_back(c);
    }
    for (Turns& turns : turns_) {
      for (InflightCall* c = turns.first; c; c = c->next_) waiting.push_back(c);
      turns.first = turns.last = nullptr;
    }
  }
  if (timer != 0) TimerService::Instance().Cancel(timer);
  // Reports still waiting for their turn are never sent.
  for (InflightCall* c : waiting) {
    c->next_ = nullptr;
    c->Abandon();
  }
  // Outside the lock: a cancelled call may complete on this very thread and unregister itself.
  if (cancelStream) stream_ctx_->TryCancel();
  for (InflightCall* c : live) {
    c->ctx.TryCancel();
    c->Release();
  }
}

Error Consumer::Initialize(Context grpcCtx, Context agentCtx, Chan<Error> runtimeErrors) {
  grpc_ctx_ = grpcCtx;
  agent_ctx_ = agentCtx;
  stream_ctx_ = std::make_unique<grpc::ClientContext>();
  AttachAgentMetadata(stream_ctx_.get());

  std::shared_ptr<Stub> stub;
  {
    MutexLock lk(calls_mtx_);
    stub = stub_;
    stream_started_ = stub != nullptr && !ended_;
  }
  // From here on, the end of the run context cancels the stream and every call in flight.
  cancel_reg_ = grpcCtx.OnCancel([this] { EndCalls(); });
  if (!stub) return StatusError(CanceledStatus());

  stream_ = std::make_unique<CommandStream>(stub.get(), stream_ctx_.get());
  api::Ack opening;
  opening.set_status(api::SUCCESS);
  if (!stream_->Write(opening)) {
    // The gateway refused or ended the stream at once: its status is the answer.
    grpc::Status st = DrainAndFinish();
    if (grpcCtx.Done()) return Error();  // the run ended while the stream opened
    if (st.ok()) st = EndOfStreamStatus();
    return StatusError(st);
  }

  stream_thread_ = std::thread([this, runtimeErrors] { HandleStream(runtimeErrors); });

  // The end of the run context is tried first: the stream it cancels reports CANCELLED too,
  // and that must not read as a failure of the communication.
  Error result;
  Select(Context::Background())
      .Done(grpcCtx, [] {})
      .Recv(communication_errors_,
            [&](std::optional<grpc::Status> st) {
              if (st && !st->ok()) result = StatusError(*st);
            })
      .Recv(communication_disabled_, [](std::optional<bool>) {})
      .Wait();
  return result;
}

void Consumer::Close() {
  if (closed_) return;
  closed_ = true;
  EndCalls();
  cancel_reg_.Reset();
  {
    // Cancelled calls complete promptly; their contexts hold the connection until then.
    MutexLock lk(calls_mtx_);
    while (pending_ != 0) calls_gone_.wait(lk.Native());
  }
  if (stream_thread_.joinable()) stream_thread_.join();
  for (auto& t : replay_threads_) t.join();
  replay_threads_.clear();
  // Everything that refers to the connection goes here, on the supervisor's thread: the
  // consumer itself may be destroyed later on a gRPC thread (by the last call's release),
  // where the last reference to a channel must never be dropped.
  stream_.reset();
  std::unique_ptr<grpc::ClientContext> streamCtx;
  std::shared_ptr<grpc::Channel> conn;
  std::shared_ptr<Stub> stub;
  {
    MutexLock lk(calls_mtx_);
    stream_started_ = false;
    streamCtx = std::move(stream_ctx_);
    conn = std::move(conn_);
    stub = std::move(stub_);
  }
  // Dropped outside the lock: the last reference closes the connection.
}

grpc::Status Consumer::CancelAndFinish() {
  stream_ctx_->TryCancel();
  return stream_->Finish();
}

grpc::Status Consumer::DrainAndFinish() {
  const Context limit = Context::WithTimeout(grpc_ctx_, kDrainTimeout);
  // Unregistered below, before the stream can go: it waits for a running callback.
  CancelRegistration cancelOnLimit = limit.OnCancel([this] { stream_ctx_->TryCancel(); });
  gateway::AgentCommand dropped;
  int count = 0;
  while (stream_->Read(&dropped)) ++count;
  grpc::Status st = stream_->Finish();
  cancelOnLimit.Reset();
  limit.Cancel();  // releases its timer
  if (count > 0) logger::Debug("Commands dropped with the stream", "count", count);
  return st;
}

void Consumer::HandleStream(Chan<Error> runtimeErrors) {
  logger::Debug("Gateway Handler started");
  gateway::AgentCommand command;
  bool finished = false;
  while (!grpc_ctx_.Done()) {
    command.Clear();
    if (!stream_->Read(&command)) {
      MarkStreamTeardown();
      // Nothing is left unread: Finish returns the gateway's status at once.
      grpc::Status st = stream_->Finish();
      finished = true;
      ReportStatus(st.ok() ? EndOfStreamStatus() : st);
      break;
    }
    api::Ack ack;
    ack.set_status(api::SUCCESS);
    Error err;
    try {
      err = HandleCommand(command);
    } catch (const std::exception& e) {
      // A handler that throws fails its command like one that returns an error.
      err = Error(e.what());
    }
    if (err) {
      ack.set_status(api::FAILURE);
      ack.set_msg(err.Text());
      // Waits while the supervisor's queue is full, but never beyond this connection's run.
      (void)runtimeErrors.Send(err, grpc_ctx_);
    }
    if (!stream_->Write(ack)) {
      MarkStreamTeardown();
      // The gateway may have written more commands before it ended the stream.
      grpc::Status st = DrainAndFinish();
      finished = true;
      ReportStatus(st.ok() ? EndOfStreamStatus() : st);
      break;
    }
    trim_.Touch();
  }
  if (!finished) {
    // The run context ended between commands: collect the end of the cancelled stream.
    MarkStreamTeardown();
    (void)CancelAndFinish();
  }
  MarkStreamDone();
  logger::Debug("Gateway Handler canceled");
}

Error Consumer::HandleCommand(const gateway::AgentCommand& command) {
  using C = gateway::AgentCommand;
  switch (command.data_case()) {
    case C::kThing:
      return agent_->HandleThing(command.thing());
    case C::kProperty:
      return agent_->HandleProperty(command.property());
    case C::kDelete: {
      const auto& del = command.delete_();
      if (del.id().name().empty()) thing_states_->Remove(del.id().thingid());
      return agent_->HandleDelete(del);
    }
    case C::kWrite:
      return agent_->HandleWrite(command.write());
    case C::kWrites: {
      warn::MultiError errs;
      for (const auto& w : command.writes().writes()) errs.Append(agent_->HandleWrite(w));
      return errs.Return();
    }
    case C::kAction: {
      const auto& action = command.action();
      if (CommunicationStatus() == gateway::ComState::INITIALIZE) {
        auto& queue = pending_actions_[action.id().thingid()];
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
      communication_status_.store(comState.status(), std::memory_order_release);
      metrics::Gateway().SetComState(comState.status());
      Error err = agent_->HandleComState(comState);
      if (comState.status() == gateway::ComState::TERMINATED) {
        (void)communication_disabled_.TrySend(true);
      } else if (comState.status() == gateway::ComState::READY && !pending_actions_.empty()) {
        ReplayPendingActions();
      }
      return err;
    }
    default: {
      const std::string kind = protocol::CommandKindName(command);
      logger::Error("Command type not supported", "type", kind);
      return Error("command type not supported: " + kind);
    }
  }
}

namespace {

// What the replay's workers share: the things' queues, how many are taken and how many actions
// are handled.
struct ReplayWork {
  std::vector<std::shared_ptr<actions::ActionsQueue>> queues;
  std::atomic<std::size_t> taken{0};
  std::atomic<std::uint64_t> handled{0};
};

// Hands the things' held-back actions to the agent, each thing's in order, taking the next thing
// not yet taken until none is left or ctx ends.
void ReplayWorker(services::BaseAgent& agent, ReplayWork& work, const Context& ctx) {
  for (std::size_t i = work.taken.fetch_add(1); i < work.queues.size() && !ctx.Done();
       i = work.taken.fetch_add(1)) {
    actions::ActionsQueue& queue = *work.queues[i];
    while (!ctx.Done()) {
      auto action = queue.Shift();
      if (!action) break;
      try {
        agent.HandleAction(*action).IgnoreError();  // the result of a replayed action is dropped
      } catch (const std::exception&) {
        // Dropped like an error result; the thing's remaining actions still run.
      }
      work.handled.fetch_add(1);
    }
  }
}

}  // namespace

void Consumer::ReplayPendingActions() {
  logger::Debug("Processing pending actions");
  auto work = std::make_shared<ReplayWork>();
  work->queues.reserve(pending_actions_.size());
  for (auto& [thingId, queue] : pending_actions_) work->queues.push_back(queue);
  // One worker replays the things one after another while their actions finish promptly: the
  // devices' connects then leave their memory side by side. Whenever a whole stall interval
  // passes without an action finished (a broker that does not answer holds a worker up to its
  // connect time-out), one more worker starts on the things not yet taken, up to kReplayWorkers.
  // The connection's run context (a child of agentCtx) stops a replay between two actions: the
  // held-back actions belong to this connection.
  std::vector<std::thread> tasks;
  Chan<bool> finished(kReplayWorkers);
  auto startWorker = [&] {
    tasks.emplace_back([agent = agent_, work, ctx = grpc_ctx_, finished] {
      ReplayWorker(*agent, *work, ctx);
      (void)finished.TrySend(true);
    });
  };
  startWorker();
  std::size_t done = 0;
  std::uint64_t seen = 0;
  while (done < tasks.size()) {
    if (finished.Recv(Context::WithTimeout(grpc_ctx_, replay_stall_))) {
      ++done;
      continue;
    }
    if (grpc_ctx_.Done()) {
      // The connection or the program is ending: leave the table as it is and let Close()
      // collect the threads.
      for (auto& t : tasks) replay_threads_.push_back(std::move(t));
      return;
    }
    const std::uint64_t handled = work->handled.load();
    const bool stalled = handled == seen;
    seen = handled;
    if (stalled && tasks.size() < kReplayWorkers && work->taken.load() < work->queues.size()) {
      startWorker();
    }
  }
  for (auto& t : tasks) t.join();
  // What the connects used only meanwhile is freed now, before READY's Ack: the trim that follows
  // the commands (trim_) then hands its pages back.
  tasks.clear();
  work.reset();
  pending_actions_.clear();
  logger::Debug("Processed pending actions");
}

}  // namespace tarnwell::client
