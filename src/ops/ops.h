#pragma once
// The four share operations, one implementation for both front doors. The RPC front door
// (rpc/) and the HTTP front door decode their requests into the messages below, call a
// Service method and encode what it filled; nothing here knows how the request arrived.
//
//   ops::Service svc(deps, outbound);
//   ops::RespShareData reply;
//   ops::RequestContext ctx{.deadline = Deadline::After(3s), .req_id = arg.req_id()};
//   if (errs::Error err = co_await svc.ShareData(ctx, arg, &reply)) ... // root cause
//
// The operations are coroutines: a front door awaits them on the shard its connection belongs
// to, and every wait inside (Redis, MySQL, the merchant service, Kafka, the prop server) is a
// suspension, never a blocked thread. The forms taking a Deadline run the same coroutines for a
// caller that may block (tools, tests).
//
// Every operation logs "[req] - <Name>" on the way in and "[resp] - <Name>" on the way out and
// leaves one statistics record ("getdata", "report", "relation"); GetLimit leaves none.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/deadline.h"
#include "base/errs.h"
#include "proto/api.pb.h"
#include "proto/mch.pb.h"
#include "share/control.h"
#include "shards/sync.h"

namespace share::ops {

// A statistics record or promotion data: flat text keys to text values.
using Record = std::map<std::string, std::string>;

// The reply of ShareData for both front doors (the RPC door sends it as pb::ShareData, the
// HTTP door as JSON).
struct RespShareData {
  std::string Type;
  std::string Func;
  std::string Material;
  int32_t MaterialId = 0;
  std::string WxId;
  int32_t IsSysShare = 0;
  std::string Domain;
  std::string Title;
  std::string Url;
  std::string Image;
  std::string Text;
  int32_t Shared = 0;
  int32_t SharedAward = 0;
  int32_t Ad = 0;
  int32_t AdAward = 0;
  int32_t Times = 0;
  int32_t AdShowLimit = 0;
  int32_t ShareShowLimit = 0;
  int32_t FissionUserShareCount = 0;
  std::string Uuid;
  int32_t Method = 0;
  std::string Transmitargs;
  int32_t Needreport = 0;
  int32_t Syncreport = 0;
};

// The reply as the wire message of the RPC door, and as JSON (the keys the HTTP door uses).
void ToProto(const RespShareData& r, pb::ShareData* out);
std::string ToJSON(const RespShareData& r);

// What Report hands the award dispatcher after an accepted report of a merchant that grants
// awards on success, and what it gets back.
struct AwardRequest {
  std::string OpenID;
  int32_t Times = 0;
  std::string UUID;
  std::string AppID;
  std::string ChannelID;
  std::string MchID;
  std::string Func;
  std::string ShareType;
  int32_t ShareStatus = 0;
  std::string ShareMsg;
  int64_t TS = 0;
  std::string Custom;
  int32_t GameID = 0;
};
struct AwardResponse {
  int32_t Code = 0;
  std::string Msg;
  std::map<int32_t, int64_t> Prop;  // prop id -> amount granted; empty when nothing was
};

// The calls that leave the service. The process wires them to the merchant client, the
// platform calls and the statistics sink; tests may wire their own. An unset call is skipped
// (GetMch unset fails like an unreachable merchant service).
struct Outbound {
  // The merchant's record, the last one known when the merchant service cannot answer.
  std::function<boost::asio::awaitable<errs::Result<pb::MchInfo>>(Deadline, std::string mchID)> GetMch;
  // The statistics sink: never fails the caller; waits for the statistics topic's
  // acknowledgement at most until the deadline.
  std::function<boost::asio::awaitable<void>(std::string table, Record record, Deadline)> insertSLS;
  // Promotion counters to the platform service; fire and forget (handed over, never waited for).
  std::function<void(const std::string& openID, const Record& data)> updatePromotionData;
  // Records that the user came through the friend: the relation service's AddFriend or
  // "pallax.AddUserRelation", whichever last worked, then the other (fire and forget).
  std::function<void(uint64_t userID, uint64_t friendID, const std::string& event)> addUserRelation;
  // The award dispatcher; unset until the process has one. Waits for the award Redis at most
  // until the deadline (the request's); a grant sent to the prop server is never cut short.
  std::function<boost::asio::awaitable<AwardResponse>(AwardRequest, Deadline)> DetailRequest;
};

// What a front door knows of a request when it hands it to an operation.
struct RequestContext {
  // The door's budget for the request (and the caller's own deadline when it sent one): every
  // store and outside call of the operation waits at most until then (and its own bound).
  Deadline deadline;
  std::string req_id;
  // The merchant's record when the door already looked it up (the HTTP door's signature check):
  // Report then asks the merchant service no second time.
  std::shared_ptr<const pb::MchInfo> mch;
};

struct Options {
  // Bound on loading the player in GetLimit, within the caller's deadline.
  std::chrono::milliseconds limitPlayerTimeout{500};
  // Bound on loading and saving the inviting player in Fission.
  std::chrono::milliseconds fissionPlayerTimeout{200};
};

// Serialises the load-change-save of one player within this process. Two overlapping
// requests for one player (a double tap, a client retry) would otherwise each change their
// own copy and the later save would drop the other's counts. One lock per player, kept while
// a request holds or waits for it: a request never waits for another player's (whose save may
// be stuck on a frozen database for its whole deadline). A request holds one player's lock at
// a time and never across a call to an outside service, so they cannot deadlock.
// Across instances the player's lease (players::Lease, a Redis key) does the same; the lock
// is taken first and spares the Redis round trips between requests of one process.
// A coroutine waiting for the lock suspends; no thread is held.
class PlayerLocks {
 public:
  class Guard;

