#include "framework/kit/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "framework/kit/timer_service.h"

namespace tarnwell {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

namespace detail {

class ContextImpl : public std::enable_shared_from_this<ContextImpl> {
 public:
  explicit ContextImpl(std::shared_ptr<ContextImpl> parent) : parent_(std::move(parent)) {}

  ~ContextImpl() {
    if (timer_) TimerService::Instance().Cancel(timer_);
    if (parent_) parent_->RemoveChild(this);
  }

  // Links this context under its parent; cancels it at once when the parent is done.
  void Attach() {
    if (!parent_) return;
    Error parentErr;
    {
      std::lock_guard lk(parent_->mu_);
      if (parent_->err_) {
        parentErr = parent_->err_;
      } else {
        parent_->children_.push_back(this);
      }
    }
    if (parentErr) Cancel(parentErr);
  }

  void SetDeadline(Clock::time_point deadline) {
    deadline_ = deadline;
    if (parent_ && parent_->deadline_ && *parent_->deadline_ < deadline) deadline_ = parent_->deadline_;
    std::weak_ptr<ContextImpl> weak = shared_from_this();
    timer_ = TimerService::Instance().At(*deadline_, [weak] {
      if (auto self = weak.lock()) self->Cancel(ErrDeadlineExceeded);
    });
  }

  void Cancel(const Error& why) {
    std::vector<std::shared_ptr<ContextImpl>> alive;
    std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
    {
      // childMu_ first: a child that is being destroyed unlinks itself under it, so every
      // pointer in children_ is valid while we hold it and take strong references.
      std::lock_guard ck(childMu_);
      std::lock_guard lk(mu_);
      if (err_) return;
      err_ = why;
      for (auto* c : children_) {
        if (auto sp = c->weak_from_this().lock()) alive.push_back(std::move(sp));
      }
      children_.clear();
      callbacks.assign(callbacks_.begin(), callbacks_.end());
      callbacks_.clear();
      running_ = std::this_thread::get_id();
      cv_.notify_all();
    }
    for (auto& [id, f] : callbacks) {
      {
        std::lock_guard lk(mu_);
        if (unregistered_.erase(id)) continue;
        runningId_ = id;
      }
      f();
      std::lock_guard lk(mu_);
      runningId_ = 0;
      cv_.notify_all();
    }
    {
      std::lock_guard lk(mu_);
      running_ = {};
      unregistered_.clear();
      cv_.notify_all();
    }
    for (auto& c : alive) c->Cancel(why);
  }

  void RemoveChild(ContextImpl* child) {
    std::lock_guard ck(childMu_);
    std::lock_guard lk(mu_);
    auto it = std::find(children_.begin(), children_.end(), child);
    if (it != children_.end()) children_.erase(it);
  }

  Error Err() {
    std::lock_guard lk(mu_);
    return err_;
  }

  bool WaitFor(std::optional<Clock::time_point> until) {
    std::unique_lock lk(mu_);
    if (!until) {
      cv_.wait(lk, [&] { return bool(err_); });
      return true;
    }
    return cv_.wait_until(lk, *until, [&] { return bool(err_); });
  }

  // Returns 0 when the callback ran at once.
  uint64_t Register(std::function<void()>& f) {
    {
      std::lock_guard lk(mu_);
      if (!err_) {
        uint64_t id = ++nextId_;
        callbacks_.emplace(id, std::move(f));
        return id;
      }
    }
    f();
    return 0;
  }

  void Unregister(uint64_t id) {
    std::unique_lock lk(mu_);
    if (callbacks_.erase(id)) return;
    if (running_ == std::thread::id{}) return;  // already ran, or never will
    if (running_ == std::this_thread::get_id()) {
      unregistered_.insert(id);  // unregistering from inside a callback: just skip it
      return;
    }
    unregistered_.insert(id);
    cv_.wait(lk, [&] { return runningId_ != id; });
  }

  std::optional<Clock::time_point> deadline_;

 private:
  const std::shared_ptr<ContextImpl> parent_;
  TimerService::Id timer_ = 0;

  std::mutex childMu_;  // held while children are collected for cancellation and when one unlinks

  std::mutex mu_;
  std::condition_variable cv_;
  Error err_;                                             // guarded by mu_
  std::vector<ContextImpl*> children_;                    // guarded by mu_
  std::map<uint64_t, std::function<void()>> callbacks_;   // guarded by mu_
  std::set<uint64_t> unregistered_;                       // guarded by mu_
  uint64_t nextId_ = 0;                                   // guarded by mu_
  uint64_t runningId_ = 0;                                // guarded by mu_
  std::thread::id running_;                               // guarded by mu_: the cancelling thread
};

}  // namespace detail

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept
    : impl_(std::move(o.impl_)), id_(std::exchange(o.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    impl_ = std::move(o.impl_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void CancelRegistration::Reset() {
  if (impl_ && id_) impl_->Unregister(id_);
  impl_.reset();
  id_ = 0;
}

Context::Context() = default;

Context Context::Background() { return Context(); }

Context Context::WithCancel(const Context& parent) {
  auto impl = std::make_shared<detail::ContextImpl>(parent.impl_);
  if (parent.impl_) impl->deadline_ = parent.impl_->deadline_;
  impl->Attach();
  return Context(std::move(impl));
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto impl = std::make_shared<detail::ContextImpl>(parent.impl_);
  impl->Attach();
  impl->SetDeadline(deadline);
  return Context(std::move(impl));
}

Context Context::WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

void Context::Cancel() const {
  if (impl_) impl_->Cancel(ErrCanceled);
}

bool Context::Done() const { return impl_ && bool(impl_->Err()); }

Error Context::Err() const { return impl_ ? impl_->Err() : Error(); }

void Context::Wait() const {
  if (!impl_) {
    // Background never ends.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    cv.wait(lk, [] { return false; });
  }
  impl_->WaitFor(std::nullopt);
}

bool Context::Wait(std::chrono::nanoseconds timeout) const {
  if (!impl_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  if (timeout <= std::chrono::nanoseconds::zero()) return Done();
  return impl_->WaitFor(Clock::now() + timeout);
}

std::optional<Clock::time_point> Context::Deadline() const {
  return impl_ ? impl_->deadline_ : std::nullopt;
}

CancelRegistration Context::OnCancel(std::function<void()> f) const {
  if (!impl_) return {};  // Background never cancels
  uint64_t id = impl_->Register(f);
  if (id == 0) return {};
  return CancelRegistration(impl_, id);
}

}  // namespace tarnwell
