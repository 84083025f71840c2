#include "framework/rpc/gateway/client/call_registry.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "framework/kit/idle_trim.h"
#include "framework/kit/timer_service.h"

namespace tarnwell::client {
namespace {

// One for the process: a burst may span connections.
void RelayBurst() {
  static IdleTrim trim(kTrimAfterRelayBurst);
  trim.Touch();
}

}  // namespace

std::shared_ptr<CallRegistry> CallRegistry::New(std::shared_ptr<const Metadata> agent_md,
                                                std::shared_ptr<grpc::Channel> conn,
                                                std::chrono::nanoseconds report_deadline) {
  return std::shared_ptr<CallRegistry>(
      new CallRegistry(std::move(agent_md), std::move(conn), report_deadline));
}

CallRegistry::CallRegistry(std::shared_ptr<const Metadata> agent_md,
                           std::shared_ptr<grpc::Channel> conn,
                           std::chrono::nanoseconds report_deadline)
    : agent_md_(std::move(agent_md)),
      report_deadline_(report_deadline),
      thing_states_(state::NewThingStateCache()),
      conn_(std::move(conn)),
      stub_(conn_ ? std::shared_ptr<Stub>(gateway::Gateway::NewStub(conn_)) : nullptr) {}

CallRegistry::~CallRegistry() = default;

void InflightCall::Release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::shared_ptr<CallRegistry> owner = std::move(owner_);
  const std::size_t bytes = bytes_;
  delete this;  // the context and its reference to the connection go first
  if (owner) owner->CallGone(bytes);
}

void CallRegistry::CallGone(std::size_t bytes) {
  std::vector<std::function<void()>> callbacks;
  {
    MutexLock lk(mtx_);
    pending_bytes_ -= bytes;
    if (--pending_ == 0) calls_gone_.notify_all();
    // There is room for one more: the first waiting thread tries, and every callback.
    if (waiters_first_) waiters_first_->cv.notify_one();
    callbacks.swap(room_callbacks_);
  }
  for (auto& f : callbacks) f();
}

std::shared_ptr<Stub> CallRegistry::OpenStub() const {
  MutexLock lk(mtx_);
  return ended_ ? nullptr : stub_;
}

Admission CallRegistry::Admit(InflightCall* call, CallClass cls, std::size_t bytes) {
  if (ended_ || !stub_) return Admission::kEnded;
  int max_calls = kMaxCallsInFlight;
  std::size_t max_bytes = kMaxBytesInFlight;
  if (cls == CallClass::kRelay) {
    max_calls -= kExchangeReserveCalls;
    max_bytes -= kExchangeReserveBytes;
  }
  if (pending_ >= max_calls || bytes > max_bytes - std::min(pending_bytes_, max_bytes)) {
    return Admission::kBusy;
  }
  call->owner_ = shared_from_this();
  call->bytes_ = bytes;
  ++pending_;
  pending_bytes_ += bytes;
  return Admission::kAdmitted;
}

void CallRegistry::Link(InflightCall* call) {
  call->prev_ = nullptr;
  call->next_ = calls_;
  if (calls_) calls_->prev_ = call;
  calls_ = call;
  call->linked_ = true;
}

void CallRegistry::LinkReport(InflightCall* call) {
  call->due_ = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(report_deadline_);
  Link(call);
  ArmDeadlineTimer(call->due_);
}

void CallRegistry::ArmDeadlineTimer(std::chrono::steady_clock::time_point due) {
  // Every report gets the same deadline from its start, so an armed timer is never later.
  if (deadline_timer_ != 0) return;
  deadline_timer_ = TimerService::Instance().At(due, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->CancelOverdueReports();
  });
}

