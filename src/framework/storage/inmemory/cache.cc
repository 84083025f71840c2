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
  std::string referredName;

  static ItemType Of(const Item& model) {
    return ItemType{model.IsReference(), model.Type(), model.ReferredTypeName()};
  }
  bool Matches(const Item& item) const {
    return item.Present() && item.IsReference() == reference && item.Type() == type;
  }
};

struct KeyTypeInfo {
  std::type_index type;
  std::string name;
};

class cache final : public KeyValueStorage {
 public:
  Error Init(const Key& keysModel, const Item& itemsModel) override {
    WriterMutexLock lock(mtx_);
    if (keysType_ && itemsType_) return Error("cache was already initialized");
    keysType_.reset();
    itemsType_.reset();
    if (keysModel) keysType_.emplace(KeyTypeInfo{keysModel.Type(), keysModel.TypeName()});
    if (itemsModel.Present()) itemsType_ = ItemType::Of(itemsModel);
    return {};
  }

  Error Save(const Key& key, const Item& item) override {
    Item previous;  // a replaced item is released after the lock
    WriterMutexLock lock(mtx_);
    if (keysType_) {
      if (key.Type() != keysType_->type) {
        return Error("key type " + key.TypeName() + " is invalid; only type " + keysType_->name +
                     " is allowed");
      }
    } else if (key) {
      keysType_.emplace(KeyTypeInfo{key.Type(), key.TypeName()});
    }
    if (itemsType_) {
      if (!itemsType_->Matches(item)) {
        return Error("item type " + item.TypeName() + " is invalid; only type " +
                     itemsType_->referredName + " is allowed");
      }
    } else if (item.Present()) {
      itemsType_ = ItemType::Of(item);
    }
    if (auto [it, inserted] = itemsMap_.try_emplace(key, item); !inserted) {
      previous = item;
      std::swap(it->second, previous);
    }
    return {};
  }

  Result<Item> Get(const Key& key) const override {
    ReaderMutexLock lock(mtx_);
    auto it = itemsMap_.find(key);
    if (it == itemsMap_.end()) return {Item(), notFound(key)};
    return {it->second, {}};
  }

  bool Contains(const Key& key) const override {
    ReaderMutexLock lock(mtx_);
    return itemsMap_.contains(key);
  }

  Error Delete(const Key& key) override {
    Item removed;
    {
      WriterMutexLock lock(mtx_);
      auto it = itemsMap_.find(key);
      if (it == itemsMap_.end()) return notFound(key);
      removed = std::move(it->second);
      itemsMap_.erase(it);
    }
    return {};  // the removed item is released outside the lock
  }

  std::vector<Item> All() const override {
    ReaderMutexLock lock(mtx_);
    std::vector<Item> out;
    out.reserve(itemsMap_.size());
    for (const auto& [key, item] : itemsMap_) out.push_back(item);
    return out;
  }

  Error Clean() override {
    std::unordered_map<Key, Item> dropped;
    {
      WriterMutexLock lock(mtx_);
      dropped.swap(itemsMap_);
    }
    // The items are released outside the lock: a destructor may do real work.
    return {};
  }

 private:
  static Error notFound(const Key& key) {
    return Error("item with key '" + key.Text() + "' not found");
  }

  mutable SharedMutex mtx_;
  std::optional<KeyTypeInfo> keysType_ TARNWELL_GUARDED_BY(mtx_);  // empty = open
  std::optional<ItemType> itemsType_ TARNWELL_GUARDED_BY(mtx_);    // empty = open
  std::unordered_map<Key, Item> itemsMap_ TARNWELL_GUARDED_BY(mtx_);
};

}  // namespace

std::shared_ptr<KeyValueStorage> New(const Key& keysModel, const Item& itemsModel) {
  auto store = std::make_shared<cache>();
  store->Init(keysModel, itemsModel);  // cannot fail on a new store
  return store;
}

}  // namespace tarnwell::storage::inmemory
