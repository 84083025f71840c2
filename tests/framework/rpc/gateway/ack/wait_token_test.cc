#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/rpc/gateway/ack/wait_token.h"

namespace tarnwell::ack {
namespace {

using namespace std::chrono_literals;

// Points to a const ack, because several waiters may hold the same object.
std::shared_ptr<const api::Ack> MakeAck(api::ResponseStatus status, const std::string& msg = "") {
  auto a = std::make_shared<api::Ack>();
  a->set_status(status);
  a->set_msg(msg);
  return a;
}

TEST(TokenTest, DoneCombinesAckAndError) {
  // An error always supplies the message. It turns a missing ack, SUCCESS or UNKNOWN into FAILURE,
  // but keeps any other status, even the value 9 that has no name. With neither ack nor error the
  // result is UNKNOWN with an empty message, not null.
  struct Case {
    const char* name;
    std::shared_ptr<const api::Ack> ack;
    Error err;
    api::ResponseStatus status;
    std::string msg;
  };
  const Error boom("boom");
  const std::vector<Case> cases = {
      {"neither", nullptr, Error(), api::UNKNOWN, ""},
      {"error only", nullptr, boom, api::FAILURE, "boom"},
      {"error with SUCCESS", MakeAck(api::SUCCESS, "ignored"), boom, api::FAILURE, "boom"},
      {"error with UNKNOWN", MakeAck(api::UNKNOWN), boom, api::FAILURE, "boom"},
      {"error with REJECTED", MakeAck(api::REJECTED, "ignored"), boom, api::REJECTED, "boom"},
      {"error with CANCELED", MakeAck(api::CANCELED), boom, api::CANCELED, "boom"},
      {"error with FAILURE", MakeAck(api::FAILURE), boom, api::FAILURE, "boom"},
      {"error with unnamed status", MakeAck(static_cast<api::ResponseStatus>(9)), boom,
       static_cast<api::ResponseStatus>(9), "boom"},
      {"ack only", MakeAck(api::REJECTED, "dup"), Error(), api::REJECTED, "dup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = NewToken();
    t->Done(c.ack, c.err);
    // The token is already complete, so the long limit is never used up.
    auto got = t->Wait(1h);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->status(), c.status);
    EXPECT_EQ(got->msg(), c.msg);
  }
}

TEST(TokenTest, AckWithoutErrorIsHandedOutItself) {
  auto t = NewToken();
  auto a = MakeAck(api::SUCCESS);
  t->Done(a, Error());
  EXPECT_EQ(t->Wait(1h), a);
  EXPECT_EQ(t->Wait(0s), a);  // complete: returns at once with the same object
}

TEST(TokenTest, OnlyTheFirstDoneCounts) {
  auto t = NewToken();
  auto first = MakeAck(api::SUCCESS);
  t->Done(first, Error());
  t->Done(MakeAck(api::FAILURE, "late"), Error("late"));
  EXPECT_EQ(t->Wait(1h), first);
}

TEST(TokenTest, WaitThatRunsOutCompletesTheTokenForGood) {
  // Zero and negative limits count as already run out and give the same result as a real wait of 1
  // ms.
  for (auto timeout :
       {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5), std::chrono::nanoseconds(1ms)}) {
    auto t = NewToken();
    auto got = t->Wait(timeout);
    EXPECT_EQ(got->status(), api::FAILURE);
    EXPECT_EQ(got->msg(), "took too long");
    t->Done(MakeAck(api::SUCCESS), Error());  // the gateway's answer arriving later
    // Still the object from the timeout: the late SUCCESS was dropped.
    EXPECT_EQ(t->Wait(1h), got);
  }
}

TEST(TokenTest, DoneReleasesEveryWaiterWithTheSameAck) {
  auto t = NewToken();
  constexpr int kWaiters = 4;
  std::vector<std::shared_ptr<const api::Ack>> got(kWaiters);
  std::vector<std::thread> waiters;
  // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
  // needed. A waiter may start before or after Done.
  for (int i = 0; i < kWaiters; ++i) waiters.emplace_back([&, i] { got[i] = t->Wait(1h); });
  auto a = MakeAck(api::SUCCESS);
  t->Done(a, Error());
  for (auto& w : waiters) w.join();
  for (const auto& g : got) EXPECT_EQ(g, a);
}

TEST(TokenTest, ConcurrentDoneAndTimeoutAgreeOnOneOutcome) {
  for (int i = 0; i < 200; ++i) {
    auto t = NewToken();
    auto a = MakeAck(api::SUCCESS);
    std::shared_ptr<const api::Ack> from_wait;
    std::thread waiter([&] { from_wait = t->Wait(0s); });
    std::thread producer([&] { t->Done(a, Error()); });
    waiter.join();
    producer.join();
    auto final = t->Wait(1h);
    EXPECT_EQ(from_wait, final);
    EXPECT_TRUE(final == a || final->msg() == "took too long");
  }
}

}  // namespace
}  // namespace tarnwell::ack
