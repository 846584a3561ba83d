#pragma once
// A Nacos naming client over the Nacos Open API v1 (HTTP): register and deregister an
// ephemeral instance (kept alive by beats), select instances, and subscriptions kept
// current by polling the instance list.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nacos {

struct ServerConfig {
  std::string ip;
  uint64_t port = 8848;
  std::string context_path = "/nacos";
};

struct ClientConfig {
  uint64_t timeout_ms = 10000;
  uint64_t listen_interval_ms = 30000;
  std::string namespace_id;
  int update_thread_num = 20;
  bool not_load_cache_at_start = false;
  bool update_cache_when_empty = false;
  uint64_t beat_interval_ms = 5000;
  // After a beat that did not reach the server, the next round comes this soon (when shorter
  // than the interval): a restarted server, which forgot every instance, learns of them again
  // within about this long of its return instead of a whole beat interval later.
  uint64_t beat_retry_ms = 1000;
  // How often subscribed services are fetched again to notice changes.
  uint64_t subscribe_poll_interval_ms = 10000;
};

struct Instance {
  std::string instance_id;
  std::string ip;
  uint64_t port = 0;
  double weight = 0;
  bool healthy = false;
  bool enable = false;
  bool ephemeral = false;
  std::string cluster_name;
  std::string service_name;
  std::map<std::string, std::string> metadata;
};

struct RegisterInstanceParam {
  std::string ip;
  uint64_t port = 0;
  double weight = 1;
  bool enable = true;
  bool healthy = true;
  bool ephemeral = true;
  std::map<std::string, std::string> metadata;
  std::string cluster_name;
  std::string service_name;
  std::string group_name;  // empty: "DEFAULT_GROUP"
};

struct DeregisterInstanceParam {
  std::string ip;
  uint64_t port = 0;
  std::string cluster;
  std::string service_name;
  std::string group_name;
  bool ephemeral = true;
};

struct SelectInstancesParam {
  std::vector<std::string> clusters;
  std::string service_name;
  std::string group_name;
  bool healthy_only = true;
};

using SubscribeCallback = std::function<void(const std::vector<Instance>& instances, const std::string& err)>;

struct SubscribeParam {
  std::string service_name;
  std::vector<std::string> clusters;
  std::string group_name;
  SubscribeCallback callback;
  uint64_t id = 0;  // set by Subscribe; identifies the subscription for Unsubscribe
};

class NamingClient {
 public:
  // Errors are texts; empty means success.
  static std::pair<std::unique_ptr<NamingClient>, std::string> Create(ClientConfig cc, std::vector<ServerConfig> servers);
  ~NamingClient();

  std::pair<bool, std::string> RegisterInstance(const RegisterInstanceParam& p);
  std::pair<bool, std::string> DeregisterInstance(const DeregisterInstanceParam& p);
  // "instance list is empty!" when the service has no (healthy) instance.
  std::pair<std::vector<Instance>, std::string> SelectInstances(const SelectInstancesParam& p);
  std::string Subscribe(SubscribeParam& p);
  std::string Unsubscribe(const SubscribeParam& p);

 private:
  NamingClient(ClientConfig cc, std::vector<ServerConfig> servers);
  struct Response {
    long status = 0;
    std::string body;
    std::string err;
  };
  Response request(const std::string& method, const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& params);
  std::pair<std::vector<Instance>, std::string> list(const std::string& service, const std::string& group,
                                                     const std::vector<std::string>& clusters, bool healthy_only);
  void beatLoop();
  void pollLoop();
  bool sleepFor(uint64_t ms);

  struct Beat {
    RegisterInstanceParam param;
  };
  struct Sub {
    SubscribeParam param;
    std::optional<std::string> last;  // fingerprint of the last list pushed; none before the first poll
  };

  ClientConfig cc_;
  std::vector<ServerConfig> servers_;
  std::mutex mu_;
  // Held by the beat loop for one beat (and its re-registration) and by DeregisterInstance
  // while it withdraws the beat; taken before mu_ when both are held.
  std::mutex beat_send_mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::map<std::string, Beat> beats_;  // key: group@@service#ip:port
  std::map<uint64_t, Sub> subs_;
  uint64_t next_sub_id_ = 1;
  std::thread beat_thread_, poll_thread_;
};

std::string ServiceFullName(const std::string& group, const std::string& service);

}  // namespace nacos
