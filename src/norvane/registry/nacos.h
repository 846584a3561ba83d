#pragma once
// Registry adapter over the Nacos naming client. A service's instance list is fetched
// once (concurrent first lookups share the fetch) and then kept current by a
// subscription; instances are also kept in a 256-entry LRU by key.
#include <chrono>
#include <condition_variable>
#include <optional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "nacos/naming_client.h"
#include "norvane/registry/registry.h"

namespace norvane {

class NacosRegistry final : public Registry {
 public:
  static std::pair<std::shared_ptr<NacosRegistry>, Error> NewRegistry(nacos::ClientConfig cc,
                                                                      std::vector<nacos::ServerConfig> servers);
  ~NacosRegistry() override;

  Error Deregister(const ServiceInfo& info) override;
  std::optional<ServiceInfo> GetService(const std::string& name, const std::string& addr) override;
  ServiceListPtr GetServices(const std::string& name) override;
  std::optional<ServiceListPtr> GetServicesNow(const std::string& name) override;
  void OnChange(ChangeListener listener) override;
  void Range(const std::function<bool(const ServiceInfo&)>& visit) override;
  Error Register(const ServiceInfo& info) override;
  void Stop() override;

  nacos::NamingClient& Client() { return *client_; }

 private:
  struct Entry {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    ServiceListPtr list;
    // Set when the first selection failed: the name answers empty, and is looked up
    // again once kRetryAfterFailure has passed, so that a short Nacos outage does not
    // hide a service for the life of the process.
    std::optional<std::chrono::steady_clock::time_point> failed_at;
  };
  static constexpr std::chrono::seconds kRetryAfterFailure{1};
  NacosRegistry() : addr_cache_(256) {}
  std::pair<ServiceListPtr, Error> fetch(const std::string& name);
  ServiceListPtr toList(const std::string& name, const std::vector<nacos::Instance>& instances);
  void onPush(const std::string& name, const std::vector<nacos::Instance>& instances);

  std::unique_ptr<nacos::NamingClient> client_;
  std::string cluster_;  // never set: the registry's default cluster
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> name_cache_;
  LruCache<std::string, ServiceInfo> addr_cache_;
  std::vector<nacos::SubscribeParam> subscribe_params_;
  ChangeListener on_change_;
};

// "host:port" -> (host, port); anything else gives ("", 0).
std::pair<std::string, uint64_t> ParseAddr(const std::string& addr);

// The client settings the service uses: 10 s request time-out, 30 s listen interval,
// 20 update workers, no local cache at start, empty lookups update the cache, one
// server at ip:port under "/nacos". `poll_ms` is how often subscriptions are refreshed.
std::pair<std::shared_ptr<NacosRegistry>, Error> NewRegistryWithDefaultConfig(const std::string& namespace_id,
                                                                              const std::string& ip, uint64_t port,
                                                                              uint64_t poll_ms = 10000);

}  // namespace norvane
