#include "framework/wot/things/state/collector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace tarnwell::state {
namespace {

// Each call returns a new object, so comparing pointers shows which of two equal states the cache
// kept.
std::shared_ptr<const UpdateState> Make(Status status, std::string reason, int64_t ts = 0,
                                        bool override = false) {
  return std::make_shared<const UpdateState>(
      UpdateState{std::move(status), std::move(reason), ts, override});
}

TEST(CollectorTest, AcceptsOnlyChanges) {
  auto c = NewThingStateCache();
  auto first = Make(kOnline, "Connected", 100);
  EXPECT_TRUE(c->AddOrUpdate(1, first));                             // no state yet
  EXPECT_FALSE(c->AddOrUpdate(1, Make(kOnline, "Connected", 200)));  // duplicate
  EXPECT_EQ(c->Get(1), first);  // the first object, first timestamp
  EXPECT_EQ(c->Get(1)->timestamp, 100);

  EXPECT_TRUE(c->AddOrUpdate(1, Make(kOnline, "MQTT connection established")));  // other reason
  EXPECT_TRUE(
      c->AddOrUpdate(1, Make(kErrorStatus, "MQTT connection established")));  // other status
  EXPECT_TRUE(c->AddOrUpdate(2, Make(kErrorStatus, "MQTT connection established")));  // other thing

  auto forced = Make(kErrorStatus, "MQTT connection established", 300, true);
  EXPECT_TRUE(c->AddOrUpdate(1, forced));  // Override counts as a change ...
  EXPECT_EQ(c->Get(1), forced);            // ... and replaces the stored object
}

TEST(CollectorTest, NoStateAndRemove) {
  auto c = NewThingStateCache();
  EXPECT_FALSE(c->AddOrUpdate(1, nullptr));
  EXPECT_EQ(c->Get(1), nullptr);
  auto s = Make(kOffline, "Disconnected");
  ASSERT_TRUE(c->AddOrUpdate(1, s));
  c->Remove(1);
  c->Remove(1);  // nothing stored: nothing happens
  EXPECT_EQ(c->Get(1), nullptr);
  EXPECT_TRUE(c->AddOrUpdate(1, Make(kOffline, "Disconnected")));
}

TEST(CollectorTest, ConcurrentEqualReportsAcceptedOnce) {
  auto c = NewThingStateCache();
  std::atomic<int> accepted{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (uint64_t id = 0; id < 100; ++id) {
          if (c->AddOrUpdate(id, Make(kOnline, "Connected"))) accepted.fetch_add(1);
          (void)c->Get(id);
        }
      });
    }
  }
  EXPECT_EQ(accepted.load(), 100);
}

}  // namespace
}  // namespace tarnwell::state
