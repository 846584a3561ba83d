#pragma once
// Calls to the platform service "pallax" (statistics, promotion counters, user relations) and to
// the relation service's AddFriend, through the share-service norvane client.
//
// Every call here is fire and forget: the caller hands it over and returns at once; a small
// fixed set of sender threads puts it on the wire under a short budget to reach the service
// (200 ms; the shake award's record 3 s) and never reads the answer. When the services are
// slow or down the hand-over queue is bounded: what does not fit is dropped and counted
// (Dropped(), and a rate-limited warn line "platform call dropped"), so pending sends never
// pile up and a request's latency never depends on these services.
//
//   platform::Calls calls(shareClient, {.relation_service = "imsdk_relation", .relation_app_id = "x"});
//   calls.InsertSLS("share", record);
//   calls.UpdatePromotionData(openid, data);
//   calls.AddUserRelation(userID, fromUserID, "register_wechat_card");
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/errs.h"

namespace norvane {
class Client;
class Registry;
}  // namespace norvane
namespace share::config {
struct EntityServer;
}

namespace share::platform {

using Data = std::map<std::string, std::string>;

inline constexpr const char* kInsertSLS = "pallax.InsertSLS";
inline constexpr const char* kUpdatePromotionData = "pallax.UpdatePromotionData";
inline constexpr const char* kAddUserRelation = "pallax.AddUserRelation";
inline constexpr std::chrono::milliseconds kReach{200};

struct Options {
  // The relation service: its name ("imsdk_relation" unless `imsdk.srv_name` says otherwise)
  // and the app id sent as the call metadata "appid".
  std::string relation_service = "imsdk_relation";
  std::string relation_app_id;
  // Sender threads and the hand-over queue's capacity: the bound on pending sends.
  size_t senders = 4;
  size_t queue_capacity = 4096;
};

// The relation settings from the `imsdk` section (defaults when it is absent or empty).
Options OptionsFrom(const config::EntityServer& cfg);

// The share-service client with a Nacos registry of its own, from `nacos`. A registry that cannot
// be created is an error that stops the process.
errs::Result<std::shared_ptr<norvane::Client>> NewShareClient(const config::EntityServer& cfg);

class Calls {
 public:
  Calls(std::shared_ptr<norvane::Client> client, Options options);
  // Stops the senders and closes the client (the process is ending); calls still queued are
  // dropped and counted.
  ~Calls();
  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;

  // "pallax.InsertSLS" with `table` and the record. A send failure logs
  // "call pallax.InsertSLS failed" with "error".
  void InsertSLS(std::string table, Data data, std::chrono::milliseconds reach = kReach);
  // "pallax.UpdatePromotionData": UserID is the open id as a decimal number (0 when it is not
  // one), low 32 bits. A send failure logs "上报统计失败".
  void UpdatePromotionData(const std::string& open_id, Data data);
  // Records that `user_id` came through `friend_id`: the relation service's AddFriend or
  // "pallax.AddUserRelation", whichever the process-wide switch says first, then the other
  // when the first cannot be sent (each failure flips the switch and logs its error line).
  void AddUserRelation(uint64_t user_id, uint64_t friend_id, std::string event);

  // Calls given up because the queue was full (or the senders were stopping).
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Calls handed over and not yet sent.
  size_t Pending() const;
  // 0: the relation service is tried first; 1: the platform service.
  int RelationSwitch() const { return relation_switch_.load(std::memory_order_relaxed); }
  const std::string& AddFriendMethod() const { return add_friend_; }

 private:
  using Job = std::function<void()>;
  void enqueue(Job job);
  void run();
  void addUserRelation(uint64_t user_id, uint64_t friend_id, const std::string& event);
  errs::Error sendAddFriend(uint64_t user_id, uint64_t friend_id);
  errs::Error sendAddUserRelation(uint64_t user_id, uint64_t friend_id, const std::string& event);

  std::shared_ptr<norvane::Client> client_;
  Options options_;
  std::string add_friend_;
  std::atomic<int> relation_switch_{0};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  size_t awake_ = 0;  // senders sending or lingering, which need no wake-up
  bool stopping_ = false;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<int64_t> last_drop_log_ns_{0};
  std::vector<std::thread> senders_;
};

}  // namespace share::platform
