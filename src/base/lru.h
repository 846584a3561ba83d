#pragma once
// A map that keeps at most `capacity` entries, dropping the least recently used one when a new
// key would pass the bound. For caches whose keys come from what clients send: the bound keeps
// memory flat whatever they vary, and a dropped entry is simply built again on its next use.
//
// Not thread-safe: the owner guards it (lookups move the entry to the front, so even Get is a
// write).
#include <algorithm>
#include <cstddef>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace share {

template <class K, class V>
class LruMap {
 public:
  explicit LruMap(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

  // The entry's value, now the most recently used; nullptr when absent.
  V* Get(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }
  // The entry's value without touching its place; nullptr when absent.
  const V* Peek(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }

  // Stores the value unless the key is there already; either way the entry becomes the most
  // recently used and its value is returned (the existing one when there was one). The entry
  // dropped to make room, if any, goes to `evicted`.
  V& TryEmplace(const K& key, V value, std::optional<std::pair<K, V>>* evicted = nullptr) {
    if (V* v = Get(key)) return *v;
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
    if (order_.size() > capacity_) {
      auto& last = order_.back();
      index_.erase(last.first);
      if (evicted) evicted->emplace(std::move(last));
      order_.pop_back();
    }
    return order_.front().second;
  }

  bool Erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    order_.erase(it->second);
    index_.erase(it);
    return true;
  }
  void Clear() {
    index_.clear();
    order_.clear();
  }

  size_t Size() const { return order_.size(); }
  size_t Capacity() const { return capacity_; }

 private:
  size_t capacity_;
  std::list<std::pair<K, V>> order_;  // most recently used first
  std::unordered_map<K, typename std::list<std::pair<K, V>>::iterator> index_;
};

}  // namespace share
