#include "framework/rpc/gateway/client/sender.h"

#include <algorithm>
#include <map>
#include <string>
#include <type_traits>
#include <utility>

#include "common.pb.h"
#include "framework/encoding/updates/deltas.h"
#include "base/tsan_annotations.h"
#include "framework/logger/logger.h"
#include "framework/rpc/gateway/client/report_metrics.h"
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

// The thing a relayed value is about (0 for an update without deltas, and for other reports,
// which are never relayed values).
uint64_t ThingOf(const gateway::Update& u) {
  return u.deltas_size() > 0 ? u.deltas(0).id().thingid() : 0;
}
template <class Req>
uint64_t ThingOf(const Req& /*r*/) {
  return 0;
}

}  // namespace

struct Sender::Accounting {
  std::atomic<uint64_t> too_large{0};  // reports of any class
  std::atomic<uint64_t> busy{0};       // reports of any class
  std::atomic<uint64_t> relay_too_large{0};
  std::atomic<uint64_t> relay_busy{0};
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> relay_closed{0};
  std::atomic<uint64_t> call_failed{0};
  std::atomic<uint64_t> overloaded{0};
  LogLimiter too_large_log{kDropLogInterval};
  LogLimiter busy_log{kDropLogInterval};
  LogLimiter refused_log{kDropLogInterval};
  LogLimiter relay_closed_log{kDropLogInterval};
  LogLimiter call_failed_log{kDropLogInterval};
  LogLimiter overloaded_log{kDropLogInterval};
  // The same counts per thing (touched only when a relayed value is lost or retried).
  mutable Mutex things_mtx;
  std::map<uint64_t, RelayCounters> things TARNWELL_GUARDED_BY(things_mtx);

  void CountForThing(uint64_t RelayCounters::*field, uint64_t thing) {
    MutexLock lk(things_mtx);
    ++(things[thing].*field);
  }
  // A relayed value lost for `reason`; counted, and written down when its limiter says so.
  void Lost(std::atomic<uint64_t>& counter, LogLimiter& log, const char* reason,
            uint64_t RelayCounters::*field, uint64_t thing) {
    counter.fetch_add(1, std::memory_order_relaxed);
    CountForThing(field, thing);
    if (const uint64_t n = log.Count()) {
      logger::Warn("Relayed values not delivered", "reason", reason, "count", n);
    }
  }
  void Overloaded(uint64_t thing) {
    overloaded.fetch_add(1, std::memory_order_relaxed);
    CountForThing(&RelayCounters::overloaded, thing);
    if (const uint64_t n = overloaded_log.Count()) {
      logger::Warn("Gateway overloaded, relayed values retried", "count", n);
    }
  }
  void RelayClosed(uint64_t thing) {
    Lost(relay_closed, relay_closed_log, "relay closed", &RelayCounters::relay_closed, thing);
  }

  // A kept value is lost: counted once, here and in its thing's tally.
  void KeptLost(uint64_t thing, const TallyPtr& tally) {
    if (tally) tally->Dropped(metrics::DropReason::kRelayClosed);
    RelayClosed(thing);
  }

  // Relayed values whose connection's run ended before they got through, by the order they were
  // first sent in. Each goes again, ahead of its thing's newer values, on a later connection; one
  // whose thing's relay is not open on the next connection is lost when the connection after
  // that begins, and the oldest are lost past the bounds.
  struct Kept {
    uint64_t thing = 0;
    uint64_t connection = 0;  // the connection it was kept on
    gateway::Update update;
    TallyPtr tally;  // its thing's counters, which count its fate once it is settled
  };
  std::atomic<bool> stopping{false};
  // Relayed values taken by a connection (a call object exists) and not yet settled.
  std::atomic<uint64_t> relays_outstanding{0};
  std::atomic<uint64_t> next_seq{1};
  std::atomic<uint64_t> connections{0};  // connections begun
  std::atomic<std::size_t> kept_count{0};
  Mutex kept_mtx;
  std::map<uint64_t, Kept> kept TARNWELL_GUARDED_BY(kept_mtx);  // by sequence number
  std::size_t kept_bytes TARNWELL_GUARDED_BY(kept_mtx) = 0;