void CallRegistry::CancelOverdueReports() {
  std::vector<InflightCall*> overdue;
  {
    MutexLock lk(mtx_);
    deadline_timer_ = 0;
    if (ended_) return;  // End cancels them all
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

Admission CallRegistry::BeginCall(InflightCall* call, Stub** stub, CallClass cls,
                                  std::size_t bytes) {
  MutexLock lk(mtx_);
  const Admission a = Admit(call, cls, bytes);
  if (a != Admission::kAdmitted) return a;
  Link(call);
  *stub = stub_.get();
  return Admission::kAdmitted;
}

bool CallRegistry::Enqueue(InflightCall* call, CallClass cls) {
  call->submitted_ = true;
  call->class_ = cls;
  Turns& turns = turns_[static_cast<int>(cls)];
  const bool relay = cls == CallClass::kRelay;
  if (relay) call->seq_ = ++next_seq_;
  if ((relay && relays_paused_) || turns.started >= (relay ? kRelaysStarted : kExchangesStarted)) {
    call->next_ = nullptr;
    if (turns.last)
      turns.last->next_ = call;
    else
      turns.first = call;
    turns.last = call;
    return false;
  }
  ++turns.started;
  LinkReport(call);
  return true;
}

InflightCall* CallRegistry::NextToStart(CallClass cls) {
  InflightCall* next = nullptr;
  if (cls == CallClass::kRelay) {
    if (relays_paused_) return nullptr;
    if (retries_) {
      next = retries_;
      retries_ = next->next_;
      next->next_ = nullptr;
      return next;
    }
  }
  Turns& turns = turns_[static_cast<int>(cls)];
  next = turns.first;
  if (!next) return nullptr;
  turns.first = next->next_;
  if (!turns.first) turns.last = nullptr;
  next->next_ = nullptr;
  return next;
}

Admission CallRegistry::Submit(InflightCall* call, CallClass cls, std::size_t bytes) {
  Stub* stub = nullptr;
  {
    MutexLock lk(mtx_);
    const Admission a = Admit(call, cls, bytes);
    if (a != Admission::kAdmitted) return a;
    if (!Enqueue(call, cls)) return a;
    stub = stub_.get();
  }
  // Outside the lock: the call may complete on this very thread.
  call->Start(stub);
  return Admission::kAdmitted;
}

Admission CallRegistry::SubmitRelay(InflightCall* call, std::size_t bytes, const Context& ctx) {
  Admission a = Admission::kBusy;
  Stub* stub = nullptr;
  {
    MutexLock lk(mtx_);
    // Those already waiting go first.
    if (!waiters_first_) a = Admit(call, CallClass::kRelay, bytes);
    if (a == Admission::kAdmitted && Enqueue(call, CallClass::kRelay)) stub = stub_.get();
  }
  if (a == Admission::kBusy) {
    RelayBurst();
    RoomWaiter w;
    // Unregistered after the lock below is released (the callback takes it).
    const CancelRegistration wake = ctx.OnCancel([this, &w] {
      MutexLock lk(mtx_);
      w.cv.notify_one();
    });
    MutexLock lk(mtx_);
    w.prev = waiters_last_;
    if (waiters_last_)
      waiters_last_->next = &w;
    else
      waiters_first_ = &w;
    waiters_last_ = &w;
    for (;;) {
      if (ended_) {
        a = Admission::kEnded;
        break;
      }
      if (waiters_first_ == &w) {
        a = Admit(call, CallClass::kRelay, bytes);
        if (a != Admission::kBusy) break;
      }
      if (ctx.Done()) {
        a = Admission::kCancelled;
        break;
      }
      w.cv.wait(lk.Native());
    }
    if (w.prev)
      w.prev->next = w.next;
    else
      waiters_first_ = w.next;
    if (w.next)
      w.next->prev = w.prev;
    else
      waiters_last_ = w.prev;
    // The next in line may find room too (several calls may have gone meanwhile).
    if (waiters_first_) waiters_first_->cv.notify_one();
    if (a == Admission::kAdmitted && Enqueue(call, CallClass::kRelay)) stub = stub_.get();
  }
  if (stub) call->Start(stub);
  return a;
}

Admission CallRegistry::TrySubmitRelay(InflightCall* call, std::size_t bytes,
                                       const std::function<void()>& on_room) {
  Admission a = Admission::kBusy;
  Stub* stub = nullptr;
  {
    MutexLock lk(mtx_);
    // Threads waiting in SubmitRelay go first.
    if (!waiters_first_) a = Admit(call, CallClass::kRelay, bytes);
    if (a == Admission::kBusy) room_callbacks_.push_back(on_room);
    if (a == Admission::kAdmitted && Enqueue(call, CallClass::kRelay)) stub = stub_.get();
  }
  if (a == Admission::kBusy) RelayBurst();
  if (stub) call->Start(stub);
  return a;
}

bool CallRegistry::Retry(InflightCall* old, InflightCall* fresh) {
  RelayBurst();
  MutexLock lk(mtx_);
  if (ended_) return false;
  if (old->linked_) {
    Unlink(old);
    --turns_[static_cast<int>(CallClass::kRelay)].started;
  }
  fresh->owner_ = shared_from_this();
  fresh->bytes_ = old->bytes_;
  ++pending_;
  pending_bytes_ += fresh->bytes_;
  fresh->submitted_ = true;
  fresh->class_ = CallClass::kRelay;
  fresh->seq_ = old->seq_;
  // Into the retries, in submission order.
  InflightCall** at = &retries_;
  while (*at && (*at)->seq_ < fresh->seq_) at = &(*at)->next_;
  fresh->next_ = *at;
  *at = fresh;
  if (!relays_paused_) {
    const auto now = std::chrono::steady_clock::now();
    const bool going_on = backoff_.count() > 0 && now - pause_ended_ < kOverloadMemory;
    backoff_ =
        going_on ? std::min<std::chrono::steady_clock::duration>(2 * backoff_, kMaxOverloadBackoff)
                 : std::chrono::steady_clock::duration(kOverloadBackoff);
    relays_paused_ = true;
    resume_timer_ = TimerService::Instance().At(now + backoff_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->ResumeRelays();
    });
  }
  return true;
}

void CallRegistry::ResumeRelays() {
  std::vector<InflightCall*> start;
  Stub* stub = nullptr;
  {
    MutexLock lk(mtx_);
    resume_timer_ = 0;
    if (ended_) return;
    relays_paused_ = false;
    pause_ended_ = std::chrono::steady_clock::now();
    Turns& turns = turns_[static_cast<int>(CallClass::kRelay)];
    while (turns.started < kRelaysStarted) {
      InflightCall* next = NextToStart(CallClass::kRelay);
      if (!next) break;
      ++turns.started;
      LinkReport(next);
      start.push_back(next);
    }
    stub = stub_.get();
  }
  for (InflightCall* c : start) c->Start(stub);
}

int CallRegistry::CallsInFlight() const {
  MutexLock lk(mtx_);
  return pending_;
}

std::size_t CallRegistry::BytesInFlight() const {
  MutexLock lk(mtx_);
  return pending_bytes_;
}

void CallRegistry::Unlink(InflightCall* call) {
  if (call->prev_)
    call->prev_->next_ = call->next_;
  else
    calls_ = call->next_;
  if (call->next_) call->next_->prev_ = call->prev_;
  call->prev_ = call->next_ = nullptr;
  call->linked_ = false;
}

bool CallRegistry::EndCall(InflightCall* call) {
  InflightCall* next = nullptr;
  Stub* stub = nullptr;
  bool overdue = false;
  {
    MutexLock lk(mtx_);
    overdue = call->overdue_;
    if (!call->linked_) return overdue;
    Unlink(call);
    if (!call->submitted_) return overdue;
    // Its turn passes to the next report of its class (none wait once the run has ended).
    Turns& turns = turns_[static_cast<int>(call->class_)];
    next = NextToStart(call->class_);
    if (!next) {
      --turns.started;
      return overdue;
    }
    LinkReport(next);
    stub = stub_.get();  // kept until every registered call is gone
  }
  next->Start(stub);
  return overdue;
}

bool CallRegistry::Ended() const {
  MutexLock lk(mtx_);
  return ended_;
}

void CallRegistry::End() {
  std::vector<InflightCall*> live;
  std::vector<InflightCall*> waiting;
  std::vector<std::function<void()>> callbacks;
  uint64_t timer = 0;
  uint64_t resume = 0;
  {
    MutexLock lk(mtx_);
    ended_ = true;
    timer = std::exchange(deadline_timer_, 0);
    resume = std::exchange(resume_timer_, 0);
    for (RoomWaiter* w = waiters_first_; w; w = w->next) w->cv.notify_one();
    callbacks.swap(room_callbacks_);
    for (InflightCall* c = std::exchange(retries_, nullptr); c; c = c->next_) waiting.push_back(c);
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
  if (resume != 0) TimerService::Instance().Cancel(resume);
  RelayBurst();
  for (auto& f : callbacks) f();
  // Reports still waiting for their turn are never sent.
  for (InflightCall* c : waiting) {
    c->next_ = nullptr;
    c->Abandon();
  }
  // Outside the lock: a cancelled call may complete on this very thread and unregister itself.
  for (InflightCall* c : live) {
    c->ctx.TryCancel();
    c->Release();
  }
}

void CallRegistry::OnClosed(std::function<void()> f) {
  MutexLock lk(mtx_);
  on_closed_ = std::move(f);
}

void CallRegistry::Close() {
  End();
  std::function<void()> on_closed;
  std::shared_ptr<grpc::Channel> conn;
  std::shared_ptr<Stub> stub;
  {
    // Cancelled calls complete promptly; their contexts hold the connection until then.
    MutexLock lk(mtx_);
    while (pending_ != 0) calls_gone_.wait(lk.Native());
    conn = std::move(conn_);
    stub = std::move(stub_);
    if (!closed_) on_closed = std::move(on_closed_);
    closed_ = true;
  }
  if (on_closed) on_closed();
  // Dropped outside the lock: the last reference may close the connection.
}

}  // namespace tarnwell::client
