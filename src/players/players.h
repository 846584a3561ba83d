#pragma once
// Player state: per merchant and player, the share and advert counters of today and in total, the
// users the player brought in, and each function point's use today. Kept as one JSON text in the
// MySQL `players` table (the record of truth) with a copy in Redis that lives 30 minutes after
// each write.
//
//   players::Repository repo(db::EngineShared(), redisAsync);    // redis may be null
//   players::Player p(repo, "m001", "42");
//   if (auto err = co_await p.LockAsync(deadline)) ...          // to change it: the lease first
//   if (auto err = co_await p.GetPlayerDataAsync(Deadline::After(500ms))) ... // new: db::ErrNoRows
//   p.Data.TodayShareToGroup++;
//   co_await p.SaveAsync(deadline);
//   co_await p.UnlockAsync();                                    // or when p goes
//
// The request path awaits the coroutine forms on its shard. The forms without "Async" are the
// same calls for a caller that may block (tools, tests): they run the coroutine to its end.
//
// A Player belongs to one request. A request that changes a player takes the player's lease
// (a short-lived Redis key beside the record) before it loads it and gives it back after its
// save, so that no other request, in this instance or another, saves the player in between.
// Readers take no lease.
//
// The record's copies: a save writes MySQL first, then the Redis copy, so Redis never holds a
// count that MySQL has not taken. When the Redis write fails the copy is deleted, so the next
// load reads MySQL instead of an older copy. A load from MySQL refills Redis only where no copy
// is (SET NX) unless it holds the lease: a copy already there is as new as the row or newer.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/deadline.h"
#include "base/errs.h"
#include "base/time.h"
#include "record/fields.h"

namespace share::db {
class Pool;
}
namespace share::redis {
class Client;
class Async;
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

// The Redis key of a player's lease: "sv2:<mchID>:u_<openID>:lease". A key of its own, so the
// record's key and bytes stay as every reader of the copy knows them.
std::string LeaseKey(std::string_view mchID, std::string_view openID);

// "openid can not be empty"
extern const errs::Error ErrEmptyOpenID;
// Another request held the player's lease until the caller's deadline.
extern const errs::Error ErrBusy;  // "player busy: lease held by another request"
// Save refused: the record was not read for sure (a failing store, a row that does not decode,
// a lease that could not be taken), so writing it could overwrite counts already answered.
extern const errs::Error ErrUncertain;  // "player data uncertain: not saved"
// Save refused: the lease had run out, or was about to, so another request may own the player.
extern const errs::Error ErrLeaseLost;  // "player lease expired: not saved"

struct RepositoryOptions {
  std::chrono::seconds cache_ttl{30 * 60};
  // Bound on each Redis call (reads also within the caller's deadline; writes on their own): a
  // stalled Redis must leave the time for MySQL, which holds the record of truth.
  std::chrono::milliseconds cache_timeout{100};
  // Bound on the SQL of Save, within the caller's deadline.
  std::chrono::milliseconds save_timeout{200};
  // Life of a player's lease in Redis. It covers a load and two saves at their bounds (500 ms,
  // 2 x 200 ms and the Redis calls) with room to spare; a holder that dies blocks the player
  // no longer than this.
  std::chrono::milliseconds lease_ttl{2000};
  // Longest wait for a lease another request holds, within the caller's deadline (the HTTP
  // door has none).
  std::chrono::milliseconds lease_wait{2000};
  // A write under a lease is given up this long before the lease runs out in Redis, and is
  // not started with less than this left.
  std::chrono::milliseconds lease_margin{100};
};

// The process-wide clients the players unit works with.
class Repository {
 public:
  // `cache` may be null: the player then lives in MySQL only.
  Repository(std::shared_ptr<db::Pool> pool, std::shared_ptr<redis::Async> cache, RepositoryOptions options = {});
  // For tools and tests that hold a blocking client: the same server through a pipelined client
  // of its own on the process's shards.
  Repository(std::shared_ptr<db::Pool> pool, const std::shared_ptr<redis::Client>& cache,
             RepositoryOptions options = {});
  db::Pool& pool() const { return *pool_; }
  redis::Async* cache() const { return cache_.get(); }
  const std::shared_ptr<redis::Async>& cacheShared() const { return cache_; }
  const RepositoryOptions& options() const { return options_; }

