#include "players/players.h"

#include <algorithm>
#include <random>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/utils.h"
#include "record/json.h"
#include "storage/db/db.h"
#include "storage/redis/redis.h"

namespace share::players {

const errs::Error ErrEmptyOpenID = errs::Error::New("openid can not be empty");
const errs::Error ErrBusy = errs::Error::New("player busy: lease held by another request");
const errs::Error ErrUncertain = errs::Error::New("player data uncertain: not saved");
const errs::Error ErrLeaseLost = errs::Error::New("player lease expired: not saved");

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

using Clock = std::chrono::steady_clock;

// Writes the copy only while Redis still holds the writer's lease token: a save that lost its
// lease (it ran out, another request took it) must not put its older record over the newer one.
// KEYS: lease, record; ARGV: token, bytes, expiry in seconds.
constexpr std::string_view kFencedSet =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then "
    "redis.call('SET', KEYS[2], ARGV[2], 'EX', ARGV[3]) return 1 end return 0";
// Gives a lease back only when it is still this holder's. KEYS: lease; ARGV: token.
constexpr std::string_view kRelease =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end return 0";

// False when a failed statement surely changed nothing: the server refused it, or no connection
// could be made. A statement given up on at its deadline, or on a connection lost on the way,
// may still be applied by the server.
bool MayHaveApplied(const errs::Error& err) {
  const uint32_t n = db::ErrorNumber(err);
  return !((n >= 1000 && n < 2000) || n == 2002 || n == 2003);
}

// Back-off between tries for a held lease: 1 ms doubling to 16 ms, each with up to as much again
// at random so that waiters of several instances do not knock in step. A generator of its own:
// the process-wide one is the decision's, and tests pin its draws.
Clock::duration LeasePause(int attempt) {
  thread_local std::minstd_rand gen(std::random_device{}());
  const int base = 1 << std::min(attempt, 4);
  return std::chrono::microseconds(base * 1000 + static_cast<int>(gen() % (base * 1000)));
}

}  // namespace

std::string LeaseKey(std::string_view mchID, std::string_view openID) { return CacheKey(mchID, openID) + ":lease"; }

Lease::Lease(Lease&& other) noexcept
    : repo_(std::exchange(other.repo_, nullptr)),
      key_(std::move(other.key_)),
      token_(std::move(other.token_)),
      writeBy_(other.writeBy_) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    repo_ = std::exchange(other.repo_, nullptr);
    key_ = std::move(other.key_);
    token_ = std::move(other.token_);
    writeBy_ = other.writeBy_;
  }
  return *this;
}

errs::Result<Lease> Lease::Acquire(const Repository& repo, std::string_view mchID, std::string_view openID,
                                   Deadline deadline) {
  Lease lease;
  redis::Client* rc = repo.cache();
  if (!rc) return lease;
  const RepositoryOptions& o = repo.options();
  const Deadline wait = deadline.Min(Deadline::After(o.lease_wait));
  std::string key = LeaseKey(mchID, openID);
  std::string token = utils::UUID();
  if (token.empty()) return errs::Unexpected(errs::Wrap(errs::Error::New("no random bytes"), "take player lease"));
  const std::string ttl = std::to_string(o.lease_ttl.count());
  for (int attempt = 0;; ++attempt) {
    // Counted from before the request: Redis starts the expiry later, so the lease runs out
    // there no sooner than here.
    const auto sent = Clock::now();
    auto r = rc->Do(wait.Min(Deadline::After(o.cache_timeout)), {"SET", key, token, "NX", "PX", ttl});
    if (!r) {
      if (wait.Expired()) return errs::Unexpected(ErrBusy);
      return errs::Unexpected(errs::Wrap(r.error(), "take player lease"));
    }
    if (r->type != redis::Reply::Type::Nil) {
      lease.repo_ = &repo;
      lease.key_ = std::move(key);
      lease.token_ = std::move(token);
      lease.writeBy_ = Deadline::At(sent + o.lease_ttl - o.lease_margin);
      return lease;
    }
    auto pause = LeasePause(attempt);
    if (wait.Remaining() <= pause) return errs::Unexpected(ErrBusy);
    std::this_thread::sleep_for(pause);
  }
}

void Lease::Release() {
  const Repository* repo = std::exchange(repo_, nullptr);
  if (!repo || !repo->cache()) return;
  auto r = repo->cache()->Do(Deadline::After(repo->options().cache_timeout),
                             {"EVAL", kRelease, "1", key_, token_});
  // It runs out on its own; until then the player's next change waits for it.
  if (!r) log::Warn("player lease not released", "key", key_, "error", r.error());
}

errs::Error Player::Lock(Deadline deadline) {
  auto lease = Lease::Acquire(*repo_, MchID, OpenID, deadline);
  if (!lease) {
    Uncertain = true;
    return lease.error();
  }
  lease_ = std::move(*lease);
  return {};
}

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