  // Erases `it`, returning its thing; under kept_mtx.
  uint64_t Unkeep(std::map<uint64_t, Kept>::iterator it) TARNWELL_REQUIRES(kept_mtx) {
    const uint64_t thing = it->second.thing;
    kept_bytes -= it->second.update.ByteSizeLong();
    kept.erase(it);
    kept_count.fetch_sub(1, std::memory_order_relaxed);
    return thing;
  }
  // Erases the oldest, for KeptLost after the lock.
  std::pair<uint64_t, TallyPtr> UnkeepOldest() TARNWELL_REQUIRES(kept_mtx) {
    TallyPtr tally = std::move(kept.begin()->second.tally);
    return {Unkeep(kept.begin()), std::move(tally)};
  }
  // Keeps `k`, first sent as `seq` (false, nothing taken, without a sequence number).
  bool Keep(uint64_t seq, Kept k) {
    if (seq == 0) return false;
    std::vector<std::pair<uint64_t, TallyPtr>> lost;
    {
      MutexLock lk(kept_mtx);
      kept_bytes += k.update.ByteSizeLong();
      kept.insert_or_assign(seq, std::move(k));
      kept_count.fetch_add(1, std::memory_order_relaxed);
      while (kept.size() > static_cast<std::size_t>(kMaxCallsInFlight) ||
             kept_bytes > kMaxBytesInFlight)
        lost.push_back(UnkeepOldest());
    }
    for (const auto& [thing, tally] : lost) KeptLost(thing, tally);
    return true;
  }
  // Takes out the values kept for `thing`, oldest first.
  std::vector<std::pair<uint64_t, Kept>> TakeKept(uint64_t thing) {
    std::vector<std::pair<uint64_t, Kept>> out;
    if (kept_count.load(std::memory_order_relaxed) == 0) return out;
    MutexLock lk(kept_mtx);
    for (auto it = kept.begin(); it != kept.end();) {
      if (it->second.thing != thing) {
        ++it;
        continue;
      }
      auto next = std::next(it);
      out.emplace_back(it->first, std::move(it->second));
      Unkeep(it);
      it = next;
    }
    return out;
  }
  // A connection begins (or, with `all`, the agent stops): what was kept before the last
  // connection is lost.
  void DropKept(bool all) {
    const uint64_t now = all ? connections.load() : connections.fetch_add(1) + 1;
    std::vector<std::pair<uint64_t, TallyPtr>> lost;
    {
      MutexLock lk(kept_mtx);
      for (auto it = kept.begin(); it != kept.end();) {
        auto next = std::next(it);
        if (all || it->second.connection + 1 < now) {
          TallyPtr tally = std::move(it->second.tally);
          lost.emplace_back(Unkeep(it), std::move(tally));
        }
        it = next;
      }
    }
    for (const auto& [thing, tally] : lost) KeptLost(thing, tally);
  }

  void LogPending() {
    if (const uint64_t n = too_large_log.TakePending()) {
      logger::Warn("Report too large for the gateway", "limit", kMaxReportBytes, "count", n);
    }
    if (const uint64_t n = busy_log.TakePending()) {
      logger::Warn("Gateway busy, reports dropped", "count", n);
    }
    if (const uint64_t n = overloaded_log.TakePending()) {
      logger::Warn("Gateway overloaded, relayed values retried", "count", n);
    }
    const std::pair<LogLimiter*, const char*> lost[] = {{&refused_log, "refused"},
                                                        {&relay_closed_log, "relay closed"},
                                                        {&call_failed_log, "call failed"}};
    for (const auto& [log, reason] : lost) {
      if (const uint64_t n = log->TakePending()) {
        logger::Warn("Relayed values not delivered", "reason", reason, "count", n);
      }
    }
  }
};

