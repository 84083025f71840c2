#include "framework/storage/inmemory/cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tarnwell::storage {
namespace {

struct Device {
  virtual ~Device() = default;
  virtual uint64_t Id() const = 0;
};
struct TarnwellLike : Device {
  explicit TarnwellLike(uint64_t id = 0) : id(id) {}
  uint64_t Id() const override { return id; }
  uint64_t id;
};
// Shares the Device base with TarnwellLike, so only a check on the concrete class can tell the two
// apart.
struct OtherDevice : Device {
  uint64_t Id() const override { return 0; }
};

// The two arguments only set the types: the sample device is not an entry, and keys other than 0
// are accepted.
std::shared_ptr<KeyValueStorage> DeviceStore() {
  return inmemory::New(uint64_t{0}, std::make_shared<TarnwellLike>());
}

TEST(CacheTest, SaveGetContainsDeleteAll) {
  auto store = DeviceStore();
  auto dev = std::make_shared<TarnwellLike>(7);
  ASSERT_FALSE(store->Save(uint64_t{7}, dev));
  EXPECT_TRUE(store->Contains(uint64_t{7}));

  // The stored object itself comes back, dynamically and typed.
  Result<Item> got = store->Get(uint64_t{7});
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.value.As<TarnwellLike>(), dev);
  auto [typed, err] = store->Get<TarnwellLike>(uint64_t{7});
  ASSERT_FALSE(err);
  EXPECT_EQ(typed, dev);
  // Typed access names the concrete class or the type it was saved as, not any base.
  auto [via_base, err2] = store->Get<Device>(uint64_t{7});
  EXPECT_EQ(via_base, nullptr);
  EXPECT_EQ(err2.Text(), "item with key '7' is of type std::shared_ptr<" +
                             storage::TypeName(typeid(TarnwellLike)) + ">, not " +
                             storage::TypeName(typeid(Device)));

  // Save under the same key replaces; All lists it once.
  auto replacement = std::make_shared<TarnwellLike>(7);
  ASSERT_FALSE(store->Save(uint64_t{7}, replacement));
  ASSERT_FALSE(store->Save(uint64_t{8}, std::make_shared<TarnwellLike>(8)));
  std::vector<std::shared_ptr<TarnwellLike>> all = store->All<TarnwellLike>();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(std::count(all.begin(), all.end(), replacement), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), dev), 0);
  EXPECT_EQ(store->All().size(), 2u);

  EXPECT_FALSE(store->Delete(uint64_t{7}));
  EXPECT_FALSE(store->Contains(uint64_t{7}));
  EXPECT_EQ(store->Delete(uint64_t{7}).Text(), "item with key '7' not found");
  store->Clean();
  EXPECT_TRUE(store->All().empty());
  store->Clean();  // on an empty store
}

TEST(CacheTest, TypeChecks) {
  struct Case {
    const char* name;
    Key key;
    Item item;
    std::string want;
  };
  auto other = std::make_shared<OtherDevice>();
  std::shared_ptr<Device> other_as_base = other;
  std::shared_ptr<Device> right_as_base = std::make_shared<TarnwellLike>(3);
  const std::string device = storage::TypeName(typeid(TarnwellLike));
  const Case cases[] = {
      {"signed key", int64_t{5}, std::make_shared<TarnwellLike>(),
       "key type int64_t is invalid; only type uint64_t is allowed"},
      {"text key", "5", std::make_shared<TarnwellLike>(),
       "key type std::string is invalid; only type uint64_t is allowed"},
      {"absent key", nullptr, std::make_shared<TarnwellLike>(),
       "key type <nil> is invalid; only type uint64_t is allowed"},
      {"other class", uint64_t{5}, other,
       "item type std::shared_ptr<" + storage::TypeName(typeid(OtherDevice)) +
           "> is invalid; only type " + device + " is allowed"},
      {"other class behind the interface", uint64_t{5}, other_as_base,
       "item type std::shared_ptr<" + storage::TypeName(typeid(OtherDevice)) +
           "> is invalid; only type " + device + " is allowed"},
      {"a value, not a reference", uint64_t{5}, Item::Value(TarnwellLike(5)),
       "item type " + device + " is invalid; only type " + device + " is allowed"},
      {"absent item", uint64_t{5}, nullptr,
       "item type <nil> is invalid; only type " + device + " is allowed"},
      {"right class behind the interface", uint64_t{5}, right_as_base, ""},
      {"null reference of the right class", uint64_t{6}, std::shared_ptr<TarnwellLike>(), ""},
  };
  for (const Case& c : cases) {
    auto store = DeviceStore();
    Error err = store->Save(c.key, c.item);
    EXPECT_EQ(err.Text(), c.want) << c.name;
    EXPECT_EQ(store->All().size(), c.want.empty() ? 1u : 0u) << c.name;
  }
  EXPECT_EQ(device, "tarnwell::storage::(anonymous namespace)::TarnwellLike");
}

