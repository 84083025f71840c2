/*
 * Tests the cancellation tree: being done, and the reason for it, pass from a context down to
 * those derived from it and not up to the parent. Other tests cover deadlines, timed waits and
 * callbacks added with OnCancel, whose registration stops the callback when it is reset. Where a
 * cancel and a reset meet on different threads, atomics and yield loops force the order under
 * test. Threads capture contexts by value, so a copy shares its state with the original.
 */
#include "framework/kit/context.h"

#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  // Cancel has no effect on the background context: it stays not done, carries no error, and a
  // wait on it can only time out.
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Wait(1ms));
}

TEST(ContextTest, CancelReachesDescendantsButNotParent) {
  Context root = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(root);
  Context grandchild = Context::WithCancel(child);
  Context sibling = Context::WithCancel(root);

  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled));
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());

  root.Cancel();
  EXPECT_TRUE(sibling.Done());
}

TEST(ContextTest, ChildOfCancelledParentStartsCancelled) {
  Context root = Context::WithCancel(Context::Background());
  root.Cancel();
  Context child = Context::WithCancel(root);
  EXPECT_TRUE(child.Done());
  // A zero wait is a mere poll, so the child must already be done when it is created.
  EXPECT_TRUE(child.Wait(0s));
}

TEST(ContextTest, DeadlineCancelsWithDeadlineError) {
  Context ctx = Context::WithTimeout(Context::Background(), 20ms);
  Context child = Context::WithCancel(ctx);
  ctx.Wait();
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded));
  // The child gets up to 5 s, so the test does not depend on whether ctx wakes its own waiters
  // before or after it cancels its children.
  EXPECT_TRUE(child.Wait(5s));
  EXPECT_TRUE(child.Err().Is(ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Deadline(), child.Deadline());
}

TEST(ContextTest, ChildDeadlineNeverLaterThanParents) {
  Context parent = Context::WithTimeout(Context::Background(), 1h);
  Context child = Context::WithTimeout(parent, 2h);
  ASSERT_TRUE(child.Deadline());
  // The requested 2 h are cut to the parent's 1 h. Exact equality holds only if the child takes
  // over the parent's time point instead of computing a new one.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  Context ctx = Context::WithCancel(Context::Background());
  std::jthread t([ctx] { ctx.Cancel(); });
  // Holds whether the cancel comes before the wait begins or during it; a missed wake-up would
  // show as a false after 10 s.
  EXPECT_TRUE(ctx.Wait(10s));
}

TEST(ContextTest, CallbacksRunOnceAndUnregisterStops) {
  Context ctx = Context::WithCancel(Context::Background());
  std::atomic<int> runs{0}, removed{0};
  auto reg = ctx.OnCancel([&] { ++runs; });
  auto reg2 = ctx.OnCancel([&] { ++removed; });
  reg2.Reset();
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(removed.load(), 0);

  int late = 0;
  auto reg3 = ctx.OnCancel([&] { ++late; });  // already cancelled: runs at once
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, UnregisterFromInsideCallbackDoesNotDeadlock) {
  Context ctx = Context::WithCancel(Context::Background());
  CancelRegistration other;
  int ran = 0;
  auto reg = ctx.OnCancel([&] {
    other.Reset();
    ++ran;
  });
  // The first callback captured `other` by reference while it was still empty. No callback runs
  // before Cancel, so it finds the filled registration.
  other = ctx.OnCancel([&] { ++ran; });
  ctx.Cancel();
  // The order of the two callbacks is left open: if the first runs first it removes the other and
  // `ran` is 1, otherwise both run and it is 2.
  EXPECT_GE(ran, 1);
}

// Reset while the callback runs on the cancelling thread: Reset returns only after the run
// has finished, and a Reset that returned before the cancel keeps the callback from running.
TEST(ContextTest, ResetWaitsForARunningCallbackAndStopsLaterOnes) {
  Context ctx = Context::WithCancel(Context::Background());
  // `entered` shows that the callback is running, `release` lets it go on, and `finished` is its
  // last step, which the resetter checks right after Reset returns.
  std::atomic<bool> entered{false}, release{false}, finished{false};
  CancelRegistration reg = ctx.OnCancel([&] {
    entered = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  std::atomic<int> after_reset{0};
  CancelRegistration gone = ctx.OnCancel([&] { ++after_reset; });
  gone.Reset();

  std::jthread canceller([ctx] { ctx.Cancel(); });
  while (!entered) std::this_thread::yield();
  std::atomic<bool> reset_returned{false};
  std::jthread resetter([&] {
    reg.Reset();
    reset_returned = true;
    EXPECT_TRUE(finished.load());  // the run in progress was waited for
  });
  // The resetter cannot return while the callback is held: release it, then check.
  EXPECT_FALSE(reset_returned.load());
  release = true;
  resetter.join();
  canceller.join();
  EXPECT_TRUE(reset_returned.load());
  EXPECT_EQ(after_reset.load(), 0);
}

TEST(ContextTest, ResetFromInsideItsOwnCallbackIsSafe) {
  Context ctx = Context::WithCancel(Context::Background());
  int runs = 0;
  CancelRegistration reg;
  // The captured shared_ptr gives the function object something to destroy. If Reset freed the
  // function while it runs, the later read of *keep would touch freed memory.
  reg = ctx.OnCancel([&, keep = std::make_shared<int>(1)] {
    reg.Reset();  // destroys the registration that is running this function
    runs += *keep;
  });
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(runs, 1);
}

TEST(ContextTest, CallbacksSeeTheReasonAndChildrenInheritIt) {
  Context ctx = Context::WithTimeout(Context::Background(), 1ms);
  Context child = Context::WithCancel(ctx);
  Error seen_by_child_callback;
  std::atomic<bool> ran{false};
  auto reg = child.OnCancel([&] {
    // Reading Err in here requires the reason to be stored before the callbacks are started.
    seen_by_child_callback = child.Err();
    ran = true;
  });
  ASSERT_TRUE(child.Wait(10s));
  while (!ran)
    std::this_thread::yield();  // the callback may still be finishing on the timer thread
  EXPECT_TRUE(seen_by_child_callback.Is(ErrDeadlineExceeded));
  EXPECT_TRUE(child.Err().Is(ErrDeadlineExceeded));
  child.Cancel();  // the first reason stays
  EXPECT_TRUE(child.Err().Is(ErrDeadlineExceeded));
}

TEST(ContextTest, WaitWithTimeoutReturnsFalseWhileRunning) {
  Context ctx = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx.Wait(1ms));
  EXPECT_FALSE(ctx.Wait(0s));
  ctx.Cancel();
  EXPECT_TRUE(ctx.Wait(0s));
  EXPECT_TRUE(ctx.Wait(1h));
}

TEST(ContextTest, ManyShortLivedChildrenUnlinkThemselves) {
  Context root = Context::WithCancel(Context::Background());
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([root] {
      // Four threads create 8000 children in all while root is cancelled after about 1 ms, so
      // children link and unlink before, during and after that cancel.
      for (int i = 0; i < 2000; ++i) {
        Context c = Context::WithCancel(root);
        // Odd rounds cancel the child before it goes away, even rounds just drop it, so both ways
        // of ending are covered.
        if (i % 2) c.Cancel();
      }
    });
  }
  std::jthread canceller([root] {
    std::this_thread::sleep_for(1ms);
    root.Cancel();
  });
  // Destroying a jthread joins it, so all children are gone after this line.
  threads.clear();
  canceller.join();
  EXPECT_TRUE(root.Done());
}

}  // namespace
}  // namespace tarnwell