namespace {

// One unary call in flight: its context, request and response in one object, which deletes
// itself once the call has completed (and no cancellation holds it any more). StartFn issues
// the call on the stub's callback interface: start(async, ctx, req, resp, callback).
template <class Req, class StartFn>
class UnaryCall final : public InflightCall {
 public:
  // `t` may be null: nobody reads the outcome.
  UnaryCall(Req&& r, std::shared_ptr<ack::Token> t, CallRegistry* c, StartFn start, CallClass cls,
            std::shared_ptr<Sender::Accounting> acct, TallyPtr tally, uint64_t seq = 0)
      : req(std::move(r)),
        token(std::move(t)),
        owner(c),
        start_(std::move(start)),
        cls_(cls),
        acct_(std::move(acct)),
        tally_(tally),
        seq_(cls == CallClass::kRelay && seq == 0 ? acct_->next_seq.fetch_add(1) : seq),
        track_(KindOf<Req>(), std::move(tally)) {
    if (cls_ == CallClass::kRelay)
      acct_->relays_outstanding.fetch_add(1, std::memory_order_relaxed);
  }
  ~UnaryCall() override {
    if (cls_ == CallClass::kRelay)
      acct_->relays_outstanding.fetch_sub(1, std::memory_order_relaxed);
  }

  Req req;
  api::Ack resp;
  const std::shared_ptr<ack::Token> token;
  CallRegistry* const owner;  // kept alive by the registration

  void Start(Stub* stub) override {
    // The identity metadata goes on now, not while the call waits for its turn (the registry
    // counts the call's deadline from now on).
    owner->AttachAgentMetadata(&ctx);
    // Our own reference keeps the call, and so the stub, alive while we start it: the call may
    // complete before start_ returns.
    Acquire();
    track_.Started();
    tsan::Release(this);  // gRPC orders the start before Complete
    start_(stub->async(), &ctx, &req, &resp, [this](grpc::Status st) { Complete(st); });
    Release();
  }

  void Abandon() override {
    // The fate first: a kept value's tally goes with it, and the track no longer counts in it.
    if (cls_ == CallClass::kRelay) RunEnded();
    track_.Abandoned();
    Settle(token, nullptr, StatusError(CanceledStatus()));
    owner->ReportStatus(CanceledStatus());
    Release();
  }

 private:
  // A relayed value whose connection ended first: kept to go again (true), with its thing's
  // tally, which the call then no longer counts in. Only values nobody waits for are (a token
  // tells its caller of the failure).
  bool KeepForNextConnection() {
    if constexpr (std::is_same_v<Req, gateway::Update>) {
      if (token || seq_ == 0) return false;
      const uint64_t thing = ThingOf(req);
      return acct_->Keep(seq_, {.thing = thing,
                                .connection = acct_->connections.load(std::memory_order_relaxed),
                                .update = std::move(req),
                                .tally = track_.TakeTally()});
    }
    return false;
  }
  // Lost with the relay closed: counted so here and in the tally (not as a failed call).
  void RelayClosed(uint64_t thing) { acct_->KeptLost(thing, track_.TakeTally()); }
  void RunEnded() {
    const uint64_t thing = ThingOf(req);
    if (!KeepForNextConnection()) RelayClosed(thing);
  }

