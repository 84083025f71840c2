#include "framework/rpc/gateway/client/call_registry.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "framework/kit/timer_service.h"

namespace tarnwell::client {

std::shared_ptr<CallRegistry> CallRegistry::New(std::shared_ptr<const Metadata> agentMD,
                                                std::shared_ptr<grpc::Channel> conn,
                                                std::chrono::nanoseconds reportDeadline) {
  return std::shared_ptr<CallRegistry>(
      new CallRegistry(std::move(agentMD), std::move(conn), reportDeadline));
}

CallRegistry::CallRegistry(std::shared_ptr<const Metadata> agentMD,
                           std::shared_ptr<grpc::Channel> conn,
                           std::chrono::nanoseconds reportDeadline)
    : agent_md_(std::move(agentMD)),
      report_deadline_(reportDeadline),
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
  MutexLock lk(mtx_);
  pending_bytes_ -= bytes;
  if (--pending_ == 0) calls_gone_.notify_all();
}

std::shared_ptr<Stub> CallRegistry::OpenStub() const {
  MutexLock lk(mtx_);
  return ended_ ? nullptr : stub_;
}

Admission CallRegistry::Admit(InflightCall* call, CallClass cls, std::size_t bytes) {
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
  if (a != Admission::Admitted) return a;
  Link(call);
  *stub = stub_.get();
  return Admission::Admitted;
}

Admission CallRegistry::Submit(InflightCall* call, CallClass cls, std::size_t bytes) {
  Stub* stub = nullptr;
  {
    MutexLock lk(mtx_);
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

int CallRegistry::CallsInFlight() const {
  MutexLock lk(mtx_);
  return pending_;
}

std::size_t CallRegistry::BytesInFlight() const {
  MutexLock lk(mtx_);
  return pending_bytes_;
}

bool CallRegistry::EndCall(InflightCall* call) {
  InflightCall* next = nullptr;
  Stub* stub = nullptr;
  bool overdue = false;
  {
    MutexLock lk(mtx_);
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

bool CallRegistry::Ended() const {
  MutexLock lk(mtx_);
  return ended_;
}

void CallRegistry::End() {
  std::vector<InflightCall*> live;
  std::vector<InflightCall*> waiting;
  uint64_t timer = 0;
  {
    MutexLock lk(mtx_);
    ended_ = true;
    timer = std::exchange(deadline_timer_, 0);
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
  for (InflightCall* c : live) {
    c->ctx.TryCancel();
    c->Release();
  }
}

void CallRegistry::Close() {
  End();
  std::shared_ptr<grpc::Channel> conn;
  std::shared_ptr<Stub> stub;
  {
    // Cancelled calls complete promptly; their contexts hold the connection until then.
    MutexLock lk(mtx_);
    while (pending_ != 0) calls_gone_.wait(lk.Native());
    conn = std::move(conn_);
    stub = std::move(stub_);
  }
  // Dropped outside the lock: the last reference may close the connection.
}

}  // namespace tarnwell::client
