#include "framework/storage/inmemory/cache.h"

#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "framework/kit/mutex.h"

namespace tarnwell::storage::inmemory {
namespace {

// The registered type of the items: kind, class and the names used in messages.
struct ItemType {
  bool reference;
  std::type_index type;
  std::string referred_name;

  static ItemType Of(const Item& model) {
    return ItemType{model.IsReference(), model.Type(), model.ReferredTypeName()};
  }
  // An absent item never matches, but a null shared_ptr does if its static type is the registered
  // one. The kind counts too: a shared_ptr<int> and a plain int give the same Type() and differ
  // only in reference.
  bool Matches(const Item& item) const {
    return item.Present() && item.IsReference() == reference && item.Type() == type;
  }
};

struct KeyTypeInfo {
  std::type_index type;
  std::string name;
};

class Cache final : public KeyValueStorage {
 public:
  Error Init(const Key& keys_model, const Item& items_model) override {
    WriterMutexLock lock(mtx_);
    if (keys_type_ && items_type_) return Error("cache was already initialized");
    keys_type_.reset();
    items_type_.reset();
    if (keys_model) keys_type_.emplace(KeyTypeInfo{keys_model.Type(), keys_model.TypeName()});
    if (items_model.Present()) items_type_ = ItemType::Of(items_model);
    return {};
  }

  Error Save(const Key& key, const Item& item) override {
    // Declared before the lock because locals are destroyed in reverse order.
    Item previous;  // a replaced item is released after the lock
    WriterMutexLock lock(mtx_);
    if (keys_type_) {
      // The match is exact: with uint64_t registered, a plain 5 is refused as int32_t, and the
      // absent key is refused too.
      if (key.Type() != keys_type_->type) {
        return Error("key type " + key.TypeName() + " is invalid; only type " + keys_type_->name +
                     " is allowed");
      }
    } else if (key) {
      keys_type_.emplace(KeyTypeInfo{key.Type(), key.TypeName()});
    }
    if (items_type_) {
      if (!items_type_->Matches(item)) {
        return Error("item type " + item.TypeName() + " is invalid; only type " +
                     items_type_->referred_name + " is allowed");
      }
    } else if (item.Present()) {
      items_type_ = ItemType::Of(item);
    }
    // try_emplace leaves an existing entry alone, so the swap puts the new item in and the old one
    // into previous.
    if (auto [it, inserted] = items_map_.try_emplace(key, item); !inserted) {
      previous = item;
      std::swap(it->second, previous);
    }
    return {};
  }

  Result<Item> Get(const Key& key) const override {
    ReaderMutexLock lock(mtx_);
    // Key equality includes the type, so a key of another type is simply not found.
    auto it = items_map_.find(key);
    if (it == items_map_.end()) return {Item(), NotFound(key)};
    return {it->second, {}};
  }

  bool Contains(const Key& key) const override {
    ReaderMutexLock lock(mtx_);
    return items_map_.contains(key);
  }

  Error Delete(const Key& key) override {
    Item removed;
    {
      WriterMutexLock lock(mtx_);
      auto it = items_map_.find(key);
      if (it == items_map_.end()) return NotFound(key);
      // Moved out first, as erase would otherwise release the item under the lock.
      removed = std::move(it->second);
      items_map_.erase(it);
    }
    return {};  // the removed item is released outside the lock
  }

  std::vector<Item> All() const override {
    ReaderMutexLock lock(mtx_);
    std::vector<Item> out;
    out.reserve(items_map_.size());
    for (const auto& [key, item] : items_map_) out.push_back(item);
    return out;
  }

  void Clean() override {
    std::unordered_map<Key, Item> dropped;
    {
      WriterMutexLock lock(mtx_);
      dropped.swap(items_map_);
    }
    // The items are released outside the lock: a destructor may do real work.
  }

 private:
  static Error NotFound(const Key& key) {
    return Error("item with key '" + key.Text() + "' not found");
  }

  mutable SharedMutex mtx_;
  std::optional<KeyTypeInfo> keys_type_ TARNWELL_GUARDED_BY(mtx_);  // empty = open
  std::optional<ItemType> items_type_ TARNWELL_GUARDED_BY(mtx_);    // empty = open
  std::unordered_map<Key, Item> items_map_ TARNWELL_GUARDED_BY(mtx_);
};

}  // namespace

std::shared_ptr<KeyValueStorage> New(const Key& keys_model, const Item& items_model) {
  auto store = std::make_shared<Cache>();
  store->Init(keys_model, items_model).IgnoreError();  // cannot fail on a new store
  return store;
}

}  // namespace tarnwell::storage::inmemory