  // Runs on a gRPC callback thread: never blocks.
  void Complete(const grpc::Status& st) {
    tsan::Acquire(this);
    const bool relay = cls_ == CallClass::kRelay;
    if (relay && st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
      // The gateway is overloaded: the same request goes again, after the back-off.
      const uint64_t thing = ThingOf(req);
      auto* fresh = new UnaryCall(std::move(req), token, owner, start_, cls_, acct_, tally_, seq_);
      if (owner->Retry(this, fresh)) {
        // A refusal of the gateway's, but no loss: the value goes again.
        metrics::Gateway().Refused(KindOf<Req>(), metrics::RefusalReason::kOverloaded);
        acct_->Overloaded(thing);
        Release();
        return;
      }
      req = std::move(fresh->req);  // the run has ended: this call completes as it is
      fresh->Release();
    }
    const bool overdue = owner->EndCall(this);
    if (st.ok()) {
      track_.Completed(st, resp);
      if (relay && resp.status() != api::SUCCESS) {
        acct_->Lost(acct_->refused, acct_->refused_log, "refused", &RelayCounters::refused,
                    ThingOf(req));
      }
      if (token) {
        auto a = std::make_shared<api::Ack>();
        a->Swap(&resp);
        token->Done(std::move(a), Error());
      }
    } else {
      // A call cancelled because its connection's run ended reads like one refused for that
      // reason; one the registry cancelled for passing its deadline, like a call whose deadline
      // passed.
      grpc::Status status = st;
      const bool ended = owner->Ended();
      if (st.error_code() == grpc::StatusCode::CANCELLED) {
        if (ended)
          status = CanceledStatus();
        else if (overdue)
          status = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
      }
      if (relay) {
        // The transport gone under the call (the gateway went away, before the run noticed) is
        // the connection's end too, and so is a call the registry cancelled at the report
        // deadline (which ends the connection: the gateway is stuck); an answer of the gateway's
        // is not. The document's fate is settled first, so that the track counts it in the tally
        // only as a failed call.
        const bool gone = ended || overdue ||
                          status.error_code() == grpc::StatusCode::UNAVAILABLE ||
                          status.error_code() == grpc::StatusCode::CANCELLED;
        const uint64_t thing = ThingOf(req);
        if (gone && KeepForNextConnection()) {
        } else if (ended) {
          RelayClosed(thing);
        } else {
          acct_->Lost(acct_->call_failed, acct_->call_failed_log, "call failed",
                      &RelayCounters::call_failed, thing);
        }
      }
      track_.Completed(status, resp);
      // The token first, so that a caller waiting on it never waits for the hand-off.
      Settle(token, nullptr, StatusError(status));
      // A report the gateway would not take (overloaded) costs that report only; anything
      // else ends the connection.
      if (status.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) owner->ReportStatus(status);
    }
    Release();
  }

