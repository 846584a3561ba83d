#pragma once
// Calls to the platform service "pallax" (statistics, promotion counters, user relations) and to
// the relation service's AddFriend, through the share-service norvane client.
//
// Every call here is fire and forget: the caller hands it over and returns at once. The call is
// put on the wire by a coroutine of its own on the caller's shard (a thread that is not a shard
// hands it to one of the client's), under a short budget to reach the service (200 ms; the shake
// award's record 3 s), and its answer is never read. No thread waits for it and the request
// that made it does not either. When the services are slow or down the number of calls handed
// over and not yet sent is bounded: what does not fit is dropped and counted (Dropped(), and a
// rate-limited warn line "platform call dropped"), so pending sends never pile up and a
// request's latency never depends on these services.
//
//   platform::Calls calls(shareClient, {.relation_service = "imsdk_relation", .relation_app_id = "x"});
//   calls.InsertSLS("share", record);
//   calls.UpdatePromotionData(openid, data);
//   calls.AddUserRelation(userID, fromUserID, "register_wechat_card");
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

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
  // The bound on calls handed over and not yet sent.
  size_t queue_capacity = 4096;
};

// The wire bytes of "pallax.InsertSLS"'s argument (pb.ArgSLS: `table`, and the record as its
// `Data` map), written straight from the record: one per request, and a protobuf map built only
// to be encoded costs several times the record itself.
std::string EncodeSLS(std::string_view table, const Data& data);

// The relation settings from the `imsdk` section (defaults when it is absent or empty).
Options OptionsFrom(const config::EntityServer& cfg);

// The share-service client with a Nacos registry of its own, from `nacos`. A registry that cannot
// be created is an error that stops the process.
errs::Result<std::shared_ptr<norvane::Client>> NewShareClient(const config::EntityServer& cfg);

class Calls {
 public:
  Calls(std::shared_ptr<norvane::Client> client, Options options);
  // Closes the client (the process is ending): calls not sent yet are dropped and counted.
  ~Calls();
  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;

  // "pallax.InsertSLS" with `table` and the record. A send failure logs
  // "call pallax.InsertSLS failed" with "error".
  void InsertSLS(std::string_view table, const Data& data, std::chrono::milliseconds reach = kReach);
  // "pallax.UpdatePromotionData": UserID is the open id as a decimal number (0 when it is not
  // one), low 32 bits. A send failure logs "上报统计失败".
  void UpdatePromotionData(const std::string& open_id, const Data& data);
  // Records that `user_id` came through `friend_id`: the relation service's AddFriend or
  // "pallax.AddUserRelation", whichever the process-wide switch says first, then the other
  // when the first cannot be sent (each failure flips the switch and logs its error line).
  void AddUserRelation(uint64_t user_id, uint64_t friend_id, std::string event);

  // Calls given up because too many were pending (or the client was closing).
  uint64_t Dropped() const;
  // Calls handed over and not yet sent.
  size_t Pending() const;
  // 0: the relation service is tried first; 1: the platform service.
  int RelationSwitch() const;
  const std::string& AddFriendMethod() const;

  // What the sending coroutines share with the calls; kept by them past the calls' end.
  struct State;

 private:
  void spawn(boost::asio::awaitable<void> send);

  std::shared_ptr<State> state_;
};

}  // namespace share::platform
