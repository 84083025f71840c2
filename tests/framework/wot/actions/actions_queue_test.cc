/*
 * Checks a queue of action messages that can be filled and drained at both ends. Short sequences
 * pin down which end each operation touches and that an empty queue yields null. A random run then
 * compares the queue with a std::deque after each step, and a last loop passes messages through
 * while at least one stays queued.
 */
#include "framework/wot/actions/actions_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <string>

namespace tarnwell::actions {
namespace {

// Each call makes a new message. The tests compare pointers, so two actions with equal names would
// still count as different.
ActionPtr Action(const std::string& name) {
  auto a = std::make_shared<gateway::Action>();
  a->mutable_id()->set_thingid(1);
  a->mutable_id()->set_name(name);
  return a;
}

TEST(ActionsQueueTest, FrontAndBack) {
  auto q = NewActionsQueue();
  EXPECT_TRUE(q->IsEmpty());
  auto a = Action("a"), b = Action("b"), c = Action("c");
  q->Append(a).Append(b);
  q->Unshift(c);  // c, a, b
  EXPECT_EQ(q->Length(), 3u);
  EXPECT_EQ(q->Pop(), b);  // the very message, not a copy
  EXPECT_EQ(q->Shift(), c);
  EXPECT_EQ(q->Shift(), a);
  EXPECT_TRUE(q->IsEmpty());
  EXPECT_EQ(q->Shift(), nullptr);
  EXPECT_EQ(q->Pop(), nullptr);
  EXPECT_EQ(q->Length(), 0u);
}

TEST(ActionsQueueTest, AllEmptiesTheQueue) {
  auto q = NewActionsQueue();
  auto a = Action("a"), b = Action("b");
  q->Append(a).Append(b);
  auto all = q->All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], a);
  EXPECT_EQ(all[1], b);
  EXPECT_TRUE(q->IsEmpty());
  EXPECT_TRUE(q->All().empty());
}

// Any mix of the four operations, also after part of the queue was taken, keeps the order a
// double-ended queue would.
TEST(ActionsQueueTest, MixedOperationsKeepTheOrder) {
  // The fixed seed repeats the same sequence on each run, so a reported step number can be
  // reproduced.
  std::mt19937 rng(7);
  auto q = NewActionsQueue();
  std::deque<ActionPtr> model;
  for (int step = 0; step < 5000; ++step) {
    // Three of the five outcomes add and two remove, so the queue tends to grow over the 5000
    // steps.
    switch (rng() % 5) {
      case 0:
      case 1: {
        auto a = Action(std::to_string(step));
        q->Append(a);
        model.push_back(a);
        break;
      }
      case 2: {
        auto a = Action(std::to_string(step));
        q->Unshift(a);
        model.push_front(a);
        break;
      }
      case 3: {
        // With an empty model the queue has to return null, so taking from an empty queue is part
        // of the mix.
        ActionPtr want = model.empty() ? nullptr : model.front();
        if (!model.empty()) model.pop_front();
        ASSERT_EQ(q->Shift(), want) << "step " << step;
        break;
      }
      default: {
        ActionPtr want = model.empty() ? nullptr : model.back();
        if (!model.empty()) model.pop_back();
        ASSERT_EQ(q->Pop(), want) << "step " << step;
        break;
      }
    }
    ASSERT_EQ(q->Length(), model.size()) << "step " << step;
    ASSERT_EQ(q->IsEmpty(), model.empty());
  }
  auto all = q->All();
  ASSERT_EQ(all.size(), model.size());
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], model[i]);

  // A queue that never runs empty: each Append may drop the slots taken before it.
  auto fifo = NewActionsQueue();
  ActionPtr previous = Action("0");
  fifo->Append(previous);
  for (int i = 1; i < 1000; ++i) {
    // The new entry goes in before the old one leaves, so the length swings between 1 and 2 and
    // Shift() returns the entry of the round before.
    auto next = Action(std::to_string(i));
    fifo->Append(next);
    ASSERT_EQ(fifo->Shift(), previous) << i;
    ASSERT_EQ(fifo->Length(), 1u);
    previous = next;
  }
  EXPECT_EQ(fifo->Pop(), previous);
}

}  // namespace
}  // namespace tarnwell::actions