  StartFn start_;
  const CallClass cls_;
  const std::shared_ptr<Sender::Accounting> acct_;
  const TallyPtr tally_;  // the thing's counters of a relayed document; null for other reports
  const uint64_t seq_;    // relayed values: the order they were first sent in
  ReportTrack track_;
};

// What a too large report is about, for its warning: the thing and the property (or event,
// action) names.
std::pair<uint64_t, std::string> Subject(const gateway::Update& u) {
  std::string names;
  for (const auto& d : u.deltas()) {
    if (names.find(d.id().name()) != std::string::npos) continue;
    if (!names.empty()) names += ",";
    names += d.id().name();
  }
  return {u.deltas_size() > 0 ? u.deltas(0).id().thingid() : 0, names};
}
template <class Req>
std::pair<uint64_t, std::string> Subject(const Req& r) {
  return {r.id().thingid(), r.id().name()};
}

gateway::Trigger MakeTrigger(uint64_t thing_id, std::string name, int64_t timestamp,
                             google::protobuf::Value value) {
  api::ValueUpdated inner;
  inner.set_timestamp(timestamp);
  if (value.kind_case() != google::protobuf::Value::KIND_NOT_SET)
    inner.mutable_value()->Swap(&value);
  gateway::Trigger t;
  t.mutable_id()->set_thingid(thing_id);
  t.mutable_id()->set_name(std::move(name));
  (void)inner.SerializeToString(t.mutable_value());  // encoding errors are ignored
  return t;
}

// A synchronous command request: its context registered with the registry while it runs.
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

uint64_t LogLimiter::TakePending() {
  MutexLock lk(mtx_);
  return std::exchange(unlogged_, 0);
}

Sender::Sender() : acct_(std::make_shared<Accounting>()) {}

void Sender::BeginStop() { acct_->stopping.store(true); }

bool Sender::Stopping() const { return acct_->stopping.load(std::memory_order_relaxed); }

uint64_t Sender::RelaysOutstanding() const {
  return acct_->relays_outstanding.load(std::memory_order_relaxed);
}

std::size_t Sender::KeptRelays() const { return acct_->kept_count.load(); }

uint64_t Sender::WaitForRelayed(const Context& cut, std::chrono::steady_clock::duration bound) {
  // Polled: nothing waits on this count on the relay's path. A count of zero is believed when
  // it is seen twice in a row: a device relay whose room cue has just run offers its held
  // documents on the loop thread a moment later.
  constexpr auto kPoll = std::chrono::milliseconds(20);
  const auto end = std::chrono::steady_clock::now() + bound;
  int zeros = 0;
  while (true) {
    const uint64_t left = RelaysOutstanding();
    zeros = left == 0 ? zeros + 1 : 0;
    if (zeros >= 2 || std::chrono::steady_clock::now() >= end) return left;
    if (cut.Wait(kPoll)) return RelaysOutstanding();
  }
}

void Sender::SetRegistry(std::shared_ptr<CallRegistry> r) {
  acct_->DropKept(/*all=*/!r);
  if (r) {
    r->OnClosed([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->LogPendingDrops();
    });
  }
  std::shared_ptr<CallRegistry> previous;
  {
    MutexLock lk(registry_mtx_);
    previous = std::exchange(registry_, r);
  }
  if (!r) LogPendingDrops();
}

uint64_t Sender::TooLargeReports() const {
  return acct_->too_large.load(std::memory_order_relaxed);
}
uint64_t Sender::DroppedReports() const { return acct_->busy.load(std::memory_order_relaxed); }

RelayCounters Sender::Relayed() const {
  auto get = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  return RelayCounters{.too_large = get(acct_->relay_too_large),
                       .busy = get(acct_->relay_busy),
                       .refused = get(acct_->refused),
                       .relay_closed = get(acct_->relay_closed),
                       .call_failed = get(acct_->call_failed),
                       .overloaded = get(acct_->overloaded)};
}

std::map<uint64_t, RelayCounters> Sender::RelayedByThing() const {
  MutexLock lk(acct_->things_mtx);
  return acct_->things;
}

void Sender::LogPendingDrops() { acct_->LogPending(); }

// Makes one unary call on the registry's connection and completes the token with its outcome.
// start(async, ctx, req, resp, callback) issues the call on the stub's callback interface.
template <class Req, class Start>
Sender::Sent Sender::Send(const std::shared_ptr<CallRegistry>& c, Req&& req, CallClass cls,
                          const std::shared_ptr<ack::Token>& token, Start start, ReportRoom room,
                          const TallyPtr& tally, uint64_t seq) {
  constexpr metrics::ReportKind kInd = KindOf<std::remove_cvref_t<Req>>();
  const bool relay = cls == CallClass::kRelay;
  const uint64_t thing = relay ? ThingOf(req) : 0;
  if (!c) {
    ReportTrack::NotConnected(kInd, relay ? nullptr : tally);
    if (relay) acct_->KeptLost(thing, tally);
    Settle(token, nullptr, Error(kNotConnectedText));
    return Sent::kLost;
  }
  const std::size_t bytes = req.ByteSizeLong();
  if (bytes > kMaxReportBytes) {
    acct_->too_large.fetch_add(1, std::memory_order_relaxed);
    ReportTrack::Refused(kInd, metrics::RefusalReason::kTooLarge, tally);
    if (relay) {
      acct_->relay_too_large.fetch_add(1, std::memory_order_relaxed);
      acct_->CountForThing(&RelayCounters::too_large, thing);
    }
    if (const uint64_t n = acct_->too_large_log.Count()) {
      const auto [thing_id, property] = Subject(req);
      logger::Warn("Report too large for the gateway", "thing-id", thing_id, "property", property,
                   "size", bytes, "limit", kMaxReportBytes, "count", n);
    }
    static const std::shared_ptr<const api::Ack> kTooLarge = Rejected(kTooLargeText);
    Settle(token, kTooLarge, Error());
    return Sent::kLost;
  }
  using Call = UnaryCall<std::remove_cvref_t<Req>, Start>;
  auto* call = new Call(std::move(req), token, c.get(), std::move(start), cls, acct_, tally, seq);
  Admission admission;
  if (room.wait)
    admission = c->SubmitRelay(call, bytes, *room.wait);
  else if (room.on_room)
    admission = c->TrySubmitRelay(call, bytes, *room.on_room);
  else
    admission = c->Submit(call, cls, bytes);
  switch (admission) {
    case Admission::kAdmitted:
      return Sent::kSent;  // started, or waiting for its turn
    case Admission::kEnded:
      // The connection's run has ended: fail at once, as a call on it would (and as a report
      // still waiting for its turn then does).
      call->Abandon();
      return Sent::kLost;
    case Admission::kCancelled:
      // The caller stopped waiting for room.
      if (tally) tally->Dropped(metrics::DropReason::kRelayClosed);
      acct_->RelayClosed(thing);
      call->Release();
      Settle(token, nullptr, StatusError(CanceledStatus()));
      return Sent::kLost;
    case Admission::kBusy:
      if (room.on_room) {
        req = std::move(call->req);  // the caller keeps it and tries again on its cue
        call->Release();
        return Sent::kNoRoom;
      }
      call->Release();
      ReportTrack::Refused(kInd, metrics::RefusalReason::kBusy, tally);
      acct_->busy.fetch_add(1, std::memory_order_relaxed);
      if (relay) {
        acct_->relay_busy.fetch_add(1, std::memory_order_relaxed);
        acct_->CountForThing(&RelayCounters::busy, thing);
      }
      if (const uint64_t n = acct_->busy_log.Count()) {
        logger::Warn("Gateway busy, reports dropped", "count", n, "in-flight", c->CallsInFlight());
      }
      static const std::shared_ptr<const api::Ack> kBusy = Rejected(kBusyText);
      Settle(token, kBusy, Error());
      return Sent::kLost;
  }
  return Sent::kLost;
}

void Sender::SendTrigger(const std::shared_ptr<CallRegistry>& c, gateway::Trigger trigger,
                         const std::shared_ptr<ack::Token>& token) {
  Send(c, std::move(trigger), CallClass::kExchange, token,
       [](auto* async, auto* ctx, auto* req, auto* resp, auto cb) {
         async->SendEventTrigger(ctx, req, resp, std::move(cb));
       });
}

ack::WaitTokenPtr Sender::UpdateValue(gateway::Update update) {
  auto token = ack::NewToken();
  SendUpdate(update, token);
  return token;
}

Sender::Sent Sender::SendUpdate(gateway::Update& update, const std::shared_ptr<ack::Token>& token,
                                ReportRoom room, const TallyPtr& tally) {
  if (update.deltas_size() == 0) {
    static const std::shared_ptr<const api::Ack> kNoDeltas = Rejected(kNoDeltasText);
    Settle(token, kNoDeltas, Error());
    return Sent::kLost;
  }
  // Relayed values only (READ) give way to exchanges when the gateway is slow.
  const bool relay =
      std::all_of(update.deltas().begin(), update.deltas().end(),
                  [](const gateway::Delta& d) { return d.type() == gateway::Delta::READ; });
  if (!relay) room = {};  // exchanges are refused at their bound, never held
  const auto c = CurrentRegistry();
  auto send_one = [&](gateway::Update& u, uint64_t seq, ReportRoom r) {
    return Send(
        c, u, relay ? CallClass::kRelay : CallClass::kExchange, token,
        [](auto* async, auto* ctx, auto* req, auto* resp, auto cb) {
          async->SendValueUpdate(ctx, req, resp, std::move(cb));
        },
        r, tally, seq);
  };
  // What the thing relayed on an earlier connection and did not get through goes first.
  if (relay && !token && SendKept(c, ThingOf(update), room, tally) == Sent::kNoRoom)
    return Sent::kNoRoom;
  return send_one(update, 0, room);
}

Sender::Sent Sender::SendKept(const std::shared_ptr<CallRegistry>& c, uint64_t thing,
                              ReportRoom room, const TallyPtr& tally) {
  auto kept = acct_->TakeKept(thing);
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    Accounting::Kept& k = it->second;
    if (Send(
            c, k.update, CallClass::kRelay, nullptr,
            [](auto* async, auto* ctx, auto* req, auto* resp, auto cb) {
              async->SendValueUpdate(ctx, req, resp, std::move(cb));
            },
            room, k.tally ? k.tally : tally, it->first) != Sent::kNoRoom) {
      continue;
    }
    for (; it != kept.end(); ++it) (void)acct_->Keep(it->first, std::move(it->second));
    return Sent::kNoRoom;
  }
  return Sent::kSent;
}

