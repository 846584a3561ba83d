#pragma once
// The Store over Redis pub/sub: PUBLISH through a pooled client, and one dedicated subscriber
// connection per Watch, re-dialled whenever the server drops it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "publish/publish.h"

namespace share::redis {
class Client;
class Subscriber;
}  // namespace share::redis

namespace share::publish {

struct RedisStoreOptions {
  // Pause between attempts to (re)subscribe while the server cannot be reached. Tests shorten it.
  std::chrono::milliseconds retry_interval{std::chrono::seconds(10)};
};

class RedisStore final : public Store {
 public:
  explicit RedisStore(RedisStoreOptions options = {});
  ~RedisStore() override;
  RedisStore(const RedisStore&) = delete;
  RedisStore& operator=(const RedisStore&) = delete;

  errs::Error Dial(const std::vector<std::string>& hosts, const std::string& password,
                   const std::vector<Option>& options = {}) override;
  errs::Error Put(const std::string& key, pb::EvType type, std::string_view value) override;
  void Stop() override;
  errs::Error Watch(std::stop_token ctx, const std::string& key, WatchHandler handler,
                    const std::vector<WatchOption>& options = {}) override;

 private:
  struct Sub;
  // Sleeps for the retry interval unless the store stops or ctx triggers first.
  void pause(const std::stop_token& ctx);
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

  RedisStoreOptions options_;
  Opt opt_;
  std::shared_ptr<redis::Client> client_;  // set by Dial
  std::string addr_, password_;
  int db_ = 0;

  std::atomic<bool> stopped_{false};
  std::mutex mu_;  // guards subs_, and wakes pauses on Stop
  std::condition_variable_any cv_;  // wakes retry pauses on Stop
  std::unordered_map<uint64_t, redis::Subscriber*> subs_;  // live subscriptions
  uint64_t next_id_ = 0;
};

}  // namespace share::publish