  // The player's lock, or an empty guard when `deadline` passed first.
  boost::asio::awaitable<Guard> Lock(std::string_view mchID, std::string_view openID, Deadline deadline);
  // Players with a lock held or waited for now.
  size_t Size() const;

 private:
  struct Entry {
    shards::AsyncMutex mu;
    int users = 0;  // requests holding or waiting; under PlayerLocks::mu_
  };
  void release(const std::string& key);

  mutable std::mutex mu_;  // guards entries_ only; never held across a suspension
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries_;
};

// A held player lock (or none); gives it back on Unlock or destruction.
class PlayerLocks::Guard {
 public:
  Guard() = default;
  Guard(PlayerLocks* locks, std::string key, shards::AsyncMutex::Guard held)
      : locks_(locks), key_(std::move(key)), held_(std::move(held)) {}
  Guard(Guard&& o) noexcept
      : locks_(std::exchange(o.locks_, nullptr)), key_(std::move(o.key_)), held_(std::move(o.held_)) {}
  Guard& operator=(Guard&& o) noexcept {
    if (this != &o) {
      Unlock();
      locks_ = std::exchange(o.locks_, nullptr);
      key_ = std::move(o.key_);
      held_ = std::move(o.held_);
    }
    return *this;
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() { Unlock(); }
  void Unlock() {
    held_.Unlock();
    if (locks_) std::exchange(locks_, nullptr)->release(key_);
  }
  explicit operator bool() const { return static_cast<bool>(held_); }

 private:
  PlayerLocks* locks_ = nullptr;
  std::string key_;
  shards::AsyncMutex::Guard held_;
};

class Service {
 public:
  Service(const engine::Deps& deps, Outbound out, Options options = {});

  // The player's counters of the day, the show limits and the daily use of each limited
  // function point. Errors are returned unchanged.
  boost::asio::awaitable<errs::Error> GetLimit(const RequestContext& ctx, const pb::ArgLimit& arg,
                                               pb::LimitInfo* reply);
  // The decision at a function point and, for a share, its material. Returns the root cause.
  boost::asio::awaitable<errs::Error> ShareData(const RequestContext& ctx, const pb::ArgShare& arg,
                                                RespShareData* reply);
  // Judges and counts a reported share or advert. Returns the root cause.
  boost::asio::awaitable<errs::Error> Report(const RequestContext& ctx, const pb::ArgReport& arg,
                                             pb::ReplyReport* reply);
  // Records a user brought in by another's share. Errors are returned unchanged.
  boost::asio::awaitable<errs::Error> Fission(const RequestContext& ctx, const pb::ArgFission& arg,
                                              pb::ResponseCommonStatus* reply);

  // The same operations for a caller that may block.
  errs::Error GetLimit(Deadline deadline, const pb::ArgLimit& arg, pb::LimitInfo* reply);
  errs::Error ShareData(Deadline deadline, const pb::ArgShare& arg, RespShareData* reply);
  errs::Error Report(Deadline deadline, const pb::ArgReport& arg, pb::ReplyReport* reply);
  errs::Error Fission(Deadline deadline, const pb::ArgFission& arg, pb::ResponseCommonStatus* reply);

 private:
  boost::asio::awaitable<errs::Error> getLimit(const RequestContext& ctx, const pb::ArgLimit& arg,
                                               pb::LimitInfo* reply);
  boost::asio::awaitable<errs::Error> shareData(const RequestContext& ctx, const pb::ArgShare& arg,
                                                RespShareData* reply);
  boost::asio::awaitable<errs::Error> report(const RequestContext& ctx, const pb::ArgReport& arg,
                                             pb::ReplyReport* reply);
  boost::asio::awaitable<errs::Error> fission(const RequestContext& ctx, const pb::ArgFission& arg,
                                              pb::ResponseCommonStatus* reply);

  const engine::Deps& deps_;
  Outbound out_;
  Options options_;
  PlayerLocks locks_;
};

// Helpers shared by the statistics records; exposed for their tests.
namespace detail {
// "1" when regdate begins with today's local date as 2024-03-05 or equals 240305, else "0".
std::string IsNew(std::string_view regdate, Time now = Time::Now());
// The app id as a number, plus 1 for the platform-12 form (lowest platform bit clear).
std::string AppIDStat(std::string_view appID, int32_t platform);
// "11" when the lowest platform bit is set, else "12".
std::string PlatformIDStat(int32_t platform);
// The message as JSON with its proto field names, for log lines.
std::string MessageJSON(const google::protobuf::Message& m);
}  // namespace detail

}  // namespace share::ops
