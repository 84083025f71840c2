#pragma once
// Error: failures as values. An empty Error means success.
//
// Error and Result are [[nodiscard]]: a call whose error is dropped must say so with
// IgnoreError(). An Error is a cheap, immutable, shareable handle on an error text and an optional
// status code (a gRPC status code where the error came from a call; 0 otherwise).
// Fixed errors that callers compare by identity are created once and compared with
// Is(); two errors with the same text made separately are not the same error.
// Thread-safe: an Error never changes after construction.

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwell {

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string text, int code = 0)
      : rep_(std::make_shared<const Rep>(Rep{std::move(text), code})) {}

  // Make a new error from a text.
  static Error New(std::string text, int code = 0) { return Error(std::move(text), code); }

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The error's text; empty for no error.
  const std::string& Text() const {
    static const std::string kEmpty;
    return rep_ ? rep_->text : kEmpty;
  }
  // A status code carried with the error (0 when none).
  int Code() const { return rep_ ? rep_->code : 0; }

  // Identity: true when both are the very same error object (or both no error).
  bool Is(const Error& other) const { return rep_ == other.rep_; }

  // Drops the error on purpose. Error is [[nodiscard]]: every other way of not looking at one
  // fails the build.
  void IgnoreError() const {}

  friend std::ostream& operator<<(std::ostream& os, const Error& e) {
    return os << (e ? e.Text() : std::string("<nil>"));
  }

 private:
  struct Rep {
    std::string text;
    int code;
  };
  std::shared_ptr<const Rep> rep_;
};

// A value or an error.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
  bool ok() const { return !err; }
  // Drops the value and the error on purpose (see Error::IgnoreError).
  void IgnoreError() const {}
};

}  // namespace tarnwell
