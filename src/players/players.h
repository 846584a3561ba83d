#pragma once
// Player state: per merchant and player, the share and advert counters of today and in total, the
// users the player brought in, and each function point's use today. Kept as one JSON text in the
// MySQL `players` table (the record of truth) with a copy in Redis that lives 30 minutes after
// each write.
//
//   players::Repository repo(db::EngineShared(), redisClient);   // redis may be null
//   players::Player p(repo, "m001", "42");
//   if (auto err = p.GetPlayerData(Deadline::After(500ms))) ... // new player: db::ErrNoRows
//   p.Data.TodayShareToGroup++;
//   p.Save(deadline);
//
// A Player belongs to one request. Two overlapping requests for one player each work on their
// own copy and the later Save wins, in Redis and in MySQL alike.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/deadline.h"
#include "base/errs.h"
#include "base/time.h"
#include "record/fields.h"

namespace share::db {
class Pool;
}
namespace share::redis {
class Client;
}

namespace share::players {

// One function point's use today.
struct FuncStatus {
  int32_t Val = 0;       // accepted uses today
  int64_t LastTime = 0;  // Unix seconds of the last reset or use
  bool operator==(const FuncStatus&) const = default;
};

struct PlayerData {
  Time UpdateTime;       // last save; decides the daily reset
  Time ADFailTime;       // carried
  Time LastFissionTime;  // last time the player brought in a user
  Time LastADTime;       // carried
  int32_t FissionUsers = 0;
  int32_t ShareToTimeline = 0;
  int32_t ShareToTimelineDays = 0;
  int32_t ShareToGroup = 0;
  int32_t ShareToGroupDays = 0;
  int32_t ShareToFriend = 0;
  int32_t ShareToFriendDays = 0;
  int32_t AD = 0;     // non-app adverts, total
  int32_t AppAD = 0;  // app adverts, total
  int32_t ADDays = 0;
  int32_t AppADDays = 0;
  int32_t ShareRejectCount = 0;  // share rejections in a row
  int32_t TodayShareToFriend = 0;
  int32_t TodayShareToGroup = 0;
  int32_t TodayShareToTimeline = 0;
  int32_t TodayAD = 0;
  int32_t TodayAppAD = 0;
  int32_t TodayFissionUsers = 0;
  int32_t TodayAwardShares = 0;
  int32_t TodayAwardAds = 0;
  int32_t FissionUserShareCount = 0;  // awarded shares since the last user brought in
  std::map<std::string, FuncStatus> FuncStatusMap;  // bare func tag -> today's use

  // Clears the "today" values (and the rejection streak); totals, day counts, times, the fission
  // share count and the function statuses stay.
  void ResetDaily();
  // True when UpdateTime falls on the local calendar day of `now` (never for the zero time).
  bool UpdatedToday(Time now = Time::Now()) const;

  bool operator==(const PlayerData&) const = default;
};

constexpr auto RecordFields(const FuncStatus*) {
  return record::Table("FuncStatus", record::F("v", &FuncStatus::Val), record::F("lt", &FuncStatus::LastTime));
}

// Keys written in this order; the four times are always present ("" when unset).
constexpr auto RecordFields(const PlayerData*) {
  using record::F;
  return record::Table(
      "PlayerData", F("up", &PlayerData::UpdateTime), F("adft", &PlayerData::ADFailTime),
      F("l_ft", &PlayerData::LastFissionTime), F("l_adt", &PlayerData::LastADTime),
      F("fu", &PlayerData::FissionUsers), F("stt", &PlayerData::ShareToTimeline),
      F("d_stt", &PlayerData::ShareToTimelineDays), F("stg", &PlayerData::ShareToGroup),
      F("d_stg", &PlayerData::ShareToGroupDays), F("stf", &PlayerData::ShareToFriend),
      F("d_stf", &PlayerData::ShareToFriendDays), F("ad", &PlayerData::AD), F("app_ad", &PlayerData::AppAD),
      F("d_ad", &PlayerData::ADDays), F("d_app_ad", &PlayerData::AppADDays), F("src", &PlayerData::ShareRejectCount),
      F("t_stf", &PlayerData::TodayShareToFriend), F("t_stg", &PlayerData::TodayShareToGroup),
      F("t_stt", &PlayerData::TodayShareToTimeline), F("t_ad", &PlayerData::TodayAD),
      F("t_app_ad", &PlayerData::TodayAppAD), F("t_fu", &PlayerData::TodayFissionUsers),
      F("d_award_s", &PlayerData::TodayAwardShares), F("d_award_ad", &PlayerData::TodayAwardAds),
      F("fusc", &PlayerData::FissionUserShareCount),
      F("fsm", &PlayerData::FuncStatusMap, record::Omit::Empty));
}

errs::Result<PlayerData> Decode(std::string_view json);
errs::Result<std::string> Encode(const PlayerData& data);

// The Redis key of a player: "sv2:<mchID>:u_<openID>".
std::string CacheKey(std::string_view mchID, std::string_view openID);

// "openid can not be empty"
extern const errs::Error ErrEmptyOpenID;

struct RepositoryOptions {
  std::chrono::seconds cache_ttl{30 * 60};
  // Bound on each Redis call (reads also within the caller's deadline; writes on their own): a
  // stalled Redis must leave the time for MySQL, which holds the record of truth.
  std::chrono::milliseconds cache_timeout{100};
  // Bound on the SQL of Save, within the caller's deadline.
  std::chrono::milliseconds save_timeout{200};
};

// The process-wide clients the players unit works with.
class Repository {
 public:
  // `cache` may be null: the player then lives in MySQL only.
  Repository(std::shared_ptr<db::Pool> pool, std::shared_ptr<redis::Client> cache, RepositoryOptions options = {});
  db::Pool& pool() const { return *pool_; }
  redis::Client* cache() const { return cache_.get(); }
  const RepositoryOptions& options() const { return options_; }

 private:
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<redis::Client> cache_;
  RepositoryOptions options_;
};

class Player {
 public:
  Player(const Repository& repo, std::string mchID, std::string openID)
      : MchID(std::move(mchID)), OpenID(std::move(openID)), repo_(&repo) {}

  int64_t ID = 0;  // row id; 0 until the row is known
  std::string MchID;
  std::string OpenID;
  PlayerData Data;
  // Set when the last load met a failing store (not a plain miss): Data may be older than what
  // is stored, or empty, and saving it would overwrite counts already answered to callers.
  bool Uncertain = false;
  std::string UpdateTime;  // the row's `update` as read

  // Loads Data from Redis, else from MySQL (then refreshing the Redis copy with the bytes as
  // read). A record last saved on an earlier local day has its "today" values cleared. Errors:
  // ErrEmptyOpenID, db::ErrNoRows for a player without a row, database and decoding errors; Data
  // is then left empty.
  errs::Error GetPlayerData(Deadline deadline);
  // Stamps Data.UpdateTime, writes Redis, then MySQL (UPDATE, or INSERT when no row matched)
  // within 200 ms of the caller's deadline. The Redis write has its own short budget, so it is
  // made even when the caller's deadline has passed. A failed UPDATE is logged and not reported
  // when the Redis copy stands, returned when Redis refused it too; a failed INSERT is returned.
  errs::Error Save(Deadline deadline);

  // True when Data came from Redis.
  bool loadFromCache(Deadline deadline);
  // Writes `bytes` (or, when empty, Data stamped now) to Redis with the 30-minute expiry, within
  // cache_timeout whatever the caller's deadline. True when Redis took it.
  bool cache(std::string_view bytes);

 private:
  const Repository* repo_;
};

}  // namespace share::players