void Player::refillCache(std::string_view bytes) {
  redis::Client* rc = repo_->cache();
  // After a failed read Redis may hold a copy this load did not see; leave it alone.
  if (!rc || Uncertain) return;
  const RepositoryOptions& o = repo_->options();
  // Its own short budget: the load is done, and Redis must not hold the request longer.
  Deadline d = Deadline::After(o.cache_timeout);
  const std::string key = CacheKey(MchID, OpenID);
  const std::string ttl = std::to_string(o.cache_ttl.count());
  if (lease_.Held()) {
    // Nobody saves the player while the lease is held, so the row is the newest record: it
    // replaces whatever copy there is (one that did not decode, too).
    (void)rc->Do(d.Min(lease_.WriteBy()), {"EVAL", kFencedSet, "2", lease_.Key(), key, lease_.Token(), bytes, ttl});
    return;
  }
  // Without the lease a save may have come between the SELECT and now: its copy is newer than
  // these bytes and stays.
  (void)rc->Do(d, {"SET", key, bytes, "EX", ttl, "NX"});
}

void Player::writeCache(std::string_view json) {
  redis::Client* rc = repo_->cache();
  if (!rc) return;
  const RepositoryOptions& o = repo_->options();
  const std::string key = CacheKey(MchID, OpenID);
  const std::string ttl = std::to_string(o.cache_ttl.count());
  // Its own short budget, not the caller's: MySQL has the record, and a copy left behind it
  // would be read and saved over it.
  Deadline d = Deadline::After(o.cache_timeout);
  errs::Error err;
  if (lease_.Held()) {
    auto r = rc->Do(d.Min(lease_.WriteBy()), {"EVAL", kFencedSet, "2", lease_.Key(), key, lease_.Token(), json, ttl});
    if (!r) {
      err = r.error();
    } else if (r->type != redis::Reply::Type::Integer || r->integer != 1) {
      err = ErrLeaseLost;
    }
  } else {
    err = rc->Set(d, key, json, o.cache_ttl);
  }
  if (!err) return;
  // The copy is older than the row now, or unknown: drop it, so the next load reads MySQL.
  auto del = rc->Del(Deadline::After(o.cache_timeout), key);
  if (!del) {
    log::Warn("player cache not repaired", "mchID", MchID, "openid", OpenID, "error", err, "del_error", del.error());
  }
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
  if (!id) {
    Uncertain = true;
    return id.error();
  }
  std::string_view bytes = row->Str(1);
  auto data = Decode(bytes);
  if (!data) {
    // A row this program cannot read still holds the player's counts: never save over it.
    Uncertain = true;
    return data.error();
  }
  ID = *id;
  UpdateTime = row->String(2);
  Data = std::move(*data);
  if (!Data.UpdatedToday()) Data.ResetDaily();
  // The bytes as stored, not the reset data: the Redis copy mirrors the row.
  refillCache(bytes);
  return {};
}

errs::Error Player::Save(Deadline deadline) {
  if (Uncertain) return ErrUncertain;
  auto sqlDeadline = deadline.Min(Deadline::After(repo_->options().save_timeout));
  if (lease_.Held()) {
    // Every write ends before the lease can pass to another request; with too little left the
    // save is not begun.
    if (lease_.WriteBy().Remaining() < repo_->options().lease_margin) return ErrLeaseLost;
    sqlDeadline = sqlDeadline.Min(lease_.WriteBy());
  }
  Time now = NowSeconds();
  Data.UpdateTime = now;
  auto json = Encode(Data);
  if (!json) return json.error();

  std::string nowText = now.String();
  auto failed = [&](const errs::Error& err, bool sent = true) {
    log::Warn("save player failed", "mchID", MchID, "openid", OpenID, "error", err);
    // A statement given up on may still be applied: then the lease runs out before anyone else
    // may load the player, rather than being handed on now. This copy is not saved again.
    if (sent && MayHaveApplied(err)) lease_.Abandon();
    Uncertain = true;
    return err;
  };
  if (sqlDeadline.Expired()) return failed(db::ErrDeadline, false);
  auto upd = repo_->pool().Exec(sqlDeadline, "UPDATE players SET `data`=?, `update`=? WHERE `mch_id`=? AND `openid`=?",
                                {*json, nowText, MchID, OpenID});
  if (!upd) return failed(upd.error());
  // The pool counts matched rows, so an UPDATE that rewrites identical data still reports its
  // row and never falls through to an INSERT that the unique key would refuse.
  if (upd->affected_rows == 0) {
    auto ins = repo_->pool().Exec(sqlDeadline, "INSERT INTO players(`mch_id`,`openid`, `data`, `update`) VALUES(?,?,?,?)",
                                  {MchID, OpenID, *json, nowText});
    if (!ins) return failed(ins.error());
    if (ID == 0) ID = static_cast<int64_t>(ins->last_insert_id);
  }
  writeCache(*json);
  return {};
}

}  // namespace share::players
