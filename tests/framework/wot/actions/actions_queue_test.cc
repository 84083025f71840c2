#include "framework/wot/actions/actions_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tarnwell::actions {
namespace {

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

}  // namespace
}  // namespace tarnwell::actions
