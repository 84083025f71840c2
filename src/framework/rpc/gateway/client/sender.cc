#include "framework/rpc/gateway/client/sender.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common.pb.h"
#include "framework/encoding/updates/deltas.h"
#include "framework/kit/tsan_annotations.h"
#include "framework/logger/logger.h"
#include "framework/rpc/gateway/client/status_error.h"
#include "framework/timer/clock.h"
#include "protocol/wire_layout.h"

namespace tarnwell::client {

namespace {

std::shared_ptr<const api::Ack> Rejected(const char* text) {
  auto a = std::make_shared<api::Ack>();
  a->set_status(api::REJECTED);
  a->set_msg(text);
  return a;
}

// Completes a report's token; a report nobody waits for has none.
void Settle(const std::shared_ptr<ack::Token>& token, std::shared_ptr<const api::Ack> ack,
            Error err) {
  if (token) token->Done(std::move(ack), std::move(err));
}

// One unary call in flight: its context, request and response in one object, which deletes
// itself once the call has completed (and no cancellation holds it any more). StartFn issues
// the call on the stub's callback interface: start(async, ctx, req, resp, callback).
template <class Req, class StartFn>
class UnaryCall final : public InflightCall {
 public:
  // `t` may be null: nobody reads the outcome.
  UnaryCall(Req&& r, std::shared_ptr<ack::Token> t, Consumer* c, StartFn start)
      : req(std::move(r)), token(std::move(t)), owner(c), start_(std::move(start)) {}

  Req req;
  api::Ack resp;
  const std::shared_ptr<ack::Token> token;
  Consumer* const owner;  // kept alive by the registration (Submit)

  void Start(Stub* stub) override {
    // The identity metadata goes on now, not while the call waits for its turn (the consumer
    // keeps the call's deadline from now on).
    owner->AttachAgentMetadata(&ctx);
    // Our own reference keeps the call, and so the stub, alive while we start it: the call may
    // complete before start_ returns.
    Acquire();
    tsan::Release(this);  // gRPC orders the start before Complete
    start_(stub->async(), &ctx, &req, &resp, [this](grpc::Status st) { Complete(st); });
    Release();
  }

  void Abandon() override {
    Settle(token, nullptr, StatusError(CanceledStatus()));
    owner->ReportStatus(CanceledStatus());
    Release();
  }

 private:
  // Runs on a gRPC callback thread: never blocks.
  void Complete(const grpc::Status& st) {
    tsan::Acquire(this);
    const bool overdue = owner->EndCall(this);
    if (st.ok()) {
      if (token) {
        auto a = std::make_shared<api::Ack>();
        a->Swap(&resp);
        token->Done(std::move(a), Error());
      }
    } else {
      // A call cancelled because its connection's run ended reads like one refused for that
      // reason; one the consumer cancelled for passing its deadline, like a call whose deadline
      // passed.
      grpc::Status status = st;
      if (st.error_code() == grpc::StatusCode::CANCELLED) {
        if (owner->Ended())
          status = CanceledStatus();
        else if (overdue)
          status = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
      }
      // The token first, so that a caller waiting on it never waits for the hand-off.
      Settle(token, nullptr, StatusError(status));
      // A report the gateway would not take (too large) costs that report only; anything
      // else ends the connection.
      if (status.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) owner->ReportStatus(status);
    }
    Release();
  }