namespace {

// One delta per named value, in order; a value without a timestamp (0 or less) is stamped now.
gateway::Update PropertyUpdate(uint64_t thing_id, std::vector<properties::ValueUpdate>& updates,
                               gateway::Delta::DeltaType typ) {
  gateway::Update update;
  for (auto& u : updates) {
    if (u.name.empty()) continue;
    const int64_t ts = u.timestamp > 0 ? u.timestamp : timer::UnixMilli();
    updates::FillTimedDelta(update.add_deltas(), thing_id, std::move(u.name), ts, typ,
                            std::move(u.value));
  }
  return update;
}

}  // namespace

ack::WaitTokenPtr Sender::UpdatePropertyValue(uint64_t thing_id,
                                              std::vector<properties::ValueUpdate> updates) {
  return UpdateValue(PropertyUpdate(thing_id, updates, gateway::Delta::READ));
}

gateway::Update Sender::RelayUpdate(uint64_t thing_id,
                                    std::vector<properties::ValueUpdate> updates) {
  return PropertyUpdate(thing_id, updates, gateway::Delta::READ);
}

void Sender::RelayPropertyValue(uint64_t thing_id, std::vector<properties::ValueUpdate> updates,
                                std::shared_ptr<metrics::ThingTally> tally) {
  (void)RelayPropertyValue(thing_id, std::move(updates), Context::Background(), std::move(tally));
}

