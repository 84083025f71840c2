#pragma once
// Key: a dynamically typed key of a KeyValueStorage.
//
// A key is a value together with its type: a signed 5 and an unsigned 5 are different keys.
// Any copyable type with == and std::hash may serve; C strings become std::string. An empty
// Key (default or nullptr) is the absent key.
// Immutable and cheap to copy (the value is shared); thread-safe.

#include <charconv>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>

#include "framework/storage/type_name.h"

namespace tarnwell::storage {

template <class T>
concept KeyType = std::copyable<T> && std::equality_comparable<T> && requires(const T& t) {
  { std::hash<T>{}(t) } -> std::convertible_to<std::size_t>;
};

class Key {
 public:
  Key() = default;
  Key(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): the absent key
  Key(const char* s) : Key(std::string(s)) {}  // NOLINT(google-explicit-constructor)

  // The cheap tests come first: checking KeyType on library helper types that wrap a Key would
  // recurse into this very constructor.
  template <class T>
  requires(!std::is_same_v<T, Key> && !std::is_pointer_v<T> &&
           std::is_default_constructible_v<std::hash<T>>) &&
      KeyType<T> Key(T value)
      : rep_(std::make_shared<const Model<T>>(std::move(value))) {
  }  // NOLINT(google-explicit-constructor)

  explicit operator bool() const { return rep_ != nullptr; }

  // The key's type (typeid(std::nullptr_t) for the absent key).
  std::type_index Type() const {
    return rep_ ? rep_->Type() : std::type_index(typeid(std::nullptr_t));
  }
  // Readable name of the key's type; "<nil>" for the absent key.
  std::string TypeName() const { return rep_ ? storage::TypeName(rep_->Type()) : "<nil>"; }
  // Default text form: decimal for integers, "true"/"false", the text of strings, operator<< where
  // the type has one; "<nil>" for the absent key.
  std::string Text() const { return rep_ ? rep_->Text() : "<nil>"; }

  // The value when the key is of type T, else null.
  template <class T>
  const T* As() const {
    if (!rep_ || rep_->Type() != typeid(T)) return nullptr;
    return &static_cast<const Model<T>*>(rep_.get())->value;
  }

  std::size_t Hash() const { return rep_ ? rep_->Hash() : 0; }
  // A template so that no other type is converted to Key to look for a match (that would make
  // the equality checks of types that mention Key, such as map iterators, recurse).
  template <std::same_as<Key> K>
  friend bool operator==(const K& a, const K& b) {
    if (!a.rep_ || !b.rep_) return !a.rep_ && !b.rep_;
    return a.rep_->Type() == b.rep_->Type() && a.rep_->Equals(*b.rep_);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual const std::type_info& Type() const = 0;
    virtual bool Equals(const Base& other) const = 0;  // other has the same type
    virtual std::size_t Hash() const = 0;
    virtual std::string Text() const = 0;
  };
  template <class T>
  struct Model final : Base {
    explicit Model(T v) : value(std::move(v)) {}
    const std::type_info& Type() const override { return typeid(T); }
    bool Equals(const Base& other) const override {
      return value == static_cast<const Model&>(other).value;
    }
    std::size_t Hash() const override {
      return std::hash<T>{}(value) ^ std::type_index(typeid(T)).hash_code();
    }
    std::string Text() const override {
      if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
      } else if constexpr (std::is_integral_v<T>) {
        return std::to_string(+value);
      } else if constexpr (std::is_floating_point_v<T>) {
        char buf[64];
        auto res = std::to_chars(buf, buf + sizeof buf, value);
        return std::string(buf, res.ptr);
      } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return std::string(std::string_view(value));
      } else if constexpr (requires(std::ostream & os) { os << value; }) {
        std::ostringstream os;
        os << value;
        return os.str();
      } else {
        return "{" + storage::TypeName(typeid(T)) + "}";
      }
    }
    T value;
  };

  std::shared_ptr<const Base> rep_;
};

}  // namespace tarnwell::storage

template <>
struct std::hash<tarnwell::storage::Key> {
  std::size_t operator()(const tarnwell::storage::Key& k) const noexcept { return k.Hash(); }
};
