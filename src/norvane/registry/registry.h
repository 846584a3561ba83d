#pragma once
// Where servers announce themselves and clients find service instances.
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "norvane/error.h"

namespace norvane {

struct ServiceInfo {
  std::string Key;   // name "@" address
  std::string Name;
  std::string Addr;  // host ":" port
  std::map<std::string, std::string> Meta;

  friend bool operator==(const ServiceInfo&, const ServiceInfo&) = default;
};

using ServiceList = std::vector<ServiceInfo>;
using ServiceListPtr = std::shared_ptr<const ServiceList>;

enum class ServiceChangedType : uint8_t { JOIN = 0, LEAVE = 1 };
std::string ToString(ServiceChangedType t);

struct ServiceInfoChanged {
  std::string Key;  // the service name
  ServiceList Value;
};

struct ServiceChanged {
  ServiceChangedType Type;
  ServiceInfoChanged Changed;
};

using ChangeListener = std::function<void(const std::vector<ServiceChanged>&)>;

class Registry {
 public:
  virtual ~Registry() = default;
  virtual Error Deregister(const ServiceInfo& info) = 0;
  virtual std::optional<ServiceInfo> GetService(const std::string& name, const std::string& addr) = 0;
  // Never null; an empty list when the service is unknown. May block (a first lookup asks the
  // registry server).
  virtual ServiceListPtr GetServices(const std::string& name) = 0;
  // The list GetServices would give, when it is at hand without waiting for anything; none
  // when it would have to be fetched. A call on a shard asks this first and goes to the
  // blocking pool for GetServices only when it has nothing. GetService must never block.
  virtual std::optional<ServiceListPtr> GetServicesNow(const std::string& name) {
    (void)name;
    return std::nullopt;
  }
  virtual void OnChange(ChangeListener listener) = 0;
  virtual void Range(const std::function<bool(const ServiceInfo&)>& visit) = 0;
  virtual Error Register(const ServiceInfo& info) = 0;
  virtual void Stop() = 0;
};

// In-memory registry: the default of every Options. The listener is called while the
// write lock is held, so it must not call back into the same registry.
class DefaultRegistry final : public Registry {
 public:
  explicit DefaultRegistry(const ServiceList& instances = {});

  Error Deregister(const ServiceInfo&) override { return {}; }
  std::optional<ServiceInfo> GetService(const std::string& name, const std::string& addr) override;
  ServiceListPtr GetServices(const std::string& name) override;
  std::optional<ServiceListPtr> GetServicesNow(const std::string& name) override { return GetServices(name); }
  void OnChange(ChangeListener listener) override;
  void Range(const std::function<bool(const ServiceInfo&)>& visit) override;
  Error Register(const ServiceInfo&) override { return {}; }
  void Stop() override;

  void AddService(const std::string& name, const std::string& addr, const std::map<std::string, std::string>& meta = {});
  void SetServices(const std::map<std::string, ServiceList>& services);
  void DelServices(const std::string& name);

 private:
  void addService(const std::string& key, const std::string& name, const std::string& addr,
                  const std::map<std::string, std::string>& meta);

  std::shared_mutex mu_;
  ChangeListener on_change_;
  std::unordered_map<std::string, ServiceInfo> services_addr_;
  std::unordered_map<std::string, ServiceListPtr> services_;
};

// The changes between an old and a new instance list of one service: at most a JOIN
// (joined instances in new-list order) then a LEAVE.
std::vector<ServiceChanged> ServicesDiffSet(const ServiceList& old_list, const ServiceList& new_list);

// A fixed-size least-recently-used map, safe for concurrent use.
template <class K, class V>
class LruCache {
 public:
  explicit LruCache(size_t capacity) : capacity_(capacity) {}
  void Add(const K& key, V value) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, std::move(value));
    index_[key] = order_.begin();
    if (order_.size() > capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }
  std::optional<V> Get(const K& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  size_t Len() {
    std::lock_guard lock(mu_);
    return order_.size();
  }

 private:
  size_t capacity_;
  std::mutex mu_;
  std::list<std::pair<K, V>> order_;
  std::unordered_map<K, typename std::list<std::pair<K, V>>::iterator> index_;
};

}  // namespace norvane
