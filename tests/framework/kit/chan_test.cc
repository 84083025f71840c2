/*
 * Tests the queue and the select built on top of it, using real threads and short sleeps. The
 * queue tests move from plain buffering to direct hand-off at capacity zero, then to the ways a
 * blocked call can end: a partner arrives, a context ends or the queue closes. Several lambdas
 * capture the queue by value, so a copy has to act on the same queue as the original. The select
 * tests check the returned case index together with what the chosen handler did.
 */
#include "framework/kit/chan.h"

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, BufferedKeepsOrderAndRefusesWhenFull) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_FALSE(ch.TryRecv());
}

TEST(ChanTest, HandOffSenderWaitsForReceiver) {
  Chan<std::string> ch(0);
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    EXPECT_TRUE(ch.Send("doc"));
    sent = true;
  });
  EXPECT_FALSE(ch.TrySend("other"));  // nobody is receiving
  EXPECT_EQ(ch.Recv(), "doc");
  // Recv can return before the sender thread has stored to `sent`, so the flag is certain only
  // after the join.
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(ChanTest, SendEndsWhenContextEnds) {
  Chan<int> ch(0);
  Context ctx = Context::WithCancel(Context::Background());
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(5ms);
    ctx.Cancel();
  });
  // Nobody receives, so only the cancellation about 5 ms later can end this Send.
  EXPECT_FALSE(ch.Send(1, ctx));
  EXPECT_FALSE(ch.TryRecv());  // the item was withdrawn
}

TEST(ChanTest, RecvEndsWhenContextEndsOrQueueCloses) {
  Chan<int> ch(1);
  Context ctx = Context::WithTimeout(Context::Background(), 10ms);
  // The queue is empty but still open, so Recv comes back without a value only because the 10 ms
  // ran out.
  EXPECT_FALSE(ch.Recv(ctx));

  ch.TrySend(7);
  ch.Close();
  // The single slot still holds 7, so a Send that did not notice the close would block here for
  // good.
  EXPECT_FALSE(ch.Send(8));
  EXPECT_EQ(ch.Recv(), 7);  // drains first
  EXPECT_FALSE(ch.Recv());
}

TEST(ChanTest, CloseReleasesBlockedSender) {
  Chan<int> ch(0);
  std::jthread closer([ch] {
    std::this_thread::sleep_for(5ms);
    ch.Close();
  });
  EXPECT_FALSE(ch.Send(1));
}

TEST(ChanTest, ManyProducersOneConsumerLoseNothing) {
  Chan<int> ch(3);
  constexpr int kPer = 2000;
  std::vector<std::jthread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([ch, p] {
      // Producer p sends p * 2000 up to p * 2000 + 1999, so the four ranges cover 0 to 7999 with
      // no gap or repeat. With only three slots, producers depend on the consumer to make room.
      for (int i = 0; i < kPer; ++i) ASSERT_TRUE(ch.Send(p * kPer + i));
    });
  long long sum = 0;
  for (int i = 0; i < 4 * kPer; ++i) sum += *ch.Recv();
  const long long n = 4LL * kPer;
  // For n = 8000 this is 8000 * 7999 / 2 = 31996000; one item delivered twice in place of another
  // would shift the sum.
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

// A zero-capacity queue takes a TrySend only when a receiver is already waiting, and that
// receiver gets the item.
TEST(ChanTest, TrySendHandsOffToAWaitingReceiverOnly) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));  // nobody waits
  std::optional<int> got;
  std::jthread receiver([&] { got = ch.Recv(); });
  auto give_up = std::chrono::steady_clock::now() + 10s;
  bool sent = false;
  // The receiver thread may not have reached Recv yet, so a refusal is retried until the time
  // limit.
  while (!(sent = ch.TrySend(7)) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::yield();
  ASSERT_TRUE(sent) << "the waiting receiver was never offered the item";
  // `got` is a plain variable written by the receiver thread, so it may be read only after the
  // join.
  receiver.join();
  EXPECT_EQ(got, 7);
  EXPECT_EQ(ch.Len(), 0u);
  EXPECT_FALSE(ch.TrySend(8));  // the receiver is gone again
}

TEST(SelectTest, FirstReadyCaseWins) {
  Chan<int> a(1), b(1);
  b.TrySend(2);
  int got = 0;
  int which = Select(Context::Background())
                  .Recv(a, [&](std::optional<int> v) { got = *v; })
                  .Recv(b, [&](std::optional<int> v) { got = *v; })
                  .Wait();
  // Cases are numbered from 0 in the order they were added; `a` is empty, so the second case wins
  // with index 1.
  EXPECT_EQ(which, 1);
  EXPECT_EQ(got, 2);
}

TEST(SelectTest, WakesOnLaterSendCloseOrContext) {
  Chan<int> a(0);
  std::jthread sender([a] { a.Send(5); });
  std::optional<int> got;
  EXPECT_EQ(Select(Context::Background()).Recv(a, [&](std::optional<int> v) { got = v; }).Wait(),
            0);
  EXPECT_EQ(got, 5);

  Chan<int> closed(1);
  std::jthread closer([closed] {
    std::this_thread::sleep_for(2ms);
    closed.Close();
  });
  // Starts with a value, so the check below proves that the handler ran and was given an empty
  // optional for the close.
  got = 1;
  EXPECT_EQ(
      Select(Context::Background()).Recv(closed, [&](std::optional<int> v) { got = v; }).Wait(), 0);
  EXPECT_FALSE(got);

  Context ctx = Context::WithTimeout(Context::Background(), 5ms);
  // -1 means that the select's own context ended before any case was ready.
  EXPECT_EQ(Select(ctx).Recv(Chan<int>(1), [](std::optional<int>) {}).Wait(), -1);

  Context other = Context::WithCancel(Context::Background());
  std::jthread c([other] { other.Cancel(); });
  bool done = false;
  // A Done case shares the numbering with the Recv cases, so it has index 1 here.
  EXPECT_EQ(Select(Context::Background())
                .Recv(Chan<int>(1), [](std::optional<int>) {})
                .Done(other, [&] { done = true; })
                .Wait(),
            1);
  EXPECT_TRUE(done);
}

// The select's own context is done and an item is ready at the same time: the ready item is
// taken and handed over, not left behind or lost. A Done case listed before the queue wins
// instead, and the item stays queued.
TEST(SelectTest, ContextAndQueueReadyTogether) {
  Context done = Context::WithCancel(Context::Background());
  done.Cancel();
  {
    Chan<int> ch(1);
    ASSERT_TRUE(ch.TrySend(3));
    std::optional<int> got;
    EXPECT_EQ(Select(done).Recv(ch, [&](std::optional<int> v) { got = v; }).Wait(), 0);
    EXPECT_EQ(got, 3);
    EXPECT_EQ(ch.Len(), 0u);
  }
  {
    Chan<int> ch(1);
    ASSERT_TRUE(ch.TrySend(4));
    bool done_ran = false, recv_ran = false;
    EXPECT_EQ(Select(Context::Background())
                  .Done(done, [&] { done_ran = true; })
                  .Recv(ch, [&](std::optional<int>) { recv_ran = true; })
                  .Wait(),
              0);
    EXPECT_TRUE(done_ran);
    EXPECT_FALSE(recv_ran);
    EXPECT_EQ(ch.TryRecv(), 4);
  }
  {
    Chan<int> ch(1);  // nothing ready but the context
    EXPECT_EQ(Select(done).Recv(ch, [](std::optional<int>) {}).Wait(), -1);
  }
}

}  // namespace
}  // namespace tarnwell
