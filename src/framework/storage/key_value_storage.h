#pragma once
// KeyValueStorage: maps dynamically typed keys to dynamically typed items, with one fixed key
// type and one fixed item type; entries of any other type are refused.
//
// Types: a key's type is its value's type (a signed and an unsigned 5 are different keys); an
// item's type is its kind (reference or value) and its concrete class. A store whose type is
// open (no model registered) takes the type of the first successful Save.
// Ownership: reference items are held by shared_ptr; Get and All hand out the stored object itself.
// Thread safety: every operation may be called from several threads at once. All and Clean are
// walks, not snapshots: an entry stored or removed meanwhile may or may not be seen.
//
// Errors (texts):
//   "key type %T is invalid; only type %s is allowed"     Save, key of another type
//   "item type %T is invalid; only type %s is allowed"    Save, item of another type (%s names the
//                                                         class a registered reference refers to)
//   "item with key '%v' not found"                        Get, Delete
//   "cache was already initialized"                       Init, when both types are registered

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "framework/storage/item.h"
#include "framework/storage/key.h"

namespace tarnwell::storage {

class KeyValueStorage {
 public:
  virtual ~KeyValueStorage() = default;

  // Registers the types of the two models (an absent model leaves that type open).
  virtual Error Init(const Key& keys_model, const Item& items_model) = 0;
  // Checks the types, then stores the item under the key, replacing an earlier item. A failed
  // check stores nothing (a key type registered by this call stays registered).
  virtual Error Save(const Key& key, const Item& item) = 0;
  // The stored item, or the not-found error. No type check on the key.
  virtual Result<Item> Get(const Key& key) const = 0;
  virtual bool Contains(const Key& key) const = 0;
  // Removes the entry, or gives the not-found error.
  virtual Error Delete(const Key& key) = 0;
  // Every stored item, in no particular order.
  virtual std::vector<Item> All() const = 0;
  // Removes every entry.
  virtual void Clean() = 0;

  // Typed access on top of the dynamic checks. Get<T>: the stored object as std::shared_ptr<T>
  // (T being its concrete class or the type it was saved as), the not-found error, or an error
  // when the item is of another type.
  template <class T>
  Result<std::shared_ptr<T>> Get(const Key& key) const {
    Result<Item> found = Get(key);
    if (found.err) return {nullptr, found.err};
    if (found.value.Present() && !found.value.template Is<T>()) {
      return {nullptr, Error("item with key '" + key.Text() + "' is of type " +
                             found.value.TypeName() + ", not " + storage::TypeName(typeid(T)))};
    }
    return {found.value.template As<T>(), {}};
  }
  // Every stored item that is a T (see Get<T>), in no particular order.
  template <class T>
  std::vector<std::shared_ptr<T>> All() const {
    std::vector<std::shared_ptr<T>> out;
    for (const Item& item : All()) {
      if (auto typed = item.template As<T>()) out.push_back(std::move(typed));
    }
    return out;
  }
};

}  // namespace tarnwell::storage
