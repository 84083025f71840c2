#pragma once
// SmallMap: a map for a handful of entries (the topics of one device link, the operations
// someone is waiting for), kept in one vector and searched in order. Below a dozen entries that is
// as fast as hashing and much smaller: no bucket array, no node per entry. Erase moves the last
// entry into the gap, so the order of entries is not kept. Not thread-safe.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace tarnwell {

template <class K, class V>
class SmallMap {
 public:
  // The value stored under the key, or null.
  template <class Q>
  V* Find(const Q& key) {
    auto it = Locate(key);
    return it == entries_.end() ? nullptr : &it->second;
  }

  // Stores the value under the key, replacing an earlier one.
  void Put(K key, V value) {
    if (V* v = Find(key)) {
      *v = std::move(value);
    } else {
      entries_.emplace_back(std::move(key), std::move(value));
    }
  }

  // Removes the key's entry; false when there was none.
  template <class Q>
  bool Erase(const Q& key) {
    auto it = Locate(key);
    if (it == entries_.end()) return false;
    if (it != entries_.end() - 1) *it = std::move(entries_.back());
    entries_.pop_back();
    return true;
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  template <class Q>
  typename std::vector<std::pair<K, V>>::iterator Locate(const Q& key) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const std::pair<K, V>& e) { return e.first == key; });
  }

  std::vector<std::pair<K, V>> entries_;
};

}  // namespace tarnwell
