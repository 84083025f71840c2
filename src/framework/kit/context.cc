#include "framework/kit/context.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "framework/kit/timer_service.h"

namespace tarnwell {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

namespace detail {

// One cancellable node of the tree. The stop_source does the hard parts: it runs every
// callback once, runs a late callback at once, and makes an unregistration wait for a
// callback running on another thread. The node adds the reason (err_), the deadline and
// the link to its parent.
class ContextImpl : public std::enable_shared_from_this<ContextImpl> {
 public:
  explicit ContextImpl(std::shared_ptr<ContextImpl> parent) : parent_(std::move(parent)) {}

  ~ContextImpl() {
    // Unlink first: the link's callback may be running on the parent's cancelling thread, and
    // its destruction waits for it.
    parent_link_.reset();
    if (timer_) TimerService::Instance().Cancel(timer_);
  }

  // Links this context under its parent; cancels it at once when the parent is done.
  void Attach() {
    if (!parent_) return;
    parent_link_.emplace(parent_->src_.get_token(), ParentLink{weak_from_this()});
  }

  void SetDeadline(Clock::time_point deadline) {
    deadline_ = deadline;
    if (parent_ && parent_->deadline_ && *parent_->deadline_ < deadline)
      deadline_ = parent_->deadline_;
    std::weak_ptr<ContextImpl> weak = weak_from_this();
    timer_ = TimerService::Instance().At(*deadline_, [weak] {
      if (auto self = weak.lock()) self->Cancel(&ErrDeadlineExceeded);
    });
  }

  // why: ErrCanceled or ErrDeadlineExceeded (static, so the reason is one pointer).
  void Cancel(const Error* why) {
    const Error* none = nullptr;
    // The first reason wins; it is set before anything can see the stop.
    err_.compare_exchange_strong(none, why, std::memory_order_acq_rel, std::memory_order_acquire);
    // Keeps this node alive while its callbacks run, whatever they release.
    std::shared_ptr<ContextImpl> self = shared_from_this();
    src_.request_stop();
  }

  bool Done() const { return src_.stop_requested(); }

  Error Err() const {
    if (!src_.stop_requested()) return {};
    return *err_.load(std::memory_order_acquire);
  }

  // Waits until done or until the time; true when done. The waiter's mutex and condition
  // variable live on its own stack: a context costs nothing for waits it never gets (most are
  // only ever cancelled or asked Done()). The stop_token overload of the wait registers a
  // callback that wakes this waiter and unregisters it before returning.
  bool WaitUntil(std::optional<Clock::time_point> until) {
    std::stop_token token = src_.get_token();
    if (token.stop_requested()) return true;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    if (!until) {
      cv.wait(lock, token, [] { return false; });
      return true;
    }
    cv.wait_until(lock, token, *until, [] { return false; });
    return token.stop_requested();
  }

  std::stop_token Token() const { return src_.get_token(); }

  std::optional<Clock::time_point> deadline_;  // set before the context is handed out

 private:
  // Cancels the child with the parent's reason. Holds the child weakly: a child being destroyed
  // is not cancelled (its destructor unlinks it first and waits for a running call).
  struct ParentLink {
    std::weak_ptr<ContextImpl> child;
    void operator()() const {
      if (auto self = child.lock())
        self->Cancel(self->parent_->err_.load(std::memory_order_acquire));
    }
  };

  const std::shared_ptr<ContextImpl> parent_;
  TimerService::Id timer_ = 0;  // set before the context is handed out
  std::stop_source src_;
  // The reason, set once before src_ is stopped; null while running.
  std::atomic<const Error*> err_{nullptr};

  // Cancels this node when the parent ends. Last member: it goes first.
  std::optional<std::stop_callback<ParentLink>> parent_link_;
};

// One OnCancel callback. The user's function sits behind a shared_ptr so that it survives a
// Reset from inside itself (which destroys the stop_callback that is running it).
class Registration {
 public:
  Registration(std::shared_ptr<ContextImpl> impl, std::function<void()> f)
      : impl_(std::move(impl)),
        callback_(impl_->Token(), [f = std::make_shared<std::function<void()>>(std::move(f))] {
          std::shared_ptr<std::function<void()>> keep = f;
          (*keep)();
        }) {}

 private:
  std::shared_ptr<ContextImpl> impl_;  // the source outlives its callback
  std::stop_callback<std::function<void()>> callback_;
};

}  // namespace detail

CancelRegistration::CancelRegistration() = default;
CancelRegistration::CancelRegistration(std::unique_ptr<detail::Registration> reg)
    : reg_(std::move(reg)) {}
CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept = default;
CancelRegistration::~CancelRegistration() { Reset(); }

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    reg_ = std::move(o.reg_);
  }
  return *this;
}

void CancelRegistration::Reset() {
  // Moved out first, so that a Reset from inside the callback finds nothing left to do.
  std::unique_ptr<detail::Registration> reg = std::move(reg_);
  reg.reset();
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
  if (impl_) impl_->Cancel(&ErrCanceled);
}

bool Context::Done() const { return impl_ && impl_->Done(); }

Error Context::Err() const { return impl_ ? impl_->Err() : Error(); }

void Context::Wait() const {
  if (!impl_) {
    // Background never ends.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    cv.wait(lk, [] { return false; });
  }
  impl_->WaitUntil(std::nullopt);
}

bool Context::Wait(std::chrono::nanoseconds timeout) const {
  if (!impl_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  if (timeout <= std::chrono::nanoseconds::zero()) return Done();
  return impl_->WaitUntil(Clock::now() + timeout);
}

std::optional<Clock::time_point> Context::Deadline() const {
  return impl_ ? impl_->deadline_ : std::nullopt;
}

CancelRegistration Context::OnCancel(std::function<void()> f) const {
  if (!impl_) return {};  // Background never cancels
  return CancelRegistration(std::make_unique<detail::Registration>(impl_, std::move(f)));
}

}  // namespace tarnwell