bool Sender::RelayPropertyValue(uint64_t thing_id, std::vector<properties::ValueUpdate> updates,
                                const Context& ctx, const TallyPtr& tally) {
  gateway::Update update = RelayUpdate(thing_id, std::move(updates));
  return SendUpdate(update, nullptr, ReportRoom{.wait = &ctx}, tally) == Sent::kSent;
}

Sender::RelayTry Sender::TryRelay(gateway::Update& update, const std::function<void()>& on_room,
                                  const TallyPtr& tally) {
  return SendUpdate(update, nullptr, ReportRoom{.on_room = &on_room}, tally) == Sent::kNoRoom
             ? RelayTry::kNoRoom
             : RelayTry::kTaken;
}

void Sender::Prepare(services::RelayDocument& doc) {
  if (doc.prepared.deltas_size() > 0) return;
  doc.prepared = RelayUpdate(doc.thing_id, std::move(doc.updates));
  doc.updates.clear();
}

Sender::RelayTry Sender::TryRelayPropertyValue(services::RelayDocument& doc,
                                               const std::function<void()>& on_room,
                                               const TallyPtr& tally) {
  Prepare(doc);
  return TryRelay(doc.prepared, on_room, tally);
}

bool Sender::RelayAbandoned(services::RelayDocument&& doc, const TallyPtr& tally) {
  Prepare(doc);
  if (doc.prepared.deltas_size() == 0) return true;  // nothing named: nothing to relay
  // Newer than every value of its thing already sent: its relay offers its documents in order.
  const uint64_t seq = acct_->next_seq.fetch_add(1);
  return acct_->Keep(seq, {.thing = ThingOf(doc.prepared),
                           .connection = acct_->connections.load(std::memory_order_relaxed),
                           .update = std::move(doc.prepared),
                           .tally = tally});
}

