#include "framework/rpc/gateway/ack/wait_token.h"

#include <chrono>
#include <condition_variable>
#include <memory>

#include "framework/kit/mutex.h"

namespace tarnwell::ack {

namespace {

// The error a Wait completes the token with when its time-out passes first.
const Error& ErrTookTooLong() {
  static const Error kE("took too long");
  return kE;
}

// The Ack of a token that was completed without one: status UNKNOWN, empty message.
// Immutable, so one object serves every such token.
const std::shared_ptr<const api::Ack>& UnknownAck() {
  static const std::shared_ptr<const api::Ack> kA = std::make_shared<const api::Ack>();
  return kA;
}

// token: the one WaitToken implementation.
//
// Completion happens once, under mtx_; waiters sleep on done_. Done never waits for
// anything but the short critical section, so it is safe from gRPC callback threads.
class TokenImpl final : public Token {
 public:
  void Done(std::shared_ptr<const api::Ack> ack, const Error& err) override
      TARNWELL_EXCLUDES(mtx_) {
    std::shared_ptr<const api::Ack> result;
    if (err) {
      auto own = std::make_shared<api::Ack>();
      own->set_msg(err.Text());
      api::ResponseStatus status = api::FAILURE;
      if (ack && ack->status() != api::SUCCESS && ack->status() != api::UNKNOWN)
        status = ack->status();
      own->set_status(status);
      result = std::move(own);
    } else if (ack) {
      result = std::move(ack);
    }
    {
      MutexLock lk(mtx_);
      if (complete_) return;
      complete_ = true;
      if (result) ack_ = std::move(result);
    }
    done_.notify_all();
  }

  std::shared_ptr<const api::Ack> Wait(std::chrono::nanoseconds timeout) override
      TARNWELL_EXCLUDES(mtx_) {
    {
      MutexLock lk(mtx_);
      if (timeout > std::chrono::nanoseconds::zero()) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!complete_) {
          if (done_.wait_until(lk.Native(), deadline) == std::cv_status::timeout) break;
        }
      }
      if (complete_) return ack_;
    }
    // The time-out passed first: complete the token for good (unless the answer arrived
    // in between, in which case this Done has no effect).
    Done(nullptr, ErrTookTooLong());
    MutexLock lk(mtx_);
    return ack_;
  }

 private:
  Mutex mtx_;
  std::condition_variable done_;
  bool complete_ TARNWELL_GUARDED_BY(mtx_) = false;
  std::shared_ptr<const api::Ack> ack_ TARNWELL_GUARDED_BY(mtx_) = UnknownAck();
};

}  // namespace

std::shared_ptr<Token> NewToken() { return std::make_shared<TokenImpl>(); }

}  // namespace tarnwell::ack
