#pragma once
// WaitToken: the handle on the gateway's Ack for one report.
//
// A report returns its token at once; the task that makes the gateway call completes it.
// Wait may be called from any number of threads, any number of times; it never returns
// a null Ack. A Wait that times out completes the token for good with FAILURE "took too long".

#include <chrono>
#include <memory>

#include "common.pb.h"
#include "base/error.h"

namespace tarnwell::ack {

class WaitToken {
 public:
  virtual ~WaitToken() = default;
  // Waits until the token completes or the timeout passes; returns the token's Ack.
  virtual std::shared_ptr<const api::Ack> Wait(std::chrono::nanoseconds timeout) = 0;
};

using WaitTokenPtr = std::shared_ptr<WaitToken>;

// The producer's side of a token.
class Token : public WaitToken {
 public:
  // Completes the token; only the first call has any effect. Never blocks.
  virtual void Done(std::shared_ptr<const api::Ack> ack, const Error& err) = 0;
};

std::shared_ptr<Token> NewToken();

}  // namespace tarnwell::ack