Sender::RelayTry Sender::TryRelayKept(uint64_t thing_id, const std::function<void()>& on_room,
                                      const TallyPtr& tally) {
  if (acct_->kept_count.load(std::memory_order_relaxed) == 0) return RelayTry::kTaken;
  return SendKept(CurrentRegistry(), thing_id, ReportRoom{.on_room = &on_room}, tally) ==
                 Sent::kNoRoom
             ? RelayTry::kNoRoom
             : RelayTry::kTaken;
}

ack::WaitTokenPtr Sender::ConfirmPropertyWrite(uint64_t thing_id,
                                               std::vector<properties::ValueUpdate> updates) {
  return UpdateValue(PropertyUpdate(thing_id, updates, gateway::Delta::WROTE));
}

ack::WaitTokenPtr Sender::ResponseToAction(gateway::ActionResponse response) {
  auto token = ack::NewToken();
  Send(CurrentRegistry(), std::move(response), CallClass::kExchange, token,
       [](auto* async, auto* ctx, auto* req, auto* resp, auto cb) {
         async->SendActionResponse(ctx, req, resp, std::move(cb));
       });
  return token;
}

ack::WaitTokenPtr Sender::ASynchronousRequestCommand(gateway::CommandRequest request) {
  auto token = ack::NewToken();
  Send(CurrentRegistry(), std::move(request), CallClass::kExchange, token,
       [](auto* async, auto* ctx, auto* req, auto* resp, auto cb) {
         async->SendAsyncCommandRequest(ctx, req, resp, std::move(cb));
       });
  return token;
}

ack::WaitTokenPtr Sender::TriggerEvent(uint64_t thing_id, std::string event,
                                       google::protobuf::Value value) {
  auto token = ack::NewToken();
  SendTrigger(CurrentRegistry(),
              MakeTrigger(thing_id, std::move(event), timer::UnixMilli(), std::move(value)), token);
  return token;
}

ack::WaitTokenPtr Sender::UpdateThingState(uint64_t thing_id, state::Status status,
                                           std::vector<state::Options> options) {
  auto st = std::make_shared<state::UpdateState>();
  st->status = std::move(status);
  st->timestamp = timer::UnixMilli();
  for (const auto& option : options) {
    if (option) option(*st);
  }
  auto token = ack::NewToken();
  auto c = CurrentRegistry();
  if (!c) {
    token->Done(nullptr, Error(kNotConnectedText));
    return token;
  }
  if (!c->ThingStates()->AddOrUpdate(thing_id, st)) {
    logger::Warn("Ignoring duplicated state", "thing-id", thing_id, "status", st->status, "reason",
                 st->reason);
    static const std::shared_ptr<const api::Ack> kDuplicated = Rejected(kDuplicatedStateText);
    token->Done(kDuplicated, Error());
    return token;
  }
  SendTrigger(c, MakeTrigger(thing_id, "state", st->timestamp, st->ToValue()), token);
  return token;
}

Result<std::vector<gateway::AgentCommand>> Sender::SynchronousRequestCommand(
    gateway::CommandRequest request, std::chrono::nanoseconds /*timeout*/) {
  Result<std::vector<gateway::AgentCommand>> out;
  auto c = CurrentRegistry();
  if (!c) {
    out.err = Error(kNotConnectedText);
    return out;
  }
  auto* call = new SyncCall();
  c->AttachAgentMetadata(&call->ctx);
  Stub* stub = nullptr;
  switch (c->BeginCall(call, &stub, CallClass::kExchange)) {
    case Admission::kAdmitted:
      break;
    case Admission::kEnded:
      call->Release();
      out.err = StatusError(CanceledStatus());
      c->ReportStatus(CanceledStatus());
      return out;
    case Admission::kBusy:
    case Admission::kCancelled:  // (a call that does not wait for room)
      call->Release();
      out.err = Error(kBusyText);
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
