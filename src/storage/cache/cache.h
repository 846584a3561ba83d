#pragma once
// The in-process cache of merchant configuration: a concurrent key/value store with named
// groups ("content@weight", "channel@special"...) and removal by key prefix ("m1&" drops one
// merchant's keys). Nothing expires and nothing is evicted: entries live until they are
// overwritten or reset by a change event.
//
//   cache.Set(key, std::vector<Content>{...}, "content@weight");
//   if (auto v = cache.Get<std::vector<Content>>(key, "content@weight")) use(*v);
//
// Values are stored as shared pointers and handed out as such, so a reader keeps its copy
// alive while a writer replaces the entry, and a warm read copies no value. Each value keeps its
// type: Get<T> of a key stored with another type finds nothing.
#include <memory>
#include <string_view>
#include <type_traits>
#include <typeinfo>

namespace share::cache {

namespace detail {
template <class U>
inline constexpr bool isSharedPtr = false;
template <class U>
inline constexpr bool isSharedPtr<std::shared_ptr<U>> = true;
}  // namespace detail

class Cache {
 public:
  Cache();  // ready for use; no group exists yet
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Stores or overwrites. A group is created by its first write.
  template <class T>
  void Set(std::string_view key, std::shared_ptr<T> value) {
    set(nullptr, key, erase(std::move(value)));
  }
  template <class T>
  void Set(std::string_view key, std::shared_ptr<T> value, std::string_view group) {
    set(&group, key, erase(std::move(value)));
  }
  template <class T>
    requires(!detail::isSharedPtr<std::decay_t<T>>)
  void Set(std::string_view key, T&& value) {
    Set(key, std::make_shared<const std::decay_t<T>>(std::forward<T>(value)));
  }
  template <class T>
    requires(!detail::isSharedPtr<std::decay_t<T>>)
  void Set(std::string_view key, T&& value, std::string_view group) {
    Set(key, std::make_shared<const std::decay_t<T>>(std::forward<T>(value)), group);
  }

  // The value, or null when the key (or the group) is absent or holds another type. A value
  // stored as const T is read as Get<const T>; Get<T> of it finds nothing.
  template <class T>
  std::shared_ptr<T> Get(std::string_view key) const {
    return unerase<T>(get(nullptr, key));
  }
  template <class T>
  std::shared_ptr<T> Get(std::string_view key, std::string_view group) const {
    return unerase<T>(get(&group, key));
  }

  // Removes one key; nothing happens for an absent key or group.
  void Reset(std::string_view key) { reset(nullptr, key); }
  void Reset(std::string_view key, std::string_view group) { reset(&group, key); }
  // Removes every key that begins with `prefix` (byte-wise); "" removes all. A group stays
  // registered even when it becomes empty.
  void ResetPrefix(std::string_view prefix) { resetPrefix(nullptr, prefix); }
  void ResetPrefix(std::string_view prefix, std::string_view group) { resetPrefix(&group, prefix); }

  struct Entry {
    std::shared_ptr<void> value;
    const std::type_info* type = nullptr;
    bool is_const = false;
  };

 private:
  template <class T>
  static Entry erase(std::shared_ptr<T> v) {
    using Plain = std::remove_cv_t<T>;
    Entry e;
    e.type = &typeid(Plain);
    e.is_const = std::is_const_v<T>;
    e.value = std::const_pointer_cast<Plain>(std::move(v));
    return e;
  }
  template <class T>
  static std::shared_ptr<T> unerase(Entry e) {
    using Plain = std::remove_cv_t<T>;
    if (!e.value || *e.type != typeid(Plain)) return nullptr;
    if (e.is_const && !std::is_const_v<T>) return nullptr;
    return std::static_pointer_cast<Plain>(std::move(e.value));
  }

  void set(const std::string_view* group, std::string_view key, Entry e);
  Entry get(const std::string_view* group, std::string_view key) const;
  void reset(const std::string_view* group, std::string_view key);
  void resetPrefix(const std::string_view* group, std::string_view prefix);

  class Map;
  class Groups;
  std::unique_ptr<Map> default_store_;
  std::unique_ptr<Groups> group_store_;
};

}  // namespace share::cache
