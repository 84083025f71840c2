#pragma once
// Item: a dynamically typed item of a KeyValueStorage.
//
// Two kinds:
// - a reference: made from std::shared_ptr<T>. The store keeps that very object; Get and All hand
//   it out again, never a copy. Its type is the object's concrete (most derived) class, also when
//   the pointer's static type is a base class; a null pointer has the pointer's static type.
// - a value: made from a number or a text, or any copyable type through Item::Value(v); held
//   in one shared copy.
// An empty Item (default or nullptr) is the absent item.
// Immutable handle, cheap to copy; thread-safe (the referenced object's own safety is its own).

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>

#include "framework/storage/type_name.h"

namespace tarnwell::storage {

namespace detail {
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
}  // namespace detail

class Item {
 public:
  Item() = default;
  Item(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): the absent item

  template <class T>
  Item(std::shared_ptr<T> ref)  // NOLINT(google-explicit-constructor)
      : reference_(true), present_(true), static_type_(&typeid(T)), concrete_type_(&typeid(T)) {
    using Plain = std::remove_cv_t<T>;
    std::shared_ptr<Plain> p = std::const_pointer_cast<Plain>(std::move(ref));
    if constexpr (std::is_polymorphic_v<Plain>) {
      if (p) {
        concrete_type_ = &typeid(*p);
        // Points to the most derived object: what As<Concrete>() hands out.
        concrete_ptr_ = std::shared_ptr<void>(p, dynamic_cast<void*>(p.get()));
      }
    } else {
      concrete_ptr_ = p;
    }
    static_ptr_ = std::move(p);
  }

  // Numbers and texts convert implicitly; other values through Item::Value (a converting
  // constructor for every type would make the library's own checks on types that wrap an Item
  // recurse).
  template <class T>
  requires(std::is_arithmetic_v<T>) Item(T value)
      : Item(Value(value)) {}                                 // NOLINT(google-explicit-constructor)
  Item(std::string value) : Item(Value(std::move(value))) {}  // NOLINT(google-explicit-constructor)
  Item(const char* value)
      : Item(Value(std::string(value))) {}  // NOLINT(google-explicit-constructor)

  // A value item holding a copy of `value`.
  template <class T>
  static Item Value(T value) {
    static_assert(!detail::IsSharedPtr<T>::value && !std::is_pointer_v<T>,
                  "a reference is an Item(shared_ptr)");
    Item item;
    item.present_ = true;
    item.static_type_ = &typeid(T);
    item.concrete_type_ = &typeid(T);
    item.static_ptr_ = std::make_shared<T>(std::move(value));
    item.concrete_ptr_ = item.static_ptr_;
    return item;
  }

  // False for the absent item. A null reference is present: it has a type.
  bool Present() const { return present_; }
  bool IsReference() const { return reference_; }
  // The concrete type: the referenced class for references (typeid(nullptr_t) when absent).
  std::type_index Type() const { return std::type_index(*concrete_type_); }

  // "std::shared_ptr<C>" for a reference to class C, the type's name for a value, "<nil>" when
  // absent.
  std::string TypeName() const {
    if (!present_) return "<nil>";
    return reference_ ? "std::shared_ptr<" + storage::TypeName(*concrete_type_) + ">"
                      : storage::TypeName(*concrete_type_);
  }
  // The name of the class a reference refers to (the type's own name for a value), "<nil>" when
  // absent.
  std::string ReferredTypeName() const {
    return present_ ? storage::TypeName(*concrete_type_) : "<nil>";
  }

  // True when T is the item's concrete type or the type it was saved as.
  template <class T>
  bool Is() const {
    return present_ && (*concrete_type_ == typeid(T) || *static_type_ == typeid(T));
  }

  // The stored object as T when T is its concrete type or the type it was saved as; null
  // otherwise (and for the absent item or a null reference).
  template <class T>
  std::shared_ptr<T> As() const {
    if (!present_) return nullptr;
    if (*concrete_type_ == typeid(T)) return std::static_pointer_cast<T>(concrete_ptr_);
    if (*static_type_ == typeid(T)) return std::static_pointer_cast<T>(static_ptr_);
    return nullptr;
  }

  // True when both are the very same stored object (or both absent).
  bool SameAs(const Item& other) const {
    return present_ == other.present_ && *concrete_type_ == *other.concrete_type_ &&
           concrete_ptr_ == other.concrete_ptr_;
  }

 private:
  bool reference_ = false;
  bool present_ = false;
  const std::type_info* static_type_ = &typeid(std::nullptr_t);    // the type it was saved as
  const std::type_info* concrete_type_ = &typeid(std::nullptr_t);  // the most derived type
  std::shared_ptr<void> static_ptr_;    // points to the object as the type it was saved as
  std::shared_ptr<void> concrete_ptr_;  // points to the most derived object
};

}  // namespace tarnwell::storage
