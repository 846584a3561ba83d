#include "storage/cache/cache.h"

#include <array>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace share::cache {

namespace {

struct SvHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class V>
using StrMap = std::unordered_map<std::string, V, SvHash, std::equal_to<>>;

// Readers of different keys should not contend on one lock word: the map is split into shards,
// each behind its own reader/writer lock on its own cache line.
constexpr size_t kShards = 16;

size_t shardOf(std::string_view key) {
  // The top bits, so that the shard and the bucket inside it do not use the same bits.
  return (SvHash{}(key) >> 56) % kShards;
}

template <class V>
struct alignas(64) Shard {
  mutable std::shared_mutex mu;
  StrMap<V> m;
};

}  // namespace

class Cache::Map {
 public:
  void Set(std::string_view key, Entry e) {
    auto& s = shards_[shardOf(key)];
    std::unique_lock lock(s.mu);
    if (auto it = s.m.find(key); it != s.m.end()) {
      // The old value is released outside the lock: its destructor may be heavy.
      std::swap(it->second, e);
      lock.unlock();
      return;
    }
    s.m.emplace(std::string(key), std::move(e));
  }

  Entry Get(std::string_view key) const {
    auto& s = shards_[shardOf(key)];
    std::shared_lock lock(s.mu);
    auto it = s.m.find(key);
    return it == s.m.end() ? Entry{} : it->second;
  }

  void Reset(std::string_view key) {
    Entry old;
    auto& s = shards_[shardOf(key)];
    std::unique_lock lock(s.mu);
    if (auto it = s.m.find(key); it != s.m.end()) {
      old = std::move(it->second);
      s.m.erase(it);
    }
  }

  void ResetPrefix(std::string_view prefix) {
    for (auto& s : shards_) {
      std::vector<Entry> old;
      std::unique_lock lock(s.mu);
      for (auto it = s.m.begin(); it != s.m.end();) {
        if (std::string_view(it->first).starts_with(prefix)) {
          old.push_back(std::move(it->second));
          it = s.m.erase(it);
        } else {
          ++it;
        }
      }
      lock.unlock();
    }
  }

 private:
  std::array<Shard<Entry>, kShards> shards_;
};

// Group name to the group's map. Groups are never removed, so a map found here stays valid for
// the life of the Cache and is used after the registry's lock is released.
class Cache::Groups {
 public:
  Map* Find(std::string_view name) const {
    auto& s = shards_[shardOf(name)];
    std::shared_lock lock(s.mu);
    auto it = s.m.find(name);
    return it == s.m.end() ? nullptr : it->second.get();
  }

  // Racing first writers of one group all get the same map.
  Map& FindOrCreate(std::string_view name) {
    if (Map* m = Find(name)) return *m;
    auto& s = shards_[shardOf(name)];
    std::unique_lock lock(s.mu);
    auto [it, inserted] = s.m.try_emplace(std::string(name));
    if (inserted) it->second = std::make_unique<Map>();
    return *it->second;
  }

 private:
  std::array<Shard<std::unique_ptr<Map>>, kShards> shards_;
};

Cache::Cache() : default_store_(std::make_unique<Map>()), group_store_(std::make_unique<Groups>()) {}
Cache::~Cache() = default;

void Cache::set(const std::string_view* group, std::string_view key, Entry e) {
  Map& m = group ? group_store_->FindOrCreate(*group) : *default_store_;
  m.Set(key, std::move(e));
}

Cache::Entry Cache::get(const std::string_view* group, std::string_view key) const {
  const Map* m = group ? group_store_->Find(*group) : default_store_.get();
  return m ? m->Get(key) : Entry{};
}

void Cache::reset(const std::string_view* group, std::string_view key) {
  Map* m = group ? group_store_->Find(*group) : default_store_.get();
  if (m) m->Reset(key);
}

void Cache::resetPrefix(const std::string_view* group, std::string_view prefix) {
  Map* m = group ? group_store_->Find(*group) : default_store_.get();
  if (m) m->ResetPrefix(prefix);
}

}  // namespace share::cache