// A key is its type plus its value: signed 7 and unsigned 7 differ, although the error text prints
// both as '7'.
TEST(CacheTest, KeysCompareWithTheirType) {
  auto store = inmemory::New(nullptr, nullptr);  // open types
  ASSERT_FALSE(store->Save(int64_t{7}, std::string("signed")));
  EXPECT_FALSE(store->Contains(uint64_t{7}));
  Result<Item> got = store->Get(uint64_t{7});
  EXPECT_EQ(got.err.Text(), "item with key '7' not found");
  EXPECT_FALSE(got.value.Present());
  auto [text, err] = store->Get<std::string>(int64_t{7});
  ASSERT_FALSE(err);
  EXPECT_EQ(*text, "signed");
  // The first Save fixed both types.
  EXPECT_EQ(store->Save(uint64_t{1}, std::string("x")).Text(),
            "key type uint64_t is invalid; only type int64_t is allowed");
  // The key is of the accepted type here, so the refusal can only come from the item.
  EXPECT_EQ(store->Save(int64_t{1}, 3).Text(),
            "item type int32_t is invalid; only type std::string is allowed");
  // A typed Get of the wrong type says so.
  EXPECT_EQ(store->Get<int>(int64_t{7}).err.Text(),
            "item with key '7' is of type std::string, not int32_t");
}

// The key type is open and the item type is double. The failed first Save still fixes the key type
// to std::string, so a later int64_t key is refused even with a valid item.
TEST(CacheTest, KeyTypeRegisteredBySaveStaysWhenItemCheckFails) {
  auto store = inmemory::New(nullptr, 1.5);
  EXPECT_EQ(store->Save(std::string("k"), 3).Text(),
            "item type int32_t is invalid; only type double is allowed");
  EXPECT_TRUE(store->All().empty());
  EXPECT_EQ(store->Save(int64_t{1}, 2.5).Text(),
            "key type int64_t is invalid; only type std::string is allowed");
  // The same key that failed before now works, since only its item was wrong.
  EXPECT_FALSE(store->Save(std::string("k"), 2.5));
}

TEST(CacheTest, Init) {
  auto store = DeviceStore();
  // DeviceStore sets both types, so Init is refused and, as the next Save shows, uint64_t keys
  // still work.
  EXPECT_EQ(store->Init(int64_t{0}, 1).Text(), "cache was already initialized");
  EXPECT_FALSE(store->Save(uint64_t{1}, std::make_shared<TarnwellLike>()));  // unchanged

  // With one type open, Init replaces both.
  auto half = inmemory::New(uint64_t{0}, nullptr);
  // The uint64_t key type given to New is dropped as well, not just the open item type filled in.
  ASSERT_FALSE(half->Init(std::string(), 1));
  EXPECT_FALSE(half->Save(std::string("a"), 2));
  EXPECT_EQ(half->Save(uint64_t{1}, 2).Text(),
            "key type uint64_t is invalid; only type std::string is allowed");
  // Both types are now set, so even an Init that names no types is refused.
  EXPECT_EQ(half->Init(nullptr, nullptr).Text(), "cache was already initialized");
}

// Threads work on separate id ranges, so each can expect its own Save, Get and Delete to succeed
// whatever the others do.
TEST(CacheTest, ConcurrentUse) {
  auto store = DeviceStore();
  constexpr int kThreads = 4;
  constexpr uint64_t kPerThread = 200;
  std::atomic<int> seen{0};
  {
    // The vector lives in an inner scope because jthread joins when destroyed: at the closing
    // brace all threads are done and the final counts are stable.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (uint64_t i = 0; i < kPerThread; ++i) {
          // Thread 0 uses 0 to 199, thread 1 uses 200 to 399, and so on; t is captured by value
          // because the loop goes on changing it.
          const uint64_t id = t * kPerThread + i;
          EXPECT_FALSE(store->Save(id, std::make_shared<TarnwellLike>(id)));
          auto [dev, err] = store->Get<TarnwellLike>(id);
          EXPECT_FALSE(err);
          if (dev && dev->Id() == id) seen.fetch_add(1);
          (void)store->All();
          // Odd steps remove their entry again, which leaves 100 of the 200 per thread.
          if (i % 2 == 1) {
            EXPECT_FALSE(store->Delete(id));
          }
        }
      });
    }
    // Id 1 is saved and then deleted by thread 0 meanwhile, so either answer is right and the
    // result is ignored.
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) (void)store->Contains(uint64_t{1});
    });
  }
  EXPECT_EQ(seen.load(), kThreads * static_cast<int>(kPerThread));
  // 4 threads times 200 saves makes 800 successful reads, and half of the entries, 400, remain.
  EXPECT_EQ(store->All().size(), kThreads * kPerThread / 2);
}

}  // namespace
}  // namespace tarnwell::storage
