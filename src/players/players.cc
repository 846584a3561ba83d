#include "players/players.h"

#include "base/log.h"
#include "record/json.h"
#include "storage/db/db.h"
#include "storage/redis/redis.h"

namespace share::players {

const errs::Error ErrEmptyOpenID = errs::Error::New("openid can not be empty");

errs::Result<PlayerData> Decode(std::string_view json) { return record::Decode<PlayerData>(json); }
errs::Result<std::string> Encode(const PlayerData& data) { return record::Encode(data); }

std::string CacheKey(std::string_view mchID, std::string_view openID) {
  std::string key;
  key.reserve(6 + mchID.size() + openID.size());
  key += "sv2:";
  key += mchID;
  key += ":u_";
  key += openID;
  return key;
}

void PlayerData::ResetDaily() {
  ShareRejectCount = 0;
  TodayShareToFriend = 0;
  TodayShareToGroup = 0;
  TodayShareToTimeline = 0;
  TodayAD = 0;
  TodayAppAD = 0;
  TodayFissionUsers = 0;
  TodayAwardShares = 0;
  TodayAwardAds = 0;
}

bool PlayerData::UpdatedToday(Time now) const {
  return !UpdateTime.IsZero() && UpdateTime.LocalDay() == now.LocalDay();
}

Repository::Repository(std::shared_ptr<db::Pool> pool, std::shared_ptr<redis::Client> cache,
                       RepositoryOptions options)
    : pool_(std::move(pool)), cache_(std::move(cache)), options_(options) {}

namespace {

// Now, to the second: the stored text has no fractions, and the record kept in memory after a
// save must equal the one read back.
Time NowSeconds() { return Time(std::chrono::floor<std::chrono::seconds>(Time::Clock::now())); }

}  // namespace

bool Player::loadFromCache(Deadline deadline) {
  redis::Client* rc = repo_->cache();
  if (!rc) return false;
  auto bytes = rc->Get(deadline.Min(Deadline::After(repo_->options().cache_timeout)), CacheKey(MchID, OpenID));
  // A Redis that fails may hold a newer copy than the MySQL row read instead.
  if (!bytes && bytes.error() != redis::ErrNil) Uncertain = true;
  if (!bytes || bytes->empty()) return false;
  auto data = Decode(*bytes);
  if (!data) return false;
  Data = std::move(*data);
  if (!Data.UpdatedToday()) Data.ResetDaily();
  return true;
}

bool Player::cache(std::string_view bytes) {
  redis::Client* rc = repo_->cache();
  if (!rc) return false;
  std::string encoded;
  if (bytes.empty()) {
    Data.UpdateTime = NowSeconds();
    auto json = Encode(Data);
    if (!json) return false;
    encoded = std::move(*json);
    bytes = encoded;
  }
  // Its own short budget, not the caller's deadline: a save that comes after its request ended
  // still leaves the counts in Redis even though its SQL can no longer run.
  return !rc->Set(Deadline::After(repo_->options().cache_timeout), CacheKey(MchID, OpenID), bytes,
                  repo_->options().cache_ttl);
}

errs::Error Player::GetPlayerData(Deadline deadline) {
  Uncertain = false;
  if (loadFromCache(deadline)) return {};
  if (OpenID.empty()) return ErrEmptyOpenID;
  auto row = repo_->pool().QueryRow(deadline, "SELECT `id`, `data`, `update` FROM players WHERE `mch_id`=? AND `openid`=? LIMIT 1",
                                    {MchID, OpenID});
  if (!row) {
    if (row.error() != db::ErrNoRows) Uncertain = true;
    return row.error();
  }
  auto id = row->Int(0);
  if (!id) return id.error();
  ID = *id;
  UpdateTime = row->String(2);
  std::string_view bytes = row->Str(1);
  auto data = Decode(bytes);
  if (!data) return data.error();
  Data = std::move(*data);
  if (!Data.UpdatedToday()) Data.ResetDaily();
  // The bytes as stored, not the reset data: the Redis copy mirrors the row.
  cache(bytes);
  return {};
}

errs::Error Player::Save(Deadline deadline) {
  Time now = NowSeconds();
  Data.UpdateTime = now;
  auto json = Encode(Data);
  if (!json) return json.error();
  const bool cached = cache(*json);

  std::string nowText = now.String();
  auto sqlDeadline = deadline.Min(Deadline::After(repo_->options().save_timeout));
  auto upd = repo_->pool().Exec(sqlDeadline, "UPDATE players SET `data`=?, `update`=? WHERE `mch_id`=? AND `openid`=?",
                                {*json, nowText, MchID, OpenID});
  if (!upd) {
    log::Warn("save player failed", "mchID", MchID, "openid", OpenID, "error", upd.error());
    // Redis holds the new record and MySQL catches up at the next save; with Redis gone too
    // (frozen, restarting) the record is in neither store and the caller must not count it.
    if (cached) return {};
    return upd.error();
  }
  // The pool counts matched rows, so an UPDATE that rewrites identical data still reports its
  // row and never falls through to an INSERT that the unique key would refuse.
  if (upd->affected_rows > 0) return {};
  auto ins = repo_->pool().Exec(sqlDeadline, "INSERT INTO players(`mch_id`,`openid`, `data`, `update`) VALUES(?,?,?,?)",
                                {MchID, OpenID, *json, nowText});
  if (!ins) return ins.error();
  if (ID == 0) ID = static_cast<int64_t>(ins->last_insert_id);
  return {};
}

}  // namespace share::players