 private:
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<redis::Async> cache_;
  RepositoryOptions options_;
};

// The right to change one player, across every instance of the service that shares the Redis:
// LeaseKey set to a random token (SET NX PX lease_ttl). Given back by a compare-and-delete, so a
// lease that ran out and went to another request is never taken from it. Writes made under it
// end before it runs out (WriteBy), and the Redis copy is only written while Redis still holds
// this token.
class Lease {
 public:
  Lease() = default;
  ~Lease() { releaseDetached(); }
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Takes the lease, trying again after a short back-off while another request holds it, until
  // `deadline` (at most lease_wait). ErrBusy when it stayed held; a Redis error when Redis could
  // not be asked. Without a Redis client there is nothing to share the player with: an empty
  // lease that is not Held and succeeds.
  static boost::asio::awaitable<errs::Result<Lease>> AcquireAsync(const Repository& repo, std::string mchID,
                                                                 std::string openID, Deadline deadline);
  static errs::Result<Lease> Acquire(const Repository& repo, std::string_view mchID, std::string_view openID,
                                     Deadline deadline);

  bool Held() const { return repo_ != nullptr; }
  // When writes under the lease must be done: lease_margin before it runs out in Redis.
  Deadline WriteBy() const { return writeBy_; }
  const std::string& Key() const { return key_; }
  const std::string& Token() const { return token_; }

  // Gives the lease back at once (a no-op when not held). A lease dropped while held is given
  // back by a detached call, so a destructor never waits.
  boost::asio::awaitable<void> ReleaseAsync();
  void Release();
  // Lets the lease run out instead: after a write whose outcome is unknown (a statement given up
  // on may still be applied), no other request may load the player until then.
  void Abandon() { repo_ = nullptr; }

 private:
  // Gives the lease back without waiting for the answer (a destructor, a reassignment).
  void releaseDetached();

  const Repository* repo_ = nullptr;
  std::string key_;
  std::string token_;
  Deadline writeBy_;
};

class Player {
 public:
  Player(const Repository& repo, std::string mchID, std::string openID)
      : MchID(std::move(mchID)), OpenID(std::move(openID)), repo_(&repo) {}

  int64_t ID = 0;  // row id; 0 until the row is known
  std::string MchID;
  std::string OpenID;
  PlayerData Data;
  // Set when the last load met a failing store (not a plain miss), read a row that does not
  // decode, or could not take the lease: Data may be older than what is stored, or empty, and
  // saving it would overwrite counts already answered to callers. Save refuses it.
  bool Uncertain = false;
  std::string UpdateTime;  // the row's `update` as read

  // Takes the player's lease (Lease::Acquire) for a load, change and save; held until Unlock or
  // the Player goes. On failure the player is Uncertain (never saved) and the error returned.
  boost::asio::awaitable<errs::Error> LockAsync(Deadline deadline);
  boost::asio::awaitable<void> UnlockAsync() { return lease_.ReleaseAsync(); }
  errs::Error Lock(Deadline deadline);
  void Unlock() { lease_.Release(); }
  bool Locked() const { return lease_.Held(); }

  // Loads Data from Redis, else from MySQL (then refilling the Redis copy with the bytes as read:
  // only where there is none, unless the lease is held). A record last saved on an earlier local
  // day has its "today" values cleared. Errors: ErrEmptyOpenID, db::ErrNoRows for a player
  // without a row, database and decoding errors; Data is then left as it was. A row that does not
  // decode, like a failing store, leaves the player Uncertain.
  boost::asio::awaitable<errs::Error> GetPlayerDataAsync(Deadline deadline);
  errs::Error GetPlayerData(Deadline deadline);
  // Stamps Data.UpdateTime and writes MySQL (UPDATE, or INSERT when no row matched) within
  // 200 ms of the caller's deadline and before the lease runs out, then the Redis copy. A MySQL
  // failure is returned and Redis is not written: the change was not saved. Once MySQL has it the
  // save has succeeded; a Redis copy that could not be written is deleted, so no load reads an
  // older copy (when even that fails it is logged and the copy expires on its own). Refused with
  // ErrUncertain when the load was uncertain, ErrLeaseLost when the lease is gone. After a MySQL
  // failure the player is Uncertain; when the statement may still be applied (given up on at its
  // deadline, connection lost) its lease is left to run out.
  boost::asio::awaitable<errs::Error> SaveAsync(Deadline deadline);
  errs::Error Save(Deadline deadline);

  // True when Data came from Redis.
  boost::asio::awaitable<bool> loadFromCacheAsync(Deadline deadline);
  bool loadFromCache(Deadline deadline);

 private:
  // Writes the copy after MySQL took `json`; deletes it when that fails.
  boost::asio::awaitable<void> writeCache(std::string json);
  // Refills the copy after a load from MySQL.
  boost::asio::awaitable<void> refillCache(std::string bytes);

  const Repository* repo_;
  Lease lease_;
};

}  // namespace share::players
