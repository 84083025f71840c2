#pragma once
// MultiError: gathers the errors of an operation that goes on after a failure and reports them
// as one error.
//
// Text (Text()): empty with no errors; the one error's text alone with one; otherwise
// "<n> Errors:" followed, for each error ordered by text (byte-wise), by "\n%2d: <text>".
// The collected order itself is kept.
// Thread-safe: Append takes the lock exclusively, the readers take it shared.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "framework/kit/mutex.h"

namespace tarnwell::warn {

class MultiError {
 public:
  MultiError() = default;
  explicit MultiError(std::vector<tarnwell::Error> errors) : errors_(std::move(errors)) {}

  // Adds each error in the order given; absent (empty) errors are skipped.
  void Append(const tarnwell::Error& err);
  template <class... E>
  void Append(const tarnwell::Error& first, const E&... rest) {
    WriterMutexLock lock(mtx_);
    AppendLocked(first);
    (AppendLocked(rest), ...);
  }

  // True when no error has been collected.
  bool Empty() const;
  // No error when none was collected; otherwise one error whose text is Text() at this moment:
  // errors appended afterwards do not show in it.
  tarnwell::Error Return() const;
  // The collector's text (see above).
  std::string Text() const;
  // The collected errors, in the order they were added.
  std::vector<tarnwell::Error> Errors() const;

 private:
  void AppendLocked(const tarnwell::Error& err) TARNWELL_REQUIRES(mtx_) {
    if (err) errors_.push_back(err);
  }

  mutable SharedMutex mtx_;
  std::vector<tarnwell::Error> errors_ TARNWELL_GUARDED_BY(mtx_);  // never holds an empty error
};

// A new, empty collector.
std::shared_ptr<MultiError> NewMultiError();

// The text of a list of errors as MultiError::Text() gives it.
std::string MultiErrorText(std::vector<Error> errors);

}  // namespace tarnwell::warn
