#pragma once
// Context: a cancellation tree.
//
// A Context is a cheap shared handle. Cancelling a context cancels every context derived
// from it; cancelling a child never touches its parent. A context with a deadline cancels
// itself when the deadline passes (Err() then reports "context deadline exceeded").
// Everything here is thread-safe. Callbacks registered with OnCancel run exactly once, on
// the thread that cancels (or at once, on the registering thread, when already cancelled);
// they must not block. Cancellation is a std::stop_source underneath: Done() is one atomic
// load, and a callback is a std::stop_callback (unregistering it waits for a run in progress
// on another thread).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace tarnwell {

namespace detail {
class ContextImpl;
class Registration;
}  // namespace detail

// The errors a cancelled context reports; compared by identity.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

using Clock = std::chrono::steady_clock;

// Keeps an OnCancel callback registered; destroying it (or Reset) unregisters the callback.
// After Reset returns, the callback is not running and will not run (called from inside
// the callback itself, Reset only makes sure it will not run again).
class CancelRegistration {
 public:
  CancelRegistration();
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();
  void Reset();

 private:
  friend class Context;
  explicit CancelRegistration(std::unique_ptr<detail::Registration> reg);
  std::unique_ptr<detail::Registration> reg_;
};

class Context {
 public:
  // A context that is never cancelled (its Cancel does nothing).
  static Context Background();
  // A child that ends when the parent ends or when Cancel is called on it.
  static Context WithCancel(const Context& parent);
  // A child that also ends after the timeout / at the deadline.
  static Context WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);

  Context();  // same as Background()

  // Cancels this context and all its descendants with ErrCanceled.
  void Cancel() const;
  // True once cancelled.
  bool Done() const;
  // Empty while running; ErrCanceled or ErrDeadlineExceeded once done.
  Error Err() const;
  // Blocks until done. Wait(timeout) returns true when done, false when the timeout passed first.
  void Wait() const;
  bool Wait(std::chrono::nanoseconds timeout) const;
  std::optional<Clock::time_point> Deadline() const;

  // Runs f once when the context is cancelled; at once if it already is.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> f) const;

  bool operator==(const Context& o) const { return impl_ == o.impl_; }

 private:
  explicit Context(std::shared_ptr<detail::ContextImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::ContextImpl> impl_;
};

}  // namespace tarnwell
