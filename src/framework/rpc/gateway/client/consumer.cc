#include "framework/rpc/gateway/client/consumer.h"

#include <exception>
#include <string>
#include <utility>

#include "framework/encoding/updates/action_response.h"
#include "framework/logger/logger.h"
#include "framework/metrics/gateway_metrics.h"
#include "framework/rpc/gateway/client/liveness.h"
#include "framework/rpc/gateway/client/status_error.h"
#include "framework/warn/multi_error.h"
#include "framework/wot/things/errors.h"
#include "protocol/wire_layout.h"

namespace tarnwell::client {

std::shared_ptr<Consumer> Consumer::New(std::shared_ptr<const Metadata> agent_md,
                                        std::shared_ptr<services::BaseAgent> agent,
                                        std::shared_ptr<grpc::Channel> conn,
                                        StreamTimings timings) {
  return std::shared_ptr<Consumer>(
      new Consumer(std::move(agent_md), std::move(agent), std::move(conn), timings));
}

Consumer::Consumer(std::shared_ptr<const Metadata> agent_md,
                   std::shared_ptr<services::BaseAgent> agent, std::shared_ptr<grpc::Channel> conn,
                   StreamTimings timings)
    : agent_md_(agent_md),
      agent_(std::move(agent)),
      calls_(CallRegistry::New(std::move(agent_md), std::move(conn), timings.report_deadline)),
      pending_actions_(timings.replay_stall) {}

Consumer::~Consumer() { Close(); }

void Consumer::EndRun() {
  calls_->End();
  bool cancel_stream = false;
  {
    MutexLock lk(stream_mtx_);
    cancel_stream = stream_started_;
  }
  // Outside the lock: TryCancel may complete the stream's steps on this very thread.
  if (cancel_stream) stream_ctx_->TryCancel();
}

Error Consumer::Initialize(Context grpc_ctx, Context agent_ctx, Chan<Error> runtime_errors) {
  grpc_ctx_ = grpc_ctx;
  agent_ctx_ = agent_ctx;
  stream_ctx_ = std::make_unique<grpc::ClientContext>();
  calls_->AttachAgentMetadata(stream_ctx_.get());

  stream_stub_ = calls_->OpenStub();
  {
    MutexLock lk(stream_mtx_);
    stream_started_ = stream_stub_ != nullptr;
  }
  // From here on, the end of the run context cancels the stream and every call in flight.
  cancel_reg_ = grpc_ctx.OnCancel([this] { EndRun(); });
  if (!stream_stub_) return StatusError(CanceledStatus());

  stream_ = std::make_unique<CommandStream>(stream_stub_.get(), stream_ctx_.get());
  api::Ack opening;
  opening.set_status(api::SUCCESS);
  if (!stream_->Write(opening)) {
    // The gateway refused or ended the stream at once: its status is the answer.
    grpc::Status st = DrainAndFinish();
    if (grpc_ctx.Done()) return Error();  // the run ended while the stream opened
    if (st.ok()) st = EndOfStreamStatus();
    return StatusError(st);
  }

  stream_thread_ = std::thread([this, runtime_errors] { HandleStream(runtime_errors); });

  // The end of the run context is tried first: the stream it cancels reports CANCELLED too,
  // and that must not read as a failure of the communication.
  Error result;
  Select(Context::Background())
      .Done(grpc_ctx, [] {})
      .Recv(calls_->CommunicationErrors(),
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
  EndRun();
  cancel_reg_.Reset();
  // Cancelled calls complete promptly; their contexts hold the connection until then.
  calls_->Close();
  if (stream_thread_.joinable()) stream_thread_.join();
  pending_actions_.Join();
  // Everything that refers to the connection goes here, on the supervisor's thread: the last
  // reference to a channel must never be dropped on a gRPC thread.
  stream_.reset();
  std::unique_ptr<grpc::ClientContext> stream_ctx;
  {
    MutexLock lk(stream_mtx_);
    stream_started_ = false;
    stream_ctx = std::move(stream_ctx_);
  }
  stream_stub_.reset();
}

grpc::Status Consumer::CancelAndFinish() {
  stream_ctx_->TryCancel();
  return stream_->Finish();
}

grpc::Status Consumer::DrainAndFinish(std::chrono::nanoseconds timeout, bool closing) {
  const Context limit = Context::WithTimeout(grpc_ctx_, timeout);
  // Unregistered below, before the stream can go: it waits for a running callback.
  CancelRegistration cancel_on_limit = limit.OnCancel([this] { stream_ctx_->TryCancel(); });
  if (closing) (void)stream_->WritesDone();
  gateway::AgentCommand dropped;
  int count = 0;
  while (stream_->Read(&dropped)) ++count;
  grpc::Status st = stream_->Finish();
  cancel_on_limit.Reset();
  limit.Cancel();  // releases its timer
  if (count > 0) logger::Debug("Commands dropped with the stream", "count", count);
  return st;
}

void Consumer::HandleStream(Chan<Error> runtime_errors) {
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
      calls_->ReportStatus(st.ok() ? EndOfStreamStatus() : st);
      break;
    }
    api::Ack ack;
    ack.set_status(api::SUCCESS);
    Error err;
    try {
      err = HandleCommand(command, runtime_errors);
    } catch (const std::exception& e) {
      // A handler that throws fails its command like one that returns an error.
      err = Error(e.what());
    }
    if (err) {
      ack.set_status(api::FAILURE);
      ack.set_msg(err.Text());
      // Waits while the supervisor's queue is full, but never beyond this connection's run.
      (void)runtime_errors.Send(err, grpc_ctx_);
    }
    const bool written = stream_->Write(ack);
    if (command.data_case() == gateway::AgentCommand::kCommunicationStatus &&
        command.communicationstatus().status() == gateway::ComState::TERMINATED) {
      // Nothing after TERMINATED is handled. Our side is closed rather than cancelled, so that
      // the Acks written so far reach the gateway before the stream ends.
      MarkStreamTeardown();
      (void)DrainAndFinish(kCloseTimeout, /*closing=*/written);
      finished = true;
      (void)communication_disabled_.TrySend(true);
      break;
    }
    if (!written) {
      MarkStreamTeardown();
      // The gateway may have written more commands before it ended the stream.
      grpc::Status st = DrainAndFinish();
      finished = true;
      calls_->ReportStatus(st.ok() ? EndOfStreamStatus() : st);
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

Error Consumer::HandleCommand(const gateway::AgentCommand& command,
                              const Chan<Error>& runtime_errors) {
  using C = gateway::AgentCommand;
  switch (command.data_case()) {
    case C::kThing:
      return agent_->HandleThing(command.thing());
    case C::kProperty:
      return agent_->HandleProperty(command.property());
    case C::kDelete: {
      const auto& del = command.delete_();
      if (del.id().name().empty()) calls_->ThingStates()->Remove(del.id().thingid());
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
        pending_actions_.Hold(action);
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
      const auto& com_state = command.communicationstatus();
      communication_status_.store(com_state.status(), std::memory_order_release);
      metrics::Gateway().SetComState(com_state.status());
      Error err = agent_->HandleComState(com_state);
      if (com_state.status() == gateway::ComState::READY && !pending_actions_.Empty()) {
        ReplayPendingActions(runtime_errors);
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

// The action response a replayed action that failed gets, sent on the connection as any report:
// a failed call ends the connection.
class ActionResponseCall final : public InflightCall {
 public:
  ActionResponseCall(gateway::ActionResponse r, CallRegistry* registry)
      : req(std::move(r)), registry_(registry) {}

  void Start(Stub* stub) override {
    registry_->AttachAgentMetadata(&ctx);
    Acquire();  // the call may complete before the start returns
    stub->async()->SendActionResponse(&ctx, &req, &resp_, [this](grpc::Status st) {
      registry_->EndCall(this);
      if (!st.ok() && st.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED &&
          !registry_->Ended()) {
        registry_->ReportStatus(st);
      }
      Release();
    });
    Release();
  }

  gateway::ActionResponse req;

 private:
  api::Ack resp_;
  CallRegistry* const registry_;  // kept alive by the registration
};

}  // namespace

void Consumer::ReplayedActionFailed(const gateway::Action& action, const Error& err,
                                    const Chan<Error>& runtime_errors) {
  (void)runtime_errors.Send(err, grpc_ctx_);
  auto* report = new ActionResponseCall(
      updates::CreateActionResponse(action.id().thingid(), action.request().action_id(),
                                    action.id().name(), api::FAILURE, std::string(err.Text())),
      calls_.get());
  const std::size_t bytes = report->req.ByteSizeLong();
  if (calls_->Submit(report, CallClass::kExchange, bytes) != Admission::kAdmitted)
    report->Release();
}

void Consumer::ReplayPendingActions(const Chan<Error>& runtime_errors) {
  logger::Debug("Processing pending actions");
  // The connection's run context (a child of agent_ctx) stops a replay between two actions: the
  // held-back actions belong to this connection. Close() joins the workers it leaves running.
  const bool done = pending_actions_.Replay(
      [this, runtime_errors](const gateway::Action& action) {
        Error err;
        try {
          err = agent_->HandleAction(action);
        } catch (const std::exception& e) {
          err = Error(e.what());
        }
        if (err) ReplayedActionFailed(action, err, runtime_errors);
      },
      grpc_ctx_);
  if (done) logger::Debug("Processed pending actions");
}

}  // namespace tarnwell::client