  StartFn start_;
};

// What a too large report is about, for its warning: the thing and the property (or event,
// action) names.
std::pair<uint64_t, std::string> subject(const gateway::Update& u) {
  std::string names;
  for (const auto& d : u.deltas()) {
    if (names.find(d.id().name()) != std::string::npos) continue;
    if (!names.empty()) names += ",";
    names += d.id().name();
  }
  return {u.deltas_size() > 0 ? u.deltas(0).id().thingid() : 0, names};
}
template <class Req>
std::pair<uint64_t, std::string> subject(const Req& r) {
  return {r.id().thingid(), r.id().name()};
}

gateway::Trigger MakeTrigger(uint64_t thingId, std::string name, int64_t timestamp,
                             google::protobuf::Value value) {
  api::ValueUpdated inner;
  inner.set_timestamp(timestamp);
  if (value.kind_case() != google::protobuf::Value::KIND_NOT_SET)
    inner.mutable_value()->Swap(&value);
  gateway::Trigger t;
  t.mutable_id()->set_thingid(thingId);
  t.mutable_id()->set_name(std::move(name));
  (void)inner.SerializeToString(t.mutable_value());  // encoding errors are ignored
  return t;
}

// A synchronous command request: its context registered with the consumer while it runs.
class SyncCall final : public InflightCall {};

}  // namespace

uint64_t LogLimiter::Count() {
  const auto now = std::chrono::steady_clock::now();
  MutexLock lk(mtx_);
  ++unlogged_;
  if (started_ && now < next_) return 0;
  started_ = true;
  next_ = now + interval_;
  return std::exchange(unlogged_, 0);
}

// Makes one unary call on the consumer's connection and completes the token with its outcome.
// start(async, ctx, req, resp, callback) issues the call on the stub's callback interface.
template <class Req, class Start>
void Sender::send(const std::shared_ptr<Consumer>& c, Req&& req, CallClass cls,
                  const std::shared_ptr<ack::Token>& token, Start start) {
  if (!c) {
    Settle(token, nullptr, Error(NotConnectedText));
    return;
  }
  const std::size_t bytes = req.ByteSizeLong();
  if (bytes > kMaxReportBytes) {
    too_large_.fetch_add(1, std::memory_order_relaxed);
    if (const uint64_t n = too_large_log_.Count()) {
      const auto [thingId, property] = subject(req);
      logger::Warn("Report too large for the gateway", "thing-id", thingId, "property", property,
                   "size", bytes, "limit", kMaxReportBytes, "count", n);
    }
    static const std::shared_ptr<const api::Ack> tooLarge = Rejected(TooLargeText);
    Settle(token, tooLarge, Error());
    return;
  }
  auto* call = new UnaryCall<std::remove_cvref_t<Req>, Start>(std::move(req), token, c.get(),
                                                              std::move(start));
  switch (c->Submit(call, cls, bytes)) {
    case Admission::Admitted:
      return;  // started, or waiting for its turn
    case Admission::Ended:
      // The connection's run has ended: fail at once, as a call on it would (and as a report
      // still waiting for its turn then does).
      call->Abandon();
      return;
    case Admission::Busy: {
      call->Release();
      dropped_.fetch_add(1, std::memory_order_relaxed);
      if (const uint64_t n = dropped_log_.Count()) {
        logger::Warn("Gateway busy, reports dropped", "count", n, "in-flight", c->CallsInFlight());
      }
      static const std::shared_ptr<const api::Ack> busy = Rejected(BusyText);
      Settle(token, busy, Error());
      return;
    }
  }
}

void Sender::SendTrigger(const std::shared_ptr<Consumer>& c, gateway::Trigger trigger,
                         const std::shared_ptr<ack::Token>& token) {
  send(c, std::move(trigger), CallClass::Exchange, token,
       [](auto* async, auto* ctx, auto* req, auto* resp, auto cb) {
         async->SendEventTrigger(ctx, req, resp, std::move(cb));
       });
}

ack::WaitTokenPtr Sender::UpdateValue(gateway::Update update) {
  auto token = ack::NewToken();
  SendUpdate(std::move(update), token);
  return token;
}

void Sender::SendUpdate(gateway::Update update, const std::shared_ptr<ack::Token>& token) {
  if (update.deltas_size() == 0) {
    static const std::shared_ptr<const api::Ack> noDeltas = Rejected(NoDeltasText);
    Settle(token, noDeltas, Error());
    return;
  }
  // Relayed values only (READ) give way to exchanges when the gateway is slow.
  const bool relay =
      std::all_of(update.deltas().begin(), update.deltas().end(),
                  [](const gateway::Delta& d) { return d.type() == gateway::Delta::READ; });
  send(CurrentConsumer(), std::move(update), relay ? CallClass::Relay : CallClass::Exchange, token,
       [](auto* async, auto* ctx, auto* req, auto* resp, auto cb) {
         async->SendValueUpdate(ctx, req, resp, std::move(cb));
       });
}

namespace {

// One delta per named value, in order; a value without a timestamp (0 or less) is stamped now.
gateway::Update PropertyUpdate(uint64_t thingId, std::vector<properties::ValueUpdate>& updates,
                               gateway::Delta::DeltaType typ) {
  gateway::Update update;
  for (auto& u : updates) {
    if (u.name.empty()) continue;
    const int64_t ts = u.timestamp > 0 ? u.timestamp : timer::UnixMilli();
    updates::FillTimedDelta(update.add_deltas(), thingId, std::move(u.name), ts, typ,
                            std::move(u.value));
  }
  return update;
}

}  // namespace

ack::WaitTokenPtr Sender::UpdatePropertyValue(uint64_t thingId,
                                              std::vector<properties::ValueUpdate> updates) {
  return UpdateValue(PropertyUpdate(thingId, updates, gateway::Delta::READ));
}

void Sender::RelayPropertyValue(uint64_t thingId, std::vector<properties::ValueUpdate> updates) {
  SendUpdate(PropertyUpdate(thingId, updates, gateway::Delta::READ), nullptr);
}

ack::WaitTokenPtr Sender::ConfirmPropertyWrite(uint64_t thingId,
                                               std::vector<properties::ValueUpdate> updates) {
  return UpdateValue(PropertyUpdate(thingId, updates, gateway::Delta::WROTE));
}

ack::WaitTokenPtr Sender::ResponseToAction(gateway::ActionResponse response) {
  auto token = ack::NewToken();
  send(CurrentConsumer(), std::move(response), CallClass::Exchange, token,
       [](auto* async, auto* ctx, auto* req, auto* resp, auto cb) {
         async->SendActionResponse(ctx, req, resp, std::move(cb));
       });
  return token;
}

ack::WaitTokenPtr Sender::ASynchronousRequestCommand(gateway::CommandRequest request) {
  auto token = ack::NewToken();
  send(CurrentConsumer(), std::move(request), CallClass::Exchange, token,
       [](auto* async, auto* ctx, auto* req, auto* resp, auto cb) {
         async->SendAsyncCommandRequest(ctx, req, resp, std::move(cb));
       });
  return token;
}

ack::WaitTokenPtr Sender::TriggerEvent(uint64_t thingId, std::string event,
                                       google::protobuf::Value value) {
  auto token = ack::NewToken();
  SendTrigger(CurrentConsumer(),
              MakeTrigger(thingId, std::move(event), timer::UnixMilli(), std::move(value)), token);
  return token;
}

ack::WaitTokenPtr Sender::UpdateThingState(uint64_t thingId, state::Status status,
                                           std::vector<state::Options> options) {
  auto st = std::make_shared<state::UpdateState>();
  st->status = std::move(status);
  st->timestamp = timer::UnixMilli();
  for (const auto& option : options) {
    if (option) option(*st);
  }
  auto token = ack::NewToken();
  auto c = CurrentConsumer();
  if (!c) {
    token->Done(nullptr, Error(NotConnectedText));
    return token;
  }
  if (!c->ThingStates()->AddOrUpdate(thingId, st)) {
    logger::Warn("Ignoring duplicated state", "thing-id", thingId, "status", st->status, "reason",
                 st->reason);
    static const std::shared_ptr<const api::Ack> duplicated = Rejected(DuplicatedStateText);
    token->Done(duplicated, Error());
    return token;
  }
  SendTrigger(c, MakeTrigger(thingId, "state", st->timestamp, st->ToValue()), token);
  return token;
}

Result<std::vector<gateway::AgentCommand>> Sender::SynchronousRequestCommand(
    gateway::CommandRequest request, std::chrono::nanoseconds /*timeout*/) {
  Result<std::vector<gateway::AgentCommand>> out;
  auto c = CurrentConsumer();
  if (!c) {
    out.err = Error(NotConnectedText);
    return out;
  }
  auto* call = new SyncCall();
  c->AttachAgentMetadata(&call->ctx);
  Stub* stub = nullptr;
  switch (c->BeginCall(call, &stub, CallClass::Exchange)) {
    case Admission::Admitted:
      break;
    case Admission::Ended:
      call->Release();
      out.err = StatusError(CanceledStatus());
      c->ReportStatus(CanceledStatus());
      return out;
    case Admission::Busy:
      call->Release();
      out.err = Error(BusyText);
      return out;
  }

  // Reads on this thread; the end of the connection's run context cancels the call.
  auto reader = stub->SendSyncCommandRequest(&call->ctx, request);
  std::vector<gateway::AgentCommand> list;
  Error stop;
  bool received = false;
  gateway::AgentCommand command;
  while (!stop && reader->Read(&command)) {
    received = true;
    using C = gateway::AgentCommand;
    switch (command.data_case()) {
      case C::kThing:
      case C::kProperty:
      case C::kDelete:
      case C::kWrite:
      case C::kConfig:
        list.push_back(std::move(command));
        break;
      case C::kCommunicationStatus:
        switch (command.communicationstatus().status()) {
          case gateway::ComState::ERROR:
            stop = Error(command.communicationstatus().msg());
            break;
          case gateway::ComState::INITIALIZE:
            list.clear();
            break;
          default:  // READY, TERMINATED and unknown statuses do not steer a request
            break;
        }
        break;
      default:
        stop = Error("command type not supported: " + protocol::CommandKindName(command));
        break;
    }
    command.Clear();
  }
  if (stop) call->ctx.TryCancel();     // we stop reading: end the call
  grpc::Status st = reader->Finish();  // also closes our side of the stream
  const bool ended = c->Ended();
  c->EndCall(call);
  call->Release();

  if (stop) {
    out.err = stop;
  } else if (ended || st.ok()) {
    // The gateway ended the stream, or the connection's run context ended: what we have.
    out.value = std::move(list);
  } else {
    out.err = StatusError(st);
    // A call that never got through to the gateway counts as a stream that could not be opened.
    if (!received && st.error_code() == grpc::StatusCode::UNAVAILABLE) c->ReportStatus(st);
  }
  return out;
}

}  // namespace tarnwell::client
